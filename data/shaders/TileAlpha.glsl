#version 330 core
// Line tiles and imagery: texture 0 (a line's cross-section profile, or a rendered tile image)
// times the vertex colour, with the opacity "alphaC".
in vec4 vColor;
in vec2 vTex;
uniform sampler2D tex0;
uniform float alphaC;
out vec4 outColor;

void main() {
    vec4 c = texture(tex0, vTex) * vColor;
    outColor = vec4(c.rgb, c.a * alphaC);
}
