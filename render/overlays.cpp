// Value bubbles, timestamps, the colour legend and the timestamp formatter.
#include "render/overlays.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "common/files.h"
#include "common/numbers.h"
#include "grib/grib.h"
#include "grib/units.h"
#include "render/datalayer.h"
#include "render/device_image.h"
#include "render/device_sprite.h"
#include "render/device_text.h"
#include "render/hook_chain.h"
#include "render/render.h"
#include "render/vectorglyphs.h"
#include "settings/settings.h"

namespace nimbrel {

// Filled by RebuildLegend and read by DrawLegend; LegendTwoRows also decides how far
// DrawTimestamps shifts the stack down.
std::vector<TLegendLabelItem> LegendLabels;
bool LegendTwoRows = false;

// Filled during a frame by AddPointSample and AddTimestamp, emptied by the draw functions after
// drawing and by the beginFrameLists hook.
TOverlayFrameLists& OverlayFrameLists() {
    static TOverlayFrameLists lists;
    return lists;
}

void AddPointSample(const std::string& text, uint32_t bgColor, uint32_t txtColor, uint8_t fontIdx, double lon,
                    double lat) {
    OverlayFrameLists().samples.push_back({text, bgColor, txtColor, lon, lat, fontIdx});
}

// A text already in the list is ignored. Each new one stacks below the last at X 7, Y = (size + 3)
// × its index; for example, size 10 puts the third entry at Y 26.
void AddTimestamp(const std::string& text, int timestampSize) {
    auto& list = OverlayFrameLists().timestamps;
    for (const TTimestampStack& e : list)
        if (e.pStr == text) return;
    list.push_back({7, (timestampSize + 3) * int(list.size()), text});
}

void AddTimestamp(const std::string& text) { AddTimestamp(text, Settings.TimestampSize); }

// The timestamps move down to clear the legend strip: 28 px for one label row, 33 px for two, and
// none when no colour fill was drawn.
int TimestampLegendShift(bool colorFillDrawn, bool legendTwoRows) {
    if (!colorFillDrawn) return 0;
    return legendTwoRows ? 33 : 28;
}

// ---------------------------------------------------------------------------------------------
// Date and time text
// ---------------------------------------------------------------------------------------------

namespace {

const char* const kMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};
const char* const kDayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

std::string Padded(int v, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*d", width, v);
    return buf;
}

// Case-insensitive match of `word` at position `at`; false when `s` ends before the word does.
bool StartsWithNoCase(const std::string& s, size_t at, const char* word) {
    for (size_t k = 0; word[k]; ++k) {
        if (at + k >= s.size()) return false;
        if (std::tolower(static_cast<unsigned char>(s[at + k])) != std::tolower(static_cast<unsigned char>(word[k])))
            return false;
    }
    return true;
}

}  // namespace

