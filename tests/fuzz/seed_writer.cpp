// Writes the seeds of the binary record files (settings image, palette defaults, custom
// sources, a product cache) with the program's own encoders, so that they always match the
// current layouts: seed_writer <corpus folder>  (one sub-folder per harness).
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/files.h"
#include "grib/palettes.h"
#include "settings/settings.h"
#include "workflow/custom_sources.h"
#include "workflow/product_list.h"

using namespace nimbrel;

namespace {

std::string g_root;

bool Write(const std::string& harness, const std::string& name, const void* data, size_t size) {
    const std::string dir = g_root + "/" + harness;
    std::filesystem::create_directories(dir);
    if (WriteFileAtomic(dir + "/" + name, data, size)) return true;
    std::fprintf(stderr, "seed_writer: cannot write %s/%s\n", dir.c_str(), name.c_str());
    return false;
}

bool Write(const std::string& harness, const std::string& name, const std::vector<uint8_t>& bytes) {
    return Write(harness, name, bytes.data(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: seed_writer <corpus folder>\n");
        return 2;
    }
    g_root = argv[1];
    bool ok = true;

    TSettingsRec s;
    SettingsImage image = SettingsToImage(s);
    ok &= Write("settings", "default.dat", image.data(), image.size());
    s.DisplayWidth = 1920;
    s.TimezoneName = "CEST";
    s.CustomBackgroundFile = "/home/user/background.png";
    s.HTTPTimeout = 1000000;
    image = SettingsToImage(s);
    ok &= Write("settings", "edited.dat", image.data(), image.size());
    image[16] = 100;  // time zone offset out of range
    image[25] = 0;    // capture quality out of range
    ok &= Write("settings", "out_of_range.dat", image.data(), image.size());
    ok &= Write("settings", "short.dat", image.data(), 700);

    ok &= Write("pal_defaults", "two.dat",
                EncodePaletteDefaults({{"2 m above ground:TEMPERATURE", "500mbtemp"}, {"TEMPERATURE", "M_WIND2"}}));

    std::vector<uint8_t> sources(2 * kCustomSourceRecSize);
    EncodeCustomSource({"Local run", "/data/gfs.t00z.pgrb2.0p25.f000", false, false}, sources.data());
    EncodeCustomSource({"", "http://127.0.0.1:8080/data/run.grib2.idx", false, true}, sources.data() + kCustomSourceRecSize);
    ok &= Write("custom_sources", "two.dat", sources);
    // A record whose temporary byte is set: once listed twice on reload and dropped by the next save.
    EncodeCustomSource({"marked", "/data/marked.grib2", true, false}, sources.data());
    ok &= Write("custom_sources", "marked_temporary.dat", sources);

    // An inventory followed by its product cache; the last record names a line it does not have.
    std::string cached = "1:0:d=2014040112:TMP:2 m above ground:6 hour fcst:\n"
                         "2:4000:d=2014040112:UGRD:10 m above ground:6 hour fcst:\n"
                         "3:8000:d=2014040112:VGRD:10 m above ground:6 hour fcst:\n"
                         "\n#parsed\n";
    const TParsedProductRec recs[] = {{"2 m above ground", "TEMPERATURE", "6 hour fcst", 0},
                                      {"10 m above ground", "U-COMPONENT OF WIND", "", 1},
                                      {"10 m above ground", "V-COMPONENT OF WIND", "", 2},
                                      {"surface", "TOTAL PRECIPITATION", "", 40}};
    for (const TParsedProductRec& r : recs) {
        uint8_t rec[kParsedProductRecSize] = {};
        EncodeParsedProductRec(r, rec);
        cached.append(reinterpret_cast<const char*>(rec), sizeof rec);
    }
    ok &= Write("product_list", "cached.idx", cached.data(), cached.size());
    return ok ? 0 : 1;
}
