/*
 * Unpacks a zip archive with libzip in two passes over an archive opened read-only. The first pass
 * reads every entry's name, type and announced size, and refuses the whole archive on any bad
 * name, non-regular entry or size past the limits. Entries outside namePrefix are still checked in
 * that pass but are not kept. The second pass creates the destination folders and writes each kept
 * file through WriteEntry. If one write fails, the files this call already renamed into place are
 * unlinked.
 */
#include "net/zip_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/files.h"
#include "common/strings.h"

namespace nimbrel {

// The tests run in a fixed order: empty, then a leading '/', then a drive letter in the second
// character (as in "C:x"), then every byte, then each '/'-separated part. For example,
// "maps/../etc" passes the byte test but fails at the ".." part, and "a\b" fails at the backslash.
std::string ZipEntryNameProblem(const std::string& name) {
    if (name.empty()) return "empty entry name";
    if (name.front() == '/') return "absolute entry name: " + name;
    if (name.size() >= 2 && name[1] == ':') return "entry name with a drive: " + name;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) return "entry name with a control character";
        if (c == '\\') return "entry name with a backslash: " + name;
    }
    for (const auto& part : Explode("/", name))
        if (part == ".." || part == ".") return "entry name leaving its folder: " + name;
    return {};
}

namespace {

// zip_discard closes the archive without writing anything back, which suits an archive opened only
// for reading.
struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// One entry chosen in the checking pass, so the writing pass needs no second stat; size is the
// uncompressed size the archive announced.
struct Entry {
    zip_uint64_t index;
    std::string name;
    bool directory;
    zip_uint64_t size;
};

// Returns false so that callers can write "return Fail(...)"; error may be null.
bool Fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
}

// Whether the entry is a plain file (or folder) by what its maker recorded about it.
bool RegularEntry(zip_t* z, zip_uint64_t i, bool directory) {
    // Attributes that cannot be read count as not regular, which refuses the archive.
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(z, i, 0, &opsys, &attr) != 0) return false;
    if (opsys != ZIP_OPSYS_UNIX) return true;  // DOS attributes know no links
    // For Unix makers, the upper 16 bits of the external attributes hold st_mode. A symbolic link
    // stored with mode 0120777 has type S_IFLNK and is refused, whether it is a file or a folder
    // entry.
    const mode_t mode = mode_t(attr >> 16);
    if ((mode & S_IFMT) == 0) return true;     // no type recorded
    return directory ? S_ISDIR(mode) : S_ISREG(mode);
}

// Writes into a fresh temporary file beside target and renames it into place only after the whole
// entry was read. O_EXCL refuses an existing file or link at the temporary name. On any failure
// the temporary file is unlinked and why names the first problem found.
bool WriteEntry(zip_t* z, const Entry& e, const std::string& target, std::string* error) {
    const std::string temp = UniqueTempName(target);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(error, "cannot create " + temp);
    zip_file_t* f = zip_fopen_index(z, e.index, 0);
    bool ok = f != nullptr;
    std::string why = ok ? "" : std::string("cannot open entry ") + e.name + ": " + zip_strerror(z);
    zip_uint64_t total = 0;
    char buf[64 * 1024];
    while (ok) {
        zip_int64_t n = zip_fread(f, buf, sizeof buf);
        if (n < 0) {
            ok = false;
            why = "cannot read entry " + e.name + ": " + zip_file_strerror(f);
            break;
        }
        if (n == 0) break;
        total += zip_uint64_t(n);
        // Reading stops as soon as the data passes the announced size, so the announced sizes
        // summed against maxTotalBytes also bound what reaches the disk.
        if (total > e.size) {  // more than the archive announced
            ok = false;
            why = "entry " + e.name + " is longer than announced";
            break;
        }
        // Partial writes are resumed at off, and EINTR retries the same slice; a zero or failed
        // write ends the entry.
        for (zip_int64_t off = 0; off < n;) {
            ssize_t w = ::write(fd, buf + off, size_t(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                why = "cannot write " + temp;
                break;
            }
            off += w;
        }
    }
    if (f) zip_fclose(f);
    // The stream was fully read, so a smaller total means the entry is shorter than its header
    // said; this is also refused.
    if (ok && total != e.size) {
        ok = false;
        why = "entry " + e.name + " is shorter than announced";
    }
    // A close error counts only when nothing failed earlier, so why keeps the first reason.
    if (::close(fd) != 0 && ok) {
        ok = false;
        why = "cannot write " + temp;
    }
    // rename replaces an existing file at target in one step.
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
        ok = false;
        why = "cannot rename to " + target;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return Fail(error, why);
    }
    return true;
}

}  // namespace

