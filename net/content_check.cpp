/*
 * Decides whether a downloaded or cached file really is a whole file of its kind before the cache
 * keeps or reuses it. DownloadKindOf chooses the rule from the path and the caller's inventory
 * flag, and CheckDownloadedFile opens the file once and hands the descriptor to the GRIB or
 * inventory check. CachedFileUsable adds the existence and size tests and deletes any file that
 * fails, so the next request fetches it again. Every failure reports its reason through the
 * optional why string.
 */
#include "net/content_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/files.h"
#include "common/grib_layout.h"
#include "common/strings.h"

namespace nimbrel {

namespace {

// Lets each check write `return Fail(why, ...)`; the text is dropped when the caller passed no
// why.
bool Fail(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
}

// Closes the descriptor when the check returns on any path; a failed open (-1) is skipped.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A whole GRIB file as a server sends it: "GRIB" first, then whole messages to the end of the
// file. A file cut inside a message, or an error page, fails.
bool CheckGrib(int fd, const std::string& path, std::string* why) {
    char head[4] = {};
    if (!ReadExactlyAt(fd, 0, head, 4) || std::memcmp(head, "GRIB", 4) != 0)
        return Fail(why, "not a GRIB file: it does not start with \"GRIB\"");
    // The cheap four-byte test comes first, so an error page is turned down before the whole file
    // is scanned message by message.
    const TGribLayout layout = ScanGribLayout(path);
    if (!layout.Whole()) return Fail(why, layout.Problem());
    return true;
}

// "n[.m]:offset:d=YYYYMMDDHH[mm]:" at the start of every non-blank line.
bool InventoryLineOk(std::string_view line) {
    size_t p = 0;
    // Moves p over at most maxLen digits and is true when at least one was read; for "12:..."
    // digits(9) reads two and stops at ':'.
    auto digits = [&](size_t maxLen) {
        size_t s = p;
        while (p < line.size() && line[p] >= '0' && line[p] <= '9' && p - s < maxLen) ++p;
        return p > s;
    };
    if (!digits(9)) return false;
    if (p < line.size() && line[p] == '.') {
        ++p;
        if (!digits(9)) return false;
    }
    if (p >= line.size() || line[p++] != ':') return false;
    if (!digits(19)) return false;
    if (p >= line.size() || line[p++] != ':') return false;
    if (line.substr(p, 2) != "d=") return false;
    p += 2;
    size_t s = p;
    // Only 10 or 12 date digits pass: 11 digits fail the length test, and with 13 the thirteenth
    // is not the ':' that must follow.
    if (!digits(12) || (p - s != 10 && p - s != 12)) return false;
    return p < line.size() && line[p] == ':';
}

bool CheckInventory(int fd, int64_t size, std::string* why) {
    if (size <= 0) return Fail(why, "empty inventory");
    // Inventories are text of a few hundred kB at most; a bigger one is no inventory.
    constexpr int64_t kMaxInventory = 64 << 20;
    if (size > kMaxInventory) return Fail(why, "inventory of " + std::to_string(size) + " bytes");
    std::string text(size_t(size), '\0');
    if (!ReadExactlyAt(fd, 0, text.data(), text.size())) return Fail(why, "cannot read the inventory");
    // text is never empty here (size > 0 above), so back() is defined.
    if (text.back() != '\n') return Fail(why, "the inventory ends inside a line");
    size_t lineNo = 0, lines = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        ++lineNo;
        // Blank lines are skipped but still counted in lineNo, so the reported number is the
        // line's place in the file.
        if (!Trim(line).empty()) {
            if (!InventoryLineOk(line)) return Fail(why, "inventory line " + std::to_string(lineNo) + " is no inventory line");
            ++lines;
        }
        at = end + 1;
    }
    // A file of blank lines only is treated like an empty one.
    if (lines == 0) return Fail(why, "empty inventory");
    return true;
}

}  // namespace

TDownloadKind DownloadKindOf(const std::string& localPath, bool inventory) {
    if (inventory) return TDownloadKind::Inventory;
    if (localPath.size() >= 5 && localPath.compare(localPath.size() - 5, 5, ".full") == 0) return TDownloadKind::GribFile;
    return TDownloadKind::Plain;
}

bool CheckDownloadedFile(TDownloadKind kind, const std::string& path, std::string* why) {
    // Plain files are accepted without being opened.
    if (kind == TDownloadKind::Plain) return true;
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat st {};
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return Fail(why, "cannot open " + path);
    return kind == TDownloadKind::GribFile ? CheckGrib(f.fd, path, why) : CheckInventory(f.fd, st.st_size, why);
}

bool CachedFileUsable(const std::string& path, TDownloadKind kind, std::string* why) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Fail(why, "not cached");
    // A zero-size file fails without a content check; either failure falls through to the unlink.
    if (st.st_size > 0 && CheckDownloadedFile(kind, path, why)) return true;
    // For a failed content check, why already holds the reason that CheckDownloadedFile gave.
    if (st.st_size == 0 && why) *why = "empty file";
    ::unlink(path.c_str());
    return false;
}

}  // namespace nimbrel
