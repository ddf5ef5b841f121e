/*
 * Converts between a stored layer style (TMapShapefileStyle) and the editor's control values. It
 * also reads DBF field names and distinct field values through shapelib, and runs one editing
 * session over a copied style list. The session tracks the shown style by index (pStyle_), and the
 * control values are written back into that style whenever the selection moves or the session
 * finishes. On finish the .asty file is written when saving. The edited styles then go into a copy
 * of the layer that is installed in place, or, when styles were added or deleted or the path is
 * the TIGER road style, the affected layers are queued for reload. Open resets all session state.
 */
#include "settings/style_editor.h"

#include <shapefil.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "common/files.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/strings.h"

namespace nimbrel {

namespace {
// Packs the channels as 0xRRGGBB and drops alpha; for example r=0x12, g=0x34, b=0x56 gives
// 0x123456.
uint32_t Rgb(const TShapefileRGBA& c) { return uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b; }
TShapefileRGBA Rgba(uint32_t rgb, int alpha) {
    // Each shift is cut to its low byte by the uint8_t cast. Alpha is clamped, so 300 is stored as
    // 255 and -5 as 0.
    return {uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), uint8_t(std::clamp(alpha, 0, 255))};
}
// A path fragment. Finish looks for it in the session path to decide whether the shared road
// layers must be reloaded.
constexpr const char* kTigerStyle = "geodata/TIGER/TIGERLineRoads2013.asty";
}  // namespace

TStyleControls ShowStyle(const TMapShapefileStyle& s) {
    TStyleControls c;
    c.color = Rgb(s.color);
    c.colorAlpha = s.color.a;
    c.lineWidth = s.width;
    c.borderWidth = s.borderwidth;
    // A threshold of 0 or less means unset. threshold1 > 0 with threshold2 < 0 gives Below. Any
    // other case with an unset value gives Above with threshold2; for example (-1, 5) gives Above
    // 5, and (-1, -1) gives Above -1. Two positive values give Between.
    if (s.threshold2 < 0 && s.threshold1 > 0) {
        c.mode = TThresholdMode::Below;
        c.value1 = s.threshold1;
    } else if (s.threshold2 <= 0 || s.threshold1 <= 0) {
        c.mode = TThresholdMode::Above;
        c.value1 = s.threshold2;
    } else {
        c.mode = TThresholdMode::Between;
        c.value1 = s.threshold1;
        c.value2 = s.threshold2;
    }
    c.lodEnabled = s.filter >= 0;
    // A negative filter means LOD is off and the bar shows 150. Otherwise the value is rounded
    // half-even and clamped, so 1200.4 shows as 1000.
    c.lodPosition = c.lodEnabled ? int(std::clamp<int64_t>(RoundHalfEven(s.filter), kLodMin, kLodMax)) : kLodMin;
    // Any polymode other than 1 or 2 is shown as 0, "Lines".
    c.displayMode = s.polymode == 2 ? 2 : s.polymode == 1 ? 1 : 0;
    c.borders = s.border == 1;
    c.borderColor = Rgb(s.bordercolor);
    c.borderAlpha = s.bordercolor.a;
    return c;
}

// The inverse of ShowStyle. It writes only the visual members and the global flag, so field, value
// and dbfField stay as they are.
void StoreStyle(const TStyleControls& c, TMapShapefileStyle& s, bool global) {
    s.global = global;
    s.color = Rgba(c.color, c.colorAlpha);
    s.bordercolor = Rgba(c.borderColor, c.borderAlpha);
    s.width = float(c.lineWidth);
    s.borderwidth = float(c.borderWidth);
    switch (c.mode) {
    case TThresholdMode::Below:
        s.threshold1 = float(c.value1);
        // The unused threshold is set to -1 so that ShowStyle reads the same mode back; for
        // example Below 3 is stored as (3, -1).
        s.threshold2 = -1;
        break;
    case TThresholdMode::Between:
        s.threshold1 = float(c.value1);
        s.threshold2 = float(c.value2);
        break;
    case TThresholdMode::Above:
        s.threshold2 = float(c.value1);
        s.threshold1 = -1;
        break;
    }
    // -1 marks LOD as off, which is the same test ShowStyle uses.
    s.filter = c.lodEnabled ? float(c.lodPosition) : -1.f;
    s.polymode = uint8_t(std::clamp(c.displayMode, 0, 2));
    s.border = c.borders ? 1 : 0;
}