// Walks the format one token at a time: a run of identical characters is one token, whose length
// picks the form (m 3, mm 03, mmm short name, mmmm full name). Quoted text is copied as it is.
// AMPM and AM/PM print the half of the day, in the case of their first letter. Example: hour 14,
// minute 7 with "h:nn AM/PM" gives "2:07 PM".
std::string FormatDateTimeText(const std::string& fmt, TDateTime t) {
    const DateParts p = DecodeDateTime(t);
    // Shifted down by one to index kDayNames.
    const int dow = DayOfWeek(t) - 1;
    // Decided from the whole format at once, so an hour placed before the AM/PM marker is already
    // shown in 12-hour form.
    const bool twelveHour = (fmt.find("AMPM") != std::string::npos || fmt.find("ampm") != std::string::npos ||
                             fmt.find("AM/PM") != std::string::npos || fmt.find("am/pm") != std::string::npos);
    std::string out;
    bool afterHour = false;  // "m" right after an hour means minutes
    size_t i = 0;
    while (i < fmt.size()) {
        const char c = fmt[i];
        const char lc = char(std::tolower(static_cast<unsigned char>(c)));
        // Counts how many times the same character repeats, so "yyyy" is read as one token of
        // length 4.
        size_t run = 1;
        while (i + run < fmt.size() && fmt[i + run] == c) ++run;
        if (c == '"' || c == '\'') {
            const size_t end = fmt.find(c, i + 1);
            // A quote with no partner copies the rest of the format literally.
            out += fmt.substr(i + 1, (end == std::string::npos ? fmt.size() : end) - i - 1);
            i = end == std::string::npos ? fmt.size() : end + 1;
            continue;
        }
        // Checked before AMPM; the two never match the same text because the third character
        // differs.
        if (StartsWithNoCase(fmt, i, "AM/PM")) {
            const bool upper = c == 'A';
            out += p.hour < 12 ? (upper ? "AM" : "am") : (upper ? "PM" : "pm");
            i += 5;
            continue;
        }
        if (StartsWithNoCase(fmt, i, "AMPM")) {
            const bool upper = c == 'A';
            out += p.hour < 12 ? (upper ? "AM" : "am") : (upper ? "PM" : "pm");
            i += 4;
            continue;
        }
        // Letters are matched case-insensitively, except that the minute reading of "m" needs a
        // lowercase m, so "hh:MM" prints the month.
        switch (lc) {
            case 'y':
                out += run >= 3 ? Padded(p.year, 4) : Padded(p.year % 100, 2);
                afterHour = false;
                break;
            case 'm':
                // "m" or "mm" after an hour means minutes; a run of three or more is still a month
                // name.
                if (afterHour && run <= 2 && c == 'm') {
                    out += run == 2 ? Padded(p.minute, 2) : std::to_string(p.minute);
                    afterHour = false;
                } else if (run >= 4) {
                    out += kMonthNames[p.month - 1];
                } else if (run == 3) {
                    out += std::string(kMonthNames[p.month - 1]).substr(0, 3);
                } else {
                    out += run == 2 ? Padded(p.month, 2) : std::to_string(p.month);
                }
                break;
            case 'd':
                if (run >= 4) out += kDayNames[dow];
                else if (run == 3) out += std::string(kDayNames[dow]).substr(0, 3);
                else out += run == 2 ? Padded(p.day, 2) : std::to_string(p.day);
                afterHour = false;
                break;
            case 'h': {
                int h = p.hour;
                if (twelveHour) {
                    // 0 becomes 12 and 13 becomes 1.
                    h %= 12;
                    if (h == 0) h = 12;
                }
                out += run >= 2 ? Padded(h, 2) : std::to_string(h);
                afterHour = true;
                break;
            }
            // "n" is always minutes, whatever came before it.
            case 'n':
                out += run >= 2 ? Padded(p.minute, 2) : std::to_string(p.minute);
                afterHour = false;
                break;
            case 's':
                out += run >= 2 ? Padded(p.second, 2) : std::to_string(p.second);
                afterHour = false;
                break;
            default:
                // Other characters are copied and leave afterHour as it is, so a separator such as
                // ':' between h and m keeps the minute reading.
                out.append(run, c);
                break;
        }
        i += run;
    }
    return out;
}

TTimestampStyle TimestampStyleFromSettings() {
    TTimestampStyle s;
    s.kind = Settings.TimestampKind;
    // An empty format setting falls back to the settings' default format.
    s.format = Settings.TimestampFormat.empty() ? TSettingsRec::DefaultTimestampFormat() : Settings.TimestampFormat;
    s.showZone = Settings.TimestampShowTimezone;
    s.zoneOverride = Settings.TimezoneOverride;
    s.overrideOffsetHours = Settings.TimezoneOffset;
    s.overrideName = Settings.TimezoneName;
    return s;
}

