#pragma once
// Image files → device: textures loaded from BMP/JPEG/PNG (optionally with a colour key).
// Saving pictures is render/image_files.h.
#include <cstdint>
#include <string>
#include <vector>

#include "render/device.h"

namespace nimbrel::gfx {

// Reads an image file as ARGB pixels (rows top-down). With a colour key (ARGB, alpha
// ignored) every texel of that colour becomes fully transparent black.
bool LoadImagePixels(const std::string& path, std::vector<uint32_t>* argb, int* w, int* h,
                     uint32_t colorKey = 0, bool useColorKey = false);
// A BGRA8 texture from an image file; 0 when the file is unreadable or creation fails.
TextureId LoadTextureFromFile(Device& d, const std::string& path, int* w = nullptr,
                              int* h = nullptr, uint32_t colorKey = 0, bool useColorKey = false);

}  // namespace nimbrel::gfx
