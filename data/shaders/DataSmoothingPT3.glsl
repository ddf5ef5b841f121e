#version 330 core
// One frame of typed reflectivity, coloured by the categorical types (type byte 1 rain, 86 snow, 171 ice pellets,
// 255 freezing rain; "PrecipType2.png"); green marks rain.
$DATACOMMON
uniform sampler2D tex2;  // type table, 256 x 256

void main() {
    float t = FieldValue(tex0, vTex);
    if (t < 0.0) discard;
    outColor = TypedOutput(tex2, t, NearestTexel(tex0, vTex), true);
}
