/*
 * Carries out the settings window's housekeeping commands on files. It exports and imports a
 * settings image through the settings file functions. It reports the size of the download folder
 * tree and prunes it. It reads or removes the network log in the data folder.
 */
#include "settings/housekeeping.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "common/files.h"
#include "common/paths.h"

namespace nimbrel {

namespace fs = std::filesystem;

bool ExportSettingsFile(const TSettingsRec& s, const std::string& pathIn, std::string* written) {
    std::string path = pathIn;
    // Only the name part is checked, so a dot in a folder name does not stop the extension:
    // "a.b/cfg" becomes "a.b/cfg.nfssettings".
    if (ExtractFileExt(ExtractFileName(path)).empty()) path += kSettingsFileExtension;
    if (written) *written = path;
    return SaveSettingsFile(s, path);
}

TImportResult ImportSettingsFile(const std::string& path, TSettingsRec& s) {
    TImportResult r;
    if (!FileExists(path)) {
        r.message = "The settings file " + path + " does not exist. Nothing was changed.";
        return r;
    }
    // The size is checked before reading, so a large file of the wrong kind is never loaded, and
    // both shorter and longer files are refused.
    const int64_t size = FileSize(path);
    if (size != int64_t(kSettingsSize)) {
        r.message = "The file " + path + " is not a settings file (" + std::to_string(size) + " bytes instead of " +
                    std::to_string(kSettingsSize) + "). Nothing was changed.";
        return r;
    }
    std::vector<uint8_t> bytes;
    // The length is checked again because the file may have changed since FileSize.
    if (!ReadFileBytes(path, bytes) || bytes.size() != kSettingsSize) {
        r.message = "The settings file " + path + " could not be read. Nothing was changed.";
        return r;
    }
    SettingsImage img;
    std::memcpy(img.data(), bytes.data(), kSettingsSize);
    s = SettingsFromImage(img, &r.badFields);
    // LoadSettingsFile resets the default file when its version byte differs, so an image from an
    // older version would otherwise be dropped at the next start.
    s.SettingsVersion = kSettingsVersion;
    r.ok = true;
    if (!r.badFields.empty()) {
        std::string names;
        for (const auto& f : r.badFields) names += (names.empty() ? "" : ", ") + f;
        r.message = "Some imported settings were out of range and were set to their defaults: " + names;
    }
    return r;
}

std::string DownloadedDataSizeText(const std::string& folder) {
    // nearbyint uses the current rounding mode; under the default one, 2.5 MiB reads "2MB".
    const double mib = double(FolderSize(folder)) / (1024.0 * 1024.0);
    return std::to_string(static_cast<long long>(std::nearbyint(mib))) + "MB";
}

int ClearOldDownloads(const std::string& folder, int keepDepth, int depth, int days,
                      std::chrono::system_clock::time_point now) {
    int removed = 0;
    std::error_code ec;
    // An error while listing ends the loop quietly and keeps the count reached so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path();
        struct stat st;
        // lstat: a link is looked at as a link, never as what it points to.
        if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        // Only whole seconds of the modification time are used.
        const auto changed = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
        const double age = std::chrono::duration<double>(now - changed).count() / 86400.0;
        // Folders less than keepDepth levels deep are never removed, only searched. With keepDepth
        // 1, the top-level folders stay and their old sub-folders go. Young folders are searched
        // too, for old folders inside them.
        if (depth < keepDepth || age <= days) {
            removed += ClearOldDownloads(p.string(), keepDepth, depth + 1, days, now);
        } else {
            std::error_code rec;
            fs::remove_all(p, rec);  // removes links inside, not their targets
            // One is counted per removed folder, not for the folders inside it.
            if (!rec) ++removed;
        }
    }
    return removed;
}

std::string NetworkLogPath() { return DataDir() + "network.log"; }

bool NetworkLogText(std::string& text) {
    text.clear();
    // A missing log returns false with empty text.
    if (!FileExists(NetworkLogPath())) return false;
    return ReadFileText(NetworkLogPath(), text);
}

// False both when the log is absent and when it cannot be removed.
bool ClearNetworkLog() { return ::unlink(NetworkLogPath().c_str()) == 0; }

}  // namespace nimbrel
