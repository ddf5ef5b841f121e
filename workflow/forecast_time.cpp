#include "workflow/forecast_time.h"

#include <optional>

#include "common/numbers.h"
#include "common/strings.h"

namespace nimbrel {
namespace {

struct TParsedField {
    bool range = false;
    int64_t a = 0, b = 0;  // start and end of a range; b alone for a point in time
    std::string unit;      // "min", "hour", "day"
    std::string stat;      // "acc", "max", ... for a range
};

std::optional<int64_t> Count(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    return ParseInt(text);
}

std::optional<TParsedField> ParseField(std::string_view field) {
    TExplodeArray words;
    for (const std::string& w : Explode(" ", Trim(field)))
        if (!w.empty()) words.push_back(LowerCase(w));
    if (words.size() < 3 || words.back() != "fcst") return std::nullopt;
    TParsedField p;
    p.unit = words[1];
    if (p.unit != "min" && p.unit != "hour" && p.unit != "day") return std::nullopt;
    const size_t dash = words[0].find('-');
    if (dash == std::string::npos) {
        if (words.size() != 3) return std::nullopt;
        auto n = Count(words[0]);
        if (!n) return std::nullopt;
        p.b = *n;
        return p;
    }
    auto a = Count(std::string_view(words[0]).substr(0, dash));
    auto b = Count(std::string_view(words[0]).substr(dash + 1));
    if (!a || !b || words.size() != 4) return std::nullopt;
    p.range = true;
    p.a = *a;
    p.b = *b;
    p.stat = words[2];
    return p;
}

std::string MinuteOfHour(int64_t minutes) {
    const int64_t m = minutes % 60;
    return std::string(m < 10 ? ":0" : ":") + std::to_string(m);
}

std::string HoursMinutes(int64_t minutes) { return std::to_string(minutes / 60) + MinuteOfHour(minutes); }

}  // namespace

std::string ForecastTimeKey(std::string_view field) {
    const std::optional<TParsedField> p = ParseField(field);
    if (!p) return {};
    if (!p->range) return p->unit == "min" && p->b % 60 != 0 ? MinuteOfHour(p->b) : std::string();
    if (p->unit == "min") {
        std::string key = std::to_string(p->b - p->a) + " min " + p->stat;
        if (p->b % 60 != 0) key += " to " + MinuteOfHour(p->b);
        return key;
    }
    if (p->a == 0) return p->stat + " from start";
    return std::to_string(p->b - p->a) + " " + p->unit + " " + p->stat;
}

std::string ForecastTimeKeyOfLine(std::string_view line) {
    const TExplodeArray f = Explode(":", line);
    return f.size() >= 6 ? ForecastTimeKey(f[5]) : std::string();
}

std::string SubHourlyTimeText(std::string_view field) {
    const std::optional<TParsedField> p = ParseField(field);
    if (!p || p->unit != "min") return {};
    if (!p->range) return HoursMinutes(p->b) + " fcst";
    return HoursMinutes(p->a) + "-" + HoursMinutes(p->b) + " " + p->stat + " fcst";
}

int MinutesFromFileHour(std::string_view field, int fileHour) {
    const std::optional<TParsedField> p = ParseField(field);
    if (!p || p->unit != "min") return 0;
    const int64_t m = p->b - int64_t(fileHour) * 60;
    return m > -60 && m < 60 ? int(m) : 0;
}

std::string TimeKeyKind(std::string_view key) {
    if (key.empty()) return {};
    if (key.front() == ':') return "instant";
    if (key.size() > 11 && key.substr(key.size() - 11) == " from start") return "total";
    return "window";
}

int FindLineByAddressAndTime(const std::vector<std::string>& lines, const std::string& text,
                             const std::string& timeKey, const std::function<std::string(size_t)>& addressOf) {
    if (text.empty()) return -1;
    int first = -1, sameKind = -1;
    const std::string kind = TimeKeyKind(timeKey);
    const bool period = kind == "total" || kind == "window";
    for (size_t i = 0; i < lines.size(); ++i) {
        if (addressOf(i) != text) continue;
        const std::string key = ForecastTimeKeyOfLine(lines[i]);
        if (key == timeKey) return int(i);
        if (first < 0) first = int(i);
        if (period && sameKind < 0 && TimeKeyKind(key) == kind) sameKind = int(i);
    }
    return sameKind >= 0 ? sameKind : first;
}

}  // namespace nimbrel
