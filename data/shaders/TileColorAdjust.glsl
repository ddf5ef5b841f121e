#version 330 core
// Imagery tiles with a colour adjustment. With c the texel colour (0…1):
//   brightness  c += 0.5 · sBrightness                       (sBrightness −2…2)
//   contrast    c = (c − 0.5) · (1 + sContrast) + 0.5        (sContrast −1…1)
//   saturation  c = mix(luma, c, 1 + sSaturation)            (sSaturation −1…1; −1 = grey)
//   hue         c turned by sHue degrees about the grey axis (sHue −180…180)
// applied in the order hue, saturation, contrast, brightness; all four at 0 leave c as it is.
in vec4 vColor;
in vec2 vTex;
uniform sampler2D tex0;
uniform float sBrightness;
uniform float sContrast;
uniform float sSaturation;
uniform float sHue;
uniform float alphaC;
out vec4 outColor;

vec3 RotateHue(vec3 c, float degrees) {
    // Rodrigues' rotation about the unit grey axis k = (1, 1, 1) / sqrt(3).
    float a = radians(degrees);
    vec3 k = vec3(0.57735026919);
    float cosA = cos(a);
    return c * cosA + cross(k, c) * sin(a) + k * dot(k, c) * (1.0 - cosA);
}

void main() {
    vec4 t = texture(tex0, vTex) * vColor;
    vec3 c = RotateHue(t.rgb, sHue);
    float luma = dot(c, vec3(0.299, 0.587, 0.114));
    c = mix(vec3(luma), c, 1.0 + sSaturation);
    c = (c - 0.5) * (1.0 + sContrast) + 0.5;
    c += 0.5 * sBrightness;
    outColor = vec4(clamp(c, 0.0, 1.0), t.a * alphaC);
}
