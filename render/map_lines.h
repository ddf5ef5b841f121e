#pragma once
// The screen-space polyline drawer of placefile drawing: collects vertices in pixels and draws
// them as one polyline through the device's line builder.
#include <cstdint>
#include <vector>

#include "common/types.h"
#include "render/d3dmath.h"

namespace nimbrel {

namespace gfx {
class LineBuilder;
}

class TMapLineInterface {
public:
    explicit TMapLineInterface(gfx::LineBuilder* line) : line_(line) {}
    static TMapLineInterface Create(gfx::LineBuilder* line) { return TMapLineInterface(line); }
    void Width(double w) { lWidth = w; }
    void Color(uint32_t c) { lColor = c; }
    void Antialiasing(bool a) { lSmoothing = a; }
    // Kept for callers that set them; drawing is in screen pixels.
    void TransformationMatrix(const gfx::Mat4& world, const gfx::Mat4& view, const gfx::Mat4& projection) {
        lMatWorld = world;
        lMatView = view;
        lMatProjection = projection;
    }
    void Vertex(const TFloatPoint& p) { vertices.push_back({float(p.X), float(p.Y)}); }
    // Draws the polyline through the collected vertices (when there is at least one) in lColor
    // and empties the list, also when drawing fails. False when nothing was drawn.
    bool Draw();

    uint32_t lColor = 0xFFFFFFFFu;
    double lWidth = 1.0;
    bool lSmoothing = false;
    gfx::Mat4 lMatWorld, lMatView, lMatProjection;
    struct TPoint {
        float X = 0, Y = 0;
    };
    std::vector<TPoint> vertices;

private:
    gfx::LineBuilder* line_;
};

}  // namespace nimbrel
