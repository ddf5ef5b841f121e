#pragma once
// Plain geometric records shared by every subsystem.
#include <cstdint>

namespace nimbrel {

// Geographic points keep X = longitude, Y = latitude (degrees).
struct TFloatPoint {
    double X = 0, Y = 0, Z = 0;
};

// A geographic rectangle keeps Top as the northern latitude.
struct TFloatRect {
    double Left = 0, Top = 0, Right = 0, Bottom = 0;
};

// A camera: X, Y = longitude and latitude looked at (2D), Z = 2D zoom distance,
// XRot, YRot = globe rotations (3D), ZPos = 3D distance from the globe centre.
struct TCameraFloatPoint {
    double X = 0, Y = 0, Z = 0, XRot = 0, YRot = 0, ZPos = 0;
};

// The two vertex layouts of the graphics device: position + colour (16 bytes) and position +
// colour + one texture coordinate pair (24 bytes). Colours are 32-bit ARGB.
struct TCustomVertex {
    float x = 0, y = 0, z = 0;
    uint32_t color = 0;
};
static_assert(sizeof(TCustomVertex) == 16);

struct TTextureVertex {
    float X = 0, Y = 0, Z = 0;
    uint32_t Color = 0;
    float tu = 0, tv = 0;
};
static_assert(sizeof(TTextureVertex) == 24);

// The four data layer slots.
enum LayerSlot : int { kColorFill = 0, kContours = 1, kVectors = 2, kFillOverlay = 3 };
constexpr int kLayerCount = 4;

}  // namespace nimbrel
