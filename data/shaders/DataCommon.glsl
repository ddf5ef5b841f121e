// Shared part of the data shaders, placed where a data shader writes $DATACOMMON.
// Field texels: 16-bit codes (0 = missing or outside the grid, 1 ... 65535 = the frame's range),
// or with packedData = 1 32-bit texels (red = value, blue = precipitation type, green = rain
// flag of the categorical types, alpha 0 = missing or outside).
in vec4 vColor;
in vec2 vTex;
in float vDepth;
uniform sampler2D tex0;  // field (frame i)
uniform sampler2D tex1;  // palette, 1024 x 1
uniform float minVal;    // palette position of the frame's minimum / 1024
uniform float maxVal;    // palette position of the frame's maximum / 1024
uniform float alphaC = $ALPHA;
uniform float packedData;
out vec4 outColor;

// The field at uv as 0 ... 1 over the frame's range; negative when missing.
float FieldValue(sampler2D field, vec2 uv) {
    vec4 s = texture(field, uv);
    if (packedData > 0.5) {
        if (s.a < 0.5) return -1.0;
        return s.r;
    }
    float code = s.r * 65535.0;
    if (code < 0.5) return -1.0;
    return clamp((code - 1.0) / 65534.0, 0.0, 1.0);
}

// The palette color of a value t (0 ... 1 over the frame's range).
vec4 PaletteColor(float t) {
    float p = minVal + t * (maxVal - minVal);
    int idx = clamp(int(floor(p * 1024.0)), 0, 1023);
    return texelFetch(tex1, ivec2(idx, 0), 0);
}

// ---- Precipitation-type variants ----
// The texel of a field nearest uv. Type bytes are never filtered: a blend of two types would
// name a third (snow beside freezing rain would read as ice pellets).
vec4 NearestTexel(sampler2D field, vec2 uv) {
    ivec2 size = textureSize(field, 0);
    ivec2 p = clamp(ivec2(floor(uv * vec2(size))), ivec2(0), size - ivec2(1));
    return texelFetch(field, p, 0);
}

// The colour of a value t of type row `row` from a 256 x 256 type table: the column is the
// value's palette position; a table texel of alpha 0 keeps the palette's colour (rain). The
// palette decides what is shown at all.
vec4 TypedColor(sampler2D table, float t, int row) {
    vec4 pal = PaletteColor(t);
    float p = minVal + t * (maxVal - minVal);
    int col = clamp(int(floor(p * 256.0)), 0, 255);
    vec4 k = texelFetch(table, ivec2(col, clamp(row, 0, 255)), 0);
    return vec4(mix(pal.rgb, k.rgb, k.a), pal.a);
}

int TypeRow(vec4 texel) { return int(texel.b * 255.0 + 0.5); }

// The value of two frames blended with weight w, frame i in texture 0 and frame i + 1 in
// `next`; a cell missing in one frame takes the other's value; negative when both are missing.
float BlendedValue(sampler2D next, float w) {
    float a = FieldValue(tex0, vTex);
    float b = FieldValue(next, vTex);
    if (a < 0.0 && b < 0.0) return -1.0;
    if (a < 0.0) a = b;
    if (b < 0.0) b = a;
    return mix(a, b, w);
}

// The output of a typed value t whose type is that of texel n, from the type table `table`.
// With rainFlag, a green texel is rain: the palette's own colour.
vec4 TypedOutput(sampler2D table, float t, vec4 n, bool rainFlag) {
    vec4 c = (rainFlag && n.g > 0.5) ? PaletteColor(t) : TypedColor(table, t, TypeRow(n));
    return vec4(c.rgb, c.a * alphaC);
}