// Kind 1 formats the time as UTC; kind 0 formats it in the override zone or the system's local
// zone; any other kind gives an empty string.
std::string FormatTimestamp(const TTimestampStyle& style, TDateTime utc) {
    switch (style.kind) {
        case 1: return FormatDateTimeText(style.format, utc) + (style.showZone ? " UTC" : "");
        case 0: {
            int64_t offsetSeconds = 0;
            std::string zone;
            if (style.zoneOverride) {
                // The override offset is a whole number of hours.
                offsetSeconds = int64_t(style.overrideOffsetHours) * 3600;
                zone = style.overrideName;
            } else {
                // The zone's own offset at the shown time, not the offset of today.
                const std::time_t secs = std::time_t(UnixFromDateTime(utc));
                std::tm local{};
                // If localtime_r fails, the offset stays 0 and the zone name empty, so the UTC
                // digits are shown without a zone suffix.
                if (localtime_r(&secs, &local)) {
                    offsetSeconds = local.tm_gmtoff;
                    if (local.tm_zone) zone = local.tm_zone;
                }
            }
            // The offset is added as a fraction of a day, since a TDateTime counts days: +7200 s
            // adds 0.0833.
            std::string text = FormatDateTimeText(style.format, utc + double(offsetSeconds) / 86400.0);
            if (style.showZone && !zone.empty()) text += " " + zone;
            return text;
        }
        default: return std::string();
    }
}

std::string FormatTimestamp(TDateTime utc) { return FormatTimestamp(TimestampStyleFromSettings(), utc); }

// ---------------------------------------------------------------------------------------------
// Legend layout
// ---------------------------------------------------------------------------------------------

std::string LegendLabelText(double c, bool* small) {
    // Magnitudes below 0.1 (other than zero) use exponent form and set `small`, so 0.05 gives
    // "5.0E-02". Magnitudes of 10 or more are formatted with FormatValue's "00" pattern and the
    // rest with "0.#".
    if (small) *small = false;
    // Conversion leaves rounding dust where the value is zero (273.15 K in Celsius).
    if (std::fabs(c) < 1e-9) c = 0;
    if (std::fabs(c) < 0.1 && c != 0) {
        if (small) *small = true;
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1E", c);
        return buf;
    }
    if (std::fabs(c) >= 10) return FormatValue(c, "00");
    return FormatValue(c, "0.#");
}

// With scaling on, 12 labels spread evenly from fMin to fMax: a bar 1100 px wide puts them at X 0,
// 100, … 1100. Otherwise each palette value sits in proportion between the first and last values.
// The steps below then resolve overlaps: raise a label to the upper row, use the small font, hide
// labels, and finally place the rows.
TLegendLayout LayoutLegendLabels(const TLegendInput& in) {
    TLegendLayout out;
    const int B = in.barWidth;
    auto convert = [&](double v) { return in.convert ? in.convert(v) : v; };
    auto measure = [&](const TLegendLabelItem& l) { return in.measure ? in.measure(l.pStr, l.small) : 0; };
    std::vector<TLegendLabelItem> L;
    auto add = [&](double v, int x) {                                                         // 2, 3
        TLegendLabelItem it;
        it.X = x;
        it.Y = 1;
        it.pStr = LegendLabelText(convert(v), &it.small);
        // Labels longer than 10 characters are cut to 10.
        if (it.pStr.size() > 10) it.pStr.resize(10);
        L.push_back(std::move(it));
    };
    if (in.scaling) {
        for (int k = 0; k <= 11; ++k)
            add(in.fMin + (in.fMax - in.fMin) * k / 11.0, int(std::lround(double(B) * k / 11.0)));
    } else if (!in.paletteValues.empty()) {
        const double first = in.paletteValues.front(), last = in.paletteValues.back();
        for (double v : in.paletteValues) {
            // A palette whose ends are equal has no extent: every label at 0.
            const int x = last != first ? int(std::lround(double(B) * (v - first) / (last - first))) : 0;
            add(v, x);
        }
    }
    const size_t n = L.size();
    for (size_t i = 0; i + 1 < n; ++i) {                                                        // 4
        // A label whose successor starts before its own width ends goes to the upper row. If the
        // label before it is already up, it takes the small font instead, so two neighbours are
        // never both raised.
        if (L[i + 1].X - L[i].X < measure(L[i])) {
            if (i > 0 && L[i - 1].up) L[i].small = true;
            else L[i].up = true;
        }
    }
    for (size_t i = 0; i < n; ++i)
        if (L[i].up || (i + 1 < n && L[i + 1].up)) L[i].small = true;
    out.twoRows = std::any_of(L.begin(), L.end(), [](const TLegendLabelItem& l) { return l.up; });
    // Widths are measured only now, because they depend on the final small flags.
    for (TLegendLabelItem& l : L) l.width = measure(l);                                          // 6
    // In palette mode, the last label is moved to end 2 px inside the bar's right end.
    if (!in.scaling && n > 0) L[n - 1].X = B - L[n - 1].width - 2;                              // 5
    for (size_t i = 1; i < n; ++i)
        if (L[i].X + L[i].width > B) L[i - 1].Y = -1;
    for (bool row : {true, false}) {                                                             // 7
        // Once a label is hidden, the one before it meets the next label in turn.
        std::vector<size_t> shown;
        for (size_t i = 0; i < n; ++i) {
            if (L[i].up != row || L[i].Y < 0) continue;
            // Example: shown labels at X 0 (width 40) and X 30 (width 40), next at X 60. Label 30
            // ends at 70, so it is hidden; label 0 ends at 40, so it stays and label 60 is added.
            while (!shown.empty() && L[i].X < L[shown.back()].X + L[shown.back()].width) {
                L[shown.back()].Y = -1;
                shown.pop_back();
            }
            shown.push_back(i);
        }
    }
    // Hidden labels are dropped and the rest move right by the unit text's width. The upper row
    // goes to Y 0. A lower row label gets 16, or 19 when small, plus 1 with two rows or minus 5
    // with one: a normal label in one row lands at Y 11.
    for (TLegendLabelItem& l : L) {                                                              // 8
        if (l.Y < 0) continue;
        l.X += in.offset;
        if (l.up) l.Y = 0;
        else l.Y = (l.small ? 19 : 16) + (out.twoRows ? 1 : -5);
        out.labels.push_back(l);
    }
    return out;
}

