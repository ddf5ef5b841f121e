#pragma once
// Saved pictures of the map: the image writers (PNG/JPEG/BMP through Qt, our own TGA, DDS and
// Radiance HDR), the world file that places an image on the earth for GIS programs, and the
// provenance stamp every picture carries (model, run, hour, product, source, version).
// Plain C++ on top of QtGui's image writer; no device and no widgets.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "render/render.h"

namespace nimbrel {

// Where a picture's data came from. One entry per forecast hour a picture or a video shows;
// the fields that do not apply stay empty.
struct TStampEntry {
    std::string model;         // "GFS 0.25"
    std::string run;           // "2024-06-01 12Z"
    std::string forecastHour;  // "F006"
    std::string validTime;     // "2024-06-01 18:00 UTC"
    std::string product;       // the inventory line of the product
    std::string source;        // "https://…/file.grib2 bytes 1234-5678" or a local path
    bool operator==(const TStampEntry&) const = default;
};

struct TImageStamp {
    std::string version;              // the program's name and version
    std::vector<TStampEntry> entries;  // the drawn layers' frames (several hours in a video)

    bool Empty() const { return entries.empty(); }
    // "Nimbrel.Model", "Nimbrel.Run", … with the values of the first entry, then "Software",
    // "Source" and "Description" (the standard PNG keywords). Several entries join their
    // values with "; ".
    std::vector<std::pair<std::string, std::string>> Fields() const;
    // One line per entry: "GFS 0.25 run 2024-06-01 12Z F006 valid … | product | source".
    std::vector<std::string> Lines() const;
    // The one line drawn at the bottom-left of an image ("Stamp source on image").
    std::string ShortLine() const;
};

// The program's name and version as stamped on files.
std::string ProgramVersionText();

namespace gfx {

// Writes opaque ARGB pixels (rows top-down) in the format the extension names (the image-kind
// rule: .bmp/.dib BMP, .jpg/.jpeg JPEG, .tga Targa, .dds DirectDraw surface, .hdr Radiance,
// anything else PNG). The file is written to a temporary name and renamed, so a failed save
// leaves an older file untouched. The stamp goes into PNG text chunks, the JPEG comment, the
// Targa image ID and the HDR header; BMP and DDS carry none. False with the reason in *error.
bool SaveImageFile(const std::vector<uint32_t>& argb, int w, int h, const std::string& path,
                   const TImageStamp* stamp = nullptr, std::string* error = nullptr);

// "Stamp source on image": draws `line` in one row at the bottom-left of opaque ARGB pixels
// (light text on a dark band). False when nothing was drawn (no line, or no QGuiApplication to
// give fonts).
bool DrawStampLine(std::vector<uint32_t>& argb, int w, int h, const std::string& line);

// The encoders behind SaveImageFile (whole files in memory).
std::vector<uint8_t> EncodeTga(const std::vector<uint32_t>& argb, int w, int h,
                               const std::string& imageId = {});
std::vector<uint8_t> EncodeDds(const std::vector<uint32_t>& argb, int w, int h);
std::vector<uint8_t> EncodeHdr(const std::vector<uint32_t>& argb, int w, int h,
                               const std::vector<std::string>& comments = {});

}  // namespace gfx

// ---- world files ----

// The six numbers of a world file: x size of a pixel, two rotation terms, y size (negative),
// and the longitude and latitude of the centre of the top-left pixel.
struct TWorldFile {
    double dx = 0, rotY = 0, rotX = 0, dy = 0, lon = 0, lat = 0;
};

// The world file's name: the extension's first and last letters followed by "w" (.png →
// .pgw, .jpg and .jpeg → .jgw, .bmp → .bpw, .tga → .taw, .dds → .dsw, .hdr → .hrw);
// ".wld" is appended to a name without an extension.
std::string WorldFileName(const std::string& imagePath);

// The world file of a W × H image of the panel's view. The image shows the panel's extent
// stretched to W × H, so a pixel covers the panel's degrees × (panel width / W) and
// × (panel height / H). False (with the reason for the status line) in 3D or on a tilted map,
// where no affine placement exists.
bool MakeWorldFile(const TMapScale& panelScale, int panelWidth, int panelHeight, int width,
                   int height, bool globe3D, int tilt, TWorldFile* out, std::string* why);

// Six lines with a point as decimal separator.
std::string WorldFileText(const TWorldFile& wf);
// Written through a temporary file; false with the reason.
bool SaveWorldFile(const std::string& imagePath, const TWorldFile& wf, std::string* error);

}  // namespace nimbrel
