/*
 * Keeps the global palette list, reads palette text files into it, turns data values into colours
 * and into the palette texture, works out each frame's place on that texture, and keeps
 * per-product palette defaults in a fixed-record file. The list owns each palette on the heap and
 * moves dropped ones aside, so a TColorPalette pointer kept in layer metadata still points to live
 * memory after a reload. Defaults sit in two lists: transient ones, which are never written to
 * disk here, and saved ones, mirrored in pal_defaults.dat. Resolution tries transient, then saved,
 * then the layer's own default palette. Layer functions work on the global GribMetas and GribFills
 * by layer index, and a palette change must reset scaling, frame ranges and the palette texture
 * before LayerChanged.
 */
#include "grib/palettes.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "common/files.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/records.h"
#include "common/strings.h"
#include "grib/derived.h"
#include "grib/grib.h"

namespace nimbrel {

// Index 0 is the built-in radar palette once LoadPalettesFrom has run; palette files follow it in
// sorted order.
TPaletteList Palettes;
// Parse messages of the last load, each ending in CRLF; cleared only by LoadPalettesFrom.
std::string PaletteErrors;
// Called after the palette files are read but before the defaults file is loaded.
std::function<void()> OnPalettesLoaded;
// Filled by palette choices in the panel (RecordLayerPaletteDefault with saved false); consulted
// before the saved list.
TPaletteDefaults TransientPaletteDefaults;
// The list EncodePaletteDefaults writes to and DecodePaletteDefaults reads from the defaults file.
TPaletteDefaults SavedPaletteDefaults;

// ---- Palette list -----------------------------------------------------------------------

size_t TPaletteList::size() const {
    // Every member locks mutex_, but references handed out outlive the lock: it guards the vector,
    // not the palettes' contents.
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
}

// at() throws std::out_of_range when i is not below size().
TMapColorPalette& TPaletteList::operator[](size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return *items_.at(i);
}

const TMapColorPalette& TPaletteList::operator[](size_t i) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return *items_.at(i);
}

// Each palette is held through unique_ptr, so growing the vector never moves a palette and the
// returned reference stays valid.
TMapColorPalette& TPaletteList::Add(TMapColorPalette palette) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::make_unique<TMapColorPalette>(std::move(palette)));
    return *items_.back();
}

// Removed palettes go to retired_ rather than being destroyed, so pointers into them stay
// readable; retired_ grows with each reload.
void TPaletteList::TruncateTo(size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (items_.size() > n) {
        retired_.push_back(std::move(items_.back()));
        items_.pop_back();
    }
}

// Compares addresses of the colorPalette member, so only a palette held by this list matches,
// never an equal copy; null gives -1.
int TPaletteList::IndexOf(const TColorPalette* palette) const {
    if (!palette) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < items_.size(); ++i)
        if (&items_[i]->colorPalette == palette) return static_cast<int>(i);
    return -1;
}

int TPaletteList::IndexOfName(std::string_view name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i]->name == name) return static_cast<int>(i);
    return -1;
}

// Both sides are trimmed; with duplicate names the first in list order wins.
int TPaletteList::IndexOfTrimmedName(std::string_view name) const {
    const std::string wanted = Trim(name);
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < items_.size(); ++i)
        if (Trim(items_[i]->name) == wanted) return static_cast<int>(i);
    return -1;
}

// Returns a pointer into the list, which ResolvePaletteDefault and FindPaletteByName store in
// layer metadata; null when nothing matches.
TColorPalette* TPaletteList::FindTrimmedName(std::string_view name) {
    const std::string wanted = Trim(name);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& item : items_)
        if (Trim(item->name) == wanted) return &item->colorPalette;
    return nullptr;
}

void TPaletteList::SetName(size_t i, std::string name) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.at(i)->name = std::move(name);
}

