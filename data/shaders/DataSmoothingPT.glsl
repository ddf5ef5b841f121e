#version 330 core
// One frame of typed reflectivity: the field of texture 0 on the palette of texture 1, coloured
// by the 2 m temperature (type byte = degrees F:
// rows 0-31 snow, 32-35 mixed, higher rain; "PrecipType1.png").
$DATACOMMON
uniform sampler2D tex2;  // type table, 256 x 256

void main() {
    float t = FieldValue(tex0, vTex);
    if (t < 0.0) discard;
    vec4 n = NearestTexel(tex0, vTex);
    vec4 c = TypedColor(tex2, t, TypeRow(n));
    outColor = vec4(c.rgb, c.a * alphaC);
}
