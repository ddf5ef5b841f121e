#pragma once
// Placefiles: text files that overlay icons, texts, lines, filled triangles, textured images
// and filled polygons at geographic positions. TMapPlacefileLayer::Parse turns one file into
// a list of drawing commands that the frame replays (render/placefile_draw.h), with icon
// sheets, font slots and images.
//
// Parse runs on the layer's loader thread (placefiles/layers.h) and makes no device object:
// icon and image pixels and every vertex stay plain memory. Textures, buffers and fonts are
// made lazily by the drawing code on the UI thread, which alone owns an installed layer.
//
// Everything a file can ask for is bounded (the limits below): past a limit the parser adds
// a message and skips the rest of what it was reading, so a hostile file costs bounded memory.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/oledate.h"
#include "common/types.h"
#include "render/device.h"
#include "render/tessellation.h"
#include "render/vertexprocessor.h"

namespace nimbrel {

// ---- limits ----
// The largest placefile and the largest resource (icon sheet, image) fetched or read.
constexpr int64_t kPlacefileMaxBytes = int64_t(32) << 20;
// A longer line is skipped with a message.
constexpr size_t kPlacefileMaxLineBytes = 64 * 1024;
// Content lines of one block past this many vertices are skipped with a message.
constexpr size_t kPlacefileMaxBlockVertices = size_t(1) << 20;
// All the vertices of one layer.
constexpr size_t kPlacefileMaxLayerVertices = size_t(4) << 20;
// Drawing commands of one layer; past it parsing stops with a message.
constexpr size_t kPlacefileMaxCommands = 500000;
// Messages of one layer; past it one last line says the rest were dropped.
constexpr size_t kPlacefileMaxMessages = 500;
// Icon sheets and images: each side at most this many pixels, and at most kPlacefileMaxPixels.
constexpr int kPlacefileMaxImageSide = 16384;
constexpr int64_t kPlacefileMaxPixels = int64_t(64) << 20;
// Icon and font slots are numbered 1 … kPlacefileSlots.
constexpr int kPlacefileSlots = 8;

// One icon file slot.
struct TPlacefileIconFile {
    int Width = 0, Height = 0;  // pixels of one icon
    int HotX = 0, HotY = 0;     // the icon's anchor pixel
    int Sprite = -1;            // index into PointSprites
    bool Loaded = false;
};

// One icon: pixels in memory (rows of W pixels, each blue, green, red, alpha) until the drawing
// code makes the texture.
struct TPlacefileThreadSafeTexture {
    gfx::TextureId tex = 0;
    std::vector<uint8_t> texData;
    int texSize = 0;  // bytes of texData when it was cut from the sheet
    int16_t W = 0, H = 0;
};

// One icon sheet.
struct TPlacefilePointSprite {
    uint32_t Width = 0, Height = 0;  // size of one icon
    bool Scale = false, Point = false;
    std::vector<TPlacefileThreadSafeTexture> Textures;  // icon k is element k − 1 (row-major)
    uint32_t idx = 0;
    // The drawing code's texture of the whole sheet (the icons stacked top to bottom), so that
    // icons of one sheet draw in one batch; 0 until made, or when it would be too tall.
    gfx::TextureId atlas = 0;
    bool atlasTried = false;
};

// One font slot.
struct TPlacefileThreadSafeFont {
    int font = -1;       // the text renderer's font handle; −1 until the drawing code makes it
    std::string name;    // at most 255 characters
    int16_t size = 0;    // the file's size negated
    int16_t flags = 0;
    bool create = false; // the drawing code must make the font anew
};

// One Image block's texture: pixels decoded by the parser; the drawing code makes the texture.
// After a device reset (create) it is read again from path.
struct TPlacefileThreadSafeFileTexture {
    gfx::TextureId tex = 0;
    std::string path;
    bool create = false;
    int W = 0, H = 0;
    std::vector<uint32_t> pixels;  // ARGB, rows top-down; released once the texture exists
};

// ---- drawing commands ----
enum class TPlacefileCommandKind : uint8_t {
    Threshold, Color, Icon, ObjectBegin, ObjectEnd, Text, Line, Triangle, Image, Polygon, Place
};

struct TMapPlacefileDrawingCommand {
    explicit TMapPlacefileDrawingCommand(TPlacefileCommandKind k) : kind(k) {}
    virtual ~TMapPlacefileDrawingCommand() = default;
    const TPlacefileCommandKind kind;
};

struct TMapPlacefileDrawingCommand_Threshold : TMapPlacefileDrawingCommand {
    TMapPlacefileDrawingCommand_Threshold() : TMapPlacefileDrawingCommand(TPlacefileCommandKind::Threshold) {}
    float value = 0;
};
struct TMapPlacefileDrawingCommand_Color : TMapPlacefileDrawingCommand {
    TMapPlacefileDrawingCommand_Color() : TMapPlacefileDrawingCommand(TPlacefileCommandKind::Color) {}
    uint32_t value = 0;
};
struct TMapPlacefileDrawingCommand_Icon : TMapPlacefileDrawingCommand {
    TMapPlacefileDrawingCommand_Icon() : TMapPlacefileDrawingCommand(TPlacefileCommandKind::Icon) {}
    TFloatPoint pt;
    bool eCoord = false;  // inside an object: pt is a pixel offset (X right, Y down)
    int fId = 0, iId = 0;
    float angle = 0;      // radians
    std::string hoverText;
};
struct TMapPlacefileDrawingCommand_ObjectBegin : TMapPlacefileDrawingCommand {
    TMapPlacefileDrawingCommand_ObjectBegin() : TMapPlacefileDrawingCommand(TPlacefileCommandKind::ObjectBegin) {}
    TFloatPoint pt;
};
struct TMapPlacefileDrawingCommand_ObjectEnd : TMapPlacefileDrawingCommand {
    TMapPlacefileDrawingCommand_ObjectEnd() : TMapPlacefileDrawingCommand(TPlacefileCommandKind::ObjectEnd) {}
};
struct TMapPlacefileDrawingCommand_Text : TMapPlacefileDrawingCommand {
    TMapPlacefileDrawingCommand_Text() : TMapPlacefileDrawingCommand(TPlacefileCommandKind::Text) {}
    TFloatPoint pt;
    int fId = 0;
    bool eCoord = false;
    std::string text, hoverText;
};
struct TMapPlacefileDrawingCommand_Line : TMapPlacefileDrawingCommand {
    TMapPlacefileDrawingCommand_Line() : TMapPlacefileDrawingCommand(TPlacefileCommandKind::Line) {}
    int width = 0, flags = 0;
    std::string hoverText;
    std::unique_ptr<render::TStaticVertexProcessor> vb;  // width ≤ 1 only
    std::vector<TFloatPoint> vertices;                   // scene coordinates
};
struct TMapPlacefileDrawingCommand_Triangle : TMapPlacefileDrawingCommand {
    TMapPlacefileDrawingCommand_Triangle() : TMapPlacefileDrawingCommand(TPlacefileCommandKind::Triangle) {}
    gfx::BufferId vb = 0;
    std::vector<TCustomVertex> vbData;    // after the block's End
    std::vector<TCustomVertex> vertices;  // while the block is read
    size_t VbSize() const { return vbData.size() * sizeof(TCustomVertex); }
};
struct TMapPlacefileDrawingCommand_Image : TMapPlacefileDrawingCommand {
    TMapPlacefileDrawingCommand_Image() : TMapPlacefileDrawingCommand(TPlacefileCommandKind::Image) {}
    int iId = -1;  // index into Images
    gfx::BufferId vb = 0;
    std::vector<TTextureVertex> vbData;
    std::vector<TTextureVertex> coordinates;
    size_t VbSize() const { return vbData.size() * sizeof(TTextureVertex); }
};
struct TMapPlacefileDrawingCommand_Polygon : TMapPlacefileDrawingCommand {
    TMapPlacefileDrawingCommand_Polygon() : TMapPlacefileDrawingCommand(TPlacefileCommandKind::Polygon) {}
    std::vector<std::unique_ptr<render::TStaticVertexProcessor>> staticVP;  // one per contour
    std::vector<std::vector<TCustomVertex>> buffer;                         // while the block is read
};
struct TMapPlacefileDrawingCommand_Place : TMapPlacefileDrawingCommand {
    TMapPlacefileDrawingCommand_Place() : TMapPlacefileDrawingCommand(TPlacefileCommandKind::Place) {}
    TFloatPoint pt;
    std::string text;
};

// ---- the layer ----
class TMapPlacefileLayer {
public:
    // Create(loc): a new, empty layer for a location (file path or URL).
    explicit TMapPlacefileLayer(std::string loc);
    ~TMapPlacefileLayer();
    TMapPlacefileLayer(const TMapPlacefileLayer&) = delete;
    TMapPlacefileLayer& operator=(const TMapPlacefileLayer&) = delete;