bool ExtractZip(const std::string& zipPath, const std::string& destDirIn, const std::string& namePrefix,
                std::string* error, const ZipLimits& limits, std::vector<std::string>* written) {
    int err = 0;
    // ZIP_CHECKCONS makes zip_open check the archive's consistency before any entry is listed.
    ZipPtr z(zip_open(zipPath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
    if (!z) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        std::string why = std::string("cannot open ") + zipPath + ": " + zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return Fail(error, why);
    }
    const zip_int64_t count = zip_get_num_entries(z.get(), 0);
    if (count < 0) return Fail(error, "cannot list " + zipPath);
    if (count > limits.maxEntries) return Fail(error, "too many entries: " + std::to_string(count));

    // Every entry is checked first: one bad entry refuses the whole archive.
    std::vector<Entry> entries;
    int64_t totalBytes = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        // ZIP_FL_ENC_RAW returns the name bytes as stored, so the checks below see exactly what
        // will be joined to destDir.
        if (zip_stat_index(z.get(), zip_uint64_t(i), ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
            !(st.valid & ZIP_STAT_SIZE))
            return Fail(error, "unreadable entry " + std::to_string(i));
        const std::string name = st.name;
        if (std::strlen(st.name) != name.size()) return Fail(error, "entry name with a zero byte");
        if (std::string why = ZipEntryNameProblem(name); !why.empty()) return Fail(error, why);
        // A trailing '/' marks a folder entry; ZipEntryNameProblem has already refused an empty
        // name.
        const bool directory = name.back() == '/';
        if (!RegularEntry(z.get(), zip_uint64_t(i), directory))
            return Fail(error, "entry is not a regular file: " + name);
        // The prefix filter comes after the checks, so a bad entry outside the prefix still
        // refuses the archive, while its size does not count.
        if (!namePrefix.empty() && name.rfind(namePrefix, 0) != 0) continue;
        if (!directory) {
            // The first comparison rejects a size above the cap before it is cast to int64_t, so
            // the sum below cannot overflow.
            if (st.size > zip_uint64_t(limits.maxTotalBytes) || totalBytes + int64_t(st.size) > limits.maxTotalBytes)
                return Fail(error, "archive too large when unpacked");
            totalBytes += int64_t(st.size);
        }
        entries.push_back({zip_uint64_t(i), name, directory, st.size});
    }

    // Targets below are built by plain concatenation, so destDir must end in a slash.
    const std::string destDir = IncludeTrailingSlash(destDirIn);
    if (!ForceDirectories(destDir)) return Fail(error, "cannot create " + destDir);
    std::vector<std::string> done;
    for (const Entry& e : entries) {
        // A folder entry "a/b/" becomes destDir + "a/b".
        const std::string target = destDir + (e.directory ? e.name.substr(0, e.name.size() - 1) : e.name);
        if (e.directory) {
            ForceDirectories(target);
            continue;
        }
        const std::string dir = ExtractFileDir(target);
        struct stat ds;
        // A folder of the path that is a link (made by someone else) is not followed.
        if (dir + "/" != destDir && (::lstat(dir.c_str(), &ds) == 0 && !S_ISDIR(ds.st_mode)))
            return Fail(error, "not a folder: " + dir);
        if (!ForceDirectories(dir)) return Fail(error, "cannot create " + dir);
        std::string why;
        if (!WriteEntry(z.get(), e, target, &why)) {
            // Only files already renamed into place by this call are removed; the entry that
            // failed has already removed its own temporary file.
            for (const auto& p : done) ::unlink(p.c_str());
            return Fail(error, why);
        }
        done.push_back(target);
    }
    // written is filled only on success.
    if (written) *written = std::move(done);
    return true;
}

}  // namespace nimbrel
