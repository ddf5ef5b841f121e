// The mirror table and the bucket listing format.
#include "net/sources.h"

#include <cstdio>
#include <mutex>

#include "common/files.h"
#include "common/strings.h"

namespace nimbrel {

// Prefixes lie below the NCEP root and bases are bucket roots, both ending in "/" as MirrorURL's
// plain concatenation needs.
std::vector<TSourceMirror> DefaultSourceMirrors() {
    // AQM's bucket (noaa-nws-naqfc-pds) keeps its own folder layout and ETSS has none, so
    // neither is listed.
    return {
        {"data/nccf/com/gfs/prod/", "https://noaa-gfs-bdp-pds.s3.amazonaws.com/"},
        {"data/nccf/com/gens/prod/", "https://noaa-gefs-pds.s3.amazonaws.com/"},
        {"data/nccf/com/hrrr/prod/", "https://noaa-hrrr-bdp-pds.s3.amazonaws.com/"},
        {"data/nccf/com/rap/prod/", "https://noaa-rap-pds.s3.amazonaws.com/"},
        {"data/nccf/com/nam/prod/", "https://noaa-nam-pds.s3.amazonaws.com/"},
        {"data/nccf/com/blend/prod/", "https://noaa-nbm-grib2-pds.s3.amazonaws.com/"},
        {"data/nccf/com/rtma/prod/", "https://noaa-rtma-pds.s3.amazonaws.com/"},
        {"data/nccf/com/urma/prod/", "https://noaa-urma-pds.s3.amazonaws.com/"},
    };
}

std::vector<TSourceMirror> ParseSourceMirrors(std::string_view text) {
    std::vector<TSourceMirror> out;
    for (const std::string& raw : SplitLines(text)) {
        const std::string line = Trim(raw);
        // Only lines whose first non-blank character is "#" are comments. The split below is at
        // the first '|'.
        if (line.empty() || line[0] == '#') continue;
        const size_t bar = line.find('|');
        if (bar == std::string::npos) continue;
        TSourceMirror m{Trim(line.substr(0, bar)), Trim(line.substr(bar + 1))};
        // A prefix that starts with "/", or has an empty, "." or ".." component or another
        // character, is dropped, so it can only name a path below the root.
        if (m.prefix.empty() || m.prefix[0] == '/' || !IsPlainKey(m.prefix)) continue;
        if (!StartsWithNoCase(m.base, "https://") && !StartsWithNoCase(m.base, "http://")) continue;
        // The base is later joined with paths and with a "?list-type=..." query, so characters
        // that would end or change the address are refused.
        if (m.base.find_first_of(" \t?#\"<>\\") != std::string::npos) continue;
        // Example: "gfs/prod" becomes "gfs/prod/", so prefix matching stops at a folder boundary.
        m.prefix = IncludeTrailingSlash(m.prefix);
        m.base = IncludeTrailingSlash(m.base);
        out.push_back(std::move(m));
    }
    return out;
}

std::string FormatSourceMirrors(const std::vector<TSourceMirror>& mirrors) {
    std::string s =
        "# Mirrors of the NCEP data tree: path below the NCEP root | base address of a bucket that\n"
        "# publishes the same files and .idx inventories under the same relative paths.\n";
    for (const auto& m : mirrors) s += m.prefix + "|" + m.base + "\n";
    return s;
}

// A missing file is created with the defaults. An unreadable one yields the defaults without being
// rewritten. An existing file with no valid line yields an empty table.
std::vector<TSourceMirror> LoadSourceMirrors(const std::string& path) {
    if (!FileExists(path)) {
        auto defaults = DefaultSourceMirrors();
        WriteFileAtomic(path, FormatSourceMirrors(defaults));
        return defaults;
    }
    std::string text;
    if (!ReadFileText(path, text)) return DefaultSourceMirrors();
    return ParseSourceMirrors(text);
}

// Ties keep the earlier entry because the comparison is strict. A relPath shorter than a prefix
// compares unequal, since substr returns the whole shorter text. Example: with "a/" and "a/b/",
// "a/b/c" picks "a/b/".
const TSourceMirror* MirrorForPath(const std::vector<TSourceMirror>& mirrors, std::string_view relPath) {
    const TSourceMirror* best = nullptr;
    for (const auto& m : mirrors)
        if (relPath.substr(0, m.prefix.size()) == m.prefix && (!best || m.prefix.size() > best->prefix.size()))
            best = &m;
    return best;
}

// mirror is expected to come from MirrorForPath; the min keeps substr in range. Example: prefix
// "a/b/" and "a/b/c.idx" give base + "c.idx".
std::string MirrorURL(const TSourceMirror& mirror, std::string_view relPath) {
    return mirror.base + std::string(relPath.substr(std::min(relPath.size(), mirror.prefix.size())));
}

namespace {
// Shared by all threads. SourceMirrors returns a copy, so callers iterate it without holding the
// lock.
std::mutex gMirrorsMu;
std::vector<TSourceMirror> gMirrors;
}  // namespace

void SetSourceMirrors(std::vector<TSourceMirror> mirrors) {
    std::lock_guard<std::mutex> lk(gMirrorsMu);
    gMirrors = std::move(mirrors);
}

std::vector<TSourceMirror> SourceMirrors() {
    std::lock_guard<std::mutex> lk(gMirrorsMu);
    return gMirrors;
}

std::vector<std::string> MirrorBases(const std::vector<TSourceMirror>& mirrors) {
    std::vector<std::string> out;
    for (const auto& m : mirrors) out.push_back(m.base);
    return out;
}

bool IsPlainKey(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-' || c == '/';
        if (!ok) return false;
    }
    std::string_view k = key;
    // One trailing "/" is dropped so a folder key passes, but "a//" still ends in an empty
    // component. Examples: "a/b/" is true, while "/a", "a//b", "./a" and "/" are false.
    if (k.back() == '/') k.remove_suffix(1);
    size_t at = 0;
    while (true) {
        const size_t slash = k.find('/', at);
        const std::string_view part = k.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        at = slash + 1;
    }
}

