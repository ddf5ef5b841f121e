/*
 * Saves map pictures and the world files that place them. SaveImageFile checks the pixel count and
 * picks an encoder from the extension kind. BMP, JPEG and PNG go through QImageWriter into a
 * QByteArray; TGA, DDS and Radiance HDR are built byte by byte into a vector. The chosen buffer is
 * then written with WriteFileAtomic. TImageStamp turns its entries into PNG key/value texts, one
 * text line per entry, or a short line that the writers embed and that DrawStampLine can paint
 * onto the pixels. MakeWorldFile derives pixel size and origin from the panel's scale, and
 * WorldFileText formats them for SaveWorldFile.
 */
#include "render/image_files.h"

#include <QBuffer>
#include <QByteArray>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/files.h"
#include "common/strings.h"

#ifndef NIMBREL_VERSION
#define NIMBREL_VERSION "0"
#endif

namespace nimbrel {

std::string ProgramVersionText() { return std::string("Nimbrel Fieldscope ") + NIMBREL_VERSION; }

// ---------------------------------------------------------------- stamp

namespace {
// Joins the non-empty values of one member across all entries with "; ", so runs "12Z", "" and
// "18Z" give "12Z; 18Z". The result is empty when every value is empty.
std::string Joined(const std::vector<TStampEntry>& entries, std::string TStampEntry::*field) {
    std::string out;
    for (const TStampEntry& e : entries) {
        const std::string& v = e.*field;
        if (v.empty()) continue;
        if (!out.empty()) out += "; ";
        out += v;
    }
    return out;
}

// Each part gets its prefix only when the line already has text, so an entry with no model and run
// "12Z" gives "12Z", not " run 12Z". Model "M", hour "F006" and product "P" give "M F006 | P".
std::string EntryLine(const TStampEntry& e) {
    std::string line = e.model;
    auto add = [&](const std::string& prefix, const std::string& v) {
        if (v.empty()) return;
        if (!line.empty()) line += prefix;
        line += v;
    };
    add(" run ", e.run);
    add(" ", e.forecastHour);
    add(" valid ", e.validTime);
    add(" | ", e.product);
    add(" | ", e.source);
    return line;
}
}  // namespace

// Each key's value joins that member over every entry, and keys with no text are left out. The
// version appears under both "Nimbrel.Version" and "Software", the joined sources again under
// "Source", and "Description" holds Lines() joined by newlines.
std::vector<std::pair<std::string, std::string>> TImageStamp::Fields() const {
    std::vector<std::pair<std::string, std::string>> f;
    const std::pair<const char*, std::string TStampEntry::*> keys[] = {
        {"Nimbrel.Model", &TStampEntry::model},
        {"Nimbrel.Run", &TStampEntry::run},
        {"Nimbrel.ForecastHour", &TStampEntry::forecastHour},
        {"Nimbrel.ValidTime", &TStampEntry::validTime},
        {"Nimbrel.Product", &TStampEntry::product},
        {"Nimbrel.Source", &TStampEntry::source},
    };
    for (const auto& [key, field] : keys) {
        std::string v = Joined(entries, field);
        if (!v.empty()) f.emplace_back(key, v);
    }
    if (!version.empty()) f.emplace_back("Nimbrel.Version", version);
    if (!version.empty()) f.emplace_back("Software", version);
    std::string source = Joined(entries, &TStampEntry::source);
    if (!source.empty()) f.emplace_back("Source", source);
    std::string description;
    for (const std::string& l : Lines()) {
        if (!description.empty()) description += "\n";
        description += l;
    }
    if (!description.empty()) f.emplace_back("Description", description);
    return f;
}

std::vector<std::string> TImageStamp::Lines() const {
    std::vector<std::string> lines;
    for (const TStampEntry& e : entries) lines.push_back(EntryLine(e));
    return lines;
}

// With no entries this returns the version alone, which may be empty. Only the first entry is
// used.
std::string TImageStamp::ShortLine() const {
    if (entries.empty()) return version;
    const TStampEntry& e = entries.front();
    // Brace order follows TStampEntry's member order; the fifth slot, product, is left empty so
    // the line skips the inventory text.
    std::string line = EntryLine({e.model, e.run, e.forecastHour, e.validTime, {}, e.source});
    if (!version.empty()) line += " | " + version;
    return line;
}

// ---------------------------------------------------------------- writers

namespace gfx {

namespace {
// Little-endian writers: Put16 stores the low byte first and drops bits above 16, and Put32 stores
// the low half first.
void Put16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}
// The pixels as little-endian 32-bit words: B, G, R, A bytes, alpha forced opaque.
void PutPixels(std::vector<uint8_t>& b, const std::vector<uint32_t>& argb, size_t count) {
    // The buffer grows once and bytes are written in place. At least count pixels must be present
    // in argb.
    size_t at = b.size();
    b.resize(at + count * 4);
    for (size_t i = 0; i < count; ++i) {
        uint32_t p = argb[i] | 0xFF000000u;
        b[at + 4 * i + 0] = uint8_t(p);
        b[at + 4 * i + 1] = uint8_t(p >> 8);
        b[at + 4 * i + 2] = uint8_t(p >> 16);
        b[at + 4 * i + 3] = uint8_t(p >> 24);
    }
}
// Newlines become spaces so the text fits a one-line header field, such as an HDR "# " comment or
// the Targa image ID.
std::string OneLine(std::string s) {
    for (char& c : s)
        if (c == '\n' || c == '\r') c = ' ';
    return s;
}
}  // namespace

std::vector<uint8_t> EncodeTga(const std::vector<uint32_t>& argb, int w, int h,
                               const std::string& imageId) {
    // The ID length is stored in a single byte, so the ID is cut to 255 characters.
    std::string id = imageId.substr(0, 255);
    std::vector<uint8_t> b;
    // 18 header bytes, then the ID, then 4 bytes per pixel.
    b.reserve(18 + id.size() + size_t(w) * h * 4);
    b.push_back(uint8_t(id.size()));  // image ID length
    b.push_back(0);                   // no colour map
    b.push_back(2);                   // uncompressed true colour
    for (int i = 0; i < 5; ++i) b.push_back(0);  // colour map specification
    Put16(b, 0);                      // x origin
    Put16(b, 0);                      // y origin
    Put16(b, uint32_t(w));
    Put16(b, uint32_t(h));
    b.push_back(32);                  // bits per pixel
    b.push_back(0x28);                // 8 alpha bits, rows top-down
    b.insert(b.end(), id.begin(), id.end());
    PutPixels(b, argb, size_t(w) * h);
    return b;
}

// The header is the 4-byte magic plus 124 bytes: seven size and layout words, 11 reserved words,
// an 8-word pixel format and 5 caps words. Rows are unpadded, so the pitch is w × 4.
std::vector<uint8_t> EncodeDds(const std::vector<uint32_t>& argb, int w, int h) {
    std::vector<uint8_t> b;
    b.reserve(128 + size_t(w) * h * 4);
    for (char c : {'D', 'D', 'S', ' '}) b.push_back(uint8_t(c));
    Put32(b, 124);                          // header size
    Put32(b, 0x1 | 0x2 | 0x4 | 0x8 | 0x1000);  // caps, height, width, pitch, pixel format
    Put32(b, uint32_t(h));
    Put32(b, uint32_t(w));
    Put32(b, uint32_t(w) * 4);              // pitch
    Put32(b, 0);                            // depth
    Put32(b, 0);                            // mipmap count
    for (int i = 0; i < 11; ++i) Put32(b, 0);
    Put32(b, 32);                           // pixel format size
    Put32(b, 0x1 | 0x40);                   // alpha pixels, RGB
    Put32(b, 0);                            // no FourCC
    Put32(b, 32);                           // bits per pixel
    // These masks match PutPixels' byte order, which puts blue in the lowest byte and alpha in the
    // highest.
    Put32(b, 0x00FF0000);                   // red mask
    Put32(b, 0x0000FF00);                   // green mask
    Put32(b, 0x000000FF);                   // blue mask
    Put32(b, 0xFF000000);                   // alpha mask
    Put32(b, 0x1000);                       // a texture
    for (int i = 0; i < 4; ++i) Put32(b, 0);  // caps 2–4, reserved
    PutPixels(b, argb, size_t(w) * h);
    return b;
}

std::vector<uint8_t> EncodeHdr(const std::vector<uint32_t>& argb, int w, int h,
                               const std::vector<std::string>& comments) {
    std::string head = "#?RADIANCE\n";
    for (const std::string& c : comments) head += "# " + OneLine(c) + "\n";
    // "-Y h +X w" declares rows stored top-down with pixels left to right, matching the argb
    // order.
    head += "FORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(h) + " +X " + std::to_string(w) + "\n";
    std::vector<uint8_t> b(head.begin(), head.end());
    size_t at = b.size();
    b.resize(at + size_t(w) * h * 4);
    // Flat scan lines: the largest component's mantissa is at least 128, so no line can be
    // mistaken for a run-length encoded one.
    for (size_t i = 0; i < size_t(w) * h; ++i) {
        uint32_t p = argb[i];
        // Channels are scaled to 0..1, so any non-zero channel is at least 1/255. Only pure black
        // takes the all-zero branch below.
        double c[3] = {ArgbR(p) / 255.0, ArgbG(p) / 255.0, ArgbB(p) / 255.0};
        double m = std::max({c[0], c[1], c[2]});
        uint8_t* o = &b[at + 4 * i];
        if (m < 1e-32) {
            o[0] = o[1] = o[2] = o[3] = 0;
            continue;
        }
        int e = 0;
        // frexp splits m into a mantissa in [0.5, 1) and an exponent, and scale maps m onto
        // mantissa × 256. For R=255, G=128, B=0: m=1, mantissa 0.5, e=1, scale 128, so the bytes
        // are 128, 64, 0 with exponent byte 129.
        double scale = std::frexp(m, &e) * 256.0 / m;
        // Rounding can reach 256 for the largest channel, so each byte is capped at 255.
        for (int k = 0; k < 3; ++k) o[k] = uint8_t(std::min(255.0, std::floor(c[k] * scale + 0.5)));
        o[3] = uint8_t(e + 128);
    }
    return b;
}

namespace {
bool EncodeWithQt(const std::vector<uint32_t>& argb, int w, int h, const char* format,
                  const TImageStamp* stamp, QByteArray* out, std::string* error) {
    // The QImage reads the argb buffer in place, so argb must outlive the write. Format_RGB32
    // ignores the alpha byte.
    QImage img(reinterpret_cast<const uchar*>(argb.data()), w, h, w * 4, QImage::Format_RGB32);
    QBuffer buffer(out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    // Only PNG and JPEG carry the stamp here: PNG gets one text per Fields() pair, and JPEG gets
    // one combined text.
    if (stamp && !stamp->Empty()) {
        if (std::strcmp(format, "PNG") == 0) {
            for (const auto& [key, value] : stamp->Fields())
                writer.setText(QString::fromStdString(key), QString::fromStdString(value));
        } else if (std::strcmp(format, "JPEG") == 0) {
            // Qt writes each text as one JPEG comment.
            std::string all;
            for (const std::string& l : stamp->Lines()) all += (all.empty() ? "" : "\n") + l;
            if (!stamp->version.empty()) all += "\n" + stamp->version;
            writer.setText("Description", QString::fromStdString(all));
        }
    }
    if (std::strcmp(format, "JPEG") == 0) writer.setQuality(95);
    if (!writer.write(img)) {
        if (error) *error = writer.errorString().toStdString();
        return false;
    }
    return true;
}
}  // namespace

// Unlike SaveImageFile, this needs exactly w × h pixels.
bool DrawStampLine(std::vector<uint32_t>& argb, int w, int h, const std::string& line) {
    if (line.empty() || w <= 0 || h <= 0 || argb.size() != size_t(w) * size_t(h)) return false;
    if (!QGuiApplication::instance()) return false;  // no fonts without the application object
    // The QImage wraps the vector's memory, so painting changes argb directly.
    QImage img(reinterpret_cast<uchar*>(argb.data()), w, h, w * 4, QImage::Format_ARGB32);
    QPainter p(&img);
    QFont font("Liberation Sans");
    // The font scales with image height: h=1080 gives 18 px, h=400 gives 11 px (the lower bound),
    // and h=4320 gives 48 px (the upper bound). With 18 px, pad is 4.
    font.setPixelSize(std::clamp(h / 60, 11, 48));
    p.setFont(font);
    const QString text = QString::fromStdString(line);
    const QFontMetrics m(font);
    const int pad = std::max(2, font.pixelSize() / 4);
    // The band sits on the bottom edge, one text line plus padding tall. Its width is the text's
    // advance plus padding, but never wider than the image.
    const QRect box(0, h - m.height() - 2 * pad, std::min(w, m.horizontalAdvance(text) + 2 * pad), m.height() + 2 * pad);
    // A dark band under light text reads on any field colour.
    p.fillRect(box, QColor(0, 0, 0, 170));
    p.setPen(QColor(255, 255, 255));
    p.drawText(box.adjusted(pad, pad, -pad, -pad), Qt::AlignLeft | Qt::AlignVCenter, text);
    // The painter must finish before the loop below reads and rewrites the same memory.
    p.end();
    // Every pixel's alpha is set to full, so the result stays opaque whatever the painter left in
    // the alpha byte.
    for (uint32_t& c : argb) c |= 0xFF000000u;
    return true;
}

bool SaveImageFile(const std::vector<uint32_t>& argb, int w, int h, const std::string& path,
                   const TImageStamp* stamp, std::string* error) {
    // More pixels than w × h are accepted; only the first w × h are encoded.
    if (w <= 0 || h <= 0 || argb.size() < size_t(w) * size_t(h)) {
        if (error) *error = "no image to save";
        return false;
    }
    std::vector<uint8_t> bytes;
    QByteArray qt;
    // Kinds 0 and 6 give BMP, 1 gives JPEG, 2 TGA, 4 DDS and 7 HDR; every other kind gives PNG.
    // BMP is encoded without the stamp.
    switch (ImageKindByExtension(path)) {
        case 0:
        case 6:
            if (!EncodeWithQt(argb, w, h, "BMP", nullptr, &qt, error)) return false;
            break;
        case 1:
            if (!EncodeWithQt(argb, w, h, "JPEG", stamp, &qt, error)) return false;
            break;
        case 2:
            bytes = EncodeTga(argb, w, h, stamp ? OneLine(stamp->ShortLine()) : std::string());
            break;
        case 4:
            bytes = EncodeDds(argb, w, h);
            break;
        case 7: {
            std::vector<std::string> comments;
            if (stamp) {
                comments = stamp->Lines();
                if (!stamp->version.empty()) comments.push_back(stamp->version);
            }
            bytes = EncodeHdr(argb, w, h, comments);
            break;
        }
        default:
            if (!EncodeWithQt(argb, w, h, "PNG", stamp, &qt, error)) return false;
            break;
    }
    // Qt paths fill qt and the own encoders fill bytes, so an empty qt means the vector holds the
    // file.
    bool ok = qt.isEmpty() ? WriteFileAtomic(path, bytes.data(), bytes.size())
                           : WriteFileAtomic(path, qt.constData(), size_t(qt.size()));
    if (!ok && error) *error = "Cannot write " + path + ": " + std::strerror(errno);
    return ok;
}

}  // namespace gfx

// ---------------------------------------------------------------- world files

std::string WorldFileName(const std::string& imagePath) {
    // The extension includes its dot, so ".png" takes 'p' and 'g' to make ".pgw". Anything shorter
    // than a dot plus two characters, such as "" or ".x", gets ".wld" appended instead.
    std::string ext = ExtractFileExt(imagePath);
    if (ext.size() < 3) return imagePath + ".wld";
    std::string w = ".";
    w += ext[1];
    w += ext.back();
    w += 'w';
    return ChangeFileExt(imagePath, w);
}

// *out is written only on success, and rotation terms stay 0. A panel 800 px wide at 0.01 degrees
// per pixel, saved 1600 px wide, gives dx 0.005, and lon is topLeft.X + 0.0025, the centre of the
// first pixel.
bool MakeWorldFile(const TMapScale& panelScale, int panelWidth, int panelHeight, int width,
                   int height, bool globe3D, int tilt, TWorldFile* out, std::string* why) {
    auto fail = [&](const char* text) {
        if (why) *why = text;
        return false;
    };
    if (globe3D) return fail("No geo file: the globe view cannot be placed on a flat map.");
    if (tilt != 0) return fail("No geo file: a tilted map cannot be placed on a flat map.");
    if (panelWidth <= 0 || panelHeight <= 0 || width <= 0 || height <= 0)
        return fail("No geo file: the image has no size.");
    TWorldFile wf;
    wf.dx = panelScale.x * double(panelWidth) / width;
    wf.dy = panelScale.y * double(panelHeight) / height;
    wf.lon = panelScale.topLeft.X + wf.dx / 2;
    wf.lat = panelScale.topLeft.Y + wf.dy / 2;
    *out = wf;
    return true;
}

std::string WorldFileText(const TWorldFile& wf) {
    std::string text;
    // Values are written in world file order: x size, the two rotation terms, y size, then the x
    // and y of the top-left centre.
    for (double v : {wf.dx, wf.rotY, wf.rotX, wf.dy, wf.lon, wf.lat}) {
        char buf[64];
        // Shortest text that reads back as the same double, always with a point.
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        std::string s(buf, r.ptr);
        // Integral values such as 1 become "1.0". Exponent forms and "inf" or "nan" (caught by
        // 'n') are left as they are.
        if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
        text += s + "\r\n";
    }
    return text;
}

bool SaveWorldFile(const std::string& imagePath, const TWorldFile& wf, std::string* error) {
    std::string path = WorldFileName(imagePath);
    // The text goes to the image path's world file name through the same atomic writer as the
    // images.
    if (WriteFileAtomic(path, WorldFileText(wf))) return true;
    if (error) *error = "Cannot write " + path + ": " + std::strerror(errno);
    return false;
}

}  // namespace nimbrel
