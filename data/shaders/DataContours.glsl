#version 330 core
// Contour lines from the contour target (texture 0), the plain form: a pixel within half the
// thickness of a change between the two band colours takes the line colour, the next pixel
// outward the second colour (the border colour, or the line colour without borders). Changes
// against black are no contours; every other pixel gets alpha 0.
in vec2 vTex;
uniform sampler2D tex0;
out vec4 outColor;

const float kWidth = $WIDTH;
const float kAlpha = $ALPHAC;
const vec3 kLine = vec3($RED1, $GREEN1, $BLUE1);
const vec3 kBorder = vec3($RED2, $GREEN2, $BLUE2);
const vec2 kPanel = vec2($FW, $FH);
const int kReach = int(ceil(kWidth + 1.5));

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
    float best = 1e9;
    for (int j = -kReach; j <= kReach; ++j)
        for (int i = -kReach; i <= kReach; ++i) {
            float r = length(vec2(i, j));
            if (r == 0.0 || r - 0.5 > kWidth + 1.0) continue;
            int b = Band(p + ivec2(i, j), size);
            if (b != 0 && b != b0) best = min(best, r);
        }
    float d = best - 0.5;
    if (d <= kWidth) outColor = vec4(kLine, kAlpha);
    else if (d <= kWidth + 1.0) outColor = vec4(kBorder, kAlpha);
    else discard;
}
