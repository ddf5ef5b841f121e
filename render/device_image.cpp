#include "render/device_image.h"

#include <QImage>
#include <QString>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace nimbrel::gfx {

bool LoadImagePixels(const std::string& path, std::vector<uint32_t>* argb, int* w, int* h,
                     uint32_t colorKey, bool useColorKey) {
    QImage img(QString::fromStdString(path));
    if (img.isNull()) return false;
    img = img.convertToFormat(QImage::Format_ARGB32);
    *w = img.width();
    *h = img.height();
    argb->resize(size_t(*w) * size_t(*h));
    for (int y = 0; y < *h; ++y)
        std::memcpy(argb->data() + size_t(y) * *w, img.constScanLine(y), size_t(*w) * 4);
    if (useColorKey)
        for (uint32_t& p : *argb)
            if ((p & 0xFFFFFF) == (colorKey & 0xFFFFFF)) p = 0;
    return true;
}

TextureId LoadTextureFromFile(Device& d, const std::string& path, int* w, int* h,
                              uint32_t colorKey, bool useColorKey) {
    std::vector<uint32_t> px;
    int iw = 0, ih = 0;
    if (!LoadImagePixels(path, &px, &iw, &ih, colorKey, useColorKey)) return 0;
    if (w) *w = iw;
    if (h) *h = ih;
    return d.CreateTexture(iw, ih, TextureFormat::BGRA8, TextureUsage::Managed, px.data());
}

}  // namespace nimbrel::gfx
