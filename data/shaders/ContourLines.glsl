// Shared part of the two contour shaders (placed where they write the CONTOURLINES token): the
// band of a screen pixel in the contour target (texture 0) and the distance from a pixel to the
// nearest change between the two band colours.
in vec2 vTex;
uniform sampler2D tex0;
out vec4 outColor;

const float kWidth = $WIDTH;
const float kAlpha = $ALPHAC;
const vec3 kLine = vec3($RED1, $GREEN1, $BLUE1);
const vec3 kBorder = vec3($RED2, $GREEN2, $BLUE2);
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

// Distance from the centre of this fragment's pixel to the nearest change of band within
// half the thickness + 1 pixel; negative when there is none (or the pixel shows no band).
float ChangeDistance() {
    ivec2 size = textureSize(tex0, 0);
    ivec2 p = ivec2(floor(vTex * kPanel));
    int b0 = Band(p, size);
    if (b0 == 0) return -1.0;
    // Most pixels lie far from any line: when eight pixels on a circle just beyond the reach
    // all share this band (or show none), no change lies within the reach. (A change at
    // distance d from p puts one of the eight beyond it as long as d < 0.92 x the radius.)
    float ring = (kWidth + 1.5) / 0.92;
    bool close = false;
    for (int k = 0; k < 8 && !close; ++k) {
        float a = float(k) * 0.7853982;
        int b = Band(p + ivec2(round(ring * vec2(cos(a), sin(a)))), size);
        close = b != 0 && b != b0;
    }
    if (!close) return -1.0;
    float best = 1e9;
    for (int j = -kReach; j <= kReach; ++j)
        for (int i = -kReach; i <= kReach; ++i) {
            float r = length(vec2(i, j));
            if (r == 0.0 || r - 0.5 > kWidth + 1.0 || r >= best) continue;
            int b = Band(p + ivec2(i, j), size);
            if (b != 0 && b != b0) best = r;
        }
    return best < 1e8 ? best - 0.5 : -1.0;
}
