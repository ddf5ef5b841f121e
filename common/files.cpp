#include "common/files.h"
#include "common/shipped_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/strings.h"

namespace fs = std::filesystem;

namespace nimbrel {

int64_t FileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileReadable(const std::string& path) { return FileExists(path) && ::access(path.c_str(), R_OK) == 0; }

bool ForceDirectories(const std::string& path) {
    if (path.empty()) return false;
    std::error_code ec;
    fs::create_directories(path, ec);
    return DirectoryExists(path);
}

bool ReadFileBytes(const std::string& path, std::vector<uint8_t>& out) {
    out.clear();
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool ReadFileText(const std::string& path, std::string& out) {
    std::vector<uint8_t> b;
    if (!ReadFileBytes(path, b)) {
        out.clear();
        return false;
    }
    out.assign(b.begin(), b.end());
    return true;
}

std::string ReadTextFileCRLF(const std::string& path) {
    std::string out;
    for (const auto& l : ReadLines(path)) {
        out += l;
        out += "\r\n";
    }
    return out;
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::string text;
    if (!ReadFileText(path, text)) return {};
    return SplitLines(text);
}

std::string UniqueTempName(const std::string& path) {
    static std::atomic<uint64_t> counter{0};
    return path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1));
}

bool CopyFileIfMissing(const std::string& from, const std::string& to) {
    if (FileExists(to)) return true;
    std::vector<uint8_t> bytes;
    if (!ReadFileBytes(from, bytes)) return false;
    ForceDirectories(ExtractFileDir(to));
    return WriteFileAtomic(to, bytes.data(), bytes.size());
}

bool WriteFileAtomic(const std::string& path, const void* data, size_t size) {
    std::string tmp = UniqueTempName(path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const char* p = static_cast<const char*>(data);
    size_t left = size;
    bool ok = true;
    while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    // Make the rename itself durable.
    std::string dir = ExtractFileDir(path);
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

bool WriteFileAtomic(const std::string& path, std::string_view text) { return WriteFileAtomic(path, text.data(), text.size()); }

bool WriteLinesAtomic(const std::string& path, const std::vector<std::string>& lines, std::string_view eol) {
    std::string text;
    for (const auto& l : lines) {
        text += l;
        text += eol;
    }
    return WriteFileAtomic(path, text);
}

int64_t FolderSize(const std::string& path) {
    int64_t total = 0;
    std::error_code ec;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        const auto& e = *it;
        std::string name = e.path().filename().string();
        if (e.is_directory(ec)) {
            if (!name.empty() && name[0] == '.') continue;
            total += FolderSize(e.path().string());
        } else if (e.is_regular_file(ec)) {
            total += static_cast<int64_t>(e.file_size(ec));
        }
    }
    return total;
}

int ImageKindByExtension(std::string_view path) {
    std::string ext = LowerCase(ExtractFileExt(path));
    if (ext == ".bmp") return 0;
    if (ext == ".jpg" || ext == ".jpeg") return 1;
    if (ext == ".tga") return 2;
    if (ext == ".dds") return 4;
    if (ext == ".dib") return 6;
    if (ext == ".hdr") return 7;
    return 3;
}

std::string ExtractFileName(std::string_view path) {
    size_t s = path.find_last_of('/');
    return std::string(s == std::string_view::npos ? path : path.substr(s + 1));
}

std::string ExtractFileDir(std::string_view path) {
    size_t s = path.find_last_of('/');
    return s == std::string_view::npos ? std::string() : std::string(path.substr(0, s));
}

std::string ExtractFilePath(std::string_view path) {
    size_t s = path.find_last_of('/');
    return s == std::string_view::npos ? std::string() : std::string(path.substr(0, s + 1));
}

std::string ExtractFileExt(std::string_view path) {
    size_t s = path.find_last_of("./");
    if (s == std::string_view::npos || path[s] != '.') return {};
    return std::string(path.substr(s));
}

std::string ChangeFileExt(std::string_view path, std::string_view ext) {
    size_t s = path.find_last_of("./");
    if (s == std::string_view::npos || path[s] != '.') return std::string(path) + std::string(ext);
    return std::string(path.substr(0, s)) + std::string(ext);
}

std::string IncludeTrailingSlash(std::string_view path) {
    std::string p(path);
    if (p.empty() || p.back() != '/') p += '/';
    return p;
}

bool ReadExactlyAt(int fd, int64_t at, void* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, static_cast<char*>(buf) + got, n - got, at + int64_t(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

}  // namespace nimbrel
