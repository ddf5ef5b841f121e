#pragma once
// Color palettes: the ".vavev" palette files, the palette list with its built-in radar palette,
// color lookup, the 1024-entry palette texture data, the palette range of a frame and the
// user's palette defaults ("pal_defaults.dat").
//
// The palette list is built on the UI thread (start-up and "reload palettes"); the layer loader
// thread only reads it. A reload must therefore not run while a layer loads. Palette pointers
// (`pPal`, `defaultPal`) stay valid for the life of the process, even across reloads.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

struct TGribMeta;  // grib/grib.h

// One color as stored in a palette entry (the byte order of a Windows RGBQUAD).
struct TRGBQuad {
    uint8_t blue = 0;
    uint8_t green = 0;
    uint8_t red = 0;
    uint8_t alpha = 0;
};

// 32-bit device color, alpha in the top byte, then red, green and blue.
inline uint32_t ToArgb(const TRGBQuad& c) {
    return (uint32_t(c.alpha) << 24) | (uint32_t(c.red) << 16) | (uint32_t(c.green) << 8) | uint32_t(c.blue);
}
inline TRGBQuad Rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) { return TRGBQuad{b, g, r, a}; }

// One palette entry: the colors at and after `value`.
struct TColorMapping {
    TRGBQuad color;
    TRGBQuad color2;       // second color; equals `color` for a one-color entry
    bool unique = false;   // the entry's segment fades from `color` to `color2` (its line had a third field)
    int32_t tag = 0;
    double value = 0;      // data value at which the entry starts
};

struct TColorPalette {
    std::vector<TColorMapping> colors;  // file order; values are expected to ascend
};

struct TMapColorPalette {
    std::string name;
    TColorPalette colorPalette;
};

// The list of loaded palettes. Entry 0 is always the built-in "RadarPalette".
// Entries are held by pointer so that `TColorPalette*` handed out stay valid; entries removed by
// a reload are kept alive (retired) rather than freed. The list itself is guarded by a short
// lock: the layer loader thread looks palettes up by name while the UI thread may reload them.
class TPaletteList {
public:
    size_t size() const;
    bool empty() const { return size() == 0; }
    TMapColorPalette& operator[](size_t i);
    const TMapColorPalette& operator[](size_t i) const;
    TMapColorPalette& Add(TMapColorPalette palette);
    // Keeps the first n entries; the others are retired (still allocated).
    void TruncateTo(size_t n);
    // Index of the entry owning this palette, or -1.
    int IndexOf(const TColorPalette* palette) const;
    // First entry whose name equals name exactly, or -1.
    int IndexOfName(std::string_view name) const;
    // First entry whose trimmed name equals the trimmed name, or -1.
    int IndexOfTrimmedName(std::string_view name) const;
    // The palette of the first entry whose trimmed name equals the trimmed name, or nullptr.
    TColorPalette* FindTrimmedName(std::string_view name);
    void SetName(size_t i, std::string name);

private:
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<TMapColorPalette>> items_;
    std::vector<std::unique_ptr<TMapColorPalette>> retired_;
};

extern TPaletteList Palettes;
// Unreadable palette lines of the last `LoadPalettes`, one message per line. When not empty after
// start-up the main window shows it in the text viewer under kPaletteErrorsTitle.
extern std::string PaletteErrors;
inline constexpr const char* kPaletteErrorsTitle = "Color Palette Loading Errors";

constexpr int kPaletteTextureSize = 1024;
using TPaletteArray = std::array<uint32_t, kPaletteTextureSize>;

// The 14 mappings of the built-in palette "RadarPalette".
std::vector<TColorMapping> BuiltInRadarMappings();
// Gives the palette list its built-in entry 0 when it is empty (start-up, before `LoadPalettes`).
void InitBuiltInPalette();

// Reads one palette text: the first line is the name, every further line one entry.
// Unreadable lines add no entry; each appends "Error reading palette at " + sourceName + ": " +
// a message (ending in CR LF) to errors.
void ParsePaletteLines(const std::vector<std::string>& lines, const std::string& sourceName,
                       TMapColorPalette& palette, std::string& errors);