TLegendGeometry LegendGeometry(int W, int H, int offset, bool twoRows) {
    TLegendGeometry g;
    // Width and height are at least 1, so a zero-sized viewport cannot divide by zero.
    const double h = std::max(1, H), w = std::max(1, W);
    g.bgTop = 1;
    // Clip-space coordinates, with +1 at the top. Example: H 399 with one row gives a background
    // bottom of 1 − 0.125 = 0.875; offset 50 with W 681 gives a bar left edge of −1 + 0.15 =
    // −0.85.
    g.bgBottom = float(1 - 399 * (twoRows ? 0.15 : 0.125) / h);
    g.barLeft = float(-1 + 681 * (offset * 0.003) / w);
    g.barTop = float(1 - 399 * (twoRows ? 0.052 : 0.01) / h);
    g.barBottom = float(1 - 399 * (twoRows ? 0.092 : 0.06) / h);
    return g;
}

// ---------------------------------------------------------------------------------------------
// Drawing
// ---------------------------------------------------------------------------------------------

namespace {

// Font handles of the text renderer in use.
struct TOverlayFonts {
    // The handles belong to this text renderer; a different renderer resets them all so they are
    // added again.
    const gfx::TextRenderer* owner = nullptr;
    int legend = -1, legendSmall = -1, bubbleBold = -1, bubbleSemi = -1, timestamp = -1;
    std::string timestampFace;
    int timestampSize = -1;
};
TOverlayFonts g_fonts;

struct TOverlayImages {
    gfx::TextureId bubble = 0, timestampBg = 0, logo = 0;
    int bgW = 0, bgH = 0;
};
TOverlayImages g_images;

struct TLegendState {
    std::vector<gfx::TCustomVertex> background;
    std::vector<gfx::TTextureVertex> bar;
    std::string unitText;
    int offset = 0;
    uint64_t layerVersion = 0;
};
TLegendState g_legend;
TOverlayStats g_stats;
Renderer* g_unitRenderer = nullptr;

// Adds each font once. The timestamp font is added again whenever the face or size setting
// changes, with Tahoma when no face is set and a size of at least 1.
void PrepareFonts(gfx::TextRenderer* text) {
    if (g_fonts.owner != text) {
        g_fonts = TOverlayFonts{};
        g_fonts.owner = text;
    }
    if (!text) return;
    if (g_fonts.legend < 0) g_fonts.legend = text->AddFont(gfx::FontDesc{"Arial", 15, 600, false, true});
    if (g_fonts.legendSmall < 0) g_fonts.legendSmall = text->AddFont(gfx::FontDesc{"Arial", 12, 600, false, true});
    if (g_fonts.bubbleBold < 0) g_fonts.bubbleBold = text->AddFont(gfx::FontDesc{"Arial", 14, 700, false, false});
    if (g_fonts.bubbleSemi < 0) g_fonts.bubbleSemi = text->AddFont(gfx::FontDesc{"Arial", 14, 600, false, true});
    const std::string face = Settings.TimestampFont.empty() ? "Tahoma" : Settings.TimestampFont;
    const int size = std::max<int>(1, Settings.TimestampSize);
    if (g_fonts.timestamp < 0 || g_fonts.timestampFace != face || g_fonts.timestampSize != size) {
        g_fonts.timestamp = text->AddFont(gfx::FontDesc{face, size, 600, false, true});
        g_fonts.timestampFace = face;
        g_fonts.timestampSize = size;
    }
}

// 0 when there is no text renderer or font, or when measuring fails.
int MeasureWidth(gfx::TextRenderer* text, int font, const std::string& s) {
    int w = 0, h = 0;
    if (!text || font < 0 || !text->MeasureText(font, s, &w, &h)) return 0;
    return w;
}

// Strips only spaces and tabs; an all-blank string gives "".
std::string Trimmed(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return std::string();
    const size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

void LoadOverlayImages(gfx::Device& d) {
    // Textures still held are released before loading, so reloading does not keep two copies.
    for (gfx::TextureId* id : {&g_images.bubble, &g_images.timestampBg}) {
        if (*id) d.ReleaseTexture(*id);
        *id = 0;
    }
    const std::string dir = ShippedImageDirectory();
    g_images.bubble = gfx::LoadTextureFromFile(d, dir + VectorImageFile(TVectorImage::Bubble));
    g_images.timestampBg = gfx::LoadTextureFromFile(d, dir + "TimestampBG.png", &g_images.bgW, &g_images.bgH);
    LoadLogo(d);
}

}  // namespace

// A custom logo that is turned on and found is loaded with its colour and alpha keys. If it is
// off, missing or fails to load, the shipped logo is tried, and the logo stays 0 when neither
// loads.
void LoadLogo(gfx::Device& d) {
    if (g_images.logo) d.ReleaseTexture(g_images.logo);
    g_images.logo = 0;
    if (Settings.CustomLogo && !Settings.LogoFile.empty() && FileExists(Settings.LogoFile))
        g_images.logo = gfx::LoadTextureFromFile(d, Settings.LogoFile, nullptr, nullptr, Settings.LogoKeyColor,
                                                 Settings.LogoAlphaKey);
    if (!g_images.logo) {
        const std::string shipped = ShippedImageDirectory() + kLogoFile;
        if (FileExists(shipped)) g_images.logo = gfx::LoadTextureFromFile(d, shipped);
    }
}

// The corner picks which offsets count from the far edges: 1 from W only, 2 from neither, 3 from H
// only, and any other value from both.
gfx::Vec2 LogoPosition(int corner, int offsetX, int offsetY, int W, int H) {
    switch (corner) {
        case 1: return {double(W - offsetX), double(offsetY)};
        case 2: return {double(offsetX), double(offsetY)};
        case 3: return {double(offsetX), double(H - offsetY)};
        default: return {double(W - offsetX), double(H - offsetY)};
    }
}

// Does nothing unless a device, a sprite batch and a logo texture all exist; only drawn logos are
// counted.
void DrawLogo(Renderer& r) {
    gfx::Device* d = r.Device();
    gfx::SpriteBatch* sprites = r.Sprites();
    if (!d || !sprites || !g_images.logo) return;
    const gfx::Vec2 at = LogoPosition(Settings.LogoCorner, Settings.LogoOffsetX, Settings.LogoOffsetY,
                                      r.ViewportWidth(), r.ViewportHeight());
    sprites->Begin();
    sprites->SetTransform(gfx::MatrixIdentity());
    sprites->Draw(g_images.logo, nullptr, {0, 0}, at, 0xFFFFFFFFu);
    sprites->End();
    ++g_stats.logos;
}

const TOverlayStats& LastOverlayStats() { return g_stats; }
const std::string& LegendUnitText() { return g_legend.unitText; }
int LegendBarOffset() { return g_legend.offset; }

void RebuildLegend(Renderer& r) {
    // Everything is cleared first. An early return for an empty viewport then leaves an empty
    // legend, which DrawLegend skips. The recorded layer version lets drawOverlays notice a new
    // colour fill load.
    g_legend = TLegendState{};
    g_legend.layerVersion = LayerVersion(kColorFill);
    LegendLabels.clear();
    LegendTwoRows = false;
    gfx::TextRenderer* text = r.Text();
    PrepareFonts(text);
    const TGribMeta& M = GribMetas[size_t(kColorFill)];
    const int W = r.ViewportWidth(), H = r.ViewportHeight();
    if (W <= 0 || H <= 0) return;
    g_legend.unitText = Trimmed(DisplayUnitText(kColorFill, true));                          // 1
    // The bar starts 3 px after the unit text, and the labels shift by the same amount.
    const int o = MeasureWidth(text, g_fonts.legend, g_legend.unitText) + 3;
    g_legend.offset = o;
    TLegendInput in;
    in.scaling = M.palScaling;
    in.fMin = M.fMin;
    in.fMax = M.fMax;
    if (M.pPal)
        for (const TColorMapping& c : M.pPal->colors) in.paletteValues.push_back(c.value);
    in.barWidth = W - o;
    in.offset = o;
    in.convert = [](double v) { return ConvertValue(kColorFill, v); };
    in.measure = [text](const std::string& s, bool small) {
        return MeasureWidth(text, small ? g_fonts.legendSmall : g_fonts.legend, s);
    };
    TLegendLayout lay = LayoutLegendLabels(in);
    LegendLabels = std::move(lay.labels);
    LegendTwoRows = lay.twoRows;
    const TLegendGeometry g = LegendGeometry(W, H, o, LegendTwoRows);                          // 9, 10
    const uint32_t bg = gfx::MakeArgb(240, 0, 0, 0);
    // Four vertices of a triangle strip: top-left, top-right, bottom-left, bottom-right, across
    // the full width in clip space.
    g_legend.background = {{-1, g.bgTop, 0, bg}, {1, g.bgTop, 0, bg}, {-1, g.bgBottom, 0, bg}, {1, g.bgBottom, 0, bg}};
    const uint32_t white = 0xFFFFFFFFu;
    // The texture coordinate runs from 0 at the bar's left to 1 at the right, at height 0.5, so
    // the bar shows the palette texture's colours left to right.
    g_legend.bar = {{g.barLeft, g.barTop, 0, white, 0, 0.5f},
                    {1, g.barTop, 0, white, 1, 0.5f},
                    {g.barLeft, g.barBottom, 0, white, 0, 0.5f},
                    {1, g.barBottom, 0, white, 1, 0.5f}};
}

void DrawLegend(Renderer& r) {
    gfx::Device* d = r.Device();
    if (!d || g_legend.background.empty() || g_legend.bar.empty()) return;
    gfx::TextRenderer* text = r.Text();
    PrepareFonts(text);
    // The three transforms are saved and set to identity, so the quads' clip-space coordinates are
    // used directly. They are restored before the text is drawn.
    const gfx::Mat4 w = d->GetTransform(gfx::TransformKind::World), v = d->GetTransform(gfx::TransformKind::View),
                    p = d->GetTransform(gfx::TransformKind::Projection);
    d->SetTransform(gfx::TransformKind::World, gfx::MatrixIdentity());
    d->SetTransform(gfx::TransformKind::View, gfx::MatrixIdentity());
    d->SetTransform(gfx::TransformKind::Projection, gfx::MatrixIdentity());
    d->SetAlphaBlend(true);
    d->SetProgram(0);
    d->SetTexture(0, 0);
    // Two triangles from the four strip vertices.
    d->DrawUP(gfx::PrimitiveType::TriangleStrip, gfx::VertexFormat::Custom, g_legend.background.data(), 2);
    const gfx::TextureId pal = GribFills[size_t(kColorFill)].palTex;
    if (pal) {
        // Linear filtering on sampler 0 makes the bar interpolate between the palette texels.
        r.SetSamplerFilter(0, false, gfx::Filter::Linear);
        r.SetSamplerFilter(0, true, gfx::Filter::Linear);
        d->SetTexture(0, pal);
        d->DrawUP(gfx::PrimitiveType::TriangleStrip, gfx::VertexFormat::Texture, g_legend.bar.data(), 2);
        d->SetTexture(0, 0);
    }
    d->SetTransform(gfx::TransformKind::World, w);
    d->SetTransform(gfx::TransformKind::View, v);
    d->SetTransform(gfx::TransformKind::Projection, p);
    if (text) {
        gfx::SpriteBatch batch(d);
        batch.Begin();
        // Each label draws into a 60 × 30 px box from its position; the unit text has a fixed box
        // at the left edge.
        for (const TLegendLabelItem& l : LegendLabels)
            text->DrawText(&batch, l.small ? g_fonts.legendSmall : g_fonts.legend, l.pStr,
                           gfx::PixelRect{double(l.X), double(l.Y), double(l.X) + 60, double(l.Y) + 30}, gfx::kAlignLeft,
                           0xFFFFFFFFu);
        text->DrawText(&batch, g_fonts.legendSmall, g_legend.unitText, gfx::PixelRect{3, 4, 100, 20}, gfx::kAlignLeft,
                       0xFFFFFFFFu);
        batch.End();
    }
    g_stats.legendLabels = int(LegendLabels.size());
}

// Each sample is projected from its geographic point and skipped when DepthVisible rejects its
// depth. The list is cleared even when nothing could be drawn, so samples never carry over to the
// next frame.
void DrawPointSamples(Renderer& r) {
    auto& list = OverlayFrameLists().samples;
    g_stats.bubbles = 0;
    gfx::Device* d = r.Device();
    gfx::SpriteBatch* sprites = r.Sprites();
    gfx::TextRenderer* text = r.Text();
    if (d && sprites && !list.empty()) {
        PrepareFonts(text);
        // One batch, in order: each text lands on its own bubble, over the bubbles before it.
        sprites->Begin();
        for (const TPointSampleStack& s : list) {
            const gfx::Vec3 sp = r.ProjectScene(r.GeoToScene(s.pty, s.ptx));                  // 1
            if (!r.DepthVisible(sp.z)) continue;
            const double x = std::round(sp.x), y = std::round(sp.y);
            // A 200 × 54 px box centred on the point, in which the text is centred.
            const gfx::PixelRect rect{x - 100, y - 27, x + 100, y + 27};                       // 2
            if (g_images.bubble) {                                                               // 3
                // The bubble is stretched sideways around the point by a factor from the text's
                // length, with its anchor at (16, 32) of the image.
                sprites->SetTransform(gfx::MatrixTransformation2D({sp.x, sp.y}, 0, {TextWidthFactor(s.text, 0.15), 1},
                                                                  {sp.x, sp.y}, 0, {0, 0}));
                sprites->Draw(g_images.bubble, nullptr, {16, 32}, {sp.x, sp.y}, s.bgColor);
                sprites->SetTransform(gfx::MatrixIdentity());
            }
            if (text)                                                                            // 4
                text->DrawText(sprites, s.fontIdx == 0 ? g_fonts.bubbleBold : g_fonts.bubbleSemi, s.text, rect,
                               gfx::kAlignCenter | gfx::kAlignVCenter, s.txtColor);
            ++g_stats.bubbles;
        }
        sprites->End();
    }
    list.clear();
}

// The timestamps use a batch of their own. With the background on, its image is scaled to the text
// size plus 16 × 4 px and starts 8 px left and 2 px above the text. For example, text 100 × 20
// over a 50 × 12 image scales by 2.32 and 2.
void DrawTimestamps(Renderer& r, bool colorFillDrawn) {
    auto& list = OverlayFrameLists().timestamps;
    g_stats.timestamps = 0;
    gfx::Device* d = r.Device();
    gfx::TextRenderer* text = r.Text();
    if (d && text && !list.empty()) {
        PrepareFonts(text);
        // One batch, in order: every text over its own background.
        gfx::SpriteBatch sprites(d);
        sprites.Begin();
        const int shift = TimestampLegendShift(colorFillDrawn, LegendTwoRows);
        for (const TTimestampStack& e : list) {
            const double px = e.X + Settings.TimestampOffsetX, py = e.Y + shift + Settings.TimestampOffsetY;
            if (Settings.TimestampBackground && g_images.timestampBg && g_images.bgW > 0 && g_images.bgH > 0) {
                int w = 0, h = 0;
                text->MeasureText(g_fonts.timestamp, e.pStr, &w, &h);
                const gfx::Vec2 at{px - 8, py - 2};
                sprites.SetTransform(gfx::MatrixTransformation2D(
                    at, 0, {(w + 16.0) / g_images.bgW, (h + 4.0) / g_images.bgH}, at, 0, {0, 0}));
                sprites.Draw(g_images.timestampBg, nullptr, {0, 0}, at, Settings.TimestampBackColor);
                sprites.SetTransform(gfx::MatrixIdentity());
            }
            // A very large box, so long timestamps are not cut.
            text->DrawText(&sprites, g_fonts.timestamp, e.pStr, gfx::PixelRect{px, py, px + 2000, py + 400},
                           gfx::kAlignLeft, Settings.TimestampTextColor);
            ++g_stats.timestamps;
        }
        sprites.End();
    }
    list.clear();
}

// Chains the overlay steps onto the renderer's hooks. In drawOverlays the timestamps come first or
// last, depending on timestampsOnTop. The legend is drawn only when the colour fill was drawn and
// legends are not hidden, and the logo only when mode is −1. The logo count is reset on each call.
void InstallOverlays(Renderer& r) {
    RenderHooks& h = r.hooks;
    Chain(h.beginFrameLists, [] { OverlayFrameLists().Clear(); });
    Chain(h.rebuildLegend, [&r] { RebuildLegend(r); });
    Chain(h.drawPointSamples, [&r] { DrawPointSamples(r); });
    Chain(h.drawOverlays, [&r](int mode, bool colorFillDrawn) {
        if (!r.options.timestampsOnTop) DrawTimestamps(r, colorFillDrawn);
        if (!r.options.hideLegends && colorFillDrawn) {
            // A new load of the colour fill (palette, range, unit) rebuilds the legend too.
            if (g_legend.layerVersion != LayerVersion(kColorFill)) RebuildLegend(r);
            DrawLegend(r);
        }
        g_stats.logos = 0;
        if (mode == -1) DrawLogo(r);
        if (r.options.timestampsOnTop) DrawTimestamps(r, colorFillDrawn);
    });
    Chain(h.createDeviceResources, [&r](bool) {
        // Handles are zeroed before loading, so LoadOverlayImages releases no ids from the earlier
        // device. The legend is then marked dirty to be rebuilt.
        g_images = TOverlayImages{};
        if (r.Device()) LoadOverlayImages(*r.Device());
        r.LegendDirty = true;
    });
    // Font handles are forgotten too; PrepareFonts adds them again on the next draw.
    Chain(h.releaseDeviceResources, [] {
        g_images = TOverlayImages{};
        g_legend = TLegendState{};
        g_fonts = TOverlayFonts{};
    });
    DataLayerSettings().formatTime = [](TDateTime t) { return FormatTimestamp(t); };
    // A unit change rebuilds the legend of the renderer installed last (hooked once).
    g_unitRenderer = &r;
    // The unit callback is wrapped only once per process, unless it has since been cleared. The
    // wrapper calls the earlier callback first, then dirties and redraws whichever renderer
    // installed overlays last.
    static bool unitsHooked = false;
    if (!unitsHooked || !UnitServices().unitSlotsRefreshed) {
        unitsHooked = true;
        auto& units = UnitServices();
        units.unitSlotsRefreshed = [prev = units.unitSlotsRefreshed] {
            if (prev) prev();
            if (g_unitRenderer) {
                g_unitRenderer->LegendDirty = true;
                g_unitRenderer->RequestRedraw();
            }
        };
    }
}

}  // namespace nimbrel