namespace {
std::string XmlUnescape(std::string_view s) {
    std::string out = ReplaceAll(s, "&lt;", "<");
    out = ReplaceAll(out, "&gt;", ">");
    out = ReplaceAll(out, "&quot;", "\"");
    out = ReplaceAll(out, "&apos;", "'");
    // "&amp;" is replaced last, so "&amp;lt;" turns into the text "&lt;" and not into "<".
    return ReplaceAll(out, "&amp;", "&");
}

// The texts of every <tag>...</tag> inside the blocks <outer>...</outer>.
std::vector<std::string> ElementsIn(std::string_view xml, std::string_view outer, std::string_view tag) {
    std::vector<std::string> out;
    const std::string open = "<" + std::string(outer) + ">", close = "</" + std::string(outer) + ">";
    const std::string topen = "<" + std::string(tag) + ">", tclose = "</" + std::string(tag) + ">";
    size_t at = 0;
    // Each block ends at the first closing outer tag after its start, and only the first inner tag
    // of a block is taken. A block without that tag adds nothing.
    while ((at = xml.find(open, at)) != std::string_view::npos) {
        const size_t end = xml.find(close, at);
        if (end == std::string_view::npos) break;
        const std::string_view block = xml.substr(at, end - at);
        const size_t a = block.find(topen);
        const size_t b = a == std::string_view::npos ? a : block.find(tclose, a);
        if (b != std::string_view::npos) out.push_back(XmlUnescape(block.substr(a + topen.size(), b - a - topen.size())));
        at = end + close.size();
    }
    return out;
}
}  // namespace

TBucketPage ParseBucketListing(std::string_view xml) {
    TBucketPage page;
    // Any answer without a ListBucketResult, such as an error document, yields ok false with every
    // list empty.
    if (xml.find("<ListBucketResult") == std::string_view::npos) return page;
    page.ok = true;
    page.prefixes = ElementsIn(xml, "CommonPrefixes", "Prefix");
    page.keys = ElementsIn(xml, "Contents", "Key");
    // Only the exact text "true" marks more pages. The token is unescaped here and encoded again
    // by BucketListURL.
    page.truncated = Trim(TextBetween(xml, "<IsTruncated>", "</IsTruncated>")) == "true";
    page.nextToken = XmlUnescape(Trim(TextBetween(xml, "<NextContinuationToken>", "</NextContinuationToken>")));
    return page;
}

std::string UrlEncodeValue(std::string_view value) {
    std::string out;
    // Bytes are read as unsigned char, so a byte above 0x7F becomes two hex digits: 0xC3 gives
    // "%C3", and a space gives "%20".
    for (unsigned char c : value) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // Room for "%XX" and the terminating NUL.
            char b[4];
            std::snprintf(b, sizeof b, "%%%02X", c);
            out += b;
        }
    }
    return out;
}

std::string BucketListURL(const std::string& base, const std::string& prefix, const std::string& token) {
    // The delimiter "/" is sent already encoded as "%2F". The token is encoded like the prefix, so
    // any reserved character in it stays part of the value.
    std::string url = base + "?list-type=2&prefix=" + UrlEncodeValue(prefix) + "&delimiter=%2F";
    if (!token.empty()) url += "&continuation-token=" + UrlEncodeValue(token);
    return url;
}

}  // namespace nimbrel