    // Parses the file at path into this layer (the layer's LocalPath when loading). globe: the
    // view mode the scene coordinates are made for. A missing file gives an empty layer.
    void Parse(const std::string& path, bool globe);
    // Downloads the remote icon and image files that the placefile at path names (every time).
    // userAgent as for the placefile itself; abort (optional) stops a running transfer.
    void PreloadResources(const std::string& path, const std::string& userAgent,
                          class TransferControl* abort = nullptr);
    // Appends text + " (Line n) [code]" + CR LF to eMessages (code: errno, or 0).
    void AddParseMessage(const std::string& text, int64_t n);

    // The parser's fields.
    std::string Title;
    int Refresh = -1;         // minutes; −1 when absent
    int RefreshSeconds = -1;  // seconds; −1 when absent
    std::array<TPlacefileIconFile, kPlacefileSlots> Icons;        // slot n is Icons[n − 1]
    std::array<TPlacefileThreadSafeFont, kPlacefileSlots> Fonts;  // slot n is Fonts[n − 1]
    std::vector<TPlacefilePointSprite> PointSprites;
    std::vector<TPlacefileThreadSafeFileTexture> Images;
    std::vector<std::unique_ptr<TMapPlacefileDrawingCommand>> Commands;
    std::unique_ptr<render::TPolygonTessellator> pTesselator;  // only while parsing
    std::string eMessages;
    size_t messageCount = 0;