std::string LodValueText(int position) { return "Value: " + std::to_string(position); }

std::string StyleListEntry(const TMapShapefileStyle& s) { return s.global ? kDefaultStyleEntry : s.field + "=" + s.value; }

bool DbfFieldNames(const std::string& dbfPath, std::vector<std::string>& out) {
    // out is cleared first, so a false return leaves it empty.
    out.clear();
    DBFHandle dbf = DBFOpen(dbfPath.c_str(), "rb");
    if (!dbf) return false;
    const int n = DBFGetFieldCount(dbf);
    for (int f = 0; f < n; ++f) {
        // Zero-filled and sized to shapelib's field-name read length plus a terminator.
        char name[XBASE_FLDNAME_LEN_READ + 1] = {};
        DBFGetFieldInfo(dbf, f, name, nullptr, nullptr);
        out.emplace_back(name);
    }
    DBFClose(dbf);
    return true;
}

bool DistinctFieldValues(const std::string& dbfPath, const std::string& field, std::vector<std::string>& out) {
    out.clear();
    DBFHandle dbf = DBFOpen(dbfPath.c_str(), "rb");
    if (!dbf) return false;
    const int idx = DBFGetFieldIndex(dbf, field.c_str());
    // A field that is not in the file closes the handle and returns false, leaving out empty.
    if (idx < 0) {
        DBFClose(dbf);
        return false;
    }
    std::unordered_set<std::string> seen;
    const int n = DBFGetRecordCount(dbf);
    for (int r = 0; r < n; ++r) {
        const char* v = DBFReadStringAttribute(dbf, r, idx);
        // A null read counts as an empty string, so it is listed at most once.
        std::string value = v ? v : "";
        if (seen.insert(value).second) out.push_back(std::move(value));
    }
    DBFClose(dbf);
    return true;
}

ShapefileLayerPtr FindLayerContaining(const std::string& part) {
    // Searches a snapshot of the loaded layers by substring and returns the first match in
    // snapshot order.
    for (const auto& l : ShapefileLayers().Snapshot())
        if (l->path.find(part) != std::string::npos) return l;
    return nullptr;
}

// ---------------- the session ----------------

void TStyleEditorSession::Open(std::vector<TMapShapefileStyle> styles, int kind, bool update, std::string path,
                               std::string layerPath) {
    styles_ = std::move(styles);
    kind_ = kind;
    sUpdate_ = update;
    sLayerUpdate_ = false;
    sfPath_ = std::move(path);
    layerPath_ = std::move(layerPath);
    // No style is shown until SelectStyle succeeds, and sLayerUpdate_ starts false so a look-only
    // edit can be swapped in.
    pStyle_ = -1;
}

std::string TStyleEditorSession::DbfPath() const {
    // Returns a path only when the shapefile exists and the sibling .dbf opens. The file is opened
    // and closed here just to check it.
    if (sfPath_.empty() || !FileExists(sfPath_)) return {};
    const std::string dbf = ChangeFileExt(sfPath_, ".dbf");
    DBFHandle h = DBFOpen(dbf.c_str(), "rb");
    if (!h) return {};
    DBFClose(h);
    return dbf;
}

std::vector<std::string> TStyleEditorSession::Entries() const {
    std::vector<std::string> out;
    for (const auto& s : styles_) out.push_back(StyleListEntry(s));
    return out;
}

int TStyleEditorSession::FindEntry(const std::string& entry) const {
    for (size_t i = 0; i < styles_.size(); ++i) {
        const auto& s = styles_[i];
        // The default entry matches the first global style. Any other entry matches the first
        // non-global style with the same "field=value", so later duplicates are never found.
        if (entry == kDefaultStyleEntry ? s.global : (!s.global && s.field + "=" + s.value == entry)) return int(i);
    }
    return -1;
}

bool TStyleEditorSession::SelectStyle(const std::string& entry, const TStyleControls* shown) {
    // The controls go into the previously shown style, keeping its global flag, before the lookup.
    // If the lookup then fails, the old selection is kept.
    if (shown && pStyle_ >= 0 && pStyle_ < int(styles_.size()))
        StoreStyle(*shown, styles_[size_t(pStyle_)], styles_[size_t(pStyle_)].global);
    const int i = FindEntry(entry);
    if (i < 0) return false;
    pStyle_ = i;
    return true;
}

