// Line cross-section profiles "line_smooth1.png" (None), "line_smooth2.png" (Light) and
// "line_smooth3.png" (Heavy).
#pragma once

#include <QImage>

namespace nimbrel::images {

// Fraction of the half-width that is fully opaque, for smoothness 0 (None) … 2 (Heavy).
double LineProfileCore(int smoothness);
QImage DrawLineSmoothNone();
QImage DrawLineSmoothLight();
QImage DrawLineSmoothHeavy();

}  // namespace nimbrel::images
