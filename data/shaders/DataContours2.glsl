#version 330 core
// High-quality contour lines over the whole screen from the contour target (texture 0), where
// the contour field was drawn as white and green bands on black. A pixel within half the
// thickness of a change between the two band colours takes the line colour, the next pixel
// outward the border colour; changes against black (outside the data, missing cells, beyond
// the globe's limb) are no contours. Every other pixel gets alpha 0, so the layers below show.
$CONTOURLINES
const int kBorderBlend = $ALPHABLENDVAL;

void main() {
    float d = ChangeDistance();
    if (d < 0.0) discard;
    if (d <= kWidth) {
        outColor = vec4(kLine, kAlpha);
    } else if (d <= kWidth + 1.0) {
        outColor = vec4(kBorder, kBorderBlend == 1 ? kAlpha : 0.5 * kAlpha);
    } else {
        discard;
    }
}
