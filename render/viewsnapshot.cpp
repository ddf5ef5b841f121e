/*
 * Converts between geographic positions, scene points and screen pixels for one frozen camera
 * copy. GeoToScene places a position either flat or on a sphere of kGlobeRadius. ProjectGeo sends
 * that point through the stored world, view and projection matrices. ScreenToGeo inverts the flat
 * map's linear scaling, or on the globe intersects the pixel's ray with the sphere.
 */
#include "render/viewsnapshot.h"

#include <algorithm>
#include <cmath>

#include "render/render.h"

namespace nimbrel {

namespace {
constexpr double kDegPerRadian = 57.29577951308232;
}

gfx::Vec3 TViewSnapshot::GeoToScene(double lat, double lon) const {
    if (!Globe3D) return {lon, lat, 0};
    // Longitude 0, latitude 0 lands at (0, 0, R), so the z axis points at that position and +y at
    // the north pole.
    const double l = lon / kDegPerRadian, f = lat / kDegPerRadian;
    return {kGlobeRadius * std::sin(l) * std::cos(f), kGlobeRadius * std::sin(f),
            kGlobeRadius * std::cos(l) * std::cos(f)};
}

gfx::Vec3 TViewSnapshot::ProjectGeo(double lat, double lon) const {
    return gfx::Vec3Project(GeoToScene(lat, lon), Viewport(), proj, view, world);
}

bool TViewSnapshot::ScreenToGeo(double x, double y, TFloatPoint* geo) const {
    if (!Globe3D) {
        geo->X = (x - width / 2.0) * scaleX + camera.X;
        geo->Y = (y - height / 2.0) * scaleY + camera.Y;
        return true;
    }
    // The pixel unprojected at depth 0 and depth 1 gives a ray; |p0 + t·d|² = R² becomes a·t² +
    // b·t + c = 0.
    const gfx::Viewport vp = Viewport();
    const gfx::Vec3 p0 = gfx::Vec3Unproject({x, y, 0}, vp, proj, view, world);
    const gfx::Vec3 p1 = gfx::Vec3Unproject({x, y, 1}, vp, proj, view, world);
    const gfx::Vec3 d = p1 - p0;
    const double a = gfx::Vec3Dot(d, d);
    const double b = 2 * gfx::Vec3Dot(d, p0);
    const double c = gfx::Vec3Dot(p0, p0) - kGlobeRadius * kGlobeRadius;
    const double disc = b * b - 4 * a * c;
    // A zero discriminant (a ray just grazing the sphere) also counts as a miss.
    if (disc <= 0 || a == 0) {
        geo->X = -1;
        geo->Y = -1;
        return false;
    }
    // With a > 0 this is the smaller root, the hit on the near side of the globe.
    const double t = (-std::sqrt(disc) - b) / (2 * a);
    const gfx::Vec3 hit = p0 + d * t;
    // The clamp keeps rounding just past ±1 from giving asin a NaN.
    geo->Y = std::asin(std::clamp(hit.y / kGlobeRadius, -1.0, 1.0)) * kDegPerRadian;
    double lon = std::atan2(hit.x, hit.z) * kDegPerRadian;
    // atan2 can give exactly −180; it is folded to 180.
    if (lon <= -180) lon += 360;
    geo->X = lon;
    return true;
}

}  // namespace nimbrel