// Each row has one colour (color2 equals color, unique false), so a segment blends into the next
// row's colour. The two rows at 75 form no segment, so from 75 up to 80 the blend runs from the
// second of them to the last row, and 80 and above give the last row.
std::vector<TColorMapping> BuiltInRadarMappings() {
    struct Row {
        double value;
        uint8_t r, g, b;
    };
    static const Row rows[] = {
        {0, 0, 255, 0},      {9, 0, 200, 0},       {13, 0, 200, 0},    {20, 0, 130, 0},   {24, 0, 130, 0},
        {30, 0, 60, 0},      {36, 255, 255, 0},    {49, 255, 128, 0},  {50, 255, 0, 0},   {64.5, 120, 0, 0},
        {65, 255, 0, 255},   {75, 128, 0, 128},    {75, 255, 255, 255}, {80, 128, 128, 128},
    };
    std::vector<TColorMapping> out;
    for (const Row& r : rows) {
        TColorMapping m;
        m.color = Rgba(r.r, r.g, r.b, 255);
        m.color2 = m.color;
        m.value = r.value;
        out.push_back(m);
    }
    return out;
}

void InitBuiltInPalette() {
    // Only fills an empty list; LoadPalettesFrom then truncates to this one entry and restores its
    // name.
    if (Palettes.empty()) Palettes.Add(TMapColorPalette{"RadarPalette", TColorPalette{BuiltInRadarMappings()}});
}

// ---- Palette files ----------------------------------------------------------------------

namespace {

// Accepts integers 0 to 255; the message quotes the trimmed text.
bool ParseComponent(std::string_view text, uint8_t& out, std::string& message) {
    auto v = ParseInt(text);
    if (!v || *v < 0 || *v > 255) {
        message = "\"" + Trim(text) + "\" is not a color component (0 ... 255)";
        return false;
    }
    out = static_cast<uint8_t>(*v);
    return true;
}

// One color: red, green, blue and, when present (or required), alpha.
bool ParseColor(std::string_view text, bool needAlpha, TRGBQuad& out, std::string& message) {
    // Parts beyond the fourth are ignored.
    TExplodeArray parts = Explode(",", text);
    const size_t need = needAlpha ? 4 : 3;
    if (parts.size() < need) {
        message = "color \"" + std::string(text) + "\" has " + std::to_string(parts.size()) +
                  " components, expected " + (needAlpha ? "red,green,blue,alpha" : "red,green,blue[,alpha]");
        return false;
    }
    // Alpha stays opaque when only three components are given.
    uint8_t r, g, b, a = 255;
    if (!ParseComponent(parts[0], r, message) || !ParseComponent(parts[1], g, message) ||
        !ParseComponent(parts[2], b, message))
        return false;
    if (parts.size() >= 4 && !ParseComponent(parts[3], a, message)) return false;
    out = Rgba(r, g, b, a);
    return true;
}

}  // namespace

// A line reads "colour|value" with an optional third field. The colour is "r,g,b[,a]", or
// "r,g,b,a;r,g,b,a" for a start and end colour, where both need alpha. For example "255,0,0|10"
// gives color and color2 red at value 10, unique false.
bool ParsePaletteEntry(std::string_view line, TColorMapping& entry, std::string& message) {
    TExplodeArray parts = Explode("|", line);
    if (parts.size() < 2) {
        message = "\"" + std::string(line) + "\" has no value (expected color|value)";
        return false;
    }
    TColorMapping m;
    const std::string& colorPart = parts[0];
    size_t semi = colorPart.find(';');
    if (semi == std::string::npos) {
        if (!ParseColor(colorPart, false, m.color, message)) return false;
        m.color2 = m.color;
    } else {
        if (!ParseColor(std::string_view(colorPart).substr(0, semi), true, m.color, message)) return false;
        if (!ParseColor(std::string_view(colorPart).substr(semi + 1), true, m.color2, message)) return false;
    }
    auto v = ParseFloat(parts[1]);
    // Infinite and NaN values are refused, so PaletteColor's segment widths stay finite.
    if (!v || !std::isfinite(*v)) {
        message = "\"" + Trim(parts[1]) + "\" is not a valid value";
        return false;
    }
    m.value = *v;
    // Any third |-separated field marks the entry unique: its segment blends color into color2
    // instead of into the next entry's colour.
    m.unique = parts.size() > 2;
    entry = m;
    return true;
}

