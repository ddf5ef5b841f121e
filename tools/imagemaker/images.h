// The images the program ships (glyph sheets, line profiles, lookup textures) are drawn here at
// build time rather than kept as binary files in the sources. Each family of images lives in a
// file of its own and is listed once in ShippedImages().
#pragma once

#include <QImage>

#include <string>
#include <vector>

namespace nimbrel::images {

struct ShippedImage {
    std::string name;    // file name in the program folder, e.g. "line_smooth1.png"
    QImage (*draw)();    // draws the whole image; must be deterministic
};

// Every shipped image, in a stable order.
const std::vector<ShippedImage>& ShippedImages();

// Draws `name`, or returns a null image when no such image is shipped.
QImage DrawShippedImage(const std::string& name);

// Writes every shipped image into `folder` (made when missing). An image whose file already holds
// the same pixels is left untouched, so its time stamp only moves when it changes.
// Returns false and fills `error` when an image cannot be written.
bool WriteShippedImages(const std::string& folder, std::string& error);

}  // namespace nimbrel::images
