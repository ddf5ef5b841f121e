#include "workflow/modelhours.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "common/numbers.h"
#include "common/strings.h"
#include "workflow/catalogue.h"
#include "workflow/runs.h"

namespace nimbrel {

namespace {

constexpr double kSecondsPerDay = 86400.0;
// Two valid times closer than this are the same time (well below a second).
constexpr double kSameTime = 1e-6;

bool EndsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::optional<int> DigitsAt(std::string_view s, size_t pos, size_t len) {
    if (s.size() < pos + len) return std::nullopt;
    const std::string_view part = s.substr(pos, len);
    if (!IsDigits(part)) return std::nullopt;
    return static_cast<int>(StrToIntDef(part, 0));
}

std::vector<std::string> Words(std::string_view text) {
    std::vector<std::string> out;
    for (const std::string& w : Explode(" ", Trim(text)))
        if (!w.empty()) out.push_back(w);
    return out;
}

// Valid time of a reference time plus hours, rounded to whole seconds so that equal offsets
// written differently ("360 min", "6 hour") give the same value.
int64_t OffsetSeconds(double hours) { return RoundHalfEven(hours * 3600.0); }
TDateTime AddSeconds(TDateTime ref, int64_t seconds) { return ref + static_cast<double>(seconds) / kSecondsPerDay; }

}  // namespace

void SortHoursByValidTime(std::vector<TModelHour>& hours) {
    std::stable_sort(hours.begin(), hours.end(),
                     [](const TModelHour& a, const TModelHour& b) { return a.vTime < b.vTime; });
}

std::optional<TDateTime> RunReferenceTime(std::string_view runString) {
    const auto y = DigitsAt(runString, 0, 4), m = DigitsAt(runString, 4, 2), d = DigitsAt(runString, 6, 2);
    if (!y || !m || !d || !IsValidDate(*y, *m, *d)) return std::nullopt;
    int hour = 0;
    if (runString.size() >= 10) {
        const auto h = DigitsAt(runString, 8, 2);
        if (!h || *h > 23) return std::nullopt;
        hour = *h;
    }
    return EncodeDateTime(*y, *m, *d, hour);
}

std::string RunHourOfRunString(std::string_view runString) {
    if (runString.size() >= 10) return std::string(runString.substr(8, 2));
    return std::string(runString.size() >= 2 ? runString.substr(runString.size() - 2) : runString);
}

// ---- Forecast-hour listing -------------------------------------------------------------------------

TForecastFilePattern ForecastFilePattern(std::string_view tmpl, std::string_view runString, bool hrrrMirror) {
    TForecastFilePattern p;
    std::string s = LastPathComponent(tmpl);
    // On the mirror the run entry names date and hour together; elsewhere the file names carry
    // the run hour (both forms are replaced, the longer token first).
    s = ReplaceAll(s, kTokRunTimeHour, runString);
    s = ReplaceAll(s, kTokRunHour, RunHourOfRunString(runString));
    p.pattern = s;
    const size_t t = s.find(kTokForecastHour);
    if (t == std::string::npos) {
        p.prefix = Trim(s);
        return p;
    }
    p.prefix = Trim(std::string_view(s).substr(0, t));
    p.suffix = s.substr(t + kTokForecastHour.size());
    return p;
}

std::optional<std::string> ForecastHourText(std::string_view name, const TForecastFilePattern& pat, bool hrrrMirror) {
    if (name.size() < pat.prefix.size() || name.substr(0, pat.prefix.size()) != pat.prefix) return std::nullopt;
    const std::string_view rest = name.substr(pat.prefix.size());
    // The hour runs from the token's position to where the suffix starts at the name's end.
    std::string_view hour = rest.size() >= pat.suffix.size() ? rest.substr(0, rest.size() - pat.suffix.size())
                                                             : std::string_view();
    if (!pat.suffix.empty() && !EndsWith(rest, pat.suffix)) hour = std::string_view();
    if (!pat.suffix.empty() && !IsDigits(hour)) {
        // A longer name: the text between prefix and suffix, but never an inventory's own name.
        const size_t s = rest.find(pat.suffix);
        if (s == std::string_view::npos) return std::nullopt;
        if (EndsWith(name, ".idx") && !hrrrMirror) return std::nullopt;
        hour = rest.substr(0, s);
    }
    if (!IsDigits(hour)) return std::nullopt;
    return std::string(hour);
}

std::vector<TModelHour> ParseForecastListing(const TForecastListingInput& in) {
    std::vector<TModelHour> hours;
    const std::optional<TDateTime> ref = RunReferenceTime(in.runString);
    if (!ref) return hours;
    const TForecastFilePattern pat = ForecastFilePattern(in.tmpl, in.runString, in.hrrrMirror);
    if (pat.pattern.find(kTokForecastHour) == std::string::npos) return hours;

    const bool navgem = in.tmpl.find("navgem") != std::string::npos;
    std::set<int64_t> seen;
    for (std::string name : ListingFileNames(in.listing, navgem)) {
        if (in.hrrrMirror) {
            if (!EndsWith(name, ".idx")) continue;
            name.resize(name.size() - 4);
        }
        const std::optional<std::string> text = ForecastHourText(name, pat, in.hrrrMirror);
        if (!text) continue;
        const std::optional<int64_t> h = ParseInt(*text);
        if (!h || *h > kMaxForecastHours || !seen.insert(*h).second) continue;
        TModelHour mh;
        mh.hr = static_cast<int>(*h);
        mh.vTime = AddSeconds(*ref, *h * 3600);
        mh.fName = in.listingUrl + ReplaceAll(pat.pattern, kTokForecastHour, *text);
        hours.push_back(std::move(mh));
    }
    SortHoursByValidTime(hours);
    return hours;
}

// ---- Remote inventory -------------------------------------------------------------------------------

std::optional<double> ForecastFieldHours(std::string_view field) {
    const std::string f = Trim(field);
    std::string_view counted = f;
    if (f.find('-') == std::string::npos) {
        if (EqualsNoCase(f, "anl")) return 0.0;
    } else {
        counted = std::string_view(f).substr(f.find('-') + 1);
    }
    const std::vector<std::string> w = Words(counted);
    if (w.empty()) return std::nullopt;
    const std::optional<int64_t> n = ParseInt(w[0]);
    if (!n || !IsDigits(w[0])) return std::nullopt;
    const std::string unit = w.size() > 1 ? LowerCase(w[1]) : std::string();
    double v = static_cast<double>(*n);
    if (unit == "min") v /= 60.0;
    if (unit == "day") v *= 24.0;
    // No forecast reaches this far; such a line is damaged (and its hour would not fit the
    // frame's integer hour).
    if (v > kMaxForecastHours) return std::nullopt;
    return v;
}

std::string ValidTimeText(TDateTime t) { return FloatToStr(t); }

bool ValidTimeMatches(std::string_view field, TDateTime t) {
    const std::optional<double> v = ParseFloat(field);
    return v && std::fabs(*v - t) < 0.001;
}

TRemoteInventory ProcessRemoteIdx(std::string_view inventory, std::string_view sourcePath) {
    TRemoteInventory out;
    std::vector<TExplodeArray> rows;
    for (const std::string& line : SplitLines(inventory)) {
        TExplodeArray f = Explode(":", line);
        if (f.size() >= 6) rows.push_back(std::move(f));
    }
    std::optional<TDateTime> ref;
    for (const TExplodeArray& f : rows) {
        const std::string d = ReplaceAll(f[2], "d=", "");
        if (d.size() >= 10) {
            ref = RunReferenceTime(std::string_view(d).substr(0, 10));
            break;
        }
    }
    if (!ref) return out;
    out.ok = true;

    std::set<int64_t> seen;
    for (TExplodeArray& f : rows) {
        const std::optional<double> h = ForecastFieldHours(f[5]);
        if (!h) continue;
        const int64_t secs = OffsetSeconds(*h);
        const TDateTime vt = AddSeconds(*ref, secs);
        if (seen.insert(secs).second) {
            TModelHour mh;
            mh.fName = std::string(sourcePath);
            mh.vTime = vt;
            mh.hr = static_cast<int>(std::trunc(*h));
            out.hours.push_back(std::move(mh));
        }
        if (f[5].find('-') != std::string::npos) f[4] += " [" + f[5] + "]";
        f[5] = ValidTimeText(vt);
        std::string joined = f[0];
        for (size_t i = 1; i < f.size(); ++i) joined += ":" + f[i];
        out.lines.push_back(std::move(joined));
    }
    SortHoursByValidTime(out.hours);
    return out;
}

// ---- Displayed entries -------------------------------------------------------------------------------------

std::string HourEntryText(TDateTime vTime, int offsetHours, std::string_view zoneLabel) {
    // Half a second more, so a time a hair below the full minute does not show a minute early.
    const DateParts d = DecodeDateTime(AddSeconds(vTime, static_cast<int64_t>(offsetHours) * 3600) + 0.5 / kSecondsPerDay);
    const int h12 = d.hour % 12 == 0 ? 12 : d.hour % 12;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02d/%02d/%02d %d:%02d %s", d.month, d.day, d.year % 100, h12, d.minute,
                  d.hour < 12 ? "AM" : "PM");
    std::string text = buf;
    text += " ";
    text += zoneLabel;
    return text;
}

