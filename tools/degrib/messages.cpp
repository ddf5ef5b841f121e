#include "messages.h"

#include <cstring>
#include <filesystem>
#include <memory>

#include <signal.h>
#include <unistd.h>

namespace degrib {

namespace {

unsigned g_watchdogSeconds = 0;  // set once at start, before any decoding

void Arm() {
    if (g_watchdogSeconds) alarm(g_watchdogSeconds);
}

unsigned long long BigEndian(const unsigned char* p, int n) {
    unsigned long long v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

void EnableWatchdog(unsigned seconds) { g_watchdogSeconds = seconds; }

namespace {
char g_partialFile[4096];
volatile sig_atomic_t g_hasPartialFile = 0;
}  // namespace

void SetPartialFile(const char* path) {
    g_hasPartialFile = 0;
    if (!path) return;
    const size_t n = std::strlen(path);
    if (n >= sizeof g_partialFile) return;
    std::memcpy(g_partialFile, path, n + 1);
    g_hasPartialFile = 1;
}

void RemovePartialFile() {
    if (g_hasPartialFile) ::unlink(g_partialFile);
    g_hasPartialFile = 0;
}

FileScan ScanFile(const std::string& path) {
    FileScan scan;
    std::error_code ec;
    std::FILE* fp = std::filesystem::is_regular_file(path, ec) ? std::fopen(path.c_str(), "rb") : nullptr;
    if (!fp) {
        scan.readError = true;
        return scan;
    }
    std::fseek(fp, 0, SEEK_END);
    scan.fileSize = std::ftell(fp);
    long pos = 0;
    std::vector<unsigned char> buf(1 << 16);
    while (pos < scan.fileSize) {
        // Find the next "GRIB" marker from pos.
        long found = -1;
        long at = pos;
        while (found < 0 && at < scan.fileSize) {
            std::fseek(fp, at, SEEK_SET);
            size_t got = std::fread(buf.data(), 1, buf.size(), fp);
            if (got < 4) break;
            for (size_t i = 0; i + 3 < got; ++i) {
                if (buf[i] == 'G' && buf[i + 1] == 'R' && buf[i + 2] == 'I' && buf[i + 3] == 'B') {
                    found = at + static_cast<long>(i);
                    break;
                }
            }
            if (found < 0) at += static_cast<long>(got) - 3;
        }
        if (found < 0) break;
        unsigned char head[16] = {};
        std::fseek(fp, found, SEEK_SET);
        size_t got = std::fread(head, 1, sizeof head, fp);
        int edition = got >= 8 ? head[7] : 0;
        long length = 0;
        if (edition == 2 && got >= 16)
            length = static_cast<long>(BigEndian(head + 8, 8));
        else if (edition == 1 && got >= 8)
            length = static_cast<long>(BigEndian(head + 4, 3));
        if ((edition != 1 && edition != 2) || length < 16) {
            pos = found + 4;  // a stray "GRIB" inside other bytes
            continue;
        }
        if (length > scan.fileSize - found) {
            scan.truncated = true;
            scan.truncatedLength = length;
            break;
        }
        scan.messages.push_back({found, length, edition});
        pos = found + length;
    }
    long end = scan.messages.empty() ? 0 : scan.messages.back().offset + scan.messages.back().length;
    scan.trailingBytes = scan.fileSize - end;
    std::fclose(fp);
    return scan;
}

namespace {

// Splits a GRIB2 message into one stand-alone message per field. A message may repeat sections
// 2-7 (or 3-7, 4-7); each section 7 closes a field made of the latest sections 1-6 seen so far.
// Section 6 with indicator 254 reuses the last bitmap that was actually coded.
std::vector<std::vector<unsigned char>> SplitFields(const std::vector<unsigned char>& m) {
    struct Sec {
        size_t pos = 0, len = 0;
    };
    std::vector<std::vector<unsigned char>> out;
    Sec last[8];
    Sec codedBitmap;
    size_t pos = 16;
    while (pos + 5 <= m.size() && std::memcmp(&m[pos], "7777", 4) != 0) {
        size_t len = static_cast<size_t>(BigEndian(&m[pos], 4));
        int num = m[pos + 4];
        // Section 6 holds at least its bitmap indicator after the 5-byte header.
        if (len < 5 || len > m.size() - pos || num < 1 || num > 7 || (num == 6 && len < 6))
            throw DecodeError{{"Bad section length in message"}};
        if (num == 2) last[3] = last[4] = last[5] = last[6] = Sec{};
        last[num] = {pos, len};
        if (num == 6 && m[pos + 5] != 254) codedBitmap = last[6];
        if (num == 7) {
            std::vector<unsigned char> f(m.begin(), m.begin() + 16);
            for (int k = 1; k <= 7; ++k) {
                Sec sec = last[k];
                if (k == 6 && sec.len && m[sec.pos + 5] == 254 && codedBitmap.len) sec = codedBitmap;
                if (sec.len) f.insert(f.end(), m.begin() + static_cast<long>(sec.pos),
                                      m.begin() + static_cast<long>(sec.pos + sec.len));
            }
            f.insert(f.end(), {'7', '7', '7', '7'});
            unsigned long long total = f.size();
            for (int i = 0; i < 8; ++i) f[8 + i] = static_cast<unsigned char>(total >> (8 * (7 - i)));
            out.push_back(std::move(f));
        }
        pos += len;
    }
    return out;
}

int CountSection7(const std::vector<unsigned char>& m, size_t size) {
    int count = 0;
    size_t pos = 16;
    while (pos + 5 <= size && std::memcmp(&m[pos], "7777", 4) != 0) {
        size_t len = static_cast<size_t>(BigEndian(&m[pos], 4));
        if (len < 5) break;
        if (m[pos + 4] == 7) ++count;
        pos += len;
    }
    return count;
}

// ecCodes reads a little past the end of some damaged messages (complex packing with broken
// group widths). Every message it sees is followed by this many zero bytes we own, so such a
// read stays inside our memory and the damage shows as an error instead of a crash.
constexpr size_t kReadPadding = 1 << 20;

void WithHandle(const unsigned char* data, size_t len, int index, const std::function<void(codes_handle*, int)>& fn) {
    Arm();
    codes_handle* h = codes_handle_new_from_message(nullptr, data, len);
    if (!h) throw DecodeError{{"Problems decoding the message"}};
    std::unique_ptr<codes_handle, int (*)(codes_handle*)> guard(h, codes_handle_delete);
    fn(h, index);
}

}  // namespace

void ForEachField(std::FILE* fp, const MessageSpan& m, const std::function<void(codes_handle*, int)>& fn) {
    const size_t length = static_cast<size_t>(m.length);
    std::vector<unsigned char> bytes(length + kReadPadding);
    std::fseek(fp, m.offset, SEEK_SET);
    if (std::fread(bytes.data(), 1, length, fp) != length) throw DecodeError{{"Ran out of file"}};
    if (m.edition != 2 || CountSection7(bytes, length) <= 1) {
        WithHandle(bytes.data(), length, 0, fn);
        return;
    }
    // Several fields in one message (U and V, for instance): each one is decoded on its own.
    bytes.resize(length);
    auto fields = SplitFields(bytes);
    for (size_t i = 0; i < fields.size(); ++i) {
        const size_t fieldLength = fields[i].size();
        fields[i].resize(fieldLength + kReadPadding);
        WithHandle(fields[i].data(), fieldLength, static_cast<int>(i), fn);
    }
}

}  // namespace degrib
