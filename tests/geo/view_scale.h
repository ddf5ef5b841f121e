#pragma once
// Puts a renderer's camera at a given scale by bisection over the zoom range (the scale is
// monotonic in the zoom, in either direction), or at the nearest end of the range. The scale is
// the x degrees per pixel of MapScale unless a measure is given.
#include <algorithm>
#include <cmath>
#include <functional>

#include "render/render.h"

namespace nimbrel::test {

inline void ZoomToScale(Renderer& r, double dpp, const std::function<double(Renderer&)>& measure = {}) {
    auto at = [&](double zpos) {
        r.SetZoom(zpos);
        return measure ? measure(r) : std::fabs(r.MapScale.x);
    };
    double lo = kZPosMin, hi = kZPosMax;
    const bool growing = at(hi) > at(lo);
    for (int i = 0; i < 80; ++i) {
        const double mid = (lo + hi) / 2;
        if ((at(mid) < dpp) == growing)
            lo = mid;
        else
            hi = mid;
    }
    r.SetZoom((lo + hi) / 2);
}

// Degrees of latitude per pixel at the view centre, on the map or on the globe's surface.
inline double SurfaceScale(Renderer& r) {
    r.UpdateViewMetrics();
    const TFloatPoint c = r.ViewCenter();
    const double lat = std::clamp(c.Y, -89.0, 89.0);
    const gfx::Vec3 a = r.ProjectScene(r.GeoToScene(lat - 0.05, c.X));
    const gfx::Vec3 b = r.ProjectScene(r.GeoToScene(lat + 0.05, c.X));
    const double px = std::hypot(b.x - a.x, b.y - a.y);
    return px > 0 ? 0.1 / px : 1e9;
}

// Looks at (lon, lat) in either view mode at a scale of dpp degrees per pixel (by `measure`,
// MapScale's x when none), then recomputes the view metrics.
inline void LookAt(Renderer& r, double lon, double lat, double dpp, bool globe,
                   const std::function<double(Renderer&)>& measure = {}) {
    r.SetGlobe3D(false);
    r.MapCamera.X = lon;
    r.MapCamera.Y = lat;
    r.SetGlobe3D(globe);
    ZoomToScale(r, dpp, measure);
    r.SetupCamera(false);
    r.UpdateViewMetrics();
}

}  // namespace nimbrel::test
