// "CityPt.png": the dot of a city label ("Point"), drawn at the place in the label colour.
#pragma once

#include <QImage>

namespace nimbrel::images {

// 8 × 8, centre (4, 4): a white disc of radius 3 with a smooth edge (the tint gives the colour).
QImage DrawCityPoint();

}  // namespace nimbrel::images
