// The decoder's metadata text ("gribmeta.txt") read into a field's metadata record.
#include <cmath>

#include "fuzz_support.h"
#include "grib/grib.h"

using namespace nimbrel;
using namespace nimbrel::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(AsText(data, size));
    TGribMeta meta;
    try {
        ParseGribMetaFields(meta, text);
    } catch (const EConvertError&) {
        return 0;  // a value that is not a number: the load reports it
    }
    FUZZ_CHECK(!meta.dFormatStr.empty());
    FUZZ_CHECK(meta.bkUnitStr.size() <= 255);
    for (const std::string& line : SplitLines(text)) {
        const TExplodeArray f = Explode("|", line);
        if (f.size() > 2) ParseReferenceTime(Trim(f[2]));
    }
    FormatStrForRange(meta.fMin, meta.fMax);
    return 0;
}