// Parses one entry line; false (with a message) when it cannot be read.
bool ParsePaletteEntry(std::string_view line, TColorMapping& entry, std::string& message);
// Reads one ".vavev" file, appending its error lines to `PaletteErrors`. False when the file
// does not exist or cannot be read (skipped silently).
bool ReadPaletteFile(const std::string& path, TMapColorPalette& palette);

// The ".vavev" files of a folder in a stable order (by name, ignoring letter case first).
std::vector<std::string> ListPaletteFiles(const std::string& folder);

// Called when the palette list has been (re)built: the vector-glyph palette choice and the
// palette menus hook in here.
extern std::function<void()> OnPalettesLoaded;

// Clears `PaletteErrors`, cuts `Palettes` to the built-in entry (named "RadarPalette"), appends
// every palette of folder (default: the installation's "palettes/") and loads the saved
// palette defaults from dataDir (default: `DataDir`).
void LoadPalettes();
void LoadPalettesFrom(const std::string& folder, const std::string& dataDir);

// The color of value x, as 32-bit ARGB. An empty palette gives 0 (transparent black); a value
// that is not a number gives the first entry's color.
uint32_t PaletteColor(const std::vector<TColorMapping>& colors, bool interpolate, double x);

// The 1024 colors of the palette texture: texel i is the interpolated color at
// first value + i / 1023 × (last value − first value). Texel transparentIndex (0 for a layer with
// missing values, −1 for none) is 0. A missing or empty palette gives 1024 transparent texels.
TPaletteArray BuildPaletteTexture(const TColorPalette* palette, int transparentIndex);

// The data range of a frame in palette-texture coordinates (0 … 1024).
struct TPaletteRange {
    double palMin = 0;
    double palMax = 100;
};
// palScaling stretches the palette over the layer's data range [layerMin, layerMax]; otherwise the
// frame range is placed on the palette's own value range. A constant layer (layerMin = layerMax)
// or a palette whose first and last values are equal have no range to divide by: the frame is
// then placed at the palette's start (or, when scaling a constant layer onto a palette that has
// a range, where its value lies on the palette, clamped), never dividing by zero.
TPaletteRange ComputePaletteRange(const TColorPalette* palette, bool palScaling, bool hZeroVal,
                                  double layerMin, double layerMax, double frameMin, double frameMax);

// True when the data range [fMin, fMax] leaves the palette's value range (the palette must be
// stretched). A missing or empty palette gives false.
bool DataOutOfPalette(const TColorPalette* palette, double fMin, double fMax);

// The same on a layer's metadata: the palette is `defaultPal` when useDefault is set and
// `defaultPal` exists, else `pPal`.
bool DataOutOfPalette(const TGribMeta& meta, bool useDefault);
// Points `defaultPal` (asDefault) or `pPal` at the first palette whose trimmed name equals the
// trimmed name; false (nothing changed) when none exists.
bool FindPaletteByName(std::string_view name, TGribMeta& meta, bool asDefault);
// Sets palMin/palMax of frame `frame` of `layer` from the layer's palette in use, its scaling and
// its range (GribFills / GribMetas).
void FramePaletteRange(int layer, int frame);
// Fills the layer's `palArr` with the palette texture colors of its palette in use (texel 0
// transparent when the layer has missing values).
void FillLayerPaletteArray(int layer);

// The layer's status text when its palette texture cannot be created.
std::string PaletteTextureErrorText(uint64_t availableTextureMemory);

// ---- Palette choice of the color-fill panel (logic without widgets) -----------------------

// Whether a layer scales after a palette change in its panel: the data leave the palette in use,
// or, for slot 0, "Force scaling" is on; derived products of types 9, 10, 11 and 13 never scale.
bool PanelPaletteScaling(int layer, bool forceScaling);
// The panel's scaling label for the layer's current scaling.
std::string ScalingLabelText(int layer);
// Recomputes the layer's scaling, the palette range of every frame that holds a grid and the
// layer's palette colors (palArr). The caller refreshes the palette texture and the legend.
void AfterPaletteChange(int layer, bool forceScaling);
// Palette menu item k: the layer's palette in use becomes Palettes[k] and a transient default is
// recorded. False for an index outside the list.
bool ChooseLayerPalette(int layer, int k, bool forceScaling);
// The up/down arrows: the next (delta 1) or previous (delta -1) palette from the current one,
// wrapping at both ends; records a transient default.
bool StepLayerPalette(int layer, int delta, bool forceScaling);
// The index the arrows move to from index current in a list of count palettes.
int WrapPaletteIndex(int current, int delta, int count);

