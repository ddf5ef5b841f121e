// The precipitation-type lookup textures ("PrecipType1.png", "PrecipType2.png").
#pragma once

#include <QImage>

namespace nimbrel::images {

enum class PrecipTypeCategory { Rain, Snow, Mixed, IcePellets, FreezingRain };

// The category a row (type byte) of each image shows.
PrecipTypeCategory PrecipType1Category(int row);
PrecipTypeCategory PrecipType2Category(int row);

QImage DrawPrecipType1();
QImage DrawPrecipType2();

}  // namespace nimbrel::images
