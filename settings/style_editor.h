#pragma once
// The shapefile style editor without widgets: a style shown in the editor's controls and
// stored back (ShowStyle / StoreStyle), and an editing session over a copy of one layer's style
// list: listing, selecting, sub-layers by a DBF field's values, and the finish rules that put
// the edited list in place of the layer's (swapped in whole, never changed under tile workers)
// or reload the layer.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "geo/shapefiles.h"

namespace nimbrel {

enum class TThresholdMode { Below, Above, Between };

// The visual style controls.
struct TStyleControls {
    uint32_t color = 0xFFFFFF;  // "Color", red << 16 | green << 8 | blue
    int colorAlpha = 255;       // its "Alpha:"
    double lineWidth = 1.5;     // "Line width:"
    double borderWidth = 0;     // "Border width:"
    TThresholdMode mode = TThresholdMode::Above;  // "Zoom visibility threshold"
    double value1 = -1;         // "Below:" / "Above:" value, or the first "Between:" box
    double value2 = -1;         // the second "Between:" box
    bool lodEnabled = false;    // "Custom LOD filtering" "Enabled"
    int lodPosition = 150;      // track bar, 150 … 1000
    int displayMode = 0;        // 0 "Lines", 1 "Filled polygon", 2 "Outlined polygon"
    bool borders = false;       // "Borders" / "No borders"
    uint32_t borderColor = 0;   // "Border color"
    int borderAlpha = 0;        // its "Alpha:"
    bool operator==(const TStyleControls&) const = default;
};

inline constexpr int kLodMin = 150, kLodMax = 1000;

TStyleControls ShowStyle(const TMapShapefileStyle& style);
void StoreStyle(const TStyleControls& c, TMapShapefileStyle& style, bool global);
// The label beside the LOD track bar.
std::string LodValueText(int position);

// "Default Style" or field + "=" + value.
std::string StyleListEntry(const TMapShapefileStyle& s);
inline constexpr const char* kDefaultStyleEntry = "Default Style";

// Every distinct text value of a DBF field over all records, in record order; false when the
// file or the field cannot be read.
bool DistinctFieldValues(const std::string& dbfPath, const std::string& field, std::vector<std::string>& out);
// The attribute field names of a .dbf in file order; false when it does not open.
bool DbfFieldNames(const std::string& dbfPath, std::vector<std::string>& out);

// One editing session (OpenStyleEditor). The styles are a copy; the layer keeps drawing the
// old list until the session finishes.
class TStyleEditorSession {
public:
    // kind 0: with the sub-layer section; 1: visual style only. update: put the result on the
    // map when done. path: the shapefile or style file the list belongs to. layerPath: the
    // loaded layer whose list it is (empty for a list not tied to one layer).
    void Open(std::vector<TMapShapefileStyle> styles, int kind, bool update, std::string path, std::string layerPath);

    const std::vector<TMapShapefileStyle>& Styles() const { return styles_; }
    int Kind() const { return kind_; }
    const std::string& Path() const { return sfPath_; }
    bool LayerUpdate() const { return sLayerUpdate_; }
    // The .dbf of the path ("" when it has none that opens).
    std::string DbfPath() const;

    // ListStyles: the entries in order.
    std::vector<std::string> Entries() const;
    // SelectStyle: stores `shown` into the style shown so far (when one is), then shows entry's
    // style; false when no style answers to the entry.
    bool SelectStyle(const std::string& entry, const TStyleControls* shown);
    int ShownIndex() const { return pStyle_; }
    TStyleControls ShownControls() const;

    // "2. Choose matching value and create": the entry of the (new or existing) style.
    std::string CreateSubLayer(const std::string& field, const std::string& value, const TStyleControls* shown);
    // "Create default style".
    std::string CreateDefaultStyle(const TStyleControls* shown);
    // "Delete selected sub-layer style".
    void DeleteEntry(const std::string& entry);

    struct FinishResult {
        std::string writtenStyleFile;  // ".asty" or ".asty.temp" written
        std::string reloadedLayer;     // queued for loading
        bool swapped = false;          // the edited list replaced the layer's in place
        bool rebuildTiles = false;     // the caller rebuilds the line tiles
    };
    // "Done (save changes)" (save) or "Done (temporary changes)".
    FinishResult Finish(bool save, const TStyleControls* shown);

private:
    int FindEntry(const std::string& entry) const;

    std::vector<TMapShapefileStyle> styles_;
    int kind_ = 0;
    bool sUpdate_ = false;
    bool sLayerUpdate_ = false;
    std::string sfPath_;
    std::string layerPath_;
    int pStyle_ = -1;
};

// The first loaded layer whose path contains part (nullptr when none).
ShapefileLayerPtr FindLayerContaining(const std::string& part);

}  // namespace nimbrel
