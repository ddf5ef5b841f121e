#pragma once
// Drawing placefile layers: the command list of a layer is replayed every frame as a small
// interpreter (colour, zoom threshold and object anchor are state; icons, texts, lines,
// triangles, images, polygons and place names draw). The device objects the parser could not
// make on its loader thread (icon textures, fonts, vertex buffers, image textures) are made here
// on first use, on the UI thread, and made again after a device reload.
#include <string>

#include "common/types.h"
#include "render/d3dmath.h"
#include "render/device.h"

namespace nimbrel {

class Renderer;
class TMapPlacefileLayer;

// The zoom value of a threshold in nautical miles, for the renderer's view mode and panel width.
double ThresholdToZoom(const Renderer& r, double nm);
// The zoom of the current camera that thresholds compare with: ZPos on the globe; on the flat
// map the Z that ZPos gives by the globe-to-map conversion, so thresholds follow zooming.
double PlacefileZoomMeasure(const Renderer& r);
// True when content under `threshold` (a zoom value) shows at the current camera.
bool PlacefileThresholdPasses(const Renderer& r, double threshold);

// Screen position (pixels, y down) and depth of a placefile point; inside an object the anchor
// is projected and the point's X and Y are added as pixel offsets.
gfx::Vec3 PlacefilePointToScreen(const Renderer& r, const TFloatPoint& pt, bool offsets, const TFloatPoint& anchor);

// What the last replay found under the mouse pointer.
struct TPlacefileHover {
    bool found = false;
    int x = 0, y = 0;
    std::string text;
};

// Replays a layer with opacity A (thousandths). useThresholds: Settings.UsePlacefileThresholds.
// Returns the hover of this layer.
TPlacefileHover DrawPlacefileLayer(Renderer& r, TMapPlacefileLayer& layer, int A, bool useThresholds);
// The light box with a hover text beside the pointer (x, y: pixels).
void DrawHoverBox(Renderer& r, double x, double y, const std::string& text);
// Releases (or, without a live device, forgets) the device objects of a layer; images and
// fonts are marked to be made again at the next replay.
void ReleasePlacefileDeviceObjects(TMapPlacefileLayer& layer, gfx::Device* device);
// Forgets the font handles of the text renderer (call when the device resources are released:
// the next text renderer has fonts of its own).
void ForgetPlacefileFonts();

}  // namespace nimbrel
