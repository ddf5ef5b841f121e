#version 330 core
// Contour lines from the contour target (texture 0), the plain form: a pixel within half the
// thickness of a change between the two band colours takes the line colour, the next pixel
// outward the second colour (the border colour, or the line colour without borders). Changes
// against black are no contours; every other pixel gets alpha 0.
$CONTOURLINES

void main() {
    float d = ChangeDistance();
    if (d < 0.0 || d > kWidth + 1.0) discard;
    outColor = vec4(d <= kWidth ? kLine : kBorder, kAlpha);
}
