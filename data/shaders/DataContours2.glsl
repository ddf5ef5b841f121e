#version 330 core
// High-quality contour lines over the whole screen from the contour target (texture 0), where
// the contour field was drawn as white and green bands on black. A pixel within half the thickness
// of a change between the two band colours takes the line colour, the next pixel outward the
// border colour; changes against black (outside the data, missing cells, beyond the globe's
// limb) are no contours. Every other pixel gets alpha 0, so the layers below show.
in vec2 vTex;
uniform sampler2D tex0;
out vec4 outColor;

const float kWidth = $WIDTH;
const float kAlpha = $ALPHAC;
const vec3 kLine = vec3($RED1, $GREEN1, $BLUE1);
const vec3 kBorder = vec3($RED2, $GREEN2, $BLUE2);
const int kBorderBlend = $ALPHABLENDVAL;
const vec2 kPanel = vec2($FW, $FH);  // screen pixels the target is stretched over
const int kReach = int(ceil(kWidth + 1.5));

// Band of screen pixel p (target of `size` texels): 0 none (black), 1 white, 2 green.
int Band(ivec2 p, ivec2 size) {
    ivec2 t = ivec2(floor((vec2(p) + 0.5) / kPanel * vec2(size)));
    if (t.x < 0 || t.y < 0 || t.x >= size.x || t.y >= size.y) return 0;
    vec4 c = texelFetch(tex0, t, 0);
    if (c.g < 0.5) return 0;
    return c.r > 0.5 ? 1 : 2;
}

void main() {
    ivec2 size = textureSize(tex0, 0);
    ivec2 p = ivec2(floor(vTex * kPanel));
    int b0 = Band(p, size);
    if (b0 == 0) discard;
    // Most pixels lie far from any line: when eight pixels on a circle just beyond the reach
    // all share this band (or show none), no change lies within the reach. (A change at
    // distance d from p puts one of the eight beyond it as long as d < 0.92 x the radius.)
    float ring = (kWidth + 1.5) / 0.92;
    bool near = false;
    for (int k = 0; k < 8 && !near; ++k) {
        float a = float(k) * 0.7853982;
        int b = Band(p + ivec2(round(ring * vec2(cos(a), sin(a)))), size);
        near = b != 0 && b != b0;
    }
    if (!near) discard;
    // Distance from this pixel's centre to the nearest change of band.
    float best = 1e9;
    for (int j = -kReach; j <= kReach; ++j)
        for (int i = -kReach; i <= kReach; ++i) {
            float r = length(vec2(i, j));
            if (r == 0.0 || r - 0.5 > kWidth + 1.0 || r >= best) continue;
            int b = Band(p + ivec2(i, j), size);
            if (b != 0 && b != b0) best = r;
        }
    float d = best - 0.5;
    if (d <= kWidth) {
        outColor = vec4(kLine, kAlpha);
    } else if (d <= kWidth + 1.0) {
        outColor = vec4(kBorder, kBorderBlend == 1 ? kAlpha : 0.5 * kAlpha);
    } else {
        discard;
    }
}