    // The layer list's fields (placefiles/layers.h).
    std::string Location;
    std::string LocalPath;  // DataDir + "placefile/" + FNV-1a of Location + ".tplacefile"
    TDateTime LastUpdated = 0;
    bool Downloading = true;
    bool Renderable = false;
    bool Visible = false;
    bool LayerInsert = false;
    int uniqueId = 0;
    int16_t ParentAlpha = 1000;
    bool Globe = false;  // the view mode of the scene coordinates
    // Set by the UI thread to abandon a layer while its loader parses it.
    std::atomic<bool> freeFlag{false};

    // Sums for tests and the manager.
    size_t VertexCount() const { return vertexCount_; }

private:
    friend class PlacefileParser;
    size_t vertexCount_ = 0;
};

// ---- helpers of the format ----
// A trimmed value whose first and last characters are double quotes loses both.
std::string Unquote(std::string_view value);
// Unquote, "\n" (backslash, n) → CR LF, then `""` or `"",` (trimmed) → empty.
std::string PlacefileText(std::string_view value);
// Splits data at commas outside double quotes; fields after `tail` are appended to field
// `tail` with "," (the count still includes them). Fields are trimmed.
std::vector<std::string> QuotedSplit(std::string_view data, size_t tail);
// Splits at every comma; fields are trimmed.
std::vector<std::string> PlainSplit(std::string_view data);

// A resource name of a placefile at location. Remote names stay as they are. A remote
// placefile's names always resolve to remote addresses (a local absolute name becomes a path on
// the placefile's server), so it never reads a local file; a local placefile's names resolve
// against its folder.
std::string ResolveResourcePath(const std::string& location, const std::string& name);
// DataDir + "placefile/" + FNV-1a of the URL ("https://" read as "http://") + ".dat".
std::string ResourceCacheName(const std::string& url);
// The placefile cache folder, DataDir + "placefile/".
std::string PlacefileCacheDir();
// True when path names a plain file directly inside the cache folder.
bool IsInPlacefileCache(const std::string& path);
// The extensions an icon sheet or image may have ("png", "jpg", "jpeg", "bmp", "tif",
// "tiff", lower case, no dot); empty when name has none of them.
std::string PlacefileImageExtension(std::string_view name);

// Reads an icon sheet or image into ARGB pixels (rows top-down). TIFF through libtiff with its
// stored colours, BMP/JPEG/PNG through Qt. 24-bit images (and PNGs without alpha) get alpha
// 255, except 0 for pure black. Fails (with a reason) past the size limits.
bool ReadPlacefileImage(const std::string& path, const std::string& ext, int* w, int* h,
                        std::vector<uint32_t>& pixels, std::string* why = nullptr);

// Converts Windows-1252 bytes to UTF-8.
std::string Windows1252ToUtf8(std::string_view text);
bool IsValidUtf8(std::string_view text);

}  // namespace nimbrel
