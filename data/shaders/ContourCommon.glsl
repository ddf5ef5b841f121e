// Shared part of the contour layer's own shaders, placed where they write the CONTOURCOMMON token
// (after the shared data shader part). The field is read bilinearly from valid texels only: a filtered read
// across a missing cell or the grid's edge would ramp down to the lowest value and cross
// every level on the way, drawing false lines around the gap.
uniform sampler2D tex2;      // field of frame i + 1
uniform float zCoefficient;  // weight of frame i + 1
uniform float twoFrames;     // 1: blend tex0 and tex2

// Texel p as 0 ... 1 over the frame's range; negative when missing or outside the grid.
float TexelValue(sampler2D field, ivec2 p) {
    vec4 s = texelFetch(field, p, 0);
    if (packedData > 0.5) return s.a < 0.5 ? -1.0 : s.r;
    float code = s.r * 65535.0;
    return code < 0.5 ? -1.0 : clamp((code - 1.0) / 65534.0, 0.0, 1.0);
}

// The field at uv and its gradient in texture coordinates (value, d/du, d/dv); the value is
// negative when one of the four texels around uv is missing.
vec3 StrictValue(sampler2D field, vec2 uv) {
    ivec2 size = textureSize(field, 0);
    vec2 q = uv * vec2(size) - 0.5;
    ivec2 p0 = ivec2(floor(q));
    vec2 f = q - vec2(p0);
    ivec2 hi = size - ivec2(1);
    float a = TexelValue(field, clamp(p0, ivec2(0), hi));
    float b = TexelValue(field, clamp(p0 + ivec2(1, 0), ivec2(0), hi));
    float c = TexelValue(field, clamp(p0 + ivec2(0, 1), ivec2(0), hi));
    float d = TexelValue(field, clamp(p0 + ivec2(1, 1), ivec2(0), hi));
    if (min(min(a, b), min(c, d)) < 0.0) return vec3(-1.0, 0.0, 0.0);
    float v = mix(mix(a, b, f.x), mix(c, d, f.x), f.y);
    vec2 g = vec2(mix(b - a, d - c, f.y), mix(c - a, d - b, f.x)) * vec2(size);
    return vec3(v, g);
}

// The contour field at uv (one frame, or two blended with zCoefficient).
vec3 ContourValue(vec2 uv) {
    vec3 a = StrictValue(tex0, uv);
    if (twoFrames < 0.5) return a;
    vec3 b = StrictValue(tex2, uv);
    if (a.x < 0.0 && b.x < 0.0) return vec3(-1.0, 0.0, 0.0);
    if (a.x < 0.0) a = b;
    if (b.x < 0.0) b = a;
    return mix(a, b, zCoefficient);
}

// Band of palette position pos (palette coordinates x 1024): 1 white, 2 green.
int BandAt(float pos) {
    vec4 c = texelFetch(tex1, ivec2(clamp(int(floor(pos)), 0, 1023), 0), 0);
    return c.r > 0.5 ? 1 : 2;
}
