#pragma once
// The geographic points under eight pixels of the viewport, shared by the workers that decide
// what is in view (imagery tiles, city labels).

#include <array>

#include "render/viewsnapshot.h"

namespace nimbrel {

struct TViewSamplePoint {
    double lon = 0, lat = 0;
    int flag = 0;  // 0 on the map, −1 the ray missed the globe (lon, lat then −1)
};
using TViewSamplePoints = std::array<TViewSamplePoint, 8>;

// The pixels (0, 0), (W, 0), (0, H), (W, H), (W/2, 0), (W, H/2), (W/2, H), (0, H/2) of the
// W × H viewport (halves rounded toward zero), in that order.
TViewSamplePoints UpdateViewSamplePoints(const TViewSnapshot& view);

}  // namespace nimbrel
