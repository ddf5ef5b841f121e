#pragma once
// Data layer drawing: a slot's textured grid (flat quad, globe subdivision or projected
// 64 × 64 mesh) coloured by a data shader that maps the field onto the slot's palette,
// optionally blending two forecast frames; timestamps and extrema markers of the slot; the
// geometry builders of data layers; the data shaders.
//
// The data shaders are GLSL fragment programs in the shader folder (render/device.h gives
// their inputs). Contract: texture 0 holds the field (16-bit: 0 missing/outside, valid values
// 1 … 65535 over the frame's range; 32-bit: red = value, green = missing flag, alpha = inside),
// texture 1 the 1024-entry palette; "minVal"/"maxVal" place the frame's range on the palette
// (palette coordinates / 1024); "alphaC" is the opacity ($ALPHA its start value);
// "packedData" = 1 for 32-bit texels. The interpolation family blends texture 2 (the next
// frame) with weight "zCoefficient". Precipitation-type variants read their type texture from
// stage 2 (one frame) or 3 (two frames).
//
// Drawing reads an immutable snapshot of each slot (TLayerDrawState, shared_ptr<const ...>):
// device objects, per-frame textures and ranges, the texts it shows and the display settings it
// needs. The UI thread builds a new one when the slot's version changes (LayerChanged) or a
// display setting differs; a snapshot never changes once made.
//
// UI thread only.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/oledate.h"
#include "common/types.h"
#include "grib/grib.h"
#include "render/device.h"
#include "render/render.h"

