// The decoder's text outputs as the viewer reads them: the inventory listing ("-I"), the
// validation run's output and a single-cell probe.
#include "fuzz_support.h"
#include "grib/grib.h"

using namespace nimbrel;
using namespace nimbrel::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(AsText(data, size));
    const TExplodeArray lines = ParseInventoryListing(text);
    // Only outputs with a usable line are cached; a listing with lines is such an output.
    if (!lines.empty()) FUZZ_CHECK(InventoryHasLines(text));
    for (const std::string& line : lines) FUZZ_CHECK(line.find('\n') == std::string::npos);

    const TValidation v = JudgeValidationOutput(text);
    if (!v.valid) FUZZ_CHECK(!v.status.empty());
    ParseProbeCellOutput(text);
    return 0;
}
