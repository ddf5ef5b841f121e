#pragma once
// The message layout of a GRIB file, from the lengths the messages' indicator sections give: how
// many complete messages it holds and whether it ends inside one. Bytes before and between
// messages (WMO bulletin headers) are skipped, as the decoder skips them.
#include <cstdint>
#include <string>

namespace nimbrel {

struct TGribLayout {
    bool opened = false;          // the file could be read
    int64_t size = 0;
    int complete = 0;             // complete messages ("GRIB" ... "7777")
    int endsInsideMessage = 0;    // 1-based number of a message cut by the end of the file, else 0
    int badEnd = 0;               // 1-based number of a message whose last bytes are not "7777", else 0
    // True when the file holds at least one message and every message is whole.
    bool Whole() const { return opened && complete > 0 && endsInsideMessage == 0 && badEnd == 0; }
    // What is wrong, in words ("" when Whole()).
    std::string Problem() const;
};

TGribLayout ScanGribLayout(const std::string& path);

}  // namespace nimbrel
