#pragma once
// Layer upload (UI thread): turns what the installed loads left in memory (texture texels, mesh
// vertices and indices, the palette) into device objects once its ready flags are set, and
// marks the layer "Ready". Runs on every tick of the 100 ms status timer and after palette
// changes. Device objects are created and released here only; the renderer draws them
// (render/datalayer.h).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "grib/grib.h"
#include "render/device.h"

namespace nimbrel {

// What the upload needs from the renderer and the windows; installed by the application (the
// renderer's part by InstallDataLayers, render/datalayer.h). Every hook may be empty.
struct TUploadServices {
    gfx::Device* device = nullptr;  // the graphics device (null: nothing is uploaded)
    std::function<bool()> globe3D;  // the globe view is on
    std::function<bool()> deviceLost;
    // The globe subdivision of a lat/lon quad (corners upper-left, upper-right, lower-left,
    // lower-right): an n × n vertex grid, row by row.
    std::function<std::vector<gfx::TTextureVertex>(const gfx::TTextureVertex* corners)> globeMesh;
    // Triangle-list indices of an n × n vertex grid.
    std::function<std::vector<uint16_t>(int n)> gridIndices;
    // Converts flat map vertices (x = lon, y = lat) to globe positions in place.
    std::function<void(gfx::TTextureVertex* v, size_t count)> toGlobe;
    std::function<void(const std::string& text)> showStatus;  // status bar panel
    std::function<void(int layer)> paletteChanged;            // palette menu glyph, legend
    std::function<void(int layer)> contourBands;              // contour band texture
    std::function<void(int layer)> vectorField;               // rebuild the vector glyph field
    std::function<void(int layer)> layerReady;                // units, legend, panels, loop buttons
};
TUploadServices& UploadServices();

constexpr const char* kTextureErrorText = "Error loading texture. Please check texture memory availability.";

// The four vertices of a lat/lon grid's quad (drawn as a strip) for a texture extent.
std::vector<gfx::TTextureVertex> LatLonQuad(const TFloatRect& r, const TFloatPoint& texC);

// Uploads the finished parts of slot `layer` (-1: all four). paletteOnly rebuilds the palette
// textures (and legends) only.
void UploadLayers(bool paletteOnly, int layer);

// Releases every device object of a slot, keeping the CPU data.
void ReleaseLayerObjects(int layer);
// Forgets every device object of a slot without touching the device (the device frees them
// itself when it is shut down, or they went with a lost context).
void ForgetLayerObjects(int layer);

}  // namespace nimbrel
