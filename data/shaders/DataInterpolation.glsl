#version 330 core
// Two frames of a data layer blended: frame i (texture 0) and frame i + 1 (texture 2) with
// weight zCoefficient, placed on the palette of texture 1.
$DATACOMMON
uniform sampler2D tex2;  // field of frame i + 1
uniform float zCoefficient;

void main() {
    float t = BlendedValue(tex2, zCoefficient);
    if (t < 0.0) discard;
    vec4 c = PaletteColor(t);
    outColor = vec4(c.rgb, c.a * alphaC);
}
