#version 330 core
// Filled shapes of the line tiles: the vertex colour with the opacity "alphaC".
in vec4 vColor;
uniform float alphaC;
out vec4 outColor;

void main() {
    outColor = vec4(vColor.rgb, vColor.a * alphaC);
}
