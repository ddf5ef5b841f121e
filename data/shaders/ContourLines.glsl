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
const vec2 kPanel = vec2($FW, $FH);  // screen pixels of the drawing panel
const ivec2 kPanelPixels = ivec2(kPanel);
const int kReach = int(ceil(kWidth + 1.5));

// Band of screen pixel p: 0 none (black), 1 white, 2 green. The pre-pass draws the field into
// the top-left corner of the target, one texel per panel pixel.
int Band(ivec2 p, ivec2 size) {
    if (p.x < 0 || p.y < 0 || p.x >= kPanelPixels.x || p.y >= kPanelPixels.y || p.x >= size.x || p.y >= size.y)
        return 0;
    vec4 c = texelFetch(tex0, p, 0);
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
    // Square shells of growing size around p: once the nearest change found lies no farther
    // than the shell just searched, no later shell holds a nearer one.
    float best = 1e9;
    for (int n = 1; n <= kReach && best > float(n); ++n) {
        for (int k = -n; k < n; ++k) {
            // The shell's four sides, each from one corner up to the next.
            ivec2 q[4] = ivec2[4](ivec2(k, -n), ivec2(n, k), ivec2(-k, n), ivec2(-n, -k));
            for (int s = 0; s < 4; ++s) {
                float r = length(vec2(q[s]));
                if (r >= best || r - 0.5 > kWidth + 1.0) continue;
                int b = Band(p + q[s], size);
                if (b != 0 && b != b0) best = r;
            }
        }
    }
    return best < 1e8 ? best - 0.5 : -1.0;
}
