#version 330 core
// One frame of typed reflectivity: the field of texture 0 on the palette of texture 1, coloured
// by the 1000-500 mb thickness (type byte =
// (thickness - 5000 m) / 10; "PrecipType1.png").
$DATACOMMON
uniform sampler2D tex2;  // type table, 256 x 256

void main() {
    float t = FieldValue(tex0, vTex);
    if (t < 0.0) discard;
    vec4 n = NearestTexel(tex0, vTex);
    vec4 c = TypedColor(tex2, t, TypeRow(n));
    outColor = vec4(c.rgb, c.a * alphaC);
}
