#pragma once
// Installing a downloaded resource: a detailed Natural Earth layer is unpacked into
// DataDir + "geodata/10m/", the coarse layer it replaces gets its first style's zoom limits,
// and the new layer is queued for loading; the zip is deleted once unpacked. UI thread.
#include <string>

#include "net/zip_extract.h"

namespace nimbrel {

// One install-on-demand layer: the shapefile's name, the address path on Natural Earth's
// server, the caption shown while it loads and the check box that asks for it.
struct TOnDemandLayer {
    const char* box;
    const char* name;
    const char* urlPath;
    const char* caption;
};
// The six layers, in the order of their boxes.
const TOnDemandLayer (&OnDemandLayers())[6];
// The layer whose address ends in urlOrPath's file name (nullptr when none).
const TOnDemandLayer* OnDemandLayerForUrl(const std::string& url);

enum class TInstallOutcome {
    Installed,     // unpacked, queued for loading, zip deleted
    NothingToDo,   // no zip at the path (a cancelled or failed fetch)
    OpenDocument,  // the manual: the caller hands path to the desktop
    UnzipFailed,   // "Error unzipping file"; the zip stays
    Unknown,       // an address this program does not install
};

struct TInstallResult {
    TInstallOutcome outcome = TInstallOutcome::Unknown;
    std::string loadedPath;  // the shapefile queued for loading
    std::string error;       // the reason an unpack failed
};

// The message shown when unpacking fails.
inline constexpr const char* kUnzipErrorText = "Error unzipping file";

// Installs the resource fetched from url into path (the request's local file).
TInstallResult ProcessDownloadedFile(const std::string& url, const std::string& path, const ZipLimits& limits = {});

// Sets the first style's limits of the loaded layer at path (threshold1, threshold2) on a copy
// installed in place of the layer; false when no such layer or it has no style.
bool SetFirstStyleThresholds(const std::string& layerPath, float threshold1, float threshold2);

}  // namespace nimbrel
