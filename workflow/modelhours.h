#pragma once
// Forecast hours of a run: from the run's file listing (catalogue models) or from a remote
// inventory (custom remote sources), and the selection rules of the forecast-hour list.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/oledate.h"

namespace nimbrel {

// One selectable forecast hour of the selected run.
struct TModelHour {
    std::string fName;       // URL of the hour's GRIB file (local sources: the file path)
    TDateTime vTime = 0;     // valid time, UTC
    int hr = 0;              // forecast hour
    bool selected = false;
    bool analysis = false;
};

// Sorts hours by valid time (ties keep their listed order).
void SortHoursByValidTime(std::vector<TModelHour>& hours);

// Reference time of a run string: year = characters 1-4, month 5-6, day 7-8, hour 9-10 when
// present. nullopt when those characters are not a valid date and hour.
std::optional<TDateTime> RunReferenceTime(std::string_view runString);

// The run hour a run string names (characters 9-10; the last two characters of a shorter one).
std::string RunHourOfRunString(std::string_view runString);

// ---- Forecast-hour listing of a catalogue model ---------------------------------------------------

struct TForecastListingInput {
    std::string listing;      // the listing text
    std::string tmpl;         // the model's URL template
    std::string runString;    // date + run hour (or the mirror's run entry)
    std::string listingUrl;   // the forecast-file directory URL, ending with "/"
    bool hrrrMirror = false;
};

// File pattern of the run: the template's last component with the run tokens replaced;
// prefix = its text before FRAMEFORECASTHOUR (trimmed), suffix = its text after it.
struct TForecastFilePattern {
    std::string pattern, prefix, suffix;
};
TForecastFilePattern ForecastFilePattern(std::string_view tmpl, std::string_view runString, bool hrrrMirror);

// The hour text of a listed file name, exactly as written (zero padding kept); nullopt when the
// name is not a forecast file of the pattern. On the mirror names arrive without ".idx".
std::optional<std::string> ForecastHourText(std::string_view name, const TForecastFilePattern& pat, bool hrrrMirror);

// The hours of a forecast-file listing, sorted by valid time; each hour once (the first file
// naming it wins). Empty when the run string has no valid reference time.
std::vector<TModelHour> ParseForecastListing(const TForecastListingInput& in);

// ---- Remote inventory of a custom source ---------------------------------------------------------

// Hours named by the forecast field of an inventory line (field 5): "anl" 0, "N hour fcst" N,
// "N min fcst" N/60, "N day fcst" N*24; for a range "A-B unit ..." the end B in its unit.
// nullopt when the field has no number.
std::optional<double> ForecastFieldHours(std::string_view field);
// The longest forecast any listing or inventory line may name, in hours; lines beyond it are
// damaged and dropped.
constexpr int64_t kMaxForecastHours = 100000;

struct TRemoteInventory {
    bool ok = false;                      // a reference time was found
    std::vector<TModelHour> hours;        // distinct valid times, sorted
    std::vector<std::string> lines;       // time-tagged lines for the product page
};

// Reads an NCEP inventory of a remote source (lines with fewer than six ":"-fields are skipped):
// every distinct valid time becomes an hour with fName = sourcePath; every line is stored again
// with field 5 replaced by its valid time as a decimal day number, and for a range its level
// followed by " [" + range + "]".
TRemoteInventory ProcessRemoteIdx(std::string_view inventory, std::string_view sourcePath);

// The valid time written into field 5 of a time-tagged line.
std::string ValidTimeText(TDateTime t);
// True when field 5 of a time-tagged line is a number within 0.001 day of t.
bool ValidTimeMatches(std::string_view field, TDateTime t);

// The text of an hour in the forecast-hour list: the valid time shifted by the local offset
// (whole hours), as "mm/dd/yy h:mm AM", a blank and the time zone label
// ("03/18/14 6:00 AM EDT").
std::string HourEntryText(TDateTime vTime, int offsetHours, std::string_view zoneLabel);
// The entries of a list of hours.
std::vector<std::string> HourEntryTexts(const std::vector<TModelHour>& hours, int offsetHours,
                                        std::string_view zoneLabel);
// LB2Finish: the index of the entry equal to the remembered text, else 0 (-1 for no entries).
int RememberedEntryIndex(const std::vector<std::string>& entries, std::string_view remembered);

// ---- Selection ------------------------------------------------------------------------------------

// Default selection when there was no earlier window or nothing is selected: entry 1 when the
// list has more than one entry, else entry 0 (-1 for an empty list).
int DefaultHourIndex(size_t count);

// Click or key on the list: keeps only the first contiguous block of selected entries.
// Returns the selected hour index: itemIndex, or the block's last entry when more than one
// entry is selected.
int ApplyHourSelection(std::vector<bool>& selected, int itemIndex);

// The time window of a selection: from the first selected hour to the last hour of the first
// selected block; when the layer holds at least two loaded frames, their first and last time.
struct THourWindow {
    TDateTime min = 0, max = 0;
    bool set() const { return min != 0 || max != 0; }
};
THourWindow PreselectWindow(const std::vector<TModelHour>& hours, const std::vector<TDateTime>& loadedFrameTimes);
// Selects every hour inside the window, and one more on each side where the window's edge
// falls between hours. Returns the index of the first selected hour, -1 when none.
int ReselectInWindow(std::vector<TModelHour>& hours, const THourWindow& window);

// ---- Files and inventories ------------------------------------------------------------------------

// Hour files published without an inventory (downloaded whole before indexing).
bool FileHasNoInventory(std::string_view url);
// Inventory URL of a GRIB file URL.
std::string InventoryUrlFor(std::string_view url);

// Inventory prefetch: the inventories of the selected hour and the seven after it. Empty when
// one of them is already cached (isCached(url) true), else those not cached, in order.
std::vector<std::string> PrefetchInventoryUrls(const std::vector<TModelHour>& hours, int selectedIndex,
                                               const std::function<bool(const std::string&)>& isCached);

// Whole file of a storm-surge run: the forecast-file directory URL + the template's last
// component with the run tokens replaced (the run's single file holds every hour).
std::string SurgeRunFileUrl(std::string_view root, std::string_view tmpl, std::string_view runString,
                            std::string_view runHour);

}  // namespace nimbrel
