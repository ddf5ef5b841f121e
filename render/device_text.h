#pragma once
// Text on the device: a QFont renders each distinct text once into a texture (white glyphs,
// coverage in alpha), kept in a cache and drawn as a sprite tinted with the wanted colour.
// Needs a QGuiApplication (fonts); without one nothing is drawn and sizes are zero.
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "render/device.h"
#include "render/device_sprite.h"

class QFont;

namespace nimbrel::gfx {

struct FontDesc {
    std::string face = "Arial";
    int height = 12;      // pixels (character height)
    int weight = 400;     // 100…900 (400 normal, 700 bold)
    bool italic = false;
    bool antialiased = true;  // smoothed glyph edges (the "quality" of the font)
};

// Alignment flags of DrawText (combinable).
enum TextAlign : uint32_t {
    kAlignLeft = 0,
    kAlignTop = 0,
    kAlignCenter = 1,
    kAlignRight = 2,
    kAlignVCenter = 4,
    kAlignBottom = 8,
};

// The QFont the text renderer draws a FontDesc with, and the size it measures a text at (the
// size of the text's texture). Both usable on any thread with a QGuiApplication (measuring
// fails without one); worker threads lay text out with exactly the renderer's numbers.
QFont MakeQFont(const FontDesc& f);
bool MeasureTextWithFont(const QFont& font, const std::string& utf8, int* w, int* h);

class TextRenderer {
public:
    explicit TextRenderer(Device* d, size_t cacheLimit = 512);
    ~TextRenderer();
    TextRenderer(const TextRenderer&) = delete;
    TextRenderer& operator=(const TextRenderer&) = delete;

    // A font handle (≥ 0) for drawing and measuring.
    int AddFont(const FontDesc& f);
    // Width and height in pixels of a text ("\n" starts a new line).
    bool MeasureText(int font, const std::string& utf8, int* w, int* h);
    // Draws a text block into a pixel rectangle with alignment (lines are aligned within the
    // block the same way), tinted by an ARGB colour; through `batch` when given (it must be
    // begun), else at once. The text is not clipped to the rectangle.
    void DrawText(SpriteBatch* batch, int font, const std::string& utf8, const PixelRect& rect,
                  uint32_t align, uint32_t color);
    size_t CachedTexts() const { return cache_.size(); }
    void ClearCache();

private:
    struct Entry {
        TextureId tex = 0;
        int w = 0, h = 0;
        std::list<std::string>::iterator lru;
    };
    const Entry* Get(int font, const std::string& text, uint32_t align);
    struct FontImpl;
    Device* d_;
    size_t limit_;
    std::vector<std::unique_ptr<FontImpl>> fonts_;
    std::unordered_map<std::string, Entry> cache_;
    std::list<std::string> lru_;
};

}  // namespace nimbrel::gfx
