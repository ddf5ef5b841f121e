// The decoder's message scanner: finds the physical GRIB messages of a file (lengths from the
// indicator sections, WMO headers skipped) and splits GRIB2 messages into their fields.
#include <cstdio>
#include <cstring>

#include "fuzz_support.h"
#include "messages.h"

using namespace nimbrel::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = WriteScratch("scan.grib2", data, size);
    const degrib::FileScan scan = degrib::ScanFile(path);
    FUZZ_CHECK(!scan.readError);
    FUZZ_CHECK(scan.fileSize == long(size));
    long end = 0;
    for (const degrib::MessageSpan& m : scan.messages) {
        // Messages are whole, in order and do not overlap.
        FUZZ_CHECK(m.offset >= end && m.length >= 16 && m.length <= scan.fileSize - m.offset);
        FUZZ_CHECK(m.edition == 1 || m.edition == 2);
        FUZZ_CHECK(std::memcmp(data + m.offset, "GRIB", 4) == 0);
        end = m.offset + m.length;
    }
    FUZZ_CHECK(scan.trailingBytes >= 0 && scan.trailingBytes <= scan.fileSize);

    // Every field of the first messages as the decoder's commands get them: the split into
    // stand-alone fields (sections 1-7 repeated, bitmaps reused) and a library handle on each.
    // Reading keys from the handles is left out: on some damaged packings the library stops the
    // process with an assertion even for metadata keys (computed from the values), which no
    // in-process run survives. The decoder runs in its own process and reports such a crash as
    // the library's. What cannot be split or opened ends in a DecodeError, which the command
    // reports with an ERROR line.
    std::FILE* fp = std::fopen(path.c_str(), "rb");
    FUZZ_CHECK(fp != nullptr);
    for (size_t i = 0; i < scan.messages.size() && i < 4; ++i) {
        int fields = 0;
        try {
            degrib::ForEachField(fp, scan.messages[i], [&](codes_handle* h, int index) {
                FUZZ_CHECK(h != nullptr);
                FUZZ_CHECK(index == fields++);
            });
        } catch (const degrib::DecodeError&) {
        }
    }
    std::fclose(fp);
    return 0;
}