// The first line names the palette and the rest are entries, kept in file order without sorting. A
// bad line is skipped and reported with its 1-based line number, and the other lines still load.
void ParsePaletteLines(const std::vector<std::string>& lines, const std::string& sourceName,
                       TMapColorPalette& palette, std::string& errors) {
    palette.name.clear();
    palette.colorPalette.colors.clear();
    if (lines.empty()) return;
    palette.name = lines[0];
    // Strips the byte order mark only from the start of the name line.
    if (palette.name.rfind("\xEF\xBB\xBF", 0) == 0) palette.name.erase(0, 3);  // UTF-8 byte order mark
    for (size_t i = 1; i < lines.size(); ++i) {
        TColorMapping m;
        std::string message;
        if (ParsePaletteEntry(lines[i], m, message))
            palette.colorPalette.colors.push_back(m);
        else
            errors += "Error reading palette at " + sourceName + ": line " + std::to_string(i + 1) + ": " + message +
                      "\r\n";
    }
}

// Returns true once the file is read, even when no entry parsed, so an empty palette can join the
// list.
bool ReadPaletteFile(const std::string& path, TMapColorPalette& palette) {
    std::string text;
    if (!ReadFileText(path, text)) return false;
    ParsePaletteLines(SplitLines(text), path, palette, PaletteErrors);
    return true;
}

// Lists regular files whose extension is ".vavev" in any letter case. A directory error ends the
// walk and keeps the names found so far.
std::vector<std::string> ListPaletteFiles(const std::string& folder) {
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ec2;
        if (!it->is_regular_file(ec2)) continue;
        std::string name = it->path().filename().string();
        if (LowerCase(ExtractFileExt(name)) == ".vavev") names.push_back(name);
    }
    // The sort ignores case and breaks ties between names that differ only in case by byte order,
    // so the load order is fixed.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        std::string la = LowerCase(a), lb = LowerCase(b);
        return la != lb ? la < lb : a < b;
    });
    std::vector<std::string> paths;
    for (const auto& n : names) paths.push_back(IncludeTrailingSlash(folder) + n);
    return paths;
}

// The order matters: errors are cleared, the built-in palette is made sure of and left alone at
// index 0 under its own name, files are appended, listeners run, then the saved defaults are read
// from dataDir.
void LoadPalettesFrom(const std::string& folder, const std::string& dataDir) {
    PaletteErrors.clear();
    InitBuiltInPalette();
    Palettes.TruncateTo(1);
    Palettes.SetName(0, "RadarPalette");
    for (const auto& path : ListPaletteFiles(folder)) {
        TMapColorPalette p;
        if (ReadPaletteFile(path, p)) Palettes.Add(std::move(p));
    }
    if (OnPalettesLoaded) OnPalettesLoaded();
    LoadPaletteDefaultsFrom(IncludeTrailingSlash(dataDir) + "pal_defaults.dat");
}

void LoadPalettes() { LoadPalettesFrom(ProgramDir() + "palettes/", DataDir()); }

// ---- Color lookup -----------------------------------------------------------------------

namespace {

// Gives from + RoundHalfEven(t·(to − from)), clamped to 0…255; from 0 to 255 at t = 0.5 that is 0
// + RoundHalfEven(127.5).
uint8_t Channel(uint8_t from, uint8_t to, double t) {
    int64_t v = int64_t(from) + RoundHalfEven(t * (double(to) - double(from)));
    return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
}

// Blends all four channels, alpha included; t = 0 gives a and t = 1 gives b.
TRGBQuad Blend(const TRGBQuad& a, const TRGBQuad& b, double t) {
    TRGBQuad c;
    c.alpha = Channel(a.alpha, b.alpha, t);
    c.red = Channel(a.red, b.red, t);
    c.green = Channel(a.green, b.green, t);
    c.blue = Channel(a.blue, b.blue, t);
    return c;
}

}  // namespace

