#pragma once
// Shared by the vector glyph tests: uniform and analytic wind files made by the fixture maker,
// the layer tables set up for slot 2, a wind loaded through the decoder and uploaded, and a view
// at a place and scale with the field laid out for it.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/dispatcher.h"
#include "geo/view_scale.h"
#include "grib/grib_test_support.h"
#include "grib/palettes.h"
#include "grib/productkeys.h"
#include "grib/vectorfield.h"
#include "render/upload.h"
#include "render/vectorglyphs.h"
#include "settings/settings.h"

namespace nimbrel::test {

struct VectorWindFiles {
    std::string gfsWesterly;   // GFS 1°: U = 10, V = 0 m/s everywhere
    std::string hrrrWesterly;  // HRRR: the same earth wind as grid-relative components
    std::string hrrrAnalytic;  // HRRR: the fixture maker's analytic wind
    bool ok = false;
};
inline VectorWindFiles MakeVectorWindFiles(const std::string& dir) {
    VectorWindFiles f;
    if (!FileExists(BinDir() + "degrib") || !FileExists(BinDir() + "fixturemaker")) return f;
    f.gfsWesterly = MakeFixture(dir, "gfs_westerly.grib2",
                                {"--grid", "gfs1", "--uv", "10m", "--value", "UGRD:10m=const:10", "--value", "VGRD:10m=const:0"});
    f.hrrrWesterly = MakeFixture(dir, "hrrr_westerly.grib2", {"--grid", "hrrr", "--uv", "10m", "--uv-earth", "10,0"});
    f.hrrrAnalytic = MakeFixture(dir, "hrrr_wind.grib2", {"--grid", "hrrr", "--uv", "10m"});
    f.ok = !f.gfsWesterly.empty() && !f.hrrrWesterly.empty() && !f.hrrrAnalytic.empty();
    return f;
}

// Empty slots, default settings, the palettes, and no points.
inline void PrepareVectorLayers(const std::string& scratchName) {
    UseScratchPaths(scratchName);
    ResetAllLayers();
    ResetSettings();
    ResetVectorSettings();
    ClearCustomVectorPoints();
    VectorPoints.clear();
    InitBuiltInPalette();
    LoadPalettesFrom(BinDir() + "palettes/", DataDir());
    InstallPaletteServices();
}
inline void ForgetVectorLayers() {
    FreeFinishedLoader(true);
    UploadServices() = TUploadServices{};
    LoaderOptions() = TLoaderOptions{};
    ResetAllLayers();
    ResetVectorSettings();
    ClearCustomVectorPoints();
    VectorPoints.clear();
}

// The wind of `path` on slot 2 (frames an hour apart), uploaded and shown from frame 0.
inline ::testing::AssertionResult LoadVectorWind(ManualDispatcher& ui, const std::string& path, int frames = 1) {
    SetDerivedProduct(kVectors, 0, "Wind");
    ::testing::AssertionResult r = LoadLayerFrames(ui, kVectors, path + "|" + path, frames);
    if (!r) return r;
    GribFills[kVectors].subordinateFIdx = 0;
    UploadLayers(false, -1);
    return ::testing::AssertionSuccess();
}

// The view centred on (lon, lat) at dpp degrees per pixel (on the globe's surface there), and
// the field laid out for it.
inline void VectorViewAt(Renderer& r, bool globe, double lon, double lat, double dpp) {
    r.SetGlobe3D(globe);
    r.MapCamera.X = lon;
    r.MapCamera.Y = lat;
    r.MapCamera.XRot = LonToXRot(lon);
    r.MapCamera.YRot = LatToYRot(lat);
    ZoomToScale(r, dpp, globe ? SurfaceScale : std::function<double(Renderer&)>{});
    r.SetupCamera(false);
    r.UpdateViewMetrics();
    RelayoutVectorField(r);
}

}  // namespace nimbrel::test
