#pragma once
// Small fixtures the placefile tests write themselves: icon sheets (PNG through Qt, TIFF through
// libtiff) and a scratch data folder.
#include <tiffio.h>

#include <QImage>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "common/paths.h"
#include "test_support.h"

namespace nimbrel::test {

// A sheet of cols × rows icons of w × h pixels; icon k (from 1) is filled with IconColour(k),
// except its top-left pixel, which is pure black.
inline uint32_t IconColour(int k) { return 0xFF000000u | uint32_t((k * 37) & 0xFF) << 16 | uint32_t((k * 91) & 0xFF) << 8 | 0x40; }

inline std::vector<uint32_t> SheetPixels(int cols, int rows, int w, int h) {
    std::vector<uint32_t> px(size_t(cols * w) * size_t(rows * h));
    for (int y = 0; y < rows * h; ++y)
        for (int x = 0; x < cols * w; ++x) {
            const int k = (y / h) * cols + (x / w) + 1;
            px[size_t(y) * size_t(cols * w) + size_t(x)] = (x % w == 0 && y % h == 0) ? 0xFF000000u : IconColour(k);
        }
    return px;
}

inline bool WritePng(const std::string& path, const std::vector<uint32_t>& argb, int w, int h, bool alpha) {
    QImage img(w, h, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.setPixel(x, y, argb[size_t(y) * size_t(w) + size_t(x)]);
    return img.save(QString::fromStdString(path), "PNG");
}

// An 8-bit RGBA TIFF (unassociated alpha) of the pixels; alphaOf gives each pixel's stored alpha.
inline bool WriteTiff(const std::string& path, const std::vector<uint32_t>& argb, int w, int h, uint8_t alpha = 255) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) return false;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(w));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(h));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
    uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(h));
    std::vector<uint8_t> row(size_t(w) * 4);
    bool ok = true;
    for (int y = 0; y < h && ok; ++y) {
        for (int x = 0; x < w; ++x) {
            const uint32_t p = argb[size_t(y) * size_t(w) + size_t(x)];
            row[size_t(x) * 4 + 0] = uint8_t(p >> 16);
            row[size_t(x) * 4 + 1] = uint8_t(p >> 8);
            row[size_t(x) * 4 + 2] = uint8_t(p);
            row[size_t(x) * 4 + 3] = alpha;
        }
        ok = TIFFWriteScanline(t, row.data(), uint32_t(y), 0) >= 0;
    }
    TIFFClose(t);
    return ok;
}

// A TIFF whose header claims w × h pixels but holds none.
inline bool WriteHugeTiffHeader(const std::string& path, uint32_t w, uint32_t h) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) return false;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
    const bool ok = TIFFWriteDirectory(t) != 0;
    TIFFClose(t);
    return ok;
}

inline void WriteText(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// A scratch folder with the program's paths below it (program folder = the scratch folder).
inline std::string PlacefileScratch(const std::string& name) {
    const std::string tmp = ScratchDir(name);
    SetPaths(ComputePaths(tmp, tmp + "user/", tmp + "all/"));
    return tmp;
}

}  // namespace nimbrel::test
