// "nimbrel.png": the program's icon for the desktop entry and the window.
#pragma once

#include <QImage>

namespace nimbrel::images {

// 256 × 256: a globe seen from space with a colour-filled field of temperature bands over it,
// two contour lines and a light rim, on a transparent ground.
QImage DrawAppIcon();

}  // namespace nimbrel::images
