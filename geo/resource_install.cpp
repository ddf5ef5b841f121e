/*
 * Turns a finished download into an installed layer. The URL's file name picks one of the six
 * on-demand entries, and the zip at the local path is unpacked into the data folder's geodata/10m.
 * Any listed coarse counterpart then gets new first-style limits, and the detailed shapefile is
 * queued on the loader thread. SetFirstStyleThresholds never edits a shared layer: it copies it
 * and installs the copy, so readers holding the old snapshot keep it unchanged.
 */
#include "geo/resource_install.h"

#include <unistd.h>

#include "common/files.h"
#include "common/paths.h"
#include "common/strings.h"
#include "geo/shapefiles.h"

namespace nimbrel {

namespace {
// Entries are box caption, shapefile base name, server path and load caption. OnDemandLayerForUrl
// compares only the file-name part of urlPath.
const TOnDemandLayer kLayers[6] = {
    {"Detailed World Coastline", "ne_10m_coastline", "/naturalearth/10m/physical/ne_10m_coastline.zip",
     "10-Meter Coastline"},
    {"Detailed States/Provinces", "ne_10m_admin_1_states_provinces_lakes",
     "/naturalearth/10m/cultural/ne_10m_admin_1_states_provinces_lakes.zip", "10-Meter States/Provinces"},
    {"Detailed Country Borders", "ne_10m_admin_0_boundary_lines_land",
     "/naturalearth/10m/cultural/ne_10m_admin_0_boundary_lines_land.zip", "10-Meter Country Boundaries"},
    {"Lakes", "ne_10m_lakes", "/naturalearth/10m/physical/ne_10m_lakes.zip", "10-Meter Lakes"},
    {"Rivers", "ne_10m_rivers_north_america", "/naturalearth/10m/physical/ne_10m_rivers_north_america.zip",
     "10-Meter N. American Rivers"},
    {"Roads", "ne_10m_roads", "/naturalearth/10m/cultural/ne_10m_roads.zip", "10-Meter Roads"},
};

// The coarse layer a detailed one replaces, with the first style's new limits.
struct CoarseLimit {
    const char* detailed;
    const char* coarse;  // below the program folder
    float t1, t2;
};
// Only these three detailed layers change a coarse layer; lakes, rivers and roads leave every
// coarse layer as it is.
const CoarseLimit kCoarse[] = {
    {"ne_10m_coastline", "geodata/50m/ne_50m_coastline.shp", -1, 15},
    {"ne_10m_admin_1_states_provinces_lakes", "geodata/50m/ne_50m_admin_1_states_provinces_lakes.shp", 205, 15},
    {"ne_10m_admin_0_boundary_lines_land", "geodata/50m/ne_50m_admin_0_boundary_lines_land.shp", 205, 15},
};
}  // namespace

const TOnDemandLayer (&OnDemandLayers())[6] { return kLayers; }

const TOnDemandLayer* OnDemandLayerForUrl(const std::string& url) {
    // The folders before the last part are ignored: any url ending in ne_10m_lakes.zip gives the
    // Lakes entry.
    const std::string file = ExtractFileName(url);
    for (const auto& l : kLayers)
        if (file == ExtractFileName(l.urlPath)) return &l;
    return nullptr;
}

bool SetFirstStyleThresholds(const std::string& layerPath, float threshold1, float threshold2) {
    // Find compares paths exactly, so the caller must pass the string the layer was loaded with.
    // For the coarse layers that is ProgramDir() plus the relative path, as DefaultShapefilePaths
    // builds it.
    ShapefileLayerPtr layer = ShapefileLayers().Find(layerPath);
    if (!layer || layer->styles.empty()) return false;
    // Tile workers may be reading the layer: the change goes onto a copy, swapped in whole.
    auto copy = std::make_shared<TMapShapefile>(*layer);
    copy->styles[0].threshold1 = threshold1;
    copy->styles[0].threshold2 = threshold2;
    ShapefileLayers().Install(std::move(copy));
    return true;
}

TInstallResult ProcessDownloadedFile(const std::string& url, const std::string& path, const ZipLimits& limits) {
    TInstallResult res;
    // Tested before the layer lookup because the manual is no on-demand layer; path is not checked
    // for it.
    if (EqualsNoCase(ExtractFileName(url), "Nimbrel_ProductManual.pdf")) {
        res.outcome = TInstallOutcome::OpenDocument;
        return res;
    }
    const TOnDemandLayer* layer = OnDemandLayerForUrl(url);
    if (!layer) return res;
    if (!FileExists(path)) {
        res.outcome = TInstallOutcome::NothingToDo;
        return res;
    }
    const std::string dir = DataDir() + "geodata/10m/";
    const std::string name = layer->name;
    // The states archive holds other layers beside the one wanted.
    const std::string prefix = name == "ne_10m_admin_1_states_provinces_lakes" ? name : std::string();
    if (!ExtractZip(path, dir, prefix, &res.error, limits)) {
        res.outcome = TInstallOutcome::UnzipFailed;
        return res;
    }
    const std::string shp = dir + name + ".shp";
    // An unpack can succeed without producing the expected .shp; that still counts as UnzipFailed,
    // and the zip is kept.
    if (!FileExists(shp)) {
        res.error = "the archive holds no " + name + ".shp";
        res.outcome = TInstallOutcome::UnzipFailed;
        return res;
    }
    // The result is ignored, so a coarse layer that is not loaded yet is skipped and later takes
    // its limits from LoadShapefile.
    for (const auto& c : kCoarse)
        if (name == c.detailed) SetFirstStyleThresholds(ProgramDir() + c.coarse, c.t1, c.t2);
    QueueShapefileLoad(shp, true);
    ::unlink(path.c_str());
    res.outcome = TInstallOutcome::Installed;
    res.loadedPath = shp;
    return res;
}

}  // namespace nimbrel