uint32_t PaletteColor(const std::vector<TColorMapping>& colors, bool interpolate, double x) {
    if (colors.empty()) return 0;
    // At or above the last value the last entry's color is used, never its color2.
    if (x >= colors.back().value) return ToArgb(colors.back().color);
    // Strict, so x equal to the first value goes through the loop and gets Blend(color2, next, 0),
    // which is the first entry's color2.
    if (x < colors.front().value) return ToArgb(colors.front().color);
    // Entries with equal values form no segment: the strict test skips them, so the
    // division below always has a positive width.
    for (size_t i = 0; i + 1 < colors.size(); ++i) {
        const TColorMapping& a = colors[i];
        const TColorMapping& b = colors[i + 1];
        if (!(a.value <= x && x < b.value)) continue;
        if (!interpolate) return ToArgb(a.color);
        double t = (x - a.value) / (b.value - a.value);
        return a.unique ? ToArgb(Blend(a.color, a.color2, t)) : ToArgb(Blend(a.color2, b.color, t));
    }
    // Not a number, or values that do not ascend around x.
    return ToArgb(colors.front().color);
}

// Texel 0 holds the first value's colour and the last texel the last value's, with even steps
// between. A null or empty palette gives an all-zero array, and a transparentIndex outside the
// texture is ignored.
TPaletteArray BuildPaletteTexture(const TColorPalette* palette, int transparentIndex) {
    TPaletteArray arr{};
    if (!palette || palette->colors.empty()) return arr;
    const auto& c = palette->colors;
    const double first = c.front().value, last = c.back().value;
    for (int i = 0; i < kPaletteTextureSize; ++i) {
        double v = first + double(i) / double(kPaletteTextureSize - 1) * (last - first);
        arr[size_t(i)] = PaletteColor(c, true, v);
    }
    if (transparentIndex >= 0 && transparentIndex < kPaletteTextureSize) arr[size_t(transparentIndex)] = 0;
    return arr;
}

// ---- Frame palette range ----------------------------------------------------------------

namespace {
// Zero, infinite and NaN spans are refused, since dividing by them would give infinite or NaN
// texture positions.
bool UsableSpan(double span) { return std::isfinite(span) && span != 0; }
}  // namespace

// Gives the frame minimum and maximum as positions on the palette texture, in texels from 0 to
// size. With scaling, the layer range fills the texture: layer 0…50 and frame 10…20 give 0.2·size
// and 0.4·size. Without scaling they are placed on the palette's own first…last values, and with
// no palette they are fixed at 0 and 100.
TPaletteRange ComputePaletteRange(const TColorPalette* palette, bool palScaling, bool hZeroVal, double layerMin,
                                  double layerMax, double frameMin, double frameMax) {
    TPaletteRange r;
    const bool hasPalette = palette && !palette->colors.empty();
    const double first = hasPalette ? palette->colors.front().value : 0;
    const double last = hasPalette ? palette->colors.back().value : 0;
    const double size = kPaletteTextureSize;
    if (palScaling) {
        const double span = layerMax - layerMin;
        if (UsableSpan(span)) {
            r.palMin = (frameMin - layerMin) / span * size;
            r.palMax = (frameMax - layerMin) / span * size;
        } else if (hasPalette && UsableSpan(last - first)) {
            // A constant layer cannot be stretched: show its value where it lies on the palette.
            double pos = std::clamp((frameMin - first) / (last - first), 0.0, 1.0) * size;
            r.palMin = r.palMax = pos;
        } else {
            r.palMin = r.palMax = 0;
        }
    } else if (hasPalette) {
        const double span = last - first;
        if (UsableSpan(span)) {
            r.palMin = (frameMin - first) / span * size;
            r.palMax = (frameMax - first) / span * size;
        } else {
            // A one-value palette has one color everywhere: its start stands for every value.
            r.palMin = r.palMax = 0;
        }
    } else {
        r.palMin = 0;
        r.palMax = 100;
    }
    // Applies to every branch, so a collapsed range at 0 ends with palMax −0.1.
    r.palMax -= 0.1;
    // Only an exact 0 moves; negative or small positive minimums are left as they are.
    if (hZeroVal && r.palMin == 0) r.palMin = 1;  // texel 0 stays reserved for missing values
    return r;
}

