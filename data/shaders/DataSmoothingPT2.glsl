#version 330 core
// One frame of typed reflectivity, coloured by the 1000-500 mb thickness (type byte = (thickness - 5000 m) / 10;
// "PrecipType1.png").
$DATACOMMON
uniform sampler2D tex2;  // type table, 256 x 256

void main() {
    float t = FieldValue(tex0, vTex);
    if (t < 0.0) discard;
    outColor = TypedOutput(tex2, t, NearestTexel(tex0, vTex), false);
}
