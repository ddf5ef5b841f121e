#pragma once
// Puts a renderer's camera at a given scale: the zoom whose x degrees per pixel is `dpp`
// (bisection over the zoom range; the scale grows with ZPos).
#include <cmath>

#include "render/render.h"

namespace nimbrel::test {

inline void ZoomToScale(Renderer& r, double dpp) {
    double lo = kZPosMin, hi = kZPosMax;
    for (int i = 0; i < 80; ++i) {
        const double mid = (lo + hi) / 2;
        r.SetZoom(mid);
        if (std::fabs(r.MapScale.x) < dpp)
            lo = mid;
        else
            hi = mid;
    }
    r.SetZoom((lo + hi) / 2);
}

}  // namespace nimbrel::test
