#pragma once
// Pictures of the map at any size, drawn into render targets and never into the window.
//
// A W × H image shows the drawing panel's current view stretched to W × H (the same extent
// as the panel, so the world file's pixel size is the panel's × panel size / image size).
// When the "screen" holds W × H the image is one pass into a W × H target; otherwise it is
// drawn in tiles of Tw × Th (from the screen's size and the image's aspect), each an ordinary
// off-screen frame (RenderScene(−3, true)) whose projection is the saved one followed, in clip
// space, by
//     x′ = x·W/Tw + (W/Tw − 2i − 1),   y′ = y·H/Th − (H/Th − 2j − 1)
// so tile (i, j) shows exactly the cell (Tw·i, Th·j, Tw, Th) of the whole image; tiles are
// copied unfiltered into the W × H target, the last column and row only as far as the
// image reaches (a column of width 0 copies nothing).
//
// With wind vectors loaded the field is laid out once, for the whole image (VectorLayoutSize =
// W × H and hooks.relayoutVectors under a W × H view), before the tiles draw.
//
// Legend and timestamps are drawn once on the finished image through a panel-sized viewport at
// its top-left (hooks.drawOverlays(−2, …)); the logo at its corner of the whole image through
// TImageExportOptions::drawLogo. The viewport, camera matrices, vector layout, custom render
// size and pause state are restored on every path.
//
// UI thread only (the thread owning the GL context).
#include <functional>
#include <string>
#include <vector>

#include "render/image_files.h"
#include "render/render.h"

namespace nimbrel {

// The messages of a failed full-size target.
extern const char* const kImageVideoMemoryMessage;
extern const char* const kImageRenderFailedMessage;

struct TTileLayout {
    int tileWidth = 0, tileHeight = 0;  // Tw, Th
    int columns = 1, rows = 1;          // nx, ny (a last column or row may be empty)
    double fx = 0, fy = 0;              // fractions of the last column and row
    bool tiled = false;
    // The width of column i and the height of row j as copied into the image.
    int ColumnWidth(int i, int imageWidth) const;
    int RowHeight(int j, int imageHeight) const;
};
// One pass when the screen holds W × H (and tiles are not forced), else the tile grid: a = W/H;
// landscape screens Tw = Sw div 2, Th = round((Sh div 2) / a); otherwise Tw = round((Sw div 2) / a),
// Th = Sh div 2; nx = trunc(W/Tw) + 1, ny = trunc(H/Th) + 1.
TTileLayout ImageTileLayout(int width, int height, int screenWidth, int screenHeight,
                            bool forceTiles = false);
// The clip-space transform that makes the whole image's projection show tile (i, j).
gfx::Mat4 TileProjection(const gfx::Mat4& projection, int width, int height, int tileWidth,
                         int tileHeight, int i, int j);

struct TImageExportOptions {
    // The screen that bounds one pass; 0 = the drawing panel's size.
    int screenWidth = 0, screenHeight = 0;
    bool forceTiles = false;
    bool overlays = true;          // legend and timestamps through hooks.drawOverlays
    bool worldFile = false;        // "Make geo file (2D only)"
    const TImageStamp* stamp = nullptr;
    bool stampOnImage = false;     // "Stamp source on image": the stamp's line at the bottom-left
    // Called with the image target current and the viewport covering the whole image.
    std::function<void(int width, int height)> drawLogo;
    // "Rendering image (n%)...", "Saving to file...", and "" when done (the rlM button).
    std::function<void(const std::string& caption)> progress;
};

struct TImageExportResult {
    bool ok = false;
    std::string error;      // the message for the user when !ok
    std::string status;     // a note for the status line (e.g. why there is no world file)
    int tilesDrawn = 0;
};

// The provenance of what the data layers show now: one entry per slot with a drawable frame
// (the frame at the layer's display time): model, valid time, product text and the file or
// address the frame was read from. UI thread (reads the layers' state).
TImageStamp StampOfDrawnLayers();

// Draws the panel's view at W × H and returns the pixels (ARGB, rows top-down).
TImageExportResult RenderImagePixels(Renderer& r, int width, int height,
                                     const TImageExportOptions& o, std::vector<uint32_t>* argb);
// Draws and saves (with the world file and stamp the options ask for).
TImageExportResult RenderImageToFile(Renderer& r, const std::string& path, int width, int height,
                                     const TImageExportOptions& o = {});

}  // namespace nimbrel
