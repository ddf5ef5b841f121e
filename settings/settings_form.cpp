/*
 * The settings form's data layer: a table of bindings ties each form control to one field of
 * TSettingsRec through pointer-to-member getters and setters, with the control's kind, tab, group,
 * caption and limits. ShowSettingsValues turns a record into a form keyed by field name,
 * converting stored values into what the controls show. ApplySettingsValues reads such a form
 * back, clamping, cutting or rejecting each value by its kind, and returns marks for changes that
 * need layers or labels rebuilt. RunApplySteps then runs the caller's refresh hooks in a fixed
 * order, the marked ones only when their mark is set, and ends with a save.
 */
#include "settings/settings_form.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace nimbrel {

namespace {

// Builds a numeric binding: the getter widens the member to int64_t and the setter narrows it back
// with static_cast, so a value outside T's range would wrap; ApplySettingsValues keeps values
// inside lo..hi before setting. lo and hi default to 0..1.
template <typename T>
TSettingsBinding Num(const char* name, T TSettingsRec::*m, TBindKind kind, const char* tab, const char* group,
                     const char* caption, int64_t lo = 0, int64_t hi = 1) {
    TSettingsBinding b{name, kind, tab, group, caption, lo, hi};
    b.getNumber = [m](const TSettingsRec& s) { return static_cast<int64_t>(s.*m); };
    b.setNumber = [m](TSettingsRec& s, int64_t v) { s.*m = static_cast<T>(v); };
    return b;
}

// A checkbox is a numeric binding limited to 0..1; Apply stores any nonzero control value as 1.
TSettingsBinding Check(const char* name, bool TSettingsRec::*m, const char* tab, const char* group, const char* caption) {
    return Num(name, m, TBindKind::Check, tab, group, caption, 0, 1);
}

// hi is the last item index, so three items give 0..2. Bool members such as CustomMaxWindowSize
// use two items and so stay 0..1.
template <typename T>
TSettingsBinding Choice(const char* name, T TSettingsRec::*m, const char* tab, const char* group, const char* caption,
                        std::vector<const char*> items) {
    TSettingsBinding b = Num(name, m, TBindKind::Choice, tab, group, caption, 0, int64_t(items.size()) - 1);
    b.items = std::move(items);
    return b;
}

// cap, when above zero, is a second upper bound applied after lo..hi: a DisplayWidth of 5000
// passes 1..100000 and is then cut to 1920.
template <typename T>
TSettingsBinding Spin(const char* name, T TSettingsRec::*m, const char* tab, const char* group, const char* caption,
                      int64_t lo, int64_t hi, int64_t cap = 0) {
    TSettingsBinding b = Num(name, m, TBindKind::Spin, tab, group, caption, lo, hi);
    b.cap = cap;
    return b;
}

// The range spans the whole int32_t, matching what IsIntegerText accepts, so a parsed value always
// fits the member.
TSettingsBinding IntEdit(const char* name, int32_t TSettingsRec::*m, const char* tab, const char* group,
                         const char* caption) {
    return Num(name, m, TBindKind::IntEdit, tab, group, caption, INT32_MIN, INT32_MAX);
}

// Here lo and hi are not a range: both carry the alpha byte given to a newly chosen colour, 255
// unless the entry passes another.
TSettingsBinding Color(const char* name, uint32_t TSettingsRec::*m, const char* tab, const char* group,
                       const char* caption, int64_t alpha = 255) {
    return Num(name, m, TBindKind::Color, tab, group, caption, alpha, alpha);
}

// lo and hi both carry the capacity in characters; Apply cuts longer text to it. No numeric getter
// or setter is set, which is why Apply treats Text apart from every other kind.
TSettingsBinding Text(const char* name, std::string TSettingsRec::*m, const char* tab, const char* group,
                      const char* caption, int64_t capacity) {
    TSettingsBinding b{name, TBindKind::Text, tab, group, caption, capacity, capacity};
    b.getText = [m](const TSettingsRec& s) { return s.*m; };
    b.setText = [m](TSettingsRec& s, const std::string& v) { s.*m = v; };
    return b;
}

// Expands to the quoted member name and its pointer to member, filling the name and m parameters
// together, so each binding's field key always spells its member.
#define F(m) #m, &TSettingsRec::m

// Tab captions. MarksLabels compares a binding's tab with kCity by content, so the City labels
// entries must use this constant's text.
constexpr const char* kGeneral = "General";
constexpr const char* kMap = "Map";
constexpr const char* kLayers = "Map layers";
constexpr const char* kCity = "City labels";
constexpr const char* kStamp = "Timestamps";
constexpr const char* kCapture = "Capture";
constexpr const char* kNet = "Network";

}  // namespace

