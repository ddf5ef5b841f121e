// The map overlay images: "TimestampBG.png" (timestamp background, 64 x 32, a rounded white
// panel on transparent so the sprite's tint colours it; stretched to fit each text) and
// "Logo_medium.png" (the program's map logo, 200 x 48: a globe mark and the name, with a soft
// dark halo so it reads on any map).
#pragma once

#include <QImage>

namespace nimbrel::images {

QImage DrawTimestampBackground();
QImage DrawLogoMedium();

}  // namespace nimbrel::images
