#pragma once
// Unpacking downloaded zip archives (map layers, county roads) on libzip.
//
// Every entry is checked before anything is written: names that are absolute or hold "..",
// a backslash or a control character, symbolic links and other non-regular entries, and
// archives past the entry or size cap refuse the whole archive. Each file is then written
// through a temporary file beside its final name and renamed into place.
#include <cstdint>
#include <string>
#include <vector>

namespace nimbrel {

struct ZipLimits {
    int64_t maxEntries = 4096;                    // entries in the archive
    int64_t maxTotalBytes = int64_t(2) << 30;     // uncompressed bytes of the extracted entries
};

// Why an entry name may not be written below a folder ("" when it may).
std::string ZipEntryNameProblem(const std::string& name);

// Extracts the regular files of zipPath into destDir (created when missing). With a non-empty
// namePrefix only entries whose names begin with it are extracted. Directory entries only
// create their folders. On failure nothing of this call stays behind (files already renamed
// into place by it are removed) and error says why. written receives the paths created.
bool ExtractZip(const std::string& zipPath, const std::string& destDir, const std::string& namePrefix,
                std::string* error = nullptr, const ZipLimits& limits = {},
                std::vector<std::string>* written = nullptr);

}  // namespace nimbrel
