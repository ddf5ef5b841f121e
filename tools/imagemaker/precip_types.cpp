// Precipitation-type lookup textures of typed reflectivity. Both are 256 × 256: the column is the
// reflectivity's position on its palette (0 … 255 over the palette's 1024 entries), the row the
// cell's type byte. A texel of alpha 0 means "rain": the reflectivity palette's own colour.
//
// "PrecipType1.png" (temperature or thickness proxies): rows 0–31 snow, 32–35 mixed, 36 and up
// rain. "PrecipType2.png" (categorical types): rows 0 and 1 rain, 86 snow, 171 ice pellets,
// 255 freezing rain; rows between take the nearest of these.
#include "precip_types.h"

#include <QColor>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace nimbrel::images {

namespace {

constexpr int kSide = 256;

// A colour ramp from light (weak echoes) to deep (strong echoes).
struct Ramp {
    QColor light, deep;
    QColor At(int column) const {
        const double t = std::pow(column / double(kSide - 1), 0.8);
        auto mix = [t](int a, int b) { return int(std::lround(a + (b - a) * t)); };
        return QColor(mix(light.red(), deep.red()), mix(light.green(), deep.green()), mix(light.blue(), deep.blue()), 255);
    }
};

const Ramp kSnow{QColor(190, 225, 255), QColor(10, 40, 170)};
const Ramp kMixed{QColor(255, 200, 235), QColor(190, 20, 140)};
const Ramp kIcePellets{QColor(225, 195, 255), QColor(105, 25, 175)};
const Ramp kFreezingRain{QColor(255, 190, 170), QColor(200, 20, 20)};

// Rows [first, last] of the image get the ramp (null: rain, transparent).
void Band(QPainter& p, int first, int last, const Ramp* ramp) {
    for (int c = 0; c < kSide; ++c)
        p.fillRect(c, first, 1, last - first + 1, ramp ? ramp->At(c) : QColor(0, 0, 0, 0));
}

QImage Canvas() {
    QImage img(kSide, kSide, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    return img;
}

}  // namespace

PrecipTypeCategory PrecipType1Category(int row) {
    if (row < 32) return PrecipTypeCategory::Snow;
    if (row < 36) return PrecipTypeCategory::Mixed;
    return PrecipTypeCategory::Rain;
}

PrecipTypeCategory PrecipType2Category(int row) {
    // Rows between two codes take the nearer one (1, 86, 171, 255).
    if (row <= 43) return PrecipTypeCategory::Rain;
    if (row <= 128) return PrecipTypeCategory::Snow;
    if (row <= 213) return PrecipTypeCategory::IcePellets;
    return PrecipTypeCategory::FreezingRain;
}

QImage DrawPrecipType1() {
    QImage img = Canvas();
    QPainter p(&img);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    Band(p, 0, 31, &kSnow);
    Band(p, 32, 35, &kMixed);
    Band(p, 36, kSide - 1, nullptr);
    return img;
}

QImage DrawPrecipType2() {
    QImage img = Canvas();
    QPainter p(&img);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    Band(p, 0, 43, nullptr);
    Band(p, 44, 128, &kSnow);
    Band(p, 129, 213, &kIcePellets);
    Band(p, 214, kSide - 1, &kFreezingRain);
    return img;
}

}  // namespace nimbrel::images