TStyleControls TStyleEditorSession::ShownControls() const {
    return pStyle_ >= 0 && pStyle_ < int(styles_.size()) ? ShowStyle(styles_[size_t(pStyle_)]) : TStyleControls{};
}

std::string TStyleEditorSession::CreateSubLayer(const std::string& field, const std::string& value,
                                                const TStyleControls* shown) {
    const std::string entry = field + "=" + value;
    // An existing entry is only selected. sLayerUpdate_ is set only when a style is appended, and
    // that forces Finish to reload the layer instead of swapping it.
    if (FindEntry(entry) < 0) {
        TMapShapefileStyle s;
        s.field = field;
        s.value = value;
        styles_.push_back(s);
        sLayerUpdate_ = true;
    }
    SelectStyle(entry, shown);
    return entry;
}

std::string TStyleEditorSession::CreateDefaultStyle(const TStyleControls* shown) {
    if (FindEntry(kDefaultStyleEntry) < 0) {
        TMapShapefileStyle s;
        s.global = true;
        styles_.push_back(s);
        sLayerUpdate_ = true;
    }
    SelectStyle(kDefaultStyleEntry, shown);
    return kDefaultStyleEntry;
}

void TStyleEditorSession::DeleteEntry(const std::string& entry) {
    // Rebuilt from the listed entries other than the deleted one: each entry stands for the
    // first style answering to it.
    std::vector<TMapShapefileStyle> kept;
    for (const std::string& e : Entries()) {
        if (e == entry) continue;
        const int i = FindEntry(e);
        if (i >= 0) kept.push_back(styles_[size_t(i)]);
    }
    styles_ = std::move(kept);
    // Nothing is shown afterwards, and control edits not yet stored into the old shown style are
    // dropped. sLayerUpdate_ is set even when the entry did not exist.
    pStyle_ = -1;
    sLayerUpdate_ = true;
}

TStyleEditorSession::FinishResult TStyleEditorSession::Finish(bool save, const TStyleControls* shown) {
    FinishResult res;
    // The visible controls are stored into the shown style first, so both the saved file and the
    // swap include them.
    if (shown && pStyle_ >= 0 && pStyle_ < int(styles_.size()))
        StoreStyle(*shown, styles_[size_t(pStyle_)], styles_[size_t(pStyle_)].global);
    const std::string asty = sfPath_.empty() ? std::string() : ChangeFileExt(sfPath_, ".asty");
    if (save && !asty.empty()) res.writtenStyleFile = WriteStyleFile(asty, styles_);
    // Without update, only the optional file write happens and the map is left as it is.
    if (!sUpdate_) return res;

    const bool tiger = sfPath_.find(kTigerStyle) != std::string::npos;
    if (!sLayerUpdate_ && !tiger) {
        // Only the look changed: the edited list replaces the layer's whole, on a copy of the
        // layer, so tile workers drawing the old one are never disturbed.
        if (ShapefileLayerPtr layer = ShapefileLayers().Find(layerPath_);
            layer && layer->styles.size() == styles_.size()) {
            auto copy = std::make_shared<TMapShapefile>(*layer);
            for (size_t i = 0; i < styles_.size(); ++i) {
                const int dbfField = copy->styles[i].dbfField;
                copy->styles[i] = styles_[i];
                // Each style takes the edited values but keeps the loaded layer's own dbfField.
                copy->styles[i].dbfField = dbfField;
            }
            ShapefileLayers().Install(std::move(copy));
            res.swapped = true;
        }
        res.rebuildTiles = true;
        return res;
    }
    // Styles were added or deleted (or the shared road list changed): the records must be
    // matched again, so the layer is reloaded from the style file.
    std::vector<std::string> reload;
    if (tiger) {
        for (const auto& l : ShapefileLayers().Snapshot())
            if (l->path.rfind(DataDir() + "geodata/TIGER/", 0) == 0) reload.push_back(l->path);
    } else if (ShapefileLayers().Find(layerPath_)) {
        reload.push_back(layerPath_);
    }
    // If there is nothing loaded to reload, the result carries only the file write from a save.
    if (reload.empty()) return res;
    // Without save, the edited list is written to ".asty.temp" beside the style file instead of
    // the .asty.
    if (!save && !asty.empty()) res.writtenStyleFile = WriteStyleFile(asty + ".temp", styles_);
    for (const auto& p : reload) QueueShapefileLoad(p, true);
    // Several layers may be queued, but only the first path is reported.
    res.reloadedLayer = reload.front();
    return res;
}

}  // namespace nimbrel