// Show and Apply visit entries in this order, and each entry's field name is the key of its value
// in the form. Limits given here are what Apply enforces.
const std::vector<TSettingsBinding> kSettingsBindings = {
    // General
    Spin(F(DisplayWidth), kGeneral, "Display", "Default display screen size:", 1, 100000, 1920),
    Spin(F(DisplayHeight), kGeneral, "Display", "x", 1, 100000, 1080),
    Check(F(DualMonitor), kGeneral, "Display", "Launch in dual monitor mode (program restart required)"),
    Num(F(OutputMonitor), TBindKind::Monitor, kGeneral, "Display", "Output display monitor:", 0, 255),
    Check(F(LaunchMaximized), kGeneral, "Display", "Launch maximized"),
    Choice(F(CustomMaxWindowSize), kGeneral, "Max Window Size", "Max Window Size", {"Screen dimensions", "Custom:"}),
    IntEdit(F(MaxWindowWidth), kGeneral, "Max Window Size", "Width:"),
    IntEdit(F(MaxWindowHeight), kGeneral, "Max Window Size", "Height:"),
    Check(F(LayerPanelRight), kGeneral, "Display", "Layer control panel side:"),
    Check(F(AutoSelectLatestRun), kGeneral, "Data", "Always auto-select latest model run (may be incomplete)"),
    Check(F(DisableProgramUnits), kGeneral, "Data", "Disable program units (use raw GRIB ouput, restart required)"),
    Check(F(ShowFrontogenesis), kGeneral, "Data", "Show Frontogenesis derived product"),
    Check(F(ShowTemperatureGradient), kGeneral, "Data", "Show Temperature Gradient derived product"),
    Check(F(ShowProbeUnits), kGeneral, "Data", "Show units in rollover probe"),
    Choice(F(ClickZoomMode), kGeneral, "Data", "Map click-zoom", {"Double-click", "Click", "Disabled"}),
    Text(F(VectorTextFormat), kGeneral, "Data", "Vector field numerical text rounding format:", 8),
    Check(F(TimezoneOverride), kGeneral, "Time zone", "Override default local timezone:"),
    Spin(F(TimezoneOffset), kGeneral, "Time zone", "Offset (hours):", -12, 12),
    Text(F(TimezoneName), kGeneral, "Time zone", "Zone label:", 7),
    Check(F(MultithreadedDevice), kGeneral, "Graphics device", "Create multithreaded graphics device"),
    Check(F(StarField3D), kGeneral, "Graphics device", "Draw star-field background in 3D Mode"),
    Check(F(Start3D), kGeneral, "Graphics device", "Load program in 3D Mode"),
    // Map
    Choice(F(CustomBackground), kMap, "Map background", "Map background", {"Default hi-res tiles:", "Custom:"}),
    Check(F(BMNGOnly), kMap, "Map background", "BMNG tiles only"),
    Text(F(CustomBackgroundFile), kMap, "Map background", "Image file:", 255),
    Text(F(CustomBackgroundWorldFile), kMap, "Map background", "World file:", 255),
    Check(F(TileColorAdjustOn), kMap, "Map background", ""),
    Color(F(MapBackgroundColor), kMap, "Map background", "Map Background Color"),
    Check(F(HideMapLegends), kMap, "Overlays", "Hide Map Legends"),
    Choice(F(CustomLogo), kMap, "Map logo", "Map logo", {"Default", "Custom:"}),
    Text(F(LogoFile), kMap, "Map logo", "Logo file:", 255),
    Check(F(LogoAlphaKey), kMap, "Map logo", "Alpha key:"),
    Color(F(LogoKeyColor), kMap, "Map logo", "Key color"),
    Choice(F(LogoCorner), kMap, "Map logo", "Offset from corner", {"Bottom right", "Top right", "Top left", "Bottom left"}),
    Spin(F(LogoOffsetX), kMap, "Map logo", "X", -10000, 10000),
    Spin(F(LogoOffsetY), kMap, "Map logo", "Y", -10000, 10000),
    // Map layers
    Check(F(ShowCoastline), kLayers, "Built-in data", "World Coastline"),
    Check(F(ShowStates), kLayers, "Built-in data", "States/Provinces"),
    Check(F(ShowBorders), kLayers, "Built-in data", "International Borders"),
    Check(F(ShowCounties), kLayers, "Built-in data", "US Counties"),
    Check(F(ShowDetailedCoastline), kLayers, "Install-on-demand map layers:", "Detailed World Coastline"),
    Check(F(ShowDetailedStates), kLayers, "Install-on-demand map layers:", "Detailed States/Provinces"),
    Check(F(ShowDetailedBorders), kLayers, "Install-on-demand map layers:", "Detailed Country Borders"),
    Check(F(ShowLakes), kLayers, "Install-on-demand map layers:", "Lakes"),
    Check(F(ShowRivers), kLayers, "Install-on-demand map layers:", "Rivers"),
    Check(F(ShowRoads), kLayers, "Install-on-demand map layers:", "Roads"),
    Check(F(OceanStencil), kLayers, "Rendering", "Activate Ocean Stencil"),
    Check(F(AlwaysRasterizeWithStencil), kLayers, "Rendering", "Always rasterize with stencil"),
    Check(F(FadeInGISTiles), kLayers, "Rendering", "Fade-in GIS tiles"),
    Choice(F(LineSmoothness), kLayers, "Rendering", "Line smoothness:", {"None", "Light", "Heavy"}),
    Spin(F(ResolutionAdjust), kLayers, "Rendering", "Resolution adjust:", -100, 100),
    // City labels
    Check(F(ShowCityLabels), kCity, "City labels", "Show"),
    Color(F(CityLabelColor), kCity, "City labels", "Color"),
    Color(F(CityLabelBorderColor), kCity, "City labels", "Border Color", 190),
    Spin(F(CityLabelSize), kCity, "City labels", "Size:", 1, 80),
    Spin(F(CityLabelSpacing), kCity, "City labels", "Heavy spacing / Sparse spacing", 0, 150),
    Choice(F(CityLabelWeight), kCity, "City labels", "Weight:",
           {"Thin", "Extra light", "Light", "Normal", "Medium", "Semibold", "Bold", "Extra bold", "Heavy"}),
    IntEdit(F(CityPopulationFilter), kCity, "City labels", "Population filter:"),
    Choice(F(CityLabelPoint), kCity, "City labels", "Placement", {"Centered", "Point"}),
    Check(F(CityLabelAntialiased), kCity, "City labels", "Anti-aliased"),
    Check(F(CityLabelCapitalCase), kCity, "City labels", "Capital Case"),
    Check(F(CityLabelItalic), kCity, "City labels", "Italic"),
    Text(F(CityLabelFont), kCity, "City labels", "Font:", 64),
    // Timestamps
    Choice(F(TimestampKind), kStamp, "Timestamp labels", "Timestamp",
           {"Local timestamp", "UTC timestamp", "No timestamp"}),
    IntEdit(F(TimestampOffsetX), kStamp, "Timestamp labels", "Position offset: X"),
    IntEdit(F(TimestampOffsetY), kStamp, "Timestamp labels", "Y"),
    Check(F(TimestampShowTimezone), kStamp, "Timestamp labels", "Show timezone"),
    Text(F(TimestampFormat), kStamp, "Timestamp labels", "Format:", 40),
    Check(F(TimestampForFill), kStamp, "Show for:", "Color Fill"),
    Check(F(TimestampForContour), kStamp, "Show for:", "Contour"),
    Check(F(TimestampForVectors), kStamp, "Show for:", "Vectors"),
    Check(F(TimestampForOverlay), kStamp, "Show for:", "Fill Overlay"),
    Check(F(TimestampBackground), kStamp, "Timestamp labels", "Show background"),
    Check(F(TimestampModel), kStamp, "Include:", "Model/source"),
    Check(F(TimestampProduct), kStamp, "Include:", "Product name"),
    Spin(F(TimestampSize), kStamp, "Timestamp labels", "Size:", 1, 250),
    Color(F(TimestampTextColor), kStamp, "Timestamp labels", "Text color"),
    Color(F(TimestampBackColor), kStamp, "Timestamp labels", "Backgroud color"),
    Text(F(TimestampFont), kStamp, "Timestamp labels", "Font:", 64),
    Check(F(TimestampsOnTop), kStamp, "Timestamp labels", "Timestamps on top"),
    // Capture
    Spin(F(CaptureQuality), kCapture, "Video capture", "Quality / Compression", 1, 31),
    Check(F(LockControlsDuringCapture), kCapture, "Video capture", "Lock map controls during loop rendering"),
    Check(F(WatchAfterCapture), kCapture, "Video capture", "Watch after capture"),
    Choice(F(CaptureDXMode), kCapture, "Video capture", "Capture mode", {"GDI mode", "DX mode"}),
    Check(F(GDIWholeWindowCapture), kCapture, "Video capture", "GDI mode whole window GUI capture"),
    Check(F(GDIWindowHandle), kCapture, "Video capture", "GDI window handle"),
    Check(F(GDIDrawCaptureBox), kCapture, "Video capture", "GDI draw capture box"),
    Check(F(GDIDrawCursor), kCapture, "Video capture", "GDI draw cursor"),
    // Network
    Check(F(ForceHTTP), kNet, "Model data", "Force usage of HTTP model data downloading (unsets FTP default)"),
    Check(F(NetworkLogEnabled), kNet, "Model data", "Enable network log"),
    Check(F(AlwaysRedownloadIndices), kNet, "Model data", "Always redownload model run indices"),
    Check(F(IndicesViaHTTP), kNet, "Model data", "Load model indices from HTTP server (unsets FTP default)"),
    Spin(F(HTTPTimeout), kNet, "Model data", "HTTP model data downloading timeout (ms):", 0, 1000000),
};

