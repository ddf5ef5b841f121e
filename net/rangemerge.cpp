// Merging neighbouring byte ranges into one request and splitting the answer back.
#include "net/rangemerge.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>

#include "common/files.h"
#include "net/transfer.h"

namespace nimbrel {

std::vector<MergedRange> MergeRanges(const std::vector<std::string>& ranges, int64_t maxGap) {
    struct R {
        int64_t a, b;
        size_t i;
    };
    std::vector<R> rs;
    std::vector<MergedRange> out;
    // Texts that are not byte ranges become groups of their own with start 0 and end -1, placed
    // before every range group.
    for (size_t i = 0; i < ranges.size(); ++i) {
        int64_t a = 0, b = -1;
        if (ParseByteRange(ranges[i], a, b)) {
            rs.push_back({a, b, i});
        } else {
            MergedRange m;
            m.start = 0;
            m.end = -1;
            m.pieces = {i};
            out.push_back(m);
        }
    }
    // The stable sort orders ranges by start and keeps equal starts in input order, so each
    // group's pieces are in file order.
    std::stable_sort(rs.begin(), rs.end(), [](const R& x, const R& y) { return x.a < y.a; });
    for (const R& r : rs) {
        if (maxGap >= 0 && !out.empty() && !out.back().pieces.empty()) {
            MergedRange& m = out.back();
            int64_t a0 = 0, b0 = -1;
            // A group whose last piece is not a byte range never takes more pieces.
            const bool lastIsRange = ParseByteRange(ranges[m.pieces.back()], a0, b0);
            // An open group reaches the end of the file: everything after its start is in it.
            if (lastIsRange && (m.end < 0 || r.a <= m.end + 1 + maxGap)) {
                // With maxGap 10, group 0-99 takes 105-200 because 105 <= 99 + 1 + 10, becoming
                // 0-200; an open-ended piece makes the whole group open.
                if (m.end >= 0) m.end = r.b < 0 ? -1 : std::max(m.end, r.b);
                m.pieces.push_back(r.i);
                continue;
            }
        }
        MergedRange m;
        m.start = r.a;
        m.end = r.b;
        m.pieces = {r.i};
        out.push_back(m);
    }
    return out;
}

namespace {
bool Fail(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
}
}  // namespace

bool SplitMergedFile(const std::string& mergedPath, const MergedRange& merged, const std::vector<std::string>& ranges,
                     const std::vector<std::string>& outPaths, std::string* why) {
    // Pieces are read with pread at their offset inside the merged file, which begins at
    // merged.start: in a group 1000-2999, range 1500-1999 is bytes 500 to 999.
    const int fd = ::open(mergedPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(why, "cannot open " + mergedPath);
    const int64_t size = FileSize(mergedPath);
    bool ok = true;
    for (size_t idx : merged.pieces) {
        int64_t a = 0, b = -1;
        if (idx >= ranges.size() || idx >= outPaths.size() || !ParseByteRange(ranges[idx], a, b)) {
            ok = Fail(why, "not a byte range");
            break;
        }
        const int64_t from = a - merged.start;
        const int64_t to = b < 0 ? size - 1 : b - merged.start;  // inclusive, in the merged file
        // A failing piece stops the loop; pieces written before it stay on disk.
        if (from < 0 || to >= size || to < from) {
            ok = Fail(why, "the answer is too short for " + ranges[idx]);
            break;
        }
        std::string data(static_cast<size_t>(to - from + 1), '\0');
        size_t got = 0;
        while (got < data.size()) {
            ssize_t n = ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(from + int64_t(got)));
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got != data.size() || !WriteFileAtomic(outPaths[idx], data)) {
            ok = Fail(why, "cannot write " + outPaths[idx]);
            break;
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace nimbrel
