#pragma once
// The forecast field of an NCEP inventory line (field 5: "anl", "30 min fcst", "6 hour fcst",
// "0-6 hour acc fcst", "45-60 min max fcst") as far as it tells messages of one file apart.
//
// A sub-hourly file ("wrfsubhf") holds the same field at four times (15, 30, 45 and 60 minutes
// past the previous hour), and GFS files hold two precipitation windows (the bucket and the total
// since the run started). The level and name alone match all of them, so a product is found
// again in another hour's inventory by its address text together with a time key that stays the
// same from hour to hour:
//   "N hour fcst", "N day fcst", "anl" and on-the-hour "N min fcst"   ""          (no key)
//   "N min fcst" off the hour                                        ":MM"       (":30")
//   "0-B hour acc fcst" (any statistic, hours or days)                "acc from start"
//   "A-B hour acc fcst", A > 0                                        "N hour acc" (window length)
//   "A-B min acc fcst"                                                "N min acc" + " to :MM" off the hour
// An empty key is what addresses stored before the key existed mean: the message on the hour.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

// The time key of a forecast field (see above); "" when the field names no time or one on the hour.
std::string ForecastTimeKey(std::string_view field);
// The time key of NCEP inventory line `line` (its field 5); "" for other line shapes.
std::string ForecastTimeKeyOfLine(std::string_view line);

// A forecast field counted in minutes written as hours with minutes, as the product list shows
// it: "30 min fcst" → "0:30 fcst", "75 min fcst" → "1:15 fcst", "0-15 min acc fcst" →
// "0:00-0:15 acc fcst". "" for fields in other units.
std::string SubHourlyTimeText(std::string_view field);

// Minutes from the forecast hour a file is listed under to the valid time of a message in it
// whose forecast field counts minutes ("30 min fcst" in the hour 1 file: -30; the end of a
// window for a range). 0 for fields in other units and for offsets of an hour or more.
int MinutesFromFileHour(std::string_view field, int fileHour);

// The kind of a time key: "" none, "instant" off the hour, "total" since the run started,
// "window" any other period.
std::string TimeKeyKind(std::string_view key);

// The line of `lines` whose address (`addressOf(i)`) equals `text` and whose time key equals
// `timeKey`. When no line has that key: for a window or a running total, the first line of the
// same kind (of any window length); else the first line with the address (the rule for
// addresses stored without a key). -1 when no line has the address or `text` is empty.
int FindLineByAddressAndTime(const std::vector<std::string>& lines, const std::string& text,
                             const std::string& timeKey, const std::function<std::string(size_t)>& addressOf);

}  // namespace nimbrel
