#pragma once
// Data sources besides NCEP's servers: the cloud buckets that publish the same files and .idx
// inventories under the same relative paths, further back in time.
//
// The table "sources.dat" in the data folder maps a path prefix below the NCEP root (the form
// the catalogue's templates use, e.g. "data/nccf/com/hrrr/prod/") to the base address of its
// mirror bucket. It is plain text, one "prefix|base" per line, "#" comments; the user may edit
// it. A missing file is written with the defaults.
//
// Bucket listings are ListObjectsV2 XML answers ("?list-type=2&prefix=...&delimiter=/"): the
// rolled-up folders are <CommonPrefixes><Prefix>, the objects <Contents><Key>; a long listing
// comes in pages joined by continuation tokens.
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

struct TSourceMirror {
    std::string prefix;  // below the NCEP root, ending in "/"
    std::string base;    // bucket address, ending in "/"
};

// The shipped table: NOAA's open-data buckets.
std::vector<TSourceMirror> DefaultSourceMirrors();
// Lines that are no "prefix|base" pair with a plain prefix and an http(s) base are skipped.
std::vector<TSourceMirror> ParseSourceMirrors(std::string_view text);
std::string FormatSourceMirrors(const std::vector<TSourceMirror>& mirrors);
// Reads the table at path; writes the defaults there first when it does not exist.
std::vector<TSourceMirror> LoadSourceMirrors(const std::string& path);
// The mirror whose prefix is the longest one that relPath starts with, or nullptr.
const TSourceMirror* MirrorForPath(const std::vector<TSourceMirror>& mirrors, std::string_view relPath);
// relPath (below the NCEP root) on the mirror: base + the part after the prefix.
std::string MirrorURL(const TSourceMirror& mirror, std::string_view relPath);

// The process-wide table (set at start from "sources.dat"; empty until then).
void SetSourceMirrors(std::vector<TSourceMirror> mirrors);
std::vector<TSourceMirror> SourceMirrors();
// The base addresses of a table (NetConfig::mirrorBases).
std::vector<std::string> MirrorBases(const std::vector<TSourceMirror>& mirrors);

// A bucket key or a name taken from a listing: letters, digits, ".", "_", "-" and "/" only,
// no empty, "." or ".." component (a trailing "/" of a folder is allowed).
bool IsPlainKey(std::string_view key);

struct TBucketPage {
    bool ok = false;                    // a ListBucketResult
    std::vector<std::string> prefixes;  // <CommonPrefixes><Prefix>
    std::vector<std::string> keys;      // <Contents><Key>
    bool truncated = false;
    std::string nextToken;              // <NextContinuationToken>
};
TBucketPage ParseBucketListing(std::string_view xml);

// The listing address for prefix (with "/" as delimiter), continuing after token when given.
std::string BucketListURL(const std::string& base, const std::string& prefix, const std::string& token = "");
// Query-string encoding of a value (unreserved characters kept, the rest %XX).
std::string UrlEncodeValue(std::string_view value);

}  // namespace nimbrel