#undef F

// Names the record fields that have no binding in the table above; the note beside each says where
// it is edited instead. Built once on first call and returned by reference.
const std::vector<std::string>& SettingsFieldsEditedElsewhere() {
    static const std::vector<std::string> fields = {
        "SettingsVersion",        // the record's own
        "LoopCapturePasses",      // video capture
        "RolloverProbe",          // the main window's menu
        "ExtremaMarkers",         // the main window's menu
        "FillOpacity",            // the layer fade sliders
        "OverlayOpacity",
        "VectorDefaultColor",     // the vector panel
        "DefaultView",            // "Set current view as default"
        "TileBrightness",         // the tile colour window
        "TileContrast",
        "TileSaturation",
        "TileHue",
        "VectorCustomPalette",    // the vector panel
        "VectorPaletteName",
        "CurrentPlacefileRadar",  // the placefile manager
        "PlacefileUserAgent",
        "UsePlacefileThresholds",
        "AutoLoadPlacefiles",
        "FrameTime",              // the loop controls
    };
    return fields;
}

// Linear search comparing names by content; returns a pointer into the table, valid for the
// program's run, or nullptr for a field with no binding.
const TSettingsBinding* FindSettingsBinding(const std::string& field) {
    for (const auto& b : kSettingsBindings)
        if (field == b.field) return &b;
    return nullptr;
}