// A frame range equal to the palette's end values counts as inside; a null or empty palette never
// counts as out.
bool DataOutOfPalette(const TColorPalette* palette, double fMin, double fMax) {
    if (!palette || palette->colors.empty()) return false;
    return palette->colors.back().value < fMax || palette->colors.front().value > fMin;
}

// ---- Palette defaults -------------------------------------------------------------------

std::vector<uint8_t> EncodePaletteDefaults(const TPaletteDefaults& list) {
    // Each record is zero-filled and fixed in size, and the name field starts 1 +
    // kPaletteDefaultKeyLength bytes in. Entries with a blank product are dropped.
    std::vector<uint8_t> out;
    for (const auto& e : list) {
        if (Trim(e.product).empty()) continue;
        size_t at = out.size();
        out.resize(at + kPaletteDefaultRecordSize, 0);
        WriteShortString(out.data() + at, kPaletteDefaultKeyLength, e.product);
        WriteShortString(out.data() + at + 1 + kPaletteDefaultKeyLength, kPaletteDefaultNameLength, e.palName);
    }
    return out;
}

TPaletteDefaults DecodePaletteDefaults(const std::vector<uint8_t>& data) {
    TPaletteDefaults list;
    // Only whole records are read, and trailing bytes are ignored. Blank products are kept here
    // but skipped by FindPaletteDefault.
    for (size_t at = 0; at + kPaletteDefaultRecordSize <= data.size(); at += kPaletteDefaultRecordSize) {
        TPaletteDefault e;
        e.product = ReadShortString(data.data() + at, kPaletteDefaultKeyLength);
        e.palName = ReadShortString(data.data() + at + 1 + kPaletteDefaultKeyLength, kPaletteDefaultNameLength);
        list.push_back(std::move(e));
    }
    return list;
}

std::string PaletteDefaultsPath() { return DataDir() + "pal_defaults.dat"; }

bool SavePaletteDefaultsTo(const std::string& path) {
    // Only the saved list is written; transient defaults never reach the file.
    std::vector<uint8_t> data = EncodePaletteDefaults(SavedPaletteDefaults);
    return WriteFileAtomic(path, data.data(), data.size());
}

bool SavePaletteDefaults() { return SavePaletteDefaultsTo(PaletteDefaultsPath()); }

void LoadPaletteDefaultsFrom(const std::string& path) {
    // Cleared first, so a missing or unreadable file leaves no saved defaults.
    SavedPaletteDefaults.clear();
    std::vector<uint8_t> data;
    if (ReadFileBytes(path, data)) SavedPaletteDefaults = DecodePaletteDefaults(data);
}

void LoadPaletteDefaults() { LoadPaletteDefaultsFrom(PaletteDefaultsPath()); }

// A key holding ':' is a level+product key and is compared with kind1; any other key is compared
// with kind2. All sides are trimmed, and the first match in list order wins.
const TPaletteDefault* FindPaletteDefault(const TPaletteDefaults& list, std::string_view kind1,
                                          std::string_view kind2) {
    const std::string k1 = Trim(kind1), k2 = Trim(kind2);
    for (const auto& e : list) {
        const std::string key = Trim(e.product);
        if (key.empty()) continue;
        if (key.find(':') != std::string::npos ? key == k1 : key == k2) return &e;
    }
    return nullptr;
}

