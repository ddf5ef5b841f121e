// Contour levels, the band palette and its texels, and the custom-level list logic.
#include "grib/contours.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "common/numbers.h"
#include "common/strings.h"
#include "grib/grib.h"

namespace nimbrel {

// The start values here must match ResetContourSettings, which sets the same values again.
bool ContourFixedCount = false;
bool ContourCustom = false;
int ContourCount = kContourCountStart;
std::vector<double> CustomContourLevels;
bool ContourBorders = true;
bool ContourHighQuality = true;
uint32_t ContourColor = kContourAqua;
uint32_t ContourBorderColor = kContourBlack;
float ContourWidth = 3.0f;

TColorPalette ContourBandPalette;

namespace {

// One flag per slot, because contourAbs alone cannot tell a known base of 0 from no base at all.
std::array<bool, kLayerCount> g_baseKnown{};
// The range of the band texture SetupContours last placed the frames on.
bool g_bandRangeValid = false;
double g_bandLow = 0, g_bandHigh = 0;

bool ValidSlot(int layer) { return layer >= 0 && layer < kLayerCount; }

TColorMapping BandEntry(double value, uint32_t argb) {
    TColorMapping m;
    // Unpacks ARGB as red bits 16–23, green 8–15, blue 0–7 and alpha 24–31. For example,
    // kBandGreen 0xFF00FF00 gives r 0, g 255, b 0, a 255. color2 equals color, so an entry has no
    // gradient.
    m.color = Rgba(uint8_t(argb >> 16), uint8_t(argb >> 8), uint8_t(argb), uint8_t(argb >> 24));
    m.color2 = m.color;
    m.value = value;
    return m;
}

// `count` levels evenly spaced from lo to hi inclusive (none below 2).
int EvenLevels(int count, double lo, double hi, std::vector<double>& levels) {
    // The spacing is (hi − lo)/(count − 1). For example, count 5 over 0…10 gives 0, 2.5, 5, 7.5,
    // 10. Counts above kMaxContourLevels are capped.
    levels.clear();
    if (count < 2) return 0;
    count = std::min(count, kMaxContourLevels);
    levels.reserve(size_t(count));
    for (int i = 0; i < count; ++i) levels.push_back(lo + i * (hi - lo) / (count - 1));
    return count;
}

}  // namespace

void ResetContourSettings() {
    ContourFixedCount = false;
    ContourCustom = false;
    ContourCount = kContourCountStart;
    CustomContourLevels.clear();
    ContourBorders = true;
    ContourHighQuality = true;
    ContourColor = kContourAqua;
    ContourBorderColor = kContourBlack;
    ContourWidth = 3.0f;
}

bool ContourBaseKnown(int layer) {
    // The step is checked as well, so a flag left true is not trusted while contourStep is 0.
    return ValidSlot(layer) && g_baseKnown[size_t(layer)] && GribFills[size_t(layer)].contourStep > 0;
}

void ForgetContourBase(int layer) {
    if (!ValidSlot(layer)) return;
    GribFills[size_t(layer)].contourAbs = 0;
    GribFills[size_t(layer)].contourStep = 0;
    g_baseKnown[size_t(layer)] = false;
}

void SetContourBase(int layer, double base, double step) {
    if (!ValidSlot(layer)) return;
    GribFills[size_t(layer)].contourAbs = base;
    GribFills[size_t(layer)].contourStep = step;
    // A step of 0 or less is still stored, but the base stays unknown, so ContourLevels falls back
    // to even or isobar levels.
    g_baseKnown[size_t(layer)] = step > 0;
}

// Every branch that produces levels writes its base and step back into the slot's GribFills entry,
// so later calls keep the same grid until ForgetContourBase.
int ContourLevels(int layer, int count, bool fixedCount, std::vector<double>& levels) {
    levels.clear();
    if (!ValidSlot(layer)) return 0;
    TGribFill& F = GribFills[size_t(layer)];
    const TGribMeta& meta = GribMetas[size_t(layer)];
    const double fMin = meta.fMin, fMax = meta.fMax;
    // NaN or infinite bounds, or a constant field, give no levels.
    if (!std::isfinite(fMin) || !std::isfinite(fMax) || !(fMax > fMin)) return 0;

    if (ContourBaseKnown(layer)) {                                                         // 1
        const double step = F.contourStep;
        // A base above fMin is moved down by a whole number of steps, rounded half-even, and the
        // moved base is stored. For example, base 1000, step 100, fMin 730: 2.7 rounds to 3, so
        // the base becomes 700. With fMin 760, 2.4 rounds to 2 and the base becomes 800, above
        // fMin. A base below fMin is never moved up.
        if (F.contourAbs > fMin) F.contourAbs -= double(RoundHalfEven((F.contourAbs - fMin) / step)) * step;
        // This is the index of the last level at or below fMax. For example, base 700, step 100,
        // fMax 1250: 5.5 truncates to 5, giving 6 levels from 700 to 1200. A base above fMax gives
        // a negative value and no levels, and NaN fails the test too.
        const double last = std::trunc((fMax - F.contourAbs) / step);
        if (!(last >= 0)) return 0;
        const int64_t n = std::min<int64_t>(int64_t(last), kMaxContourLevels - 1);
        for (int64_t k = 0; k <= n; ++k) levels.push_back(F.contourAbs + double(k) * step);
        return int(levels.size());
    }

    // Stores the first even level and the spacing as the slot's base, so the next call steps from
    // it.
    auto even = [&](int n) {                                                               // 2
        if (EvenLevels(n, fMin, fMax, levels) < 2) {
            levels.clear();
            return 0;
        }
        F.contourAbs = levels[0];
        F.contourStep = levels[1] - levels[0];
        g_baseKnown[size_t(layer)] = F.contourStep > 0;
        return int(levels.size());
    };
    // The unit must read exactly "[Pa]" after trimming; any other field, or a fixed count, gets
    // even levels.
    if (fixedCount || Trim(meta.dUnit) != "[Pa]") return even(count);

    // 3: isobars every 4 hPa from the first one above fMin (floor, so that a negative field
    // starts at its own first isobar rather than one nearer zero).
    const double first = (std::floor(fMin / 100 / 4) + 1) * 4;
    // The number of further 4-hPa steps that fit below fMax. For example, fMin 98650 Pa gives
    // 986.5/4 = 246.625, floored to 246, so the first isobar is 247 × 4 = 988 hPa. fMax 103000 Pa
    // gives (1030 − 988)/4 = 10.5, floored to 10, so 11 isobars run from 988 to 1028 hPa.
    const double more = std::floor((fMax / 100 - first) / 4);
    const int64_t n = more < 0 ? 0 : std::min<int64_t>(int64_t(more) + 1, kMaxContourLevels);
    // The count argument is ignored here: too few isobars always give 13 even levels.
    if (n < 5) return even(kContourDefaultCount);
    for (int64_t k = 0; k < n; ++k) levels.push_back((first + 4 * double(k)) * 100);
    // The base is stored in pascals; 400 Pa is the 4-hPa step.
    F.contourAbs = first * 100;
    F.contourStep = 400;
    g_baseKnown[size_t(layer)] = true;
    return int(levels.size());
}

TColorPalette BandPaletteOf(const std::vector<double>& levels) {
    TColorPalette p;
    p.colors.reserve(levels.size());
    // Neighbouring levels always get different colours, which is what lets the shader find a line
    // between them.
    for (size_t i = 0; i < levels.size(); ++i) p.colors.push_back(BandEntry(levels[i], i % 2 == 0 ? kBandWhite : kBandGreen));
    return p;
}

bool ContourBandRange(const TColorPalette& band, double fMin, double fMax, double& low, double& high) {
    low = fMin;
    high = fMax;
    if (!band.colors.empty()) {
        // This takes front as the lowest level and back as the highest, which holds for the
        // ascending lists that SetupContours passes.
        low = std::min(low, band.colors.front().value);
        high = std::max(high, band.colors.back().value);
    }
    return std::isfinite(low) && std::isfinite(high) && high > low;
}

TPaletteArray BuildBandTexels(const TColorPalette& band, double low, double high) {
    TPaletteArray arr{};
    if (band.colors.empty()) return arr;
    std::vector<TColorMapping> c = band.colors;
    TColorMapping front = c.front();
    // BandPaletteOf's first colour is white, not zero, so the copy in front is green, unlike the
    // first band.
    const bool firstIsZero = ToArgb(front.color) == 0;
    front = BandEntry(front.value, firstIsZero ? kBandWhite : kBandGreen);
    c.insert(c.begin(), front);
    for (int i = 0; i < kPaletteTextureSize; ++i)
        arr[size_t(i)] = PaletteColor(c, false, low + (high - low) * i / (kPaletteTextureSize - 1));
    return arr;
}

TPaletteRange BandPaletteRange(double low, double high, double fMin, double fMax) {
    // Texel i holds the value low + (high − low)·i/1023 and the shader reads texel
    // floor(position × 1024): the position of v is its texel coordinate + 0.5, so that every
    // value reads the texel nearest it.
    TPaletteRange r;
    const double span = high - low;
    // A zero, negative, NaN or infinite span gives a zero range.
    if (!(span > 0) || !std::isfinite(span)) {
        r.palMin = r.palMax = 0;
        return r;
    }
    const double n = kPaletteTextureSize - 1;
    // For example, low 0, high 1023 and fMin 10 give palMin 10.5.
    r.palMin = (fMin - low) / span * n + 0.5;
    r.palMax = (fMax - low) / span * n + 0.5;
    return r;
}

TContourServices& ContourServices() {
    static TContourServices services;
    return services;
}

bool CurrentBandRange(double& low, double& high) {
    // Both outputs are written even when the range is not valid.
    low = g_bandLow;
    high = g_bandHigh;
    return g_bandRangeValid;
}

void SetupContours(int mode, bool fixedCount, int count, bool custom) {
    const int L = kContours;
    if (mode == 0 || mode == 1) {                                                         // 1
        // The base is forgotten first, so automatic levels are recomputed from the current data
        // range instead of the previous grid.
        ForgetContourBase(L);
        if (custom) {
            // Custom levels are sorted and deduplicated but not checked against the data range.
            ContourBandPalette = BandPaletteOf(NormalizedLevels(CustomContourLevels));
        } else {
            std::vector<double> levels;
            // An empty result leaves the palette empty, and then the band range below is invalid.
            ContourLevels(L, count < 0 ? kContourDefaultCount : count, fixedCount, levels);
            ContourBandPalette = BandPaletteOf(levels);
        }
        const TGribMeta& meta = GribMetas[size_t(L)];
        g_bandRangeValid = !ContourBandPalette.colors.empty() &&
                           ContourBandRange(ContourBandPalette, meta.fMin, meta.fMax, g_bandLow, g_bandHigh);
        TGribFill& F = GribFills[size_t(L)];
        for (TGribFrame& f : F.frames) {
            // Only loaded or loading frames are updated; the others keep their old palMin and
            // palMax. With no valid band, frames get 0, 0.
            if (!(f.dSafe || f.loading < 0)) continue;
            const TPaletteRange pr = g_bandRangeValid ? BandPaletteRange(g_bandLow, g_bandHigh, f.fMin, f.fMax)
                                                      : TPaletteRange{0, 0};
            f.palMin = pr.palMin;
            f.palMax = pr.palMax;
        }
        LayerChanged(L);
    }
    // Mode 1 never builds the texture, and with no service installed nothing is built.
    if ((mode == 0 || mode == 2) && ContourServices().buildBandTexture)                    // 2
        ContourServices().buildBandTexture(L);
}

// ---- Custom levels ------------------------------------------------------------------------

std::vector<double> ParseContourCsv(std::string_view text, const double* lo, const double* hi) {
    std::vector<double> out;
    size_t at = 0;
    // Running while at equals the size also reads a trailing empty field. For example, "1,2,"
    // yields fields "1", "2" and "", and the empty one fails to parse. A "\r\n" pair likewise
    // produces an empty field that is skipped.
    while (at <= text.size()) {
        size_t end = text.find_first_of(",\r\n", at);
        if (end == std::string_view::npos) end = text.size();
        const std::string field = Trim(text.substr(at, end - at));
        if (auto v = ParseFloat(field); v && std::isfinite(*v)) {
            // A null bound leaves that side open.
            if ((!lo || *v >= *lo) && (!hi || *v <= *hi)) out.push_back(*v);
        }
        at = end + 1;
    }
    return out;
}

std::vector<double> NormalizedLevels(std::vector<double> levels) {
    std::sort(levels.begin(), levels.end());
    // unique removes only equal neighbours, so it must follow the sort.
    levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
    return levels;
}

// Any decimals value other than 3 gives two places.
std::string LevelText(double v, int decimals) { return FormatValue(v, decimals == 3 ? "0.###" : "0.##"); }

bool ContourDataRange(double& fMin, double& fMax) {
    const TGribFill& F = GribFills[size_t(kContours)];
    bool any = false;
    // The range comes from GribMetas and is written even when no frame qualifies.
    for (const TGribFrame& f : F.frames) any = any || f.dSafe || f.loading < 0;
    fMin = GribMetas[size_t(kContours)].fMin;
    fMax = GribMetas[size_t(kContours)].fMax;
    return any;
}

std::string ContourExtremaText() {
    double lo, hi;
    if (!ContourDataRange(lo, hi)) return "No contour data currently loaded";
    return "Min: " + FormatValue(lo, "0.##") + "   Max: " + FormatValue(hi, "0.##");
}

std::string CheckNewLevel(std::string_view text, double* value) {
    auto v = ParseFloat(Trim(text));
    if (!v || !std::isfinite(*v)) return "Please enter a valid number.";
    double lo, hi;
    // With no data loaded, any finite number passes. value is written only on success.
    if (ContourDataRange(lo, hi) && (*v < lo || *v > hi))
        return "Please enter a value within the range of the current contour data";
    if (value) *value = *v;
    return {};
}

}  // namespace nimbrel
