// Icon sheets and images of placefiles: TIFF through libtiff, BMP, JPEG and PNG through Qt.
// Safe on any thread (QImage is reentrant); the size limits are checked before any pixel is
// decoded, from the file's own header.
#include <tiffio.h>

#include <QImage>
#include <QImageReader>
#include <QString>

#include "placefiles/placefile.h"

namespace nimbrel {

namespace {

// The bounds are tested on int64_t, so w * h cannot overflow for sides within the side limit.
bool SizeAllowed(int64_t w, int64_t h) {
    return w >= 1 && h >= 1 && w <= kPlacefileMaxImageSide && h <= kPlacefileMaxImageSide && w * h <= kPlacefileMaxPixels;
}

// 24-bit colour: opaque, except pure black, which is transparent.
uint32_t Opaque24(uint32_t r, uint32_t g, uint32_t b) {
    // Black becomes 0, fully transparent; any other colour gets alpha 0xFF. For example, (0, 0, 1)
    // gives 0xFF000001.
    const uint32_t rgb = (r << 16) | (g << 8) | b;
    return rgb == 0 ? 0 : (0xFF000000u | rgb);
}

// Matches libtiff's handler signature and drops every message.
void SilenceTiff(const char*, const char*, va_list) {}

// Fills px with width × height colours, top row first, all through the 24-bit black-is-transparent
// rule.
bool ReadTiff(const std::string& path, int* w, int* h, std::vector<uint32_t>& px, std::string* why) {
    // These handlers are process-wide in libtiff, so they also silence other TIFF readers.
    TIFFSetErrorHandler(SilenceTiff);
    TIFFSetWarningHandler(SilenceTiff);
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) {
        if (why) *why = "not a TIFF file";
        return false;
    }
    uint32_t tw = 0, th = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &tw);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &th);
    if (!SizeAllowed(tw, th)) {
        TIFFClose(t);
        if (why) *why = "image too large or empty";
        return false;
    }
    // The defaulted getter supplies the TIFF default where a tag is missing; photo stays 0 when
    // PHOTOMETRIC is absent.
    uint16_t bps = 0, spp = 1, photo = 0, planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photo);
    // The size was checked above, so this allocation is bounded by kPlacefileMaxPixels.
    px.assign(size_t(tw) * th, 0);
    bool ok = false;
    // The common kinds are read line by line with their stored colours (the RGBA reader would
    // premultiply them by an alpha channel that the 24-bit rule ignores).
    if (!TIFFIsTiled(t) && bps == 8 && planar == PLANARCONFIG_CONTIG &&
        ((photo == PHOTOMETRIC_RGB && spp >= 3 && spp <= 4) || (photo == PHOTOMETRIC_MINISBLACK && spp >= 1 && spp <= 2))) {
        const tmsize_t lineBytes = TIFFScanlineSize(t);
        // A scanline shorter than tw × spp bytes would make the per-pixel reads run past the line,
        // so ok stays false and the image is refused.
        if (lineBytes >= tmsize_t(tw) * spp) {
            std::vector<uint8_t> line(static_cast<size_t>(lineBytes));
            ok = true;
            for (uint32_t y = 0; y < th && ok; ++y) {
                if (TIFFReadScanline(t, line.data(), y, 0) < 0) {
                    ok = false;
                    break;
                }
                for (uint32_t x = 0; x < tw; ++x) {
                    const uint8_t* s = line.data() + size_t(x) * spp;
                    // RGB lines use the first three samples; grey lines repeat the grey value as
                    // r, g and b. Any fourth or alpha sample is skipped.
                    px[size_t(y) * tw + x] = spp >= 3 ? Opaque24(s[0], s[1], s[2]) : Opaque24(s[0], s[0], s[0]);
                }
            }
        }
    } else {
        // Other layouts go through libtiff's RGBA reader, which converts to top-left orientation.
        std::vector<uint32_t> raster(size_t(tw) * th);
        if (TIFFReadRGBAImageOriented(t, tw, th, raster.data(), ORIENTATION_TOPLEFT, 0)) {
            ok = true;
            for (size_t i = 0; i < raster.size(); ++i) {
                uint32_t p = raster[i];
                uint32_t r = TIFFGetR(p), g = TIFFGetG(p), b = TIFFGetB(p), a = TIFFGetA(p);
                // The reader premultiplies by alpha. For example, with r = 64 and a = 128, (64 ×
                // 255 + 64) / 128 gives back 128; the result is capped at 255.
                if (a > 0 && a < 255) {  // undo the reader's premultiplication
                    r = std::min<uint32_t>(255, (r * 255 + a / 2) / a);
                    g = std::min<uint32_t>(255, (g * 255 + a / 2) / a);
                    b = std::min<uint32_t>(255, (b * 255 + a / 2) / a);
                }
                px[i] = Opaque24(r, g, b);
            }
        }
    }
    // The file is closed on every path after a successful open, before the result is reported.
    TIFFClose(t);
    if (!ok) {
        if (why) *why = "unreadable TIFF data";
        px.clear();
        return false;
    }
    *w = int(tw);
    *h = int(th);
    return true;
}

bool ReadQt(const std::string& path, const std::string& ext, int* w, int* h, std::vector<uint32_t>& px, std::string* why) {
    // For tif and tiff an empty format lets Qt detect the format from the content; other
    // extensions are given as a hint.
    QImageReader reader(QString::fromStdString(path), ext == "tif" || ext == "tiff" ? QByteArray() : QByteArray(ext.c_str()));
    reader.setDecideFormatFromContent(true);
    // size() reads only the header. An invalid size means the header gave none, and the limits are
    // then checked again after decoding.
    const QSize size = reader.size();
    if (size.isValid() && !SizeAllowed(size.width(), size.height())) {
        if (why) *why = "image too large or empty";
        return false;
    }
    QImage img = reader.read();
    if (img.isNull() || !SizeAllowed(img.width(), img.height())) {
        if (why) *why = reader.errorString().toStdString();
        return false;
    }
    // Only PNG keeps its alpha channel; every other image goes through the black-is-transparent
    // rule.
    const bool keepAlpha = ext == "png" && img.hasAlphaChannel();
    img = img.convertToFormat(keepAlpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    *w = img.width();
    *h = img.height();
    px.resize(size_t(*w) * size_t(*h));
    for (int y = 0; y < *h; ++y) {
        // After conversion each pixel of a scanline is one 32-bit 0xAARRGGBB word; in the RGB32
        // case only the lower 24 bits are used.
        const auto* row = reinterpret_cast<const uint32_t*>(img.constScanLine(y));
        for (int x = 0; x < *w; ++x) {
            const uint32_t p = row[x];
            px[size_t(y) * size_t(*w) + size_t(x)] =
                keepAlpha ? p : Opaque24((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
        }
    }
    return true;
}

}  // namespace

// The outputs are cleared first, so a failure leaves an empty image of size 0 × 0.
bool ReadPlacefileImage(const std::string& path, const std::string& ext, int* w, int* h, std::vector<uint32_t>& pixels,
                        std::string* why) {
    pixels.clear();
    *w = *h = 0;
    if (ext == "tif" || ext == "tiff") return ReadTiff(path, w, h, pixels, why);
    if (ext == "png" || ext == "bmp" || ext == "jpg" || ext == "jpeg") return ReadQt(path, ext, w, h, pixels, why);
    if (why) *why = "unknown image kind";
    return false;
}

}  // namespace nimbrel
