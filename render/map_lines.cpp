/*
 * Copies the collected pixel vertices into the device's point type, clears the list and draws one
 * polyline with the stored width, smoothing and colour.
 */
#include "render/map_lines.h"

#include "render/device_lines.h"

namespace nimbrel {

bool TMapLineInterface::Draw() {
    if (vertices.empty()) return false;
    std::vector<gfx::Vec2> pts;
    pts.reserve(vertices.size());
    for (const TPoint& p : vertices) pts.push_back({p.X, p.Y});
    vertices.clear();
    if (!line_) return false;
    line_->SetWidth(lWidth);
    line_->SetAntialias(lSmoothing);
    line_->Draw(pts, lColor);
    return true;
}

}  // namespace nimbrel
