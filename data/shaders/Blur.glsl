#version 330 core
// Label halos: a 3 × 3 binomial blur of texture 0, whose size in texels is "tWidth" × "tHeight",
// times the vertex colour.
in vec4 vColor;
in vec2 vTex;
uniform sampler2D tex0;
uniform float tWidth;
uniform float tHeight;
out vec4 outColor;

void main() {
    vec2 step = vec2(1.0 / max(tWidth, 1.0), 1.0 / max(tHeight, 1.0));
    vec4 sum = vec4(0.0);
    for (int y = -1; y <= 1; ++y)
        for (int x = -1; x <= 1; ++x) {
            float w = (x == 0 ? 2.0 : 1.0) * (y == 0 ? 2.0 : 1.0);
            sum += w * texture(tex0, vTex + vec2(x, y) * step);
        }
    outColor = sum / 16.0 * vColor;
}
