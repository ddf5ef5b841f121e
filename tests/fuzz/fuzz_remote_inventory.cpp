// The inventory of a custom remote source: forecast fields, valid times and the time-tagged
// lines handed to the product page.
#include <cmath>

#include "fuzz_support.h"
#include "workflow/modelhours.h"

using namespace nimbrel;
using namespace nimbrel::fuzz;

// Feeds arbitrary bytes to the remote inventory parser and, line by line, to the field and
// run-time helpers; a failed check traps so libFuzzer keeps the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = AsText(data, size);
    const TRemoteInventory inv = ProcessRemoteIdx(text, "http://127.0.0.1/data/run.grib2.idx");
    for (size_t i = 0; i < inv.hours.size(); ++i) {
        FUZZ_CHECK(std::isfinite(inv.hours[i].vTime));
        // Valid times must not decrease, so equal times are allowed.
        if (i > 0) FUZZ_CHECK(inv.hours[i - 1].vTime <= inv.hours[i].vTime);
        FUZZ_CHECK(inv.hours[i].hr >= -kMaxForecastHours && inv.hours[i].hr <= kMaxForecastHours);
    }
    // A failed parse leaves no hours behind.
    if (!inv.ok) FUZZ_CHECK(inv.hours.empty());

    for (const std::string& line : Lines(data, size)) {
        const TExplodeArray f = Explode(":", line);
        // Uses the sixth colon-separated field when present, else the whole line, so short lines
        // still reach the helpers.
        const std::string_view field = f.size() > 5 ? std::string_view(f[5]) : std::string_view(line);
        ForecastFieldHours(field);
        ValidTimeMatches(field, 41000.25);
        RunReferenceTime(line);
        RunHourOfRunString(line);
    }
    // Formats every parsed hour only to exercise the formatter; the text is discarded.
    for (const TModelHour& h : inv.hours) (void)HourEntryText(h.vTime, -5, "EST");
    return 0;
}
