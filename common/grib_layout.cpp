#include "common/grib_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/files.h"

namespace nimbrel {

namespace {

// Position of the next "GRIB" at or after `from`, or -1.
int64_t FindGrib(int fd, int64_t from, int64_t size) {
    std::vector<char> buf(1 << 16);
    for (int64_t at = from; at + 4 <= size;) {
        const size_t n = size_t(std::min<int64_t>(int64_t(buf.size()), size - at));
        if (!ReadExactlyAt(fd, at, buf.data(), n)) return -1;
        for (size_t i = 0; i + 4 <= n; ++i)
            if (std::memcmp(buf.data() + i, "GRIB", 4) == 0) return at + int64_t(i);
        if (n < 4 || at + int64_t(n) >= size) break;
        at += int64_t(n) - 3;
    }
    return -1;
}

}  // namespace

std::string TGribLayout::Problem() const {
    if (!opened) return "the file cannot be read";
    if (endsInsideMessage > 0) return "the file ends inside message " + std::to_string(endsInsideMessage);
    if (badEnd > 0) return "message " + std::to_string(badEnd) + " does not end with \"7777\"";
    if (complete == 0) return "no GRIB message in the file";
    return {};
}

TGribLayout ScanGribLayout(const std::string& path) {
    TGribLayout g;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0) return g;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return g;
    }
    g.opened = true;
    g.size = st.st_size;
    for (int64_t at = FindGrib(fd, 0, g.size); at >= 0; at = FindGrib(fd, at, g.size)) {
        unsigned char head[16] = {};
        const int64_t left = g.size - at;
        const int number = g.complete + 1;
        // "GRIB" and an edition number start a message; the word alone in other bytes does not.
        if (left < 8 || !ReadExactlyAt(fd, at, head, 8) || (head[7] != 1 && head[7] != 2)) {
            at += 4;
            continue;
        }
        if (left < 16 || !ReadExactlyAt(fd, at, head, 16)) {
            g.endsInsideMessage = number;
            break;
        }
        int64_t length = 0;
        if (head[7] == 2) {
            for (int i = 8; i < 16; ++i) length = (length << 8) | head[i];
            if (head[8] & 0x80) length = left + 1;  // beyond any file
        } else if (head[7] == 1) {
            length = (int64_t(head[4]) << 16) | (int64_t(head[5]) << 8) | head[6];
            // Above 8 MiB the indicator alone does not give the length: such a message must
            // run to the end of the file.
            if (length & 0x800000) length = left;
        }
        if (length < 16) {
            at += 4;
            continue;
        }
        if (length > left) {
            g.endsInsideMessage = number;
            break;
        }
        unsigned char tail[4];
        if (!ReadExactlyAt(fd, at + length - 4, tail, 4) || std::memcmp(tail, "7777", 4) != 0) {
            g.badEnd = number;
            break;
        }
        ++g.complete;
        at += length;
    }
    ::close(fd);
    return g;
}

}  // namespace nimbrel