// When a transient default matches but its palette name is no longer in the list, the saved list
// is not tried and defaultPal, which may be null, is returned.
TColorPalette* ResolvePaletteDefault(std::string_view kind1, std::string_view kind2, bool skipTransient,
                                     TColorPalette* defaultPal) {
    const TPaletteDefault* match = nullptr;
    if (!skipTransient) match = FindPaletteDefault(TransientPaletteDefaults, kind1, kind2);
    if (!match) match = FindPaletteDefault(SavedPaletteDefaults, kind1, kind2);
    if (match)
        if (TColorPalette* pal = Palettes.FindTrimmedName(match->palName)) return pal;
    return defaultPal;
}

void RecordPaletteDefault(TPaletteDefaults& list, std::string_view key, std::string_view palName) {
    // Key and name are cut to their field lengths, so what is kept in memory is what the record
    // can hold.
    std::string k(key.substr(0, std::min(key.size(), kPaletteDefaultKeyLength)));
    std::string n(palName.substr(0, std::min(palName.size(), kPaletteDefaultNameLength)));
    const std::string trimmed = Trim(k);
    if (trimmed.empty()) return;
    // An entry with the same trimmed key is updated in place, and only when the name differs;
    // otherwise a new entry is appended.
    for (auto& e : list) {
        if (Trim(e.product) != trimmed) continue;
        if (e.palName != n) {
            e.product = k;
            e.palName = n;
        }
        return;
    }
    list.push_back(TPaletteDefault{k, n});
}

namespace {

// A key names the product p when it is p itself or a level+product key whose product part
// (after the first ":", up to any further ":") is p.
bool KeyNamesProduct(const std::string& rawKey, const std::string& p) {
    // For example "500:TMP:x" keeps "TMP" after the first colon and so names product "TMP".
    const std::string key = Trim(rawKey);
    if (key == p) return true;
    size_t colon = key.find(':');
    if (colon == std::string::npos) return false;
    std::string rest = key.substr(colon + 1);
    size_t next = rest.find(':');
    if (next != std::string::npos) rest.erase(next);
    return Trim(rest) == p;
}

}  // namespace

void ClearProductPaletteDefaults(std::string_view product) {
    const std::string p = Trim(product);
    if (p.empty()) return;
    // Transient defaults are recorded under level+product keys, so the same rule clears them:
    // after "Clear all" no default of the product may still apply.
    auto names = [&](const TPaletteDefault& e) { return KeyNamesProduct(e.product, p); };
    // Removes from both lists with one rule, then writes and rereads the file, so the saved list
    // ends up as the file now holds it.
    std::erase_if(SavedPaletteDefaults, names);
    std::erase_if(TransientPaletteDefaults, names);
    SavePaletteDefaults();
    LoadPaletteDefaults();
}

void ClearAllPaletteDefaults() {
    // Clears both lists and writes a zero-byte defaults file.
    TransientPaletteDefaults.clear();
    SavedPaletteDefaults.clear();
    SavePaletteDefaults();
}

// ---- Layers -----------------------------------------------------------------------------

bool DataOutOfPalette(const TGribMeta& meta, bool useDefault) {
    // With useDefault but no defaultPal, the layer's current palette is checked.
    const TColorPalette* pal = useDefault && meta.defaultPal ? meta.defaultPal : meta.pPal;
    if (!pal || pal->colors.empty()) return false;
    // The layer range is single precision: a maximum equal to the palette's last value at that
    // precision (0.4f against 0.4) lies on the palette and needs no stretching.
    return float(pal->colors.back().value) < meta.fMax || float(pal->colors.front().value) > meta.fMin;
}

bool FindPaletteByName(std::string_view name, TGribMeta& meta, bool asDefault) {
    TColorPalette* pal = Palettes.FindTrimmedName(name);
    if (!pal) return false;
    (asDefault ? meta.defaultPal : meta.pPal) = pal;
    return true;
}

