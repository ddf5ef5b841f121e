#pragma once
// A copy of the camera as it was when a frame was drawn, for worker threads (label placer,
// imagery tile manager) that must never read the renderer's live fields. The UI thread
// publishes one after every drawn frame; workers take the latest as a shared, immutable value.

#include <cstdint>
#include <memory>
#include <mutex>

#include "common/types.h"
#include "render/d3dmath.h"

namespace nimbrel {

struct TViewSnapshot {
    gfx::Mat4 world, view, proj;
    int width = 1, height = 1;  // viewport in pixels
    bool Globe3D = false;
    TCameraFloatPoint camera;
    double scaleX = 0, scaleY = 0;  // degrees per pixel of the flat map (y negative)
    uint64_t frame = 0;             // the renderer's frame count when it was taken
    TFloatPoint center;             // the view centre (lon, lat), the renderer's ViewCenter

    gfx::Viewport Viewport() const { return {0, 0, double(width), double(height), 0, 1}; }
    // The scene point of a geographic position (flat: (lon, lat, 0); globe: on the sphere).
    gfx::Vec3 GeoToScene(double lat, double lon) const;
    // Screen position (pixels, y down) and depth of a geographic position.
    gfx::Vec3 ProjectGeo(double lat, double lon) const;
    // In front of the globe's far side (always true on the flat map).
    bool DepthVisible(double depth) const { return !Globe3D || depth < 1; }
    // The geographic point under a pixel. Flat map: the screen-to-map conversion, always
    // true. Globe: the ray's first hit, longitude in (−180, 180]; false and (−1, −1) on a miss.
    bool ScreenToGeo(double x, double y, TFloatPoint* geo) const;
};

using TViewSnapshotPtr = std::shared_ptr<const TViewSnapshot>;

// The hand-over point: the UI thread publishes, workers take the latest (never null after the
// first publish). Publishing replaces the pointer under a lock; readers keep their copy alive.
class TViewSnapshotBox {
public:
    void Publish(TViewSnapshotPtr s) {
        std::lock_guard<std::mutex> lock(m_);
        latest_ = std::move(s);
    }
    TViewSnapshotPtr Latest() const {
        std::lock_guard<std::mutex> lock(m_);
        return latest_;
    }

private:
    mutable std::mutex m_;
    TViewSnapshotPtr latest_;
};

}  // namespace nimbrel
