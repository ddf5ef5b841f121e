#version 330 core
// Two frames of typed reflectivity blended (weight zCoefficient), coloured by the 2 m temperature (type byte = degrees F: rows 0-31 snow, 32-35 mixed,
// higher rain; "PrecipType1.png").
// The type is the nearer frame's.
$DATACOMMON
uniform sampler2D tex2;  // field of frame i + 1
uniform sampler2D tex3;  // type table, 256 x 256
uniform float zCoefficient;

void main() {
    float t = BlendedValue(tex2, zCoefficient);
    if (t < 0.0) discard;
    vec4 n = zCoefficient < 0.5 ? NearestTexel(tex0, vTex) : NearestTexel(tex2, vTex);
    outColor = TypedOutput(tex3, t, n, false);
}
