// Line cross-section profiles: the line tiles stretch these across each line's width (u runs
// from one edge of the line to the other), so the alpha of a column is the line's opacity at
// that distance from its centre. White, so the vertex colour gives the line its colour.
#include <algorithm>
#include <cmath>

#include "line_textures.h"

namespace nimbrel::images {

namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 4;

// Opaque within `core` of the centre (in halves of the width, 0…1), then a smooth fall to 0 at
// the edge.
QImage Profile(double core) {
    QImage img(kWidth, kHeight, QImage::Format_ARGB32);
    for (int x = 0; x < kWidth; ++x) {
        const double d = std::fabs((x + 0.5) / kWidth - 0.5) * 2;  // 0 centre … 1 edge
        double a = 1;
        if (d > core) {
            const double t = std::clamp((d - core) / (1 - core), 0.0, 1.0);
            a = 1 - t * t * (3 - 2 * t);
        }
        const int alpha = int(std::lround(a * 255));
        for (int y = 0; y < kHeight; ++y) img.setPixel(x, y, qRgba(255, 255, 255, alpha));
    }
    return img;
}

}  // namespace

double LineProfileCore(int smoothness) {
    switch (smoothness) {
        case 0: return 1.0;   // None: a hard edge
        case 1: return 0.6;   // Light
        default: return 0.4;  // Heavy
    }
}

QImage DrawLineSmoothNone() { return Profile(LineProfileCore(0)); }
QImage DrawLineSmoothLight() { return Profile(LineProfileCore(1)); }
QImage DrawLineSmoothHeavy() { return Profile(LineProfileCore(2)); }

}  // namespace nimbrel::images