std::vector<std::string> HourEntryTexts(const std::vector<TModelHour>& hours, int offsetHours,
                                        std::string_view zoneLabel) {
    std::vector<std::string> out;
    out.reserve(hours.size());
    for (const TModelHour& h : hours) out.push_back(HourEntryText(h.vTime, offsetHours, zoneLabel));
    return out;
}

int RememberedEntryIndex(const std::vector<std::string>& entries, std::string_view remembered) {
    if (entries.empty()) return -1;
    const auto it = std::find(entries.begin(), entries.end(), remembered);
    return it == entries.end() ? 0 : static_cast<int>(it - entries.begin());
}

// ---- Selection ------------------------------------------------------------------------------------------

int DefaultHourIndex(size_t count) {
    if (count == 0) return -1;
    return count > 1 ? 1 : 0;
}

int ApplyHourSelection(std::vector<bool>& selected, int itemIndex) {
    const size_t count = static_cast<size_t>(std::count(selected.begin(), selected.end(), true));
    if (count <= 1) return itemIndex;
    const size_t first = static_cast<size_t>(std::find(selected.begin(), selected.end(), true) - selected.begin());
    size_t last = first;
    while (last + 1 < selected.size() && selected[last + 1]) ++last;
    for (size_t i = last + 1; i < selected.size(); ++i) selected[i] = false;
    return static_cast<int>(last);
}