// Captions of the "Save current as default" menu, set each time it opens.
struct TPaletteDefaultCaptions {
    std::string makeAny;       // M1
    std::string makeSpecific;  // N1
    std::string clearProduct;  // C3
    bool clearProductVisible = false;
    std::string clearAll;      // C4
};
TPaletteDefaultCaptions PaletteDefaultMenuCaptions(int layer);

// ---- Palette defaults -------------------------------------------------------------------

struct TPaletteDefault {
    std::string product;  // the key: a product name, or level + ":" + product (at most 128 characters)
    std::string palName;  // palette name (at most 64 characters)
};
using TPaletteDefaults = std::vector<TPaletteDefault>;

extern TPaletteDefaults TransientPaletteDefaults;
extern TPaletteDefaults SavedPaletteDefaults;

constexpr size_t kPaletteDefaultRecordSize = 194;
constexpr size_t kPaletteDefaultKeyLength = 128;
constexpr size_t kPaletteDefaultNameLength = 64;

// File image of a defaults list: only entries whose trimmed key is not empty.
std::vector<uint8_t> EncodePaletteDefaults(const TPaletteDefaults& list);
// Reads the records of a file image; lengths are clamped to their fields and a trailing partial
// record is ignored.
TPaletteDefaults DecodePaletteDefaults(const std::vector<uint8_t>& data);

std::string PaletteDefaultsPath();  // DataDir + "pal_defaults.dat"
bool SavePaletteDefaults();
bool SavePaletteDefaultsTo(const std::string& path);
void LoadPaletteDefaults();
void LoadPaletteDefaultsFrom(const std::string& path);

// The first entry of list matching a layer's key texts. A key holding ":" matches when it equals
// the kind-1 text (level + product); a key without ":" matches when it equals the kind-2 text
// (product name). Both compare trimmed texts as a whole: a default for "Dew Point Temperature"
// never applies to "Temperature".
const TPaletteDefault* FindPaletteDefault(const TPaletteDefaults& list, std::string_view kind1,
                                          std::string_view kind2);
// The palette the defaults give a layer: the first match in the transient list (unless
// skipTransient), then in the saved list, when a palette of that (trimmed) name exists;
// otherwise defaultPal.
TColorPalette* ResolvePaletteDefault(std::string_view kind1, std::string_view kind2, bool skipTransient,
                                     TColorPalette* defaultPal);
// Records palName under key: an entry with the same trimmed key is overwritten (unless it already
// names that palette), otherwise one is appended. Key and name are cut to their field lengths.
// Nothing is recorded for an empty trimmed key.
void RecordPaletteDefault(TPaletteDefaults& list, std::string_view key, std::string_view palName);
// "Clear all <product> palette defaults": removes from the saved list every entry whose trimmed
// key equals product or whose level+product key names that product after its first ":"; from the
// transient list the entries whose trimmed key equals it.
void ClearProductPaletteDefaults(std::string_view product);
// "Clear all palette defaults".
void ClearAllPaletteDefaults();

// Key texts of a layer for palette defaults: kind 1 the product text with its level (`lbPStrD`
// for a derived product, else `lbPStr`); kind 2 (and 0) the product name only (a derived
// product's `name`, else the name part of `lbPStr` after its first ":", else `lbPStr`).
std::string ProductKeyText(int layer, int kind);
// Sets the layer's `pPal` from the palette defaults, or from `defaultPal`.
void ApplyPaletteDefault(int layer, bool skipTransient);
// Records the layer's palette in use as a default: transient (under the kind-1 text), or saved
// under the kind-1 (specific) or kind-2 (any level) text and written to the file. Nothing happens
// unless the layer has a loaded or loading frame and its palette has at least one entry.
bool RecordLayerPaletteDefault(int layer, bool saved, int kind);

}  // namespace nimbrel
