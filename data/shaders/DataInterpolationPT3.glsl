#version 330 core
// Two frames of typed reflectivity blended (frame i in texture 0, frame i + 1 in texture 2,
// weight zCoefficient), coloured by the categorical types (type byte 1 rain,
// 86 snow, 171 ice pellets, 255 freezing rain; "PrecipType2.png"). Green marks rain: the
// palette's own colour.
// The type comes from the nearer frame.
$DATACOMMON
uniform sampler2D tex2;  // field of frame i + 1
uniform sampler2D tex3;  // type table, 256 x 256
uniform float zCoefficient;

void main() {
    float a = FieldValue(tex0, vTex);
    float b = FieldValue(tex2, vTex);
    if (a < 0.0 && b < 0.0) discard;
    if (a < 0.0) a = b;
    if (b < 0.0) b = a;
    vec4 n = zCoefficient < 0.5 ? NearestTexel(tex0, vTex) : NearestTexel(tex2, vTex);
    float t = mix(a, b, zCoefficient);
    vec4 c = n.g > 0.5 ? PaletteColor(t) : TypedColor(tex3, t, TypeRow(n));
    outColor = vec4(c.rgb, c.a * alphaC);
}