THourWindow PreselectWindow(const std::vector<TModelHour>& hours, const std::vector<TDateTime>& loadedFrameTimes) {
    THourWindow w;
    if (loadedFrameTimes.size() >= 2) {
        w.min = loadedFrameTimes.front();
        w.max = loadedFrameTimes.back();
        return w;
    }
    size_t i = 0;
    while (i < hours.size() && !hours[i].selected) ++i;
    if (i == hours.size()) return w;
    w.min = hours[i].vTime;
    while (i + 1 < hours.size() && hours[i + 1].selected) ++i;
    w.max = hours[i].vTime;
    return w;
}

int ReselectInWindow(std::vector<TModelHour>& hours, const THourWindow& window) {
    if (!window.set()) return -1;
    int first = -1, last = -1;
    for (size_t i = 0; i < hours.size(); ++i) {
        hours[i].selected = hours[i].vTime >= window.min - kSameTime && hours[i].vTime <= window.max + kSameTime;
        if (hours[i].selected) {
            if (first < 0) first = static_cast<int>(i);
            last = static_cast<int>(i);
        }
    }
    if (first < 0) return -1;
    if (hours[static_cast<size_t>(first)].vTime > window.min + kSameTime && first > 0)
        hours[static_cast<size_t>(--first)].selected = true;
    if (hours[static_cast<size_t>(last)].vTime < window.max - kSameTime && static_cast<size_t>(last) + 1 < hours.size())
        hours[static_cast<size_t>(last) + 1].selected = true;
    return first;
}

// ---- Files and inventories ------------------------------------------------------------------------------

bool FileHasNoInventory(std::string_view url) {
    static constexpr std::string_view kNames[] = {"narre",  "ngac",  "navgem",     "naefs",   "afwaca",
                                                  "afwahi", "ndgd_", "ccpa_conus", "prcp_gb2"};
    return std::any_of(std::begin(kNames), std::end(kNames),
                       [&](std::string_view n) { return url.find(n) != std::string_view::npos; });
}

std::string InventoryUrlFor(std::string_view url) { return std::string(url) + ".idx"; }

std::vector<std::string> PrefetchInventoryUrls(const std::vector<TModelHour>& hours, int selectedIndex,
                                               const std::function<bool(const std::string&)>& isCached) {
    std::vector<std::string> urls;
    if (selectedIndex < 0) return urls;
    for (size_t i = static_cast<size_t>(selectedIndex); i < hours.size() && i <= static_cast<size_t>(selectedIndex) + 7; ++i) {
        if (hours[i].fName.empty() || FileHasNoInventory(hours[i].fName)) continue;
        std::string idx = InventoryUrlFor(hours[i].fName);
        if (isCached && isCached(idx)) return {};
        urls.push_back(std::move(idx));
    }
    return urls;
}

std::string SurgeRunFileUrl(std::string_view root, std::string_view tmpl, std::string_view runString,
                            std::string_view runHour) {
    return ForecastDirectoryUrl(root, tmpl, runString, runHour) +
           ReplaceRunTokens(LastPathComponent(tmpl), runString, runHour);
}

}  // namespace nimbrel
