// The vector glyph images: "TextBg.png" (value label, 32 x 32, centre 16,16), "Scalar.png"
// (disc, 64 x 64, centre 32,32), "Vector.png" and "Vector2.png" (arrows pointing up, 64 x 64,
// centre 33,30), "ext.png" (value bubble, 32 x 64, centre 16,32) and "WindBarbSheet3.png"
// (6 x 16 cells of 32 x 32; cell k shows 5 (k + 1) units: pennant 50, barb 10, half barb 5; the
// station at 5,31 of the cell, the staff up, the feathers on its right).
// All white on transparent, so the tint of a sprite colours them.
#pragma once

#include <QImage>

namespace nimbrel::images {

constexpr int kBarbSheetCell = 32;
constexpr int kBarbSheetColumns = 6;
constexpr int kBarbSheetRows = 16;

QImage DrawTextBg();
QImage DrawScalarDisc();
QImage DrawVectorArrow();
QImage DrawVectorArrow2();
QImage DrawValueBubble();
QImage DrawWindBarbSheet();
// Every glyph image on a dark background with a grid and the sprite centres marked, for review.
QImage DrawVectorGlyphContactSheet();

}  // namespace nimbrel::images
