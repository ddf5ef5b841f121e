#pragma once
// Writes zip archives for tests with libzip: regular entries, names of any shape (including the
// hostile ones an extractor must refuse) and symbolic-link entries.
#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace nimbrel::test {

struct ZipEntrySpec {
    std::string name;
    std::string data;
    bool symlink = false;  // the data is the link's target
};

// True when the archive was written.
inline bool MakeZip(const std::string& path, const std::vector<ZipEntrySpec>& entries) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) return false;
    for (const auto& e : entries) {
        void* copy = std::malloc(e.data.size() + 1);
        std::memcpy(copy, e.data.data(), e.data.size());
        zip_source_t* src = zip_source_buffer(z, copy, e.data.size(), 1);
        if (!src) {
            zip_discard(z);
            return false;
        }
        zip_int64_t idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
        if (idx < 0) {
            zip_source_free(src);
            zip_discard(z);
            return false;
        }
        const bool dir = !e.name.empty() && e.name.back() == '/';
        const uint32_t mode = e.symlink ? (S_IFLNK | 0777) : dir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
        zip_file_set_external_attributes(z, zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX, mode << 16);
    }
    return zip_close(z) == 0;
}

// The .shp, .shx and .dbf of a shapefile as entries named stem + extension.
inline std::vector<ZipEntrySpec> ShapefileZipEntries(const std::string& shpPath, const std::string& stem) {
    std::vector<ZipEntrySpec> out;
    for (const char* ext : {".shp", ".shx", ".dbf"}) {
        const std::string path = shpPath.substr(0, shpPath.size() - 4) + ext;
        std::ifstream f(path, std::ios::binary);
        out.push_back({stem + ext, std::string(std::istreambuf_iterator<char>(f), {})});
    }
    return out;
}

}  // namespace nimbrel::test
