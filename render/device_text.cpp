/*
 * Turns text into device textures through Qt and draws them as tinted sprites. MakeQFont and
 * MeasureTextWithFont hold the font and sizing rules. TextRenderer indexes its fonts by the handle
 * AddFont returns and caches one texture per font, line alignment and text. Get measures the text,
 * paints white glyphs into an image, uploads it and evicts least recently used entries; DrawText
 * then places that texture inside the rectangle. Textures belong to the cache until eviction,
 * ClearCache or destruction.
 */
#include "render/device_text.h"

#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

namespace nimbrel::gfx {

struct TextRenderer::FontImpl {
    QFont font;
};

TextRenderer::TextRenderer(Device* d, size_t cacheLimit) : d_(d), limit_(cacheLimit) {}

TextRenderer::~TextRenderer() { ClearCache(); }

void TextRenderer::ClearCache() {
    for (auto& [k, e] : cache_) d_->ReleaseTexture(e.tex);
    cache_.clear();
    lru_.clear();
}

QFont MakeQFont(const FontDesc& f) {
    QFont font(QString::fromStdString(f.face));
    // A zero or negative height becomes 1 pixel.
    font.setPixelSize(std::max(f.height, 1));
    // Weights outside 100…900 are clamped, e.g. 1000 draws as 900.
    font.setWeight(QFont::Weight(std::clamp(f.weight, 100, 900)));
    font.setItalic(f.italic);
    font.setStyleStrategy(f.antialiased ? QFont::PreferAntialias : QFont::NoAntialias);
    return font;
}

bool MeasureTextWithFont(const QFont& font, const std::string& utf8, int* w, int* h) {
    *w = *h = 0;
    if (!QGuiApplication::instance()) return false;
    QFontMetrics fm(font);
    // A huge box with no wrap flag lets only "\n" break lines, so the result encloses every line
    // at its natural width.
    QRect r = fm.boundingRect(QRect(0, 0, 1 << 20, 1 << 20), Qt::AlignLeft | Qt::AlignTop,
                              QString::fromUtf8(utf8.c_str()));
    *w = r.width();
    *h = std::max(r.height(), fm.height());
    return true;
}

int TextRenderer::AddFont(const FontDesc& f) {
    auto impl = std::make_unique<FontImpl>();
    impl->font = MakeQFont(f);
    fonts_.push_back(std::move(impl));
    return int(fonts_.size()) - 1;
}

bool TextRenderer::MeasureText(int font, const std::string& utf8, int* w, int* h) {
    *w = *h = 0;
    if (font < 0 || font >= int(fonts_.size())) return false;
    return MeasureTextWithFont(fonts_[font]->font, utf8, w, h);
}

const TextRenderer::Entry* TextRenderer::Get(int font, const std::string& text, uint32_t align) {
    // Only horizontal alignment changes the pixels, so vertical bits stay out of the key:
    // kAlignRight | kAlignBottom (10) keys as 2.
    const uint32_t lineAlign = align & (kAlignCenter | kAlignRight);
    // The separators keep fields apart, so font 1 with text "2x" never collides with font 12 and
    // text "x".
    std::string key = std::to_string(font) + '\x1f' + std::to_string(lineAlign) + '\x1f' + text;
    if (auto it = cache_.find(key); it != cache_.end()) {
        // splice moves the hit to the front without invalidating the iterator stored in its entry.
        lru_.splice(lru_.begin(), lru_, it->second.lru);
        return &it->second;
    }
    int w, h;
    // A bad handle, a failed measure or an empty size yields no entry and nothing is drawn.
    if (!MeasureText(font, text, &w, &h) || w <= 0 || h <= 0) return nullptr;
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    {
        QPainter p(&img);
        p.setFont(fonts_[font]->font);
        p.setPen(Qt::white);
        Qt::Alignment a = lineAlign & kAlignCenter ? Qt::AlignHCenter
                          : lineAlign & kAlignRight ? Qt::AlignRight
                                                    : Qt::AlignLeft;
        p.drawText(QRect(0, 0, w, h), a | Qt::AlignTop, QString::fromUtf8(text.c_str()));
    }
    // Converting from premultiplied gives straight alpha, so the tint multiplies pure white
    // glyphs.
    img = img.convertToFormat(QImage::Format_ARGB32);  // straight alpha: white × coverage
    TextureId tex = d_->CreateTexture(w, h, TextureFormat::BGRA8, TextureUsage::Managed,
                                      img.constBits(), int(img.bytesPerLine()));
    if (!tex) return nullptr;
    // Eviction runs before the insert, so the cache never exceeds the limit; with a limit of 0,
    // each new text first empties it.
    while (cache_.size() >= limit_ && !lru_.empty()) {
        auto old = cache_.find(lru_.back());
        d_->ReleaseTexture(old->second.tex);
        cache_.erase(old);
        lru_.pop_back();
    }
    lru_.push_front(key);
    Entry e{tex, w, h, lru_.begin()};
    // The pointer stays valid until this entry is evicted or the cache is cleared.
    return &cache_.emplace(key, e).first->second;
}

void TextRenderer::DrawText(SpriteBatch* batch, int font, const std::string& utf8,
                            const PixelRect& rect, uint32_t align, uint32_t color) {
    if (utf8.empty()) return;
    const Entry* e = Get(font, utf8, align);
    if (!e) return;
    double x = rect.left, y = rect.top;
    // For example, a 200-pixel-wide rectangle and a 50-pixel text give x = left + 75.
    if (align & kAlignCenter) x = rect.left + (rect.Width() - e->w) / 2;
    else if (align & kAlignRight) x = rect.right - e->w;
    if (align & kAlignVCenter) y = rect.top + (rect.Height() - e->h) / 2;
    else if (align & kAlignBottom) y = rect.bottom - e->h;
    Vec2 pos{std::round(x), std::round(y)};
    if (batch) {
        batch->Draw(e->tex, nullptr, {0, 0}, pos, color);
    } else {
        SpriteBatch once(d_);
        once.Draw(e->tex, nullptr, {0, 0}, pos, color);
    }
}

}  // namespace nimbrel::gfx
