#version 330 core
// One frame of typed reflectivity: the field of texture 0 on the palette of texture 1, coloured
// by the categorical types (type byte 1 rain,
// 86 snow, 171 ice pellets, 255 freezing rain; "PrecipType2.png"). Green marks rain: the
// palette's own colour.
$DATACOMMON
uniform sampler2D tex2;  // type table, 256 x 256

void main() {
    float t = FieldValue(tex0, vTex);
    if (t < 0.0) discard;
    vec4 n = NearestTexel(tex0, vTex);
    vec4 c = n.g > 0.5 ? PaletteColor(t) : TypedColor(tex2, t, TypeRow(n));
    outColor = vec4(c.rgb, c.a * alphaC);
}
