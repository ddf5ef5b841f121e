// Server listings: run directories (Apache pages, the HRRR mirror's tables, FTP name lists), run
// hours and forecast files. Names taken from them go into URLs and cache paths.
#include "fuzz_support.h"
#include "workflow/modelhours.h"
#include "workflow/runs.h"

using namespace nimbrel;
using namespace nimbrel::fuzz;

namespace {

const char* const kTemplates[] = {
    "data/nccf/com/gfs/prod/gfs.MODELRUNTIME/MODELHOUR/atmos/gfs.tMODELHOURz.pgrb2.0p25.fFRAMEFORECASTHOUR",
    "data/nccf/com/hrrr/prod/hrrr.MODELRUNTIME/conus/hrrr.tMODELHOURz.wrfsfcfFRAMEFORECASTHOUR.grib2",
    "data/hrrr/MODELRUNTIMEMODELHOUR/hrrr.tMODELHOURz.wrfsfcfFRAMEFORECASTHOUR.grib2",
    "data/navgem/navgem_MODELRUNTIMEMODELHOURfFRAMEFORECASTHOUR.grib2",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view listing = AsText(data, size);
    // The template and the mirror flag vary with the input's size: seeds stay plain listings.
    const char* tmpl = kTemplates[size % std::size(kTemplates)];
    const bool mirror = (size / std::size(kTemplates)) & 1;

    const TRunListingStyle styles[] = {{false, true, "gfs."}, {false, false, ""}, {true, true, ""}};
    for (const TRunListingStyle& style : styles) {
        const std::vector<std::string> runs = ParseRunListing(listing, style);
        for (const std::string& run : runs) FUZZ_CHECK(IsPlainName(run));
        const int sel = SelectRunIndex(runs, runs.empty() ? "" : runs.front(), mirror, true);
        FUZZ_CHECK(sel >= -1 && sel < int(runs.size()));
    }
    IsHtmlListing(listing);
    ListingEntries(listing);
    ListingFileNames(listing, false);
    ListingFileNames(listing, true);

    const std::vector<std::string> hours = ParseRunHourListing(listing, tmpl);
    for (const std::string& h : hours) FUZZ_CHECK(IsPlainName(h));
    const int hourIndex = SelectRunHourIndex(hours, "12");
    FUZZ_CHECK(hourIndex >= -1 && hourIndex < int(hours.size()));

    TForecastListingInput in;
    in.listing = std::string(listing);
    in.tmpl = tmpl;
    in.runString = mirror ? "hrrr.2024061518" : "2024061518";
    in.listingUrl = "http://127.0.0.1/data/";
    in.hrrrMirror = mirror;
    const std::vector<TModelHour> fhours = ParseForecastListing(in);
    for (size_t i = 0; i < fhours.size(); ++i) {
        FUZZ_CHECK(fhours[i].hr >= -kMaxForecastHours && fhours[i].hr <= kMaxForecastHours);
        if (i > 0) FUZZ_CHECK(fhours[i - 1].vTime <= fhours[i].vTime);
        FUZZ_CHECK(fhours[i].fName.rfind(in.listingUrl, 0) == 0);
    }
    return 0;
}
