#pragma once
// Screen-space overlays drawn on top of the map near the end of every frame: the value
// bubbles (probe and extrema markers), the timestamp lines, the colour legend of the colour
// fill layer and the timestamp formatter.
//
// The frame collects bubbles and timestamps in two per-frame lists while the layers draw
// (AddPointSample, AddTimestamp); beginFrameLists empties them, drawPointSamples and
// drawOverlays draw them. The legend geometry is rebuilt only when Renderer::LegendDirty is set.
//
// The layout and formatting functions are plain logic (no device); the Draw functions run on
// the UI thread with the device current.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/oledate.h"
#include "grib/palettes.h"
#include "render/d3dmath.h"

namespace nimbrel {

class Renderer;
namespace gfx {
class Device;
}

// One bubble: text, bubble tint, text colour (ARGB), position (lon, lat), font
// (0 = Arial 14 bold, otherwise Arial 14 semi-bold antialiased).
struct TPointSampleStack {
    std::string text;
    uint32_t bgColor = 0;
    uint32_t txtColor = 0;
    double ptx = 0, pty = 0;
    uint8_t fontIdx = 0;
};

// One timestamp line, in pixels before the settings' offset.
struct TTimestampStack {
    int X = 0, Y = 0;
    std::string pStr;
};

// The frame's lists (UI thread).
struct TOverlayFrameLists {
    std::vector<TPointSampleStack> samples;
    std::vector<TTimestampStack> timestamps;
    void Clear() {
        samples.clear();
        timestamps.clear();
    }
};
TOverlayFrameLists& OverlayFrameLists();

void AddPointSample(const std::string& text, uint32_t bgColor, uint32_t txtColor, uint8_t fontIdx, double lon,
                    double lat);
// Appends the text at (7, (size + 3) × count), unless the same text is already listed. The
// size is the timestamp font size ("Size:").
void AddTimestamp(const std::string& text, int timestampSize);
void AddTimestamp(const std::string& text);

// ---- Timestamps ----------------------------------------------------------------------------

// Pixels the timestamps move down under a drawn colour fill (the legend band).
int TimestampLegendShift(bool colorFillDrawn, bool legendTwoRows);

// Formats a date-time with the program's format letters: yyyy, yy, mmmm, mmm, mm, m (month, or
// minutes right after an hour), MMMM, MMM, MM, M (month), dddd, ddd, dd, d, hh, h, nn, n, ss, s,
// AMPM / ampm (12-hour clock), "quoted" and 'quoted' literal text; other characters as they are.
std::string FormatDateTimeText(const std::string& format, TDateTime t);

// How timestamps are written (from the settings).
struct TTimestampStyle {
    int kind = 1;  // 0 local, 1 UTC, 2 none
    std::string format = "M/d/yyyy dddd hh:mm AMPM";
    bool showZone = true;
    bool zoneOverride = false;
    int overrideOffsetHours = 0;
    std::string overrideName;
};
TTimestampStyle TimestampStyleFromSettings();

// A UTC time written as a timestamp. Local time uses the system zone's offset at that very
// time (half-hour zones and daylight-saving changes included) and its abbreviation, unless the
// style overrides both.
std::string FormatTimestamp(const TTimestampStyle& style, TDateTime utc);
// The same with the current settings (the formatter the data layers use).
std::string FormatTimestamp(TDateTime utc);

// ---- Legend --------------------------------------------------------------------------------

struct TLegendLabelItem {
    int X = 0, Y = 0;
    int width = 0;
    bool small = false;
    bool up = false;
    std::string pStr;
};

// The labels of the last RebuildLegend and whether they use two rows.
extern std::vector<TLegendLabelItem> LegendLabels;
extern bool LegendTwoRows;

// Text of a legend label for a value already in display units; small is set for the
// exponent form (|c| < 0.1, c ≠ 0).
std::string LegendLabelText(double c, bool* small);

// What the legend layout needs.
struct TLegendInput {
    std::vector<double> paletteValues;  // the palette's entry values (native units)
    bool scaling = false;               // palScaling
    double fMin = 0, fMax = 0;          // the layer's range (native units)
    int barWidth = 0;                   // B = panel width − offset
    int offset = 0;                     // o = unit text width + 3
    std::function<double(double)> convert;                           // native → display units
    std::function<int(const std::string& text, bool small)> measure;  // text width in pixels
};
struct TLegendLayout {
    std::vector<TLegendLabelItem> labels;  // visible labels, X already moved by the offset
    bool twoRows = false;
};
TLegendLayout LayoutLegendLabels(const TLegendInput& in);

// Clip-space geometry of the legend for a panel of W × H pixels.
struct TLegendGeometry {
    float bgTop = 1, bgBottom = 0;    // background quad, x from −1 to 1
    float barLeft = -1, barTop = 1, barBottom = 0;  // colour bar, right edge at 1
};
TLegendGeometry LegendGeometry(int panelWidth, int panelHeight, int offset, bool twoRows);

// ---- Drawing and wiring --------------------------------------------------------------------

// Text widths with the legend fonts of the renderer's text renderer.
void RebuildLegend(Renderer& r);
void DrawLegend(Renderer& r);
void DrawPointSamples(Renderer& r);
void DrawTimestamps(Renderer& r, bool colorFillDrawn);
// The logo: the "Custom:" file (with its "Alpha key:" colour when checked) when it exists, else
// the shipped "Logo_medium.png". Drawn untinted with its top-left corner at LogoPosition, on
// on-screen frames only.
constexpr const char* kLogoFile = "Logo_medium.png";
void LoadLogo(gfx::Device& d);
void DrawLogo(Renderer& r);
// Corner 0 bottom right, 1 top right, 2 top left, 3 bottom left, with the offsets from it.
gfx::Vec2 LogoPosition(int corner, int offsetX, int offsetY, int panelWidth, int panelHeight);
// The legend's unit text (slot 0, bracketed, trimmed).
const std::string& LegendUnitText();
// The bar offset o of the last rebuild (unit text width + 3 pixels).
int LegendBarOffset();

// Counters of the overlay drawing (tests, benchmarks).
struct TOverlayStats {
    int bubbles = 0;
    int timestamps = 0;
    int legendLabels = 0;
    int logos = 0;
};
const TOverlayStats& LastOverlayStats();

// Fills the renderer's beginFrameLists, rebuildLegend, drawPointSamples and drawOverlays hooks
// (after what they held), loads the overlay images with the device resources and sets the
// data layers' timestamp formatter.
void InstallOverlays(Renderer& r);

}  // namespace nimbrel