namespace nimbrel {

// Shader files of the two data shader families, by precipitation-type variant 0 … 3. Each may
// write $DATACOMMON where the shared declarations and functions of kDataCommonFile belong.
extern const char* const kDataCommonFile;
extern const std::array<const char*, 4> kSmoothingShaderFiles;
extern const std::array<const char*, 4> kInterpolationShaderFiles;

// Opacity of the contour lines and of the vector glyphs, 0 … 1 (the "Misc. Layer Settings"
// transparency sliders / 255). UI thread only.
extern float ContourAlpha;
extern float VectorAlpha;

struct TDataShaders {
    std::array<gfx::ProgramId, 4> smoothing{};
    std::array<gfx::ProgramId, 4> interpolation{};
    gfx::ProgramId contours = 0;   // the high-quality contour shader (0 until compiled)
    std::string interpolationError;  // compiler text of the plain interpolation shader
};
TDataShaders& DataShaders();

// The precipitation-type tables of the typed reflectivity variants (256 × 256: column = palette
// position of the value, row = type byte; alpha 0 keeps the palette colour). "PrecipType1.png"
// serves variants 1 and 2, "PrecipType2.png" variant 3. Loaded with the device resources from
// the program folder; 0 when the file is missing.
extern const char* const kPrecipType1File;
extern const char* const kPrecipType2File;
struct TPrecipTypeTextures {
    gfx::TextureId table1 = 0, table2 = 0;
    // The table of a variant (0 for variant 0).
    gfx::TextureId ForVariant(int variant) const { return variant <= 0 ? 0 : (variant < 3 ? table1 : table2); }
};
TPrecipTypeTextures& PrecipTypeTextures();
// Loads (again) both tables from the folder of the shipped images; missing files leave 0.
void LoadPrecipTypeTextures(gfx::Device& d);
// The folder the shipped images are read from (the program folder).
std::string ShippedImageDirectory();

// Compiles the data shaders from shaderDir with $ALPHA = FormatFloat("0.000", alpha). The
// variants are compiled only when their family's plain shader compiles; a failed variant stays
// 0. False when the plain interpolation shader fails (its text in interpolationError).
bool CompileDataShaders(gfx::Device& d, const std::string& shaderDir, float alpha);
void ReleaseDataShaders(gfx::Device& d);

// Display settings of the data slots (set by the layer panels).
struct TDataLayerSettings {
    bool fillSmoothing = true;     // slot 0 (and 1, 2) "Smoothing"
    bool overlaySmoothing = true;  // slot 3 "Smoothing"
    // Timestamp text of a time (the timestamp formatter of the overlays).
    std::function<std::string(TDateTime)> formatTime;
};
TDataLayerSettings& DataLayerSettings();

// The display settings a slot is drawn with.
struct TLayerDrawSettings {
    bool smoothing = true;       // linear filtering of the data texture
    double alpha = 1;            // opacity
    bool timestamp = false;      // "Show for:" this slot
    bool timestampModel = true;  // "Model/source"
    bool timestampProduct = true;  // "Product name"
    bool extremaMarkers = false;
    bool dataFormatL16 = true;   // 16-bit data textures (else 32-bit ARGB)
    bool operator==(const TLayerDrawSettings&) const = default;
};
TLayerDrawSettings CurrentDrawSettings(int slot);

// One frame as drawing sees it.
struct TFrameDrawState {
    bool drawable = false;  // loaded (dSafe) and not waiting
    gfx::TextureId tex = 0;
    TFloatPoint texC;
    double palMin = 0, palMax = 1024;
    TDateTime time = 0;
    TFloatPoint minPt, maxPt;
    bool tMin = false, tMax = false;
    std::string minText, maxText;  // the extremes in display units (with extrema markers on)
};

// An immutable snapshot of one slot.
struct TLayerDrawState {
    int slot = 0;
    uint64_t version = 0;  // LayerVersion(slot) when it was made
    TLayerDrawSettings settings;
    TGribDisplayMode displayMode = gdsRaster;
    bool latLon = false;
    uint8_t pTypeIdx = 0;
    uint8_t cType = 0;
    gfx::TextureId palTex = 0;
    gfx::BufferId texVB = 0, texVB2 = 0, texIVB = 0;
    uint32_t vbSize = 0, vbSize2 = 0;
    std::string tv1, lbPStrD;  // source and product texts of the timestamp
    std::function<std::string(TDateTime)> formatTime;
    std::vector<TFrameDrawState> frames;
};
// Builds a new snapshot of a slot from the layer tables and the settings.
std::shared_ptr<const TLayerDrawState> BuildLayerDrawState(int slot);
// The slot's current snapshot (rebuilt first when the slot or the settings changed).
std::shared_ptr<const TLayerDrawState> LayerDrawState(int slot);

// Where the animation stands for a slot: the fractional frame position and the current time.
struct TLayerPosition {
    double frameIndex = -1;
    TDateTime cTime = 0;
};
TLayerPosition LayerPosition(int slot);

// Which frames a draw uses: frame i alone, or i and i + 1 blended with weight w.
struct TFrameChoice {
    int frame = -1;  // -1: nothing to draw
    bool twoFrames = false;
    double weight = 0;
    bool secondBuffer = false;  // drawn from texVB2
};
TFrameChoice ChooseFrames(const TLayerDrawState& s, const TLayerPosition& pos, bool continuous);
// The same on the slot's current snapshot and position.
TFrameChoice ChooseFrames(int slot, bool continuous);

// Draws one slot from its snapshot at a position.
void DrawDataLayer(Renderer& r, const TLayerDrawState& s, const TLayerPosition& pos);
// Draws slot `slot` (the frame procedure's data-layer hook).
void DrawDataLayer(Renderer& r, int slot);

// Geometry builders.
std::vector<uint16_t> GridIndices(int n);
gfx::BufferId BuildGridIndexBuffer(gfx::Device& d, int n);
// Corners A, B, C, D: upper-left, upper-right, lower-left, lower-right (X lon, Y lat).
std::vector<gfx::TTextureVertex> BuildGlobeMesh(const Renderer& r, const gfx::TTextureVertex corners[4], double step);
// Converts vertices in place: to the globe with GeoToScene (x = lon, y = lat), to the map with
// SceneToGeo (continuity state armed first). Vertices are 16 bytes when coloured, else 24.
void ReprojectVertexBuffer(Renderer& r, void* vertices, size_t count, bool toGlobe, bool coloured);
// Rebuilds a lat/lon slot's geometry for a view mode from the four corners of `vertices`.
std::vector<gfx::TTextureVertex> ConvertLatLonGeometry(const Renderer& r, const std::vector<gfx::TTextureVertex>& vertices,
                                                       bool toGlobe, int slot);

// Wires the data layers into a renderer: the drawing hook, shader compilation, device
// resources (the upload step's device, re-upload after a reload), view-mode switches and the
// per-frame lists. Keeps hooks already installed (they run first).
void InstallDataLayers(Renderer& r);
// Re-creates every slot's device objects from the grids (after a lost device).
void RebuildLayerUploads();

}  // namespace nimbrel
