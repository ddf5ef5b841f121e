#pragma once
// What a finished download must look like before it takes its final name in the cache, and
// before a cached copy is used again. A server may answer 200 with an error page, or close the
// connection early without having announced a length: such bytes never reach the cache.
#include <string>

namespace nimbrel {

enum class TDownloadKind {
    Plain,      // listings, pages, anything unmanaged: no content rule
    GribFile,   // a whole GRIB file (".full"): complete messages from "GRIB" to "7777"
    Inventory,  // a ".idx" inventory: one "n:offset:d=date:..." line per message
};

// The kind of a cache file: whole GRIB files end in ".full"; inventories are asked for as such.
TDownloadKind DownloadKindOf(const std::string& localPath, bool inventory);

// True when the file at path is a complete file of its kind; otherwise why says what is wrong.
bool CheckDownloadedFile(TDownloadKind kind, const std::string& path, std::string* why = nullptr);

// A cached file about to be used again: true when it exists and passes its check. A file that
// fails is deleted (so that it is fetched again) and why says what was wrong with it.
bool CachedFileUsable(const std::string& path, TDownloadKind kind, std::string* why = nullptr);

}  // namespace nimbrel
