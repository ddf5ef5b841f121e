#version 330 core
// Contour lines in one pass on the layer's mesh: a fragment whose band differs from the band
// half the thickness away along the field's gradient lies on a line; one pixel further out it lies
// on the border. Every other fragment is left out, so the layers below show.
$DATACOMMON
$CONTOURCOMMON
const float kWidth = $WIDTH;
const float kAlpha = $ALPHAC;
const vec3 kLine = vec3($RED1, $GREEN1, $BLUE1);
const vec3 kBorder = vec3($RED2, $GREEN2, $BLUE2);
const int kBorderBlend = $ALPHABLENDVAL;

void main() {
    // Screen-space derivatives of the texture coordinates (smooth everywhere, unlike the field).
    vec2 dx = dFdx(vTex), dy = dFdy(vTex);
    vec3 v = ContourValue(vTex);
    if (v.x < 0.0) discard;
    float scale = (maxVal - minVal) * 1024.0;
    float pos = (minVal + v.x * (maxVal - minVal)) * 1024.0;
    // Palette positions per screen pixel.
    float g = length(vec2(dot(v.yz, dx), dot(v.yz, dy))) * abs(scale);
    int b0 = BandAt(pos);
    if (BandAt(pos - kWidth * g) != b0 || BandAt(pos + kWidth * g) != b0) {
        outColor = vec4(kLine, kAlpha);
        return;
    }
    float w = kWidth + 1.0;
    if (BandAt(pos - w * g) != b0 || BandAt(pos + w * g) != b0) {
        outColor = vec4(kBorder, kBorderBlend == 1 ? kAlpha : 0.5 * kAlpha);
        return;
    }
    discard;
}
