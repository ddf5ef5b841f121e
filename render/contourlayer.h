#pragma once
// Drawing of the contour layer (slot 1). Two ways:
// - High quality: the frame's pre-pass draws the field into the contour target as white and
//   green bands (DataContourField.glsl), and the layer's place in the layer order draws the
//   lines over the whole screen from that target (the contour shader, DataContours2.glsl, or
//   DataContours.glsl when that one does not compile).
// - Otherwise (or without a contour shader): lines in one pass on the layer's mesh
//   (DataContoursDirect.glsl), from the field's gradient in screen space.
// The band texture (grib/contours.h) is the slot's palette texture.
//
// Shader tokens: $WIDTH (thickness / 2), $ALPHABLENDVAL (0 without borders or with the border
// colour equal to the line colour), $ALPHAC (contour transparency + "f"), $RED1 … $BLUE1 (line
// colour / 255, "0.##"), $RED2 … $BLUE2 (border colour, or the line colour without borders),
// $FW and $FH (the drawing panel's size, 690 × 474 without a panel).
//
// UI thread only.
#include <map>
#include <string>

#include "render/datalayer.h"
#include "render/device.h"

namespace nimbrel {

extern const char* const kContourShaderFile;          // "DataContours2.glsl"
extern const char* const kContourFallbackShaderFile;  // "DataContours.glsl"
extern const char* const kContourDirectShaderFile;    // "DataContoursDirect.glsl"
extern const char* const kContourFieldShaderFile;     // "DataContourField.glsl"
extern const char* const kContourCommonFile;          // "ContourCommon.glsl"
extern const char* const kContourLinesFile;           // "ContourLines.glsl" (both contour shaders)

// The contour layer's own programs besides TDataShaders::contours.
struct TContourPrograms {
    gfx::ProgramId direct = 0;  // one-pass lines on the mesh
    gfx::ProgramId field = 0;   // the field as bands, into the contour target
    bool fallback = false;      // the contour shader came from DataContours.glsl
    std::string contourSource;  // the contour shader's text after substitution (last compile)
    int compiles = 0;           // CompileContourShader runs so far
    std::string errors;         // the compiler's texts of the last compile
    int panelWidth = 0, panelHeight = 0;  // the panel size of the last compile ($FW, $FH)
};
TContourPrograms& ContourPrograms();

// The tokens of the contour shaders for the current contour settings and panel size (width or
// height ≤ 0: no panel). withBlend adds $ALPHABLENDVAL.
std::map<std::string, std::string> ContourShaderTokens(bool withBlend, int panelWidth, int panelHeight);

// Compiles the contour shader into DataShaders().contours (DataContours2.glsl, else
// DataContours.glsl), and the direct and field programs. False when no contour shader compiled.
bool CompileContourShader(gfx::Device& d, const std::string& shaderDir, int panelWidth, int panelHeight);
// The same with the renderer's device and panel.
bool CompileContourShader(Renderer& r);
void ReleaseContourShaders(gfx::Device& d);

// The band texture of the contour layer from ContourBandPalette into its palTex (1024 × 1
// BGRA8); a failure sets the status of CurrentLayer to the palette texture error text.
void BuildBandTexture(int layer);

// The pre-pass is wanted: "High quality" on, the contour shader compiled, and slot 1 holds
// frames and a band texture.
bool ContourPrePassWanted();

// For a draw of slot 1 that is not the composite: installs the field program (in the pre-pass)
// or the direct program (otherwise) with the frame's constants. False when that program does
// not exist (the data shader stays).
bool UseContourProgram(Renderer& r, const TFrameDrawState& fr, const TFrameDrawState* next, double weight,
                       float packed);

// Wires the contour layer into a renderer: the pre-pass hooks, compilation with the other
// shaders, the band texture on palette rebuilds and the contour setup after a frame loads.
void InstallContourLayer(Renderer& r);

}  // namespace nimbrel
