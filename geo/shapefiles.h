#pragma once
// Shapefile layers: ESRI shapefiles (.shp, .shx, .dbf) read with shapelib, each with its list
// of styles from an ".asty" file; every record gets its style by a DBF attribute.
//
// Layers are built whole by the loader thread and installed as immutable snapshots under one
// lock (ShapefileLayers().Install); readers (tile workers, the UI) take a snapshot of the
// list and never see a half-built layer. Loading the same path again replaces its layer.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"

namespace nimbrel {

// Colour of a style: red, green, blue and alpha.
struct TShapefileRGBA {
    uint8_t r = 255, g = 255, b = 255, a = 255;
    uint32_t Argb() const { return (uint32_t(a) << 24) | (uint32_t(r) << 16) | (uint32_t(g) << 8) | b; }
    bool operator==(const TShapefileRGBA&) const = default;
};

struct TMapShapefileStyle {
    std::string field;  // DBF field to match (not used by the default style)
    std::string value;  // attribute value selecting this style (exact, case-sensitive)
    bool global = false;  // "DEFAULTSTYLE"
    TShapefileRGBA color;
    TShapefileRGBA bordercolor{0, 0, 0, 0};
    float width = 1.5f;
    float borderwidth = 0;
    float threshold1 = -1;  // largest tile frame width drawn at; −1 = no limit
    float threshold2 = -1;  // smallest tile frame width drawn at; −1 = no limit
    float filter = -1;      // ≤ 0: the global simplification setting
    uint8_t polymode = 0;   // 0 outline, 1 filled, 2 filled with an outline
    uint8_t border = 0;
    int dbfField = -1;      // resolved when the layer loads
};

// The style of layers without a usable style file.
inline constexpr const char* kDefaultStyleText = "DEFAULTSTYLE;255,255,255;1.5;-1";

// One style line; nullopt for lines that are not styles (no ";", fewer than three items).
std::optional<TMapShapefileStyle> ParseStyle(const std::string& text);
std::string StyleToText(const TMapShapefileStyle& s);
// Appends one style per style line of the file; false when it cannot be read.
bool ReadStyleFile(const std::string& path, std::vector<TMapShapefileStyle>& styles);
// One line per style, through a temporary file. Styles of the layers shipped in the program
// folder ("geodata/50m…", "geodata/UScounties…", relative or below ProgramDir) are written
// to the same relative path under DataDir. Returns the path written, empty on failure.
std::string WriteStyleFile(const std::string& path, const std::vector<TMapShapefileStyle>& styles);

struct TMapShapefileShape {
    int16_t styleIdx = -1;  // −1: no style matched; the record has no vertices
    TFloatRect extents;     // Left min lon, Top max lat, Right max lon, Bottom min lat
    std::vector<TFloatPoint> vertices;
    int partCount = 1;
    std::vector<int> parts{0};  // first vertex of each part
};

struct TMapShapefile {
    int nShapeType = 0;
    bool ready = false;
    std::string path;
    std::vector<TMapShapefileStyle> styles;
    std::vector<TMapShapefileShape> shapes;
};

using ShapefileLayerPtr = std::shared_ptr<const TMapShapefile>;

// The program-wide list of loaded layers.
class ShapefileLayerList {
public:
    // The layers in load order (a copy of the pointers: the layers themselves never change).
    std::vector<ShapefileLayerPtr> Snapshot() const;
    ShapefileLayerPtr Find(const std::string& path) const;
    // Replaces the layer of the same path in place, or appends.
    void Install(ShapefileLayerPtr layer);
    void Clear();

private:
    mutable std::mutex mutex_;
    std::vector<ShapefileLayerPtr> layers_;
};
ShapefileLayerList& ShapefileLayers();

// Loads (or reloads) one layer and installs it; an empty style path means the .shp path with
// ".asty". False when the .shp cannot be opened.
bool LoadShapefile(const std::string& path, const std::string& stylePath = {});

// The default layer list in load order, absolute paths (TIGER road files and the user's
// shapefiles included).
std::vector<std::string> DefaultShapefilePaths(const std::vector<std::string>& userShapefiles);

// ---- the loader thread ----

// Copies the shipped TIGER road style (styles by MTFCC) into DataDir + "geodata/TIGER/" when
// that folder has none; true when the data folder has it afterwards.
bool InstallTigerRoadStyle();

// Queues the default layers (the user's list from DataDir + "shapefiles.dat" last); the last
// 50m file asks for an immediate rebuild of the line tiles.
void QueueDefaultShapefiles();

// Queues a path for the loader thread (started when none runs). autoReload: the line tiles
// are rebuilt at once when the loader ends (the last queued call decides).
void QueueShapefileLoad(const std::string& path, bool autoReload);
// Called on the UI thread (through Ui().Post) whenever the loader ends its queue;
// immediate = autoReload.
void SetShapefileLoadedHandler(std::function<void(bool immediate)> handler);
// Stops the loader after its current file and joins it.
void StopShapefileLoader();
// True while a loader thread has paths to load.
bool ShapefileLoaderBusy();

}  // namespace nimbrel
