#include "city_point.h"

#include <algorithm>
#include <cmath>

namespace nimbrel::images {

QImage DrawCityPoint() {
    constexpr int kSize = 8;
    constexpr double kRadius = 3;
    QImage img(kSize, kSize, QImage::Format_ARGB32);
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
            // Distance of the pixel's centre from the image centre (4, 4).
            const double d = std::hypot(x + 0.5 - 4, y + 0.5 - 4);
            const double a = std::clamp(kRadius + 0.5 - d, 0.0, 1.0);
            img.setPixel(x, y, qRgba(255, 255, 255, int(std::lround(a * 255))));
        }
    return img;
}

}  // namespace nimbrel::images