// Accepts an optional sign followed by decimal digits only; no spaces, no other characters.
// Leading zeros are allowed, so "007" gives 7.
bool IsIntegerText(const std::string& text, int64_t* value) {
    // Eleven characters is a sign plus ten digits, the length of "-2147483648"; anything longer
    // cannot be an int32_t.
    if (text.empty() || text.size() > 11) return false;
    size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (i == text.size()) return false;
    for (size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9') return false;
    // Cannot throw: at least one digit is present, and eleven characters at most stay far below
    // the long long limit.
    const long long v = std::stoll(text);
    // Catches ten-digit values past the int32_t range, e.g. "+2147483648" is eleven characters of
    // valid form yet above INT32_MAX and is refused.
    if (v < INT32_MIN || v > INT32_MAX) return false;
    if (value) *value = v;
    return true;
}

// Every binding gets one form entry; numeric kinds fill number and edit-box kinds fill text, the
// other member staying as TControlValue leaves it.
TSettingsForm ShowSettingsValues(const TSettingsRec& s) {
    TSettingsForm form;
    for (const auto& b : kSettingsBindings) {
        TControlValue v;
        switch (b.kind) {
        case TBindKind::Check:
        case TBindKind::Choice:
        case TBindKind::Spin: v.number = b.getNumber(s); break;
        case TBindKind::IntEdit: v.text = std::to_string(b.getNumber(s)); break;
        case TBindKind::Text: v.text = b.getText(s); break;
        // The control shows only the red, green and blue bytes; the stored alpha is dropped here
        // and restored or replaced by Apply.
        case TBindKind::Color: v.number = b.getNumber(s) & 0xFFFFFF; break;
        // Stored 255 means the default monitor and shows as item 0; stored n shows as item n + 1,
        // so monitor 0 is item 1.
        case TBindKind::Monitor: {
            const int64_t m = b.getNumber(s);
            v.number = m == 255 ? 0 : m + 1;
            break;
        }
        }
        form[b.field] = v;
    }
    return form;
}

namespace {
// A change to any binding in the two layer groups, or to the three named rendering fields, asks
// for the map tiles to be rebuilt.
bool MarksLayers(const TSettingsBinding& b) {
    return std::strcmp(b.group, "Built-in data") == 0 || std::strcmp(b.group, "Install-on-demand map layers:") == 0 ||
           std::strcmp(b.field, "OceanStencil") == 0 || std::strcmp(b.field, "AlwaysRasterizeWithStencil") == 0 ||
           std::strcmp(b.field, "ResolutionAdjust") == 0;
}
// City-label tab entries mark labels, and so does every IntEdit binding, whichever tab it is on.
bool MarksLabels(const TSettingsBinding& b) { return std::strcmp(b.tab, kCity) == 0 || b.kind == TBindKind::IntEdit; }
}  // namespace

// Only bindings whose field has an entry in the form are touched, so a partial form changes just
// those fields. The marks come from comparing each field before and after, not from the form, so
// re-entering an unchanged value marks nothing.
TApplyMarks ApplySettingsValues(const TSettingsForm& form, TSettingsRec& s) {
    TApplyMarks marks;
    for (const auto& b : kSettingsBindings) {
        auto it = form.find(b.field);
        if (it == form.end()) continue;
        const TControlValue& v = it->second;
        // Text bindings have no numeric getter and the rest no text getter, so only the matching
        // before value is read; the other stays empty or zero.
        const bool numeric = b.kind != TBindKind::Text;
        const int64_t beforeNum = numeric ? b.getNumber(s) : 0;
        const std::string beforeText = numeric ? std::string() : b.getText(s);
        switch (b.kind) {
        case TBindKind::Check: b.setNumber(s, v.number != 0); break;
        case TBindKind::Choice: b.setNumber(s, std::clamp<int64_t>(v.number, b.lo, b.hi)); break;
        case TBindKind::Spin: {
            // A Spin value is first clamped into lo..hi, then cut to cap when one is set:
            // TimezoneOffset -20 becomes -12.
            int64_t x = std::clamp<int64_t>(v.number, b.lo, b.hi);
            if (b.cap > 0) x = std::min(x, b.cap);
            b.setNumber(s, x);
            break;
        }
        case TBindKind::IntEdit: {
            int64_t x = 0;
            // Text that is not a valid int32_t integer, including blank text, leaves the stored
            // value as it was.
            if (IsIntegerText(v.text, &x)) b.setNumber(s, x);  // anything else: the field stays
            break;
        }
        // Cuts to the capacity kept in lo: a ten-character time-zone label keeps its first seven
        // characters.
        case TBindKind::Text: b.setText(s, v.text.substr(0, size_t(b.lo))); break;
        // Compares only the RGB bytes. For CityLabelBorderColor, whose binding alpha is 190,
        // picking 0x112233 over a different colour stores 0xBE112233.
        case TBindKind::Color:
            // A colour chosen anew gets the control's alpha; one left as it was keeps its own.
            if ((uint32_t(v.number) & 0xFFFFFF) != (uint32_t(beforeNum) & 0xFFFFFF))
                b.setNumber(s, int64_t(uint32_t(b.lo) << 24 | (uint32_t(v.number) & 0xFFFFFF)));
            break;
        // Inverse of the Show mapping: item 0 or below stores 255, item n stores n - 1, and values
        // above item 255 stop at 254 so that 255 keeps meaning the default.
        case TBindKind::Monitor: b.setNumber(s, v.number <= 0 ? 255 : std::min<int64_t>(v.number - 1, 254)); break;
        }
        // Compared in the member's own type after the set, so a value the setter narrowed or a
        // rejected edit counts as changed only if the stored field actually differs.
        const bool changed = numeric ? b.getNumber(s) != beforeNum : b.getText(s) != beforeText;
        if (changed && MarksLayers(b)) marks.geoLayers = true;
        if (changed && MarksLabels(b)) marks.cityLabels = true;
    }
    return marks;
}

// Each hook is optional. The unconditional ones always run, the tile rebuild and label refresh
// only when Apply marked them, and in this fixed order, with the save always last.
void RunApplySteps(const TApplyMarks& marks, const TSettingsApplyHooks& h) {
    // Skips an empty std::function, which would throw std::bad_function_call if invoked.
    auto run = [](const std::function<void()>& f) {
        if (f) f();
    };
    run(h.probeAndMarkers);
    run(h.captureSizeLabel);
    run(h.fonts);
    run(h.forgetLocalTime);
    if (marks.geoLayers) run(h.rebuildGeoTiles);
    if (marks.cityLabels) run(h.labelsDirty);
    run(h.lineSmoothing);
    run(h.logoAndBackground);
    // Without a save hook, SaveSettings writes the process-wide record to the default settings
    // file, whichever record Apply changed.
    if (h.save) h.save();
    else SaveSettings();
}

}  // namespace nimbrel
