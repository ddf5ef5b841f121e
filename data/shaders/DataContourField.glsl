#version 330 core
// The contour layer's field drawn into the contour target: every pixel takes the colour of its
// band (white or green); missing cells and everything outside the grid stay the target's black.
$DATACOMMON
$CONTOURCOMMON

void main() {
    vec3 v = ContourValue(vTex);
    if (v.x < 0.0) discard;
    outColor = vec4(PaletteColor(v.x).rgb, 1.0);
}