namespace {
bool ValidLayer(int layer) { return layer >= 0 && layer < kLayerCount; }
}  // namespace

// Ignores a bad layer or frame index. The layer's own fMin and fMax serve as the scaling range.
void FramePaletteRange(int layer, int frame) {
    if (!ValidLayer(layer)) return;
    TGribFill& fill = GribFills[size_t(layer)];
    const TGribMeta& meta = GribMetas[size_t(layer)];
    if (frame < 0 || size_t(frame) >= fill.frames.size()) return;
    TGribFrame& f = fill.frames[size_t(frame)];
    TPaletteRange r = ComputePaletteRange(meta.pPal, meta.palScaling, meta.hZeroVal, meta.fMin, meta.fMax, f.fMin, f.fMax);
    f.palMin = r.palMin;
    f.palMax = r.palMax;
}

void FillLayerPaletteArray(int layer) {
    if (!ValidLayer(layer)) return;
    const TGribMeta& meta = GribMetas[size_t(layer)];
    // With hZeroVal, texel 0 becomes transparent for missing values.
    TPaletteArray arr = BuildPaletteTexture(meta.pPal, meta.hZeroVal ? 0 : -1);
    GribFills[size_t(layer)].palArr.assign(arr.begin(), arr.end());
}

// Kind 1 is the full product string. Kind 2 is the derived product's name (lbDPA before lbDP,
// falling back to lbPStrD) or, for plain products, the trimmed text after the first colon, so
// "500:TMP" gives "TMP".
std::string ProductKeyText(int layer, int kind) {
    if (!ValidLayer(layer)) return {};
    const TGribAccessParadigm& a = GribFills[size_t(layer)].access;
    if (kind == 1) return a.derived ? a.lbPStrD : a.lbPStr;
    if (a.derived) {
        int idx = a.lbDPA >= 0 ? a.lbDPA : a.lbDP;
        if (idx >= 0 && size_t(idx) < a.derivedProducts.size()) return a.derivedProducts[size_t(idx)].name;
        return a.lbPStrD;
    }
    size_t colon = a.lbPStr.find(':');
    if (colon != std::string::npos) {
        std::string name = Trim(std::string_view(a.lbPStr).substr(colon + 1));
        if (!name.empty()) return name;
    }
    return a.lbPStr;
}

void ApplyPaletteDefault(int layer, bool skipTransient) {
    if (!ValidLayer(layer)) return;
    TGribMeta& meta = GribMetas[size_t(layer)];
    // Always overwrites pPal; with no matching default it becomes the layer's defaultPal, possibly
    // null.
    meta.pPal = ResolvePaletteDefault(ProductKeyText(layer, 1), ProductKeyText(layer, 2), skipTransient, meta.defaultPal);
}

bool RecordLayerPaletteDefault(int layer, bool saved, int kind) {
    if (!ValidLayer(layer)) return false;
    const TGribMeta& meta = GribMetas[size_t(layer)];
    const auto& frames = GribFills[size_t(layer)].frames;
    // Records nothing unless some frame has dSafe set or loading below −1.
    if (std::none_of(frames.begin(), frames.end(), [](const TGribFrame& f) { return f.dSafe || f.loading < -1; }))
        return false;
    if (!meta.pPal || meta.pPal->colors.empty()) return false;
    int idx = Palettes.IndexOf(meta.pPal);
    if (idx < 0) return false;
    // Saved defaults use the asked kind (1 specific, 2 any product); transient ones always use the
    // specific key.
    const std::string key = ProductKeyText(layer, saved ? kind : 1);
    if (Trim(key).empty()) return false;
    // The list's name for the palette is stored, so ResolvePaletteDefault can find it again by
    // name.
    RecordPaletteDefault(saved ? SavedPaletteDefaults : TransientPaletteDefaults, key, Palettes[size_t(idx)].name);
    if (saved) SavePaletteDefaults();
    return true;
}

