/*
 * Projects eight viewport pixels, the four corners and the four edge midpoints, to longitude and
 * latitude through the snapshot's ScreenToGeo, and marks each sample as hit or missed.
 */
#include "geo/viewsamples.h"

namespace nimbrel {

TViewSamplePoints UpdateViewSamplePoints(const TViewSnapshot& view) {
    const int w = view.width, h = view.height;
    const int px[8][2] = {{0, 0}, {w, 0}, {0, h}, {w, h}, {w / 2, 0}, {w, h / 2}, {w / 2, h}, {0, h / 2}};
    TViewSamplePoints out;
    for (int i = 0; i < 8; ++i) {
        TFloatPoint g;
        const bool hit = view.ScreenToGeo(px[i][0], px[i][1], &g);
        out[i] = {g.X, g.Y, hit ? 0 : -1};
    }
    return out;
}

}  // namespace nimbrel
