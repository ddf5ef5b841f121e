#include "common/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "common/strings.h"

namespace nimbrel {

int64_t RoundHalfEven(double v) {
    if (std::isnan(v)) return 0;
    // Values beyond the 64-bit range saturate instead of overflowing the conversion.
    if (v >= 9223372036854775807.0) return INT64_MAX;
    if (v <= -9223372036854775808.0) return INT64_MIN;
    double diff = std::fabs(v - std::trunc(v));
    if (diff != 0.5) return static_cast<int64_t>(std::round(v));
    // A tie: of the two neighbours trunc(v) and trunc(v) +/- 1, take the even one. This does
    // not depend on the floating-point rounding mode (which a graphics driver may change).
    double t = std::trunc(v);
    double away = t + (v > 0 ? 1 : -1);
    return static_cast<int64_t>(std::fmod(t, 2.0) == 0 ? t : away);
}

std::string FloatToStr(double v) {
    if (std::isnan(v)) return "NAN";
    if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
    if (v == 0) return "0";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
    std::string s(buf, res.ptr);
    // to_chars writes "1e-07"; the conventional form is "1E-7".
    size_t e = s.find('e');
    if (e != std::string::npos) {
        std::string mant = s.substr(0, e);
        std::string exp = s.substr(e + 1);
        bool neg = !exp.empty() && exp[0] == '-';
        size_t d = (exp[0] == '-' || exp[0] == '+') ? 1 : 0;
        while (d + 1 < exp.size() && exp[d] == '0') ++d;
        s = mant + "E" + (neg ? "-" : "") + exp.substr(d);
    }
    return s;
}

std::string FormatFixed(double v, int decimals) {
    if (decimals < 0) decimals = 0;
    char buf[512];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    if (res.ec != std::errc()) return FloatToStr(v);
    std::string s(buf, res.ptr);
    if (s.size() > 1 && s[0] == '-') {  // "-0.00" reads as zero
        bool allZero = s.find_first_not_of("-0.") == std::string::npos;
        if (allZero) s.erase(0, 1);
    }
    return s;
}

namespace {
// The blanks Trim removes, without making a copy (numbers are read in bulk).
std::string_view TrimBlanks(std::string_view t) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!t.empty() && blank(t.front())) t.remove_prefix(1);
    while (!t.empty() && blank(t.back())) t.remove_suffix(1);
    return t;
}
}  // namespace

std::optional<double> ParseFloat(std::string_view text) {
    std::string_view t = TrimBlanks(text);
    if (t.empty()) return std::nullopt;
    const char* b = t.data();
    const char* e = t.data() + t.size();
    if (*b == '+') ++b;
    if (b == e || *b == '+' || (*b == '-' && b != t.data())) return std::nullopt;  // one sign at most
    // Only digits, one sign, a point and an exponent: no "inf", "nan" or hexadecimal forms.
    for (const char* q = b; q != e; ++q) {
        char c = *q;
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return std::nullopt;
    }
    double v = 0;
    auto res = std::from_chars(b, e, v, std::chars_format::general);
    if (res.ec != std::errc() || res.ptr != e) return std::nullopt;
    return v;
}

std::optional<int64_t> ParseInt(std::string_view text) {
    std::string_view t = TrimBlanks(text);
    if (t.empty()) return std::nullopt;
    const char* b = t.data();
    const char* e = t.data() + t.size();
    if (*b == '+') ++b;
    if (b == e || *b == '+' || (*b == '-' && b != t.data())) return std::nullopt;  // one sign at most
    int64_t v = 0;
    auto res = std::from_chars(b, e, v, 10);
    if (res.ec != std::errc() || res.ptr != e) return std::nullopt;
    return v;
}

double StrToFloatDef(std::string_view text, double fallback) { return ParseFloat(text).value_or(fallback); }
int64_t StrToIntDef(std::string_view text, int64_t fallback) { return ParseInt(text).value_or(fallback); }

}  // namespace nimbrel