std::string PaletteTextureErrorText(uint64_t availableTextureMemory) {
    // Puts the given memory figure on its own line, with CRLF line breaks.
    return "Graphics Error #3: Texture creation error.\r\n" + std::to_string(availableTextureMemory) + "\r\n" +
           "Please restart Nimbrel to free textures or clear the map";
}

// ---- Palette choice of the color-fill panel ---------------------------------------------

namespace {

bool DerivedTypeNeverScales(int layer) { return DerivedNeverScales(DerivedTypeOf(GribFills[size_t(layer)].access)); }

}  // namespace

bool PanelPaletteScaling(int layer, bool forceScaling) {
    // Derived types that never scale turn scaling off even when forced; for other layers, forcing
    // only counts on layer 0.
    if (!ValidLayer(layer) || DerivedTypeNeverScales(layer)) return false;
    return DataOutOfPalette(GribMetas[size_t(layer)], false) || (layer == 0 && forceScaling);
}

std::string ScalingLabelText(int layer) {
    // "forced" is shown whenever scaling is on while the data stays within the palette.
    if (!ValidLayer(layer) || !GribMetas[size_t(layer)].palScaling) return "None (data within bounds)";
    if (DataOutOfPalette(GribMetas[size_t(layer)], false)) return "Scaled (data out of bounds)";
    return "Scaled (forced)";
}

void AfterPaletteChange(int layer, bool forceScaling) {
    if (!ValidLayer(layer)) return;
    // Must come before FramePaletteRange, which reads palScaling.
    GribMetas[size_t(layer)].palScaling = PanelPaletteScaling(layer, forceScaling);
    const auto& grids = GribGrids[size_t(layer)];
    // Only frames with a non-empty grid get a new range; frames without a grid entry are skipped.
    for (size_t k = 0; k < GribFills[size_t(layer)].frames.size(); ++k)
        if (k < grids.size() && !grids[k].Empty()) FramePaletteRange(layer, int(k));
    FillLayerPaletteArray(layer);
    LayerChanged(layer);
}

// C++ % keeps the sign of the dividend, so a negative remainder is shifted up: current 0, delta
// −1, count 5 gives −1, then 4.
int WrapPaletteIndex(int current, int delta, int count) {
    if (count <= 0) return -1;
    int i = (current + delta) % count;
    return i < 0 ? i + count : i;
}

bool ChooseLayerPalette(int layer, int k, bool forceScaling) {
    if (!ValidLayer(layer) || k < 0 || size_t(k) >= Palettes.size()) return false;
    GribMetas[size_t(layer)].pPal = &Palettes[size_t(k)].colorPalette;
    // Its result is ignored: the palette is applied even when no default can be recorded, for
    // example before any frame has loaded.
    RecordLayerPaletteDefault(layer, false, 1);
    AfterPaletteChange(layer, forceScaling);
    return true;
}

bool StepLayerPalette(int layer, int delta, bool forceScaling) {
    if (!ValidLayer(layer) || Palettes.empty()) return false;
    int current = Palettes.IndexOf(GribMetas[size_t(layer)].pPal);
    // A palette not in the list counts as index 0, so stepping by +1 goes to index 1.
    if (current < 0) current = 0;
    return ChooseLayerPalette(layer, WrapPaletteIndex(current, delta, int(Palettes.size())), forceScaling);
}

TPaletteDefaultCaptions PaletteDefaultMenuCaptions(int layer) {
    TPaletteDefaultCaptions c;
    const std::string kind2 = ProductKeyText(layer, 2), kind1 = ProductKeyText(layer, 1);
    c.makeAny = "Make default for any " + kind2 + " product";
    c.makeSpecific = "Make specific default for " + kind1;
    // With a blank product part the "clear product" item is hidden; an invalid layer gives empty
    // product texts.
    c.clearProductVisible = !Trim(kind2).empty();
    c.clearProduct = "Clear all " + kind2 + " palette defaults";
    c.clearAll = "Clear all palette defaults";
    return c;
}

}  // namespace nimbrel
