// The placefile parser: one pass over the file's lines, a statement handler per keyword and a
// content handler per block. Everything here runs on a loader thread and touches no device.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>

#include "common/files.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/strings.h"
#include "placefiles/placefile.h"
#include "render/render.h"

namespace nimbrel {

namespace {

// Used only to turn an Icon's angle from degrees to radians (90 becomes about 1.5708).
constexpr double kPi = 3.14159265358979323846;

// Returns a view into the caller's characters, so it is valid only while that text lives; a string
// made only of blanks becomes empty.
std::string_view TrimView(std::string_view t) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!t.empty() && blank(t.front())) t.remove_prefix(1);
    while (!t.empty() && blank(t.back())) t.remove_suffix(1);
    return t;
}

std::optional<double> Real(std::string_view s) { return ParseFloat(TrimView(s)); }

// An integer field: a whole number inside the 32-bit range (a fraction fails).
std::optional<int> Int32(std::string_view s) {
    // The range is checked on the parsed value, so " 42 " gives 42 and "3000000000" fails.
    auto v = ParseInt(TrimView(s));
    if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return int(*v);
}

// A real rounded to the nearest integer (halves to even), inside the 32-bit range.
std::optional<int> Rounded(std::string_view s) {
    // The range is checked before rounding; "2.5" gives 2 and "3.5" gives 4.
    auto v = Real(s);
    if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return int(RoundHalfEven(*v));
}

// A colour component: rounded and kept as 32 bits, so that shifting and OR without masking
// lets a value above 255 spill into its neighbour.
std::optional<uint32_t> Component(std::string_view s) {
    auto v = Real(s);
    if (!v) return std::nullopt;
    // A component of 256 in the red place becomes 0x01000000 after its shift, which adds 1 to
    // alpha instead of failing.
    return uint32_t(uint64_t(RoundHalfEven(*v)));
}

// The plain split of a content line without allocations: the first fields (trimmed) and the
// count of all fields.
struct Fields {
    // Only the first eight fields are stored; n still counts every field, so callers can tell a
    // nine-field line from an eight-field one.
    std::array<std::string_view, 8> f;
    size_t n = 0;
    size_t size() const { return n; }
    // An index past the stored array yields an empty view rather than reading outside it.
    std::string_view operator[](size_t i) const { return i < f.size() ? f[i] : std::string_view(); }
};
// Commas always cut, with no quote handling: "a,b,,c" gives four fields and an empty line gives
// one empty field.
Fields SplitFields(std::string_view data) {
    Fields out;
    size_t start = 0;
    while (true) {
        size_t pos = data.find(',', start);
        std::string_view v = data.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
        if (out.n < out.f.size()) out.f[out.n] = TrimView(v);
        ++out.n;
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return out;
}

// Nothing is masked, so each part is expected to be 0–255 for the layout ARGB.
uint32_t ComposeColour(uint32_t a, uint32_t r, uint32_t g, uint32_t b) {
    return (a << 24) | (r << 16) | (g << 8) | b;
}

// The colour of a content line: red, green, blue with five fields (alpha 255), all four with
// six, otherwise `current`; nullopt when a colour field is not a number.
std::optional<uint32_t> FieldColour(const Fields& f, uint32_t current) {
    // With two to four fields, or seven or more, the current colour is kept; "35.0, -97.0, 255, 0,
    // 0" gives 0xFFFF0000.
    if (f.size() != 5 && f.size() != 6) return current;
    auto r = Component(f[2]), g = Component(f[3]), b = Component(f[4]);
    std::optional<uint32_t> a = f.size() == 6 ? Component(f[5]) : std::optional<uint32_t>(255);
    if (!r || !g || !b || !a) return std::nullopt;
    return ComposeColour(*a, *r, *g, *b);
}

}  // namespace

// ---------------------------------------------------------------- format helpers

std::string Unquote(std::string_view value) {
    // Removes one pair only when both ends of the trimmed text are quotes; the inside is not
    // trimmed, and an unbalanced "abc is returned as it stands.
    std::string_view t = TrimView(value);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') return std::string(t.substr(1, t.size() - 2));
    return std::string(t);
}

// A literal backslash-n becomes CR LF. After one pair of quotes is removed, a leftover "" or "",
// counts as empty text.
std::string PlacefileText(std::string_view value) {
    std::string s = Unquote(value);
    if (s.find("\\n") != std::string::npos) s = ReplaceAll(s, "\\n", "\r\n");
    std::string_view t = TrimView(s);
    if (t == "\"\"" || t == "\"\",") s.clear();
    return s;
}

// Quotes are ignored, so a comma inside quoted text still cuts; the result always has at least one
// field.
std::vector<std::string> PlainSplit(std::string_view data) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t pos = data.find(',', start);
        std::string_view f = data.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
        out.emplace_back(TrimView(f));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return out;
}

// Commas between double quotes do not cut. With tail 3, "2, 0, hover, more" gives four fields, and
// the third reads "hover, more".
std::vector<std::string> QuotedSplit(std::string_view data, size_t tail) {
    std::vector<std::string> fields;
    bool quoted = false;
    size_t start = 0;
    // The last character is not examined: it never cuts and never toggles the quote state.
    for (size_t i = 0; i + 1 < data.size(); ++i) {
        const char c = data[i];
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted) {
            fields.emplace_back(data.substr(start, i - start));
            start = i + 1;
        }
    }
    fields.emplace_back(data.substr(start));
    // A tail of 0 turns the merging off.
    if (tail >= 1 && fields.size() > tail) {
        // Fields past the tail are appended to it (the count still includes them; they keep
        // their own text too).
        std::string& t = fields[tail - 1];
        for (size_t i = tail; i < fields.size(); ++i) {
            t += ',';
            t += fields[i];
        }
    }
    // A field is copied only when trimming actually shortened it.
    for (auto& f : fields) {
        std::string_view v = TrimView(f);
        if (v.size() != f.size()) f = std::string(v);
    }
    return fields;
}

std::string PlacefileCacheDir() { return DataDir() + "placefile/"; }

std::string ResourceCacheName(const std::string& url) {
    return PlacefileCacheDir() + Fnv1aText(ReplaceAll(url, "https://", "http://")) + ".dat";
}

// Accepts only a plain file name directly inside the cache folder. It rejects the folder itself,
// "." and "..", any name with a separator or a control character, and any path whose prefix does
// not match exactly (the comparison is case-sensitive).
bool IsInPlacefileCache(const std::string& path) {
    const std::string dir = PlacefileCacheDir();
    if (path.size() <= dir.size() || path.compare(0, dir.size(), dir) != 0) return false;
    std::string_view name(path.data() + dir.size(), path.size() - dir.size());
    if (name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 32) return false;
    return true;
}

// Backslashes count as separators, so a dot in a folder name is not an extension: "dir.v2\icon"
// gives empty, and "Icons/Arrow.PNG" gives "png".
std::string PlacefileImageExtension(std::string_view name) {
    std::string n = ReplaceAll(name, "\\", "/");
    size_t slash = n.find_last_of('/');
    size_t dot = n.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string ext = LowerCase(n.substr(dot + 1));
    for (const char* ok : {"png", "jpg", "jpeg", "bmp", "tif", "tiff"})
        if (ext == ok) return ext;
    return {};
}

// Joins a resource name to the placefile's location. A remote name is kept unchanged; otherwise
// the result is remote when the location is.
std::string ResolveResourcePath(const std::string& location, const std::string& name) {
    if (IsRemotePath(name)) return name;
    const std::string loc = ReplaceAll(location, "\\", "/");
    const std::string nm = ReplaceAll(name, "\\", "/");
    namespace fs = std::filesystem;
    if (IsRemotePath(loc)) {
        // "scheme://host" stays; the path part is combined and normalised, never above the root.
        size_t schemeEnd = loc.find("://");
        size_t pathStart = schemeEnd == std::string::npos ? loc.size() : loc.find('/', schemeEnd + 3);
        if (pathStart == std::string::npos) pathStart = loc.size();
        std::string root = loc.substr(0, pathStart);
        std::string path = loc.substr(pathStart);
        size_t q = path.find('?');
        if (q != std::string::npos) path.resize(q);
        std::string dir = path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
        fs::path combined = (!nm.empty() && nm.front() == '/') ? fs::path(nm) : fs::path(dir.empty() ? std::string("/") : dir) / nm;
        std::string norm = combined.lexically_normal().generic_string();
        // Leading ".." of a path above the root are dropped.
        while (norm.rfind("/../", 0) == 0) norm.erase(0, 3);
        if (norm == "/..") norm = "/";
        // Ensures a separator between the host and the path, so root + norm never glues them
        // together.
        if (norm.empty() || norm.front() != '/') norm = "/" + norm;
        return root + norm;
    }
    // A local name starting with "/" is taken as it is; any other name is joined to the location's
    // folder. Native separators are used in the result.
    fs::path combined = (!nm.empty() && nm.front() == '/') ? fs::path(nm) : fs::path(ExtractFilePath(loc)) / nm;
    return combined.lexically_normal().string();
}

// Rejects stray continuation bytes, lead bytes from 0xF8 up, truncated sequences, overlong forms,
// surrogates and values above U+10FFFF. "C3 A9" passes; a lone E9 byte followed by ASCII fails.
bool IsValidUtf8(std::string_view s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        int len;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
        else return false;
        // The length check comes before any continuation byte is read, so the index stays inside
        // s.
        if (i + size_t(len) > n) return false;
        for (int k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + size_t(k)]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += size_t(len);
    }
    return true;
}

// Each byte becomes one code point: bytes below 0x80 and from 0xA0 up keep their own number, and
// 0x80–0x9F go through the table. The uint16_t entries stay below 0x10000, so three UTF-8 bytes
// always suffice; 0xE9 becomes C3 A9.
std::string Windows1252ToUtf8(std::string_view text) {
    // 0x80–0x9F; 0 marks the five undefined codes, which map to the C1 control of that number.
    static const uint16_t k80[32] = {0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
                                     0x2039, 0x0152, 0, 0x017D, 0, 0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                                     0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};
    std::string out;
    // The extra eighth is room for multi-byte output, to avoid regrowing the string.
    out.reserve(text.size() + text.size() / 8);
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        uint32_t cp = c;
        if (c >= 0x80 && c < 0xA0 && k80[c - 0x80]) cp = k80[c - 0x80];
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// ---------------------------------------------------------------- the layer

TMapPlacefileLayer::TMapPlacefileLayer(std::string loc) : Location(std::move(loc)) {
    // The cache file name depends only on the location text, so the same location always maps to
    // the same LocalPath.
    LocalPath = PlacefileCacheDir() + Fnv1aText(Location) + ".tplacefile";
}

TMapPlacefileLayer::~TMapPlacefileLayer() {
    // The same call Run makes before it drops the tessellator, for the case where the layer still
    // holds one.
    if (pTesselator) pTesselator->Unvolatize();
}

// errno is captured first, before the string work below can change it. With a limit of N, messages
// 1 to N are stored, message N+1 becomes the "Too many messages" line, and later ones are dropped;
// the counter stops at N+1.
void TMapPlacefileLayer::AddParseMessage(const std::string& text, int64_t n) {
    const int code = errno;
    if (messageCount > kPlacefileMaxMessages) return;
    ++messageCount;
    if (messageCount > kPlacefileMaxMessages) {
        eMessages += "Too many messages: the rest are not shown. (Line " + std::to_string(n) + ") [0]\r\n";
        return;
    }
    eMessages += text + " (Line " + std::to_string(n) + ") [" + std::to_string(code) + "]\r\n";
}

// ---------------------------------------------------------------- the parser proper

class PlacefileParser {
public:
    // Both the projector and L.Globe record the view mode the scene coordinates are computed in.
    PlacefileParser(TMapPlacefileLayer& layer, bool globe) : L(layer) {
        projector_.Globe3D = globe;
        L.Globe = globe;
    }
    void Run(const std::string& path);

private:
    enum class Block { None, Line, Triangles, Image, Polygon };

    TFloatPoint Scene(double lat, double lon) const {
        gfx::Vec3 s = projector_.GeoToScene(lat, lon);
        return {s.x, s.y, s.z};
    }
    template <class C>
    C& Add() {
        auto c = std::make_unique<C>();
        C& ref = *c;
        L.Commands.push_back(std::move(c));
        commandIndex_ = L.Commands.size() - 1;
        return ref;
    }
    void Message(const std::string& text) { L.AddParseMessage(text, line_); }
    // Fields 1 and 2 of a content line as scene coordinates.
    std::optional<TFloatPoint> ScenePoint(const Fields& f) const {
        std::optional<double> lat, lon;
        if (f.size() < 2 || !(lat = Real(f[0])) || !(lon = Real(f[1]))) return std::nullopt;
        return Scene(*lat, *lon);
    }
    bool TakeVertex() {
        // There are two caps, per block and per layer. The notice appears once per block, because
        // the flag is reset when a block opens; the layer count persists, so after the layer cap
        // every later block reports once and adds nothing.
        if (blockVertices_ >= kPlacefileMaxBlockVertices || L.vertexCount_ >= kPlacefileMaxLayerVertices) {
            if (!vertexCapReported_) Message("Error: too many vertices - the rest of the block is skipped.");
            vertexCapReported_ = true;
            return false;
        }
        ++blockVertices_;
        ++L.vertexCount_;
        return true;
    }
    void EnsureTessellator() {
        // The tessellator is created on first need with the colour and view mode of that moment.
        // It serves every polygon of this parse and is dropped at the end of Run.
        if (!L.pTesselator) {
            L.pTesselator = std::make_unique<render::TPolygonTessellator>(colour_, projector_.Globe3D, 100130);
            L.pTesselator->SetRenderer(&projector_);
        }
    }

    void HandleLine(std::string_view text);
    void Statement(std::string_view keyword, std::string_view data);
    void Content(std::string_view text);
    void EndBlock();
    void IconFile(std::string_view data);
    void Image(std::string_view data);
    // The file a resource name stands for (a cache file for remote ones, a per-layer copy for
    // local ones); empty when there is none.
    std::string ResourceFile(const std::string& name, const std::string& copyName, bool& isCopy);

    TMapPlacefileLayer& L;
    Renderer projector_;  // GeoToScene of the parse's view mode only
    uint32_t colour_ = 0xFFFFFFFF;
    // Nesting depth of Object statements; Icon and Text inside an object keep raw lon/lat instead
    // of scene points.
    int objectDepth_ = 0;
    int64_t line_ = 0;
    Block block_ = Block::None;
    // Index of the most recently added command, used in the tessellation error message.
    size_t commandIndex_ = 0;
    size_t blockVertices_ = 0;
    bool vertexCapReported_ = false;
    // Set by the command cap; ends the line loop and suppresses the size message.
    bool stop_ = false;
    // Polygon block state.
    uint32_t polygonColour_ = 0xFFFFFFFF;
    // Set by a polygon's first vertex; a later vertex equal to that reference closes the current
    // contour.
    bool hasReference_ = false;
    double refLat_ = 0, refLon_ = 0;
};

// A fresh parser is built for each call, so block, depth and colour state never carry over between
// parses.
void TMapPlacefileLayer::Parse(const std::string& path, bool globe) {
    PlacefileParser(*this, globe).Run(path);
}

void PlacefileParser::Run(const std::string& path) {
    L.Commands.clear();
    std::string data;
    bool truncated = false;
    {
        // When the file cannot be opened, data stays empty, no line is read and the layer ends
        // with no commands.
        std::FILE* f = std::fopen(path.c_str(), "rb");
        if (f) {
            // Only as much room as the file needs, up to the limit (the file may still grow).
            const int64_t size = FileSize(path);
            // A negative size clamps to 0; the read below then finds nothing, and the fgetc probe
            // notices the remaining data.
            data.resize(size_t(std::clamp<int64_t>(size, 0, kPlacefileMaxBytes)));
            size_t got = std::fread(data.data(), 1, data.size(), f);
            data.resize(got);
            // Reading one byte more tells whether the file held more than was read.
            truncated = std::fgetc(f) != EOF;
            // Only a read that stopped short of the limit can take more; otherwise the file is
            // truncated at exactly the limit.
            if (truncated && got < size_t(kPlacefileMaxBytes)) {
                // Grown while being read: take what fits.
                std::fseek(f, long(got), SEEK_SET);
                data.resize(size_t(kPlacefileMaxBytes));
                data.resize(got + std::fread(data.data() + got, 1, data.size() - got, f));
                truncated = std::fgetc(f) != EOF;
            }
            std::fclose(f);
        }
    }
    // A file that is not valid UTF-8 is Windows-1252 text.
    if (!IsValidUtf8(data)) data = Windows1252ToUtf8(data);
    std::string_view rest(data);
    while (!rest.empty() && !stop_) {
        // Checked before every line, so Abandon stops the parse within one line.
        if (L.freeFlag.load(std::memory_order_acquire)) break;
        // Lines end at '\n' only; a trailing '\r' is removed later by the trim in HandleLine.
        size_t nl = rest.find('\n');
        std::string_view ln = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        // Reset per line, so the code a message shows comes from this line's own work.
        errno = 0;
        if (ln.size() > kPlacefileMaxLineBytes) {
            Message("Error: line too long - skipped.");
        } else {
            HandleLine(ln);
        }
        ++line_;
    }
    if (truncated && !stop_) Message("Error: placefile larger than 32 MiB - the rest is skipped.");
    // Polygons have already written their own vertex processors, so the tessellator is no longer
    // needed once the lines are done.
    if (L.pTesselator) {
        L.pTesselator->Unvolatize();
        L.pTesselator.reset();
    }
    // An open block keeps what it read: its command simply has no finished geometry.
    if (block_ == Block::Triangles || block_ == Block::Image || block_ == Block::Line || block_ == Block::Polygon) {
        // An unfinished polygon loses its contours. An open Line, Triangles or Image block keeps
        // its raw vertices but gets no vb or vbData.
        if (block_ == Block::Polygon) static_cast<TMapPlacefileDrawingCommand_Polygon&>(*L.Commands.back()).buffer.clear();
        block_ = Block::None;
    }
}

// The ';' cut also applies inside quotes: hover text "a;b" keeps only "a.
void PlacefileParser::HandleLine(std::string_view raw) {
    // Comment cut at the first ";" (quotes do not protect it), code 28 → 29, trim.
    size_t semi = raw.find(';');
    if (semi != std::string_view::npos) raw = raw.substr(0, semi);
    std::string buf;
    // The line is copied only when a 0x1C byte is present, and then every 0x1C becomes 0x1D.
    if (raw.find('\x1c') != std::string_view::npos) {
        buf.assign(raw);
        for (char& c : buf)
            if (c == '\x1c') c = '\x1d';
        raw = buf;
    }
    std::string_view text = TrimView(raw);
    if (text.empty()) return;
    const size_t colon = text.find(':');
    // Inside a block, lines without a colon are content, and any colon line other than End: is
    // ignored, so a Color: statement within Triangles has no effect.
    if (block_ != Block::None) {
        if (colon == std::string_view::npos) {
            Content(text);
        } else if (EqualsNoCase(text.substr(0, colon), "END")) {
            EndBlock();
        }
        return;
    }
    // Outside a block, a line without a colon is ignored.
    if (colon == std::string_view::npos) return;
    // The keyword ends at the first colon; the data keeps any later colons, such as those in an
    // address.
    Statement(text.substr(0, colon), text.substr(colon + 1));
}

void PlacefileParser::Statement(std::string_view keyword, std::string_view data) {
    // The cap is checked before every statement, including Title and Font, which add no command.
    if (L.Commands.size() >= kPlacefileMaxCommands) {
        Message("Error: too many drawing commands - the rest of the file is skipped.");
        stop_ = true;
        return;
    }
    // Keywords match in any case; unknown keywords are ignored without a message.
    const std::string key = UpperCase(keyword);
    if (key == "TITLE") {
        L.Title = std::string(TrimView(data));
    } else if (key == "THRESHOLD") {
        auto v = Real(data);
        // Finiteness is tested after narrowing to float, so 1e300 is rejected.
        if (!v || !std::isfinite(float(*v))) return Message("Error: Threshold - bad data section.");
        Add<TMapPlacefileDrawingCommand_Threshold>().value = float(*v);
    } else if (key == "COLOR") {
        // The command is added before the data is checked; a bad line leaves a command with its
        // default value and colour_ unchanged.
        auto& c = Add<TMapPlacefileDrawingCommand_Color>();
        std::string joined;
        size_t i = 0;
        // Splits on spaces and tabs and rejoins with commas: "255 0 0" becomes "255,0,0,". Alpha
        // is always 255 for Color.
        while (i < data.size()) {
            size_t j = data.find_first_of(" \t", i);
            if (j == std::string_view::npos) j = data.size();
            if (j > i) {
                joined.append(data.substr(i, j - i));
                joined += ',';
            }
            i = j + 1;
        }
        auto f = Explode(",", joined);
        std::optional<uint32_t> r, g, b;
        if (f.size() >= 3) r = Component(f[0]), g = Component(f[1]), b = Component(f[2]);
        if (!r || !g || !b) return Message("Error: Color - bad data section.");
        c.value = ComposeColour(255, *r, *g, *b);
        colour_ = c.value;
    } else if (key == "REFRESH" || key == "REFRESHSECONDS") {
        // Stored rounded, half to even: "1.5" gives 2 and "2.5" gives 2.
        auto v = Rounded(data);
        if (!v) return Message(key == "REFRESH" ? "Error: Refresh - bad data section." : "Error: RefreshSeconds - bad data section.");
        (key == "REFRESH" ? L.Refresh : L.RefreshSeconds) = *v;
    } else if (key == "ICONFILE") {
        IconFile(data);
    } else if (key == "ICON") {
        // Fields are latitude, longitude, angle in degrees, the two ids, and optional hover text.
        // Tail 6 keeps commas in the hover text; on failure the command stays, only partly filled.
        auto& c = Add<TMapPlacefileDrawingCommand_Icon>();
        auto f = QuotedSplit(data, 6);
        auto fail = [&] { Message("Error: Icon - bad data section."); };
        std::optional<double> lat, lon, angle;
        std::optional<int> fId, iId;
        if (f.size() < 5 || !(lat = Real(f[0])) || !(lon = Real(f[1]))) return fail();
        // Inside an Object the point stays as X = longitude, Y = latitude, not as a scene point.
        c.eCoord = objectDepth_ > 0;
        c.pt = c.eCoord ? TFloatPoint{*lon, *lat, 0} : Scene(*lat, *lon);
        if (!(angle = Real(f[2]))) return fail();
        c.angle = float(*angle * kPi / 180);
        if (!(fId = Rounded(f[3]))) return fail();
        c.fId = *fId;
        if (!(iId = Rounded(f[4]))) return fail();
        c.iId = *iId;
        if (f.size() >= 6) {
            c.hoverText = Unquote(f[5]);
            if (c.hoverText.find("\\n") != std::string::npos) c.hoverText = ReplaceAll(c.hoverText, "\\n", "\r\n");
        }
    } else if (key == "FONT") {
        auto f = PlainSplit(data);
        std::optional<int> slot, size, flags;
        // Slot 1 to kPlacefileSlots, and size and flags must fit 16 bits. "1, 12, 0, Sans" fills
        // Fonts[0] with size −12.
        if (f.size() < 4 || !(slot = Int32(f[0])) || *slot < 1 || *slot > kPlacefileSlots || !(size = Int32(f[1])) ||
            !(flags = Int32(f[2])) || *size < -32767 || *size > 32767 || *flags < -32768 || *flags > 32767)
            return Message("Error: Font - error assembling font.");
        TPlacefileThreadSafeFont& font = L.Fonts[size_t(*slot - 1)];
        font.font = -1;
        // The font name keeps at most 255 characters.
        font.name = Unquote(f[3]).substr(0, 255);
        font.size = int16_t(-*size);
        font.flags = int16_t(*flags);
        font.create = true;
    } else if (key == "TEXT") {
        auto& c = Add<TMapPlacefileDrawingCommand_Text>();
        // Fields are latitude, longitude, font id, text and optional hover text; tail 5 keeps
        // commas in the hover text.
        auto f = QuotedSplit(data, 5);
        std::optional<double> lat, lon;
        std::optional<int> fId;
        if (f.size() < 4 || !(lat = Real(f[0])) || !(lon = Real(f[1]))) return Message("Error: Text - bad data section.");
        c.eCoord = objectDepth_ > 0;
        c.pt = c.eCoord ? TFloatPoint{*lon, *lat, 0} : Scene(*lat, *lon);
        if (!(fId = Int32(f[2]))) return Message("Error: Text - bad data section.");
        c.fId = *fId;
        c.text = PlacefileText(f[3]);
        if (f.size() >= 5) c.hoverText = PlacefileText(f[4]);
    } else if (key == "OBJECT") {
        // The command is added even when the position fails, but only a parsed position raises the
        // depth.
        auto& c = Add<TMapPlacefileDrawingCommand_ObjectBegin>();
        auto f = PlainSplit(data);
        std::optional<double> lat, lon;
        if (f.size() < 2 || !(lat = Real(f[0])) || !(lon = Real(f[1]))) return Message("Error: Object - error parsing statment.");
        c.pt = Scene(*lat, *lon);
        ++objectDepth_;
    } else if (key == "END") {
        Add<TMapPlacefileDrawingCommand_ObjectEnd>();
        // Depth may go negative; a later Object then brings it back only to 0, so icons inside
        // that object use scene coordinates.
        if (--objectDepth_ < 0) Message("Warning: Apparently extraneous End: statement.");
    } else if (key == "LINE") {
        auto& c = Add<TMapPlacefileDrawingCommand_Line>();
        // Fields are width, flags and optional hover text; an empty flags field keeps the default.
        auto f = QuotedSplit(data, 3);
        std::optional<int> width, flags;
        if (f.size() < 2 || !(width = Int32(f[0]))) return Message("Error: Line - bad data header.");
        c.width = *width;
        if (!TrimView(f[1]).empty()) {
            if (!(flags = Int32(f[1]))) return Message("Error: Line - bad data header.");
            c.flags = *flags;
        }
        if (f.size() >= 3) c.hoverText = PlacefileText(f[2]);
        // The block opens only after a valid header; after a bad header the content lines fall
        // outside any block and are ignored.
        block_ = Block::Line;
        blockVertices_ = 0;
        vertexCapReported_ = false;
    } else if (key == "TRIANGLES") {
        Add<TMapPlacefileDrawingCommand_Triangle>();
        block_ = Block::Triangles;
        blockVertices_ = 0;
        vertexCapReported_ = false;
    } else if (key == "IMAGE") {
        Image(data);
    } else if (key == "POLYGON") {
        Add<TMapPlacefileDrawingCommand_Polygon>();
        EnsureTessellator();
        polygonColour_ = colour_;
        hasReference_ = false;
        block_ = Block::Polygon;
        blockVertices_ = 0;
        vertexCapReported_ = false;
    } else if (key == "PLACE") {
        auto& c = Add<TMapPlacefileDrawingCommand_Place>();
        auto f = PlainSplit(data);
        std::optional<double> lat, lon;
        if (f.size() < 3 || !(lat = Real(f[0])) || !(lon = Real(f[1]))) return Message("Error: Place - bad data section.");
        c.pt = Scene(*lat, *lon);
        c.text = Unquote(f[2]);
    }
}

void PlacefileParser::Content(std::string_view text) {
    // No statement runs inside a block, so the last command is always the one the block opened.
    TMapPlacefileDrawingCommand& last = *L.Commands.back();
    switch (block_) {
        case Block::Line: {
            auto& c = static_cast<TMapPlacefileDrawingCommand_Line&>(last);
            // The vertex is appended before its datum is checked, so a bad line still leaves a
            // default vertex and uses up cap.
            if (!TakeVertex()) return;
            c.vertices.emplace_back();
            auto p = ScenePoint(SplitFields(text));
            if (!p) return Message("Error: Line - bad content datum.");
            c.vertices.back() = *p;
            return;
        }
        case Block::Triangles: {
            auto& c = static_cast<TMapPlacefileDrawingCommand_Triangle&>(last);
            if (!TakeVertex()) return;
            c.vertices.emplace_back();
            TCustomVertex& v = c.vertices.back();
            // Accepts "lat, lon" (current colour), "lat, lon, r, g, b" or the same plus alpha.
            const Fields f = SplitFields(text);
            auto p = ScenePoint(f);
            if (!p) return Message("Error: Triangle - bad content datum.");
            v.x = float(p->X), v.y = float(p->Y), v.z = float(p->Z);
            auto colour = FieldColour(f, colour_);
            if (!colour) return Message("Error: Triangle - bad content datum.");
            v.color = *colour;
            return;
        }
        case Block::Image: {
            auto& c = static_cast<TMapPlacefileDrawingCommand_Image&>(last);
            if (!TakeVertex()) return;
            c.coordinates.emplace_back();
            TTextureVertex& v = c.coordinates.back();
            const Fields f = SplitFields(text);
            std::optional<double> u, w;
            auto p = ScenePoint(f);
            if (!p) return Message("Error: Image - bad content datum.");
            v.X = float(p->X), v.Y = float(p->Y), v.Z = float(p->Z);
            // Image corners are white; the picture supplies the colour.
            v.Color = 0xFFFFFFFF;
            // tu is required; tv is optional and keeps its default when absent.
            if (f.size() < 3 || !(u = Real(f[2]))) return Message("Error: Image - bad content datum.");
            v.tu = float(*u);
            if (f.size() >= 4) {
                if (!(w = Real(f[3]))) return Message("Error: Image - bad content datum.");
                v.tv = float(*w);
            }
            return;
        }
        case Block::Polygon: {
            auto& c = static_cast<TMapPlacefileDrawingCommand_Polygon&>(last);
            const Fields f = SplitFields(text);
            // Lines with fewer than two fields are skipped silently, before the vertex cap is
            // counted.
            if (f.size() < 2) return;
            std::optional<double> lat, lon;
            if (!(lat = Real(f[0])) || !(lon = Real(f[1]))) return Message("Error: Polygon - bad content datum.");
            if (!TakeVertex()) return;
            bool closed = false;
            // The first vertex becomes the reference and opens the first contour.
            if (!hasReference_) {
                hasReference_ = true;
                refLat_ = *lat;
                refLon_ = *lon;
                c.buffer.emplace_back();
            } else if (*lat == refLat_ && *lon == refLon_) {
                auto& contour = c.buffer.back();
                TCustomVertex v;
                // Polygon vertices keep raw X = longitude, Y = latitude, unlike Line and Triangle
                // points.
                v.x = float(refLon_), v.y = float(refLat_);
                v.color = contour.empty() ? polygonColour_ : contour.front().color;
                contour.push_back(v);
                c.buffer.emplace_back();
                closed = true;
            }
            // A closing vertex's colour fields still update polygonColour_ for the vertices that
            // follow.
            auto colour = FieldColour(f, polygonColour_);
            if (!colour) return Message("Error: Polygon - bad content datum.");
            polygonColour_ = *colour;
            if (!closed) {
                TCustomVertex v;
                v.x = float(*lon), v.y = float(*lat);
                v.color = polygonColour_;
                c.buffer.back().push_back(v);
            }
            return;
        }
        case Block::None: return;
    }
}

void PlacefileParser::EndBlock() {
    // The block is reset first, so every early return below leaves the parser outside any block.
    const Block b = block_;
    block_ = Block::None;
    TMapPlacefileDrawingCommand& last = *L.Commands.back();
    switch (b) {
        case Block::Line: {
            auto& c = static_cast<TMapPlacefileDrawingCommand_Line&>(last);
            // Only lines one pixel wide get a vertex processor here; wider lines keep their
            // vertices.
            if (c.width > 1) return;
            c.vb = std::make_unique<render::TStaticVertexProcessor>();
            c.vb->Color(colour_);
            c.vb->Texture(0, 0, gfx::Filter::Linear, gfx::Filter::Linear);
            c.vb->BeginVertices(gfx::PrimitiveType::LineStrip, 1);
            for (const TFloatPoint& p : c.vertices) c.vb->Vertex(p);
            c.vb->EndVertices();
            // Vertices stay only when there is hover text; swapping with an empty vector also
            // frees the capacity.
            if (TrimView(c.hoverText).empty()) std::vector<TFloatPoint>().swap(c.vertices);
            return;
        }
        case Block::Triangles: {
            auto& c = static_cast<TMapPlacefileDrawingCommand_Triangle&>(last);
            // The moved-from vector is cleared so that its state is defined as empty.
            c.vbData = std::move(c.vertices);
            c.vertices.clear();
            return;
        }
        case Block::Image: {
            auto& c = static_cast<TMapPlacefileDrawingCommand_Image&>(last);
            c.vbData = std::move(c.coordinates);
            c.coordinates.clear();
            return;
        }
        case Block::Polygon: {
            auto& c = static_cast<TMapPlacefileDrawingCommand_Polygon&>(last);
            // A polygon that never received a vertex adds no geometry.
            if (c.buffer.empty()) return;
            EnsureTessellator();
            render::TPolygonTessellator& t = *L.pTesselator;
            bool failed = false;
            // Each non-empty contour is tessellated on its own into its own static vertex
            // processor; an error in any contour gives one message for the whole polygon.
            for (const auto& contour : c.buffer) {
                if (contour.empty()) continue;
                t.InitiateTessellation();
                c.staticVP.push_back(std::make_unique<render::TStaticVertexProcessor>());
                t.SetStaticVertexBuffer(c.staticVP.back().get());
                t.BeginPolygon();
                t.BeginContour();
                t.Vertices(contour.data(), contour.size());
                t.EndContour();
                t.EndPolygon();
                if (!t.Errors().empty()) failed = true;
                t.WriteBuffer();
            }
            std::vector<std::vector<TCustomVertex>>().swap(c.buffer);
            if (failed) Message("Error tesselating vertices at command " + std::to_string(commandIndex_));
            return;
        }
        case Block::None: return;
    }
}

// For a remote path, the cache file name comes from the name as written, not from the joined
// address.
std::string PlacefileParser::ResourceFile(const std::string& name, const std::string& copyName, bool& isCopy) {
    isCopy = false;
    const std::string path = ResolveResourcePath(L.Location, name);
    if (IsRemotePath(path)) return ResourceCacheName(name);
    const int64_t size = FileSize(path);
    // A local resource is refused when it is missing (size below 0), larger than the byte limit,
    // or a folder; otherwise it is copied over any earlier copy.
    if (size < 0 || size > kPlacefileMaxBytes || DirectoryExists(path)) return {};
    std::error_code ec;
    ForceDirectories(PlacefileCacheDir());
    std::filesystem::copy_file(path, copyName, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return {};
    isCopy = true;
    return copyName;
}

void PlacefileParser::IconFile(std::string_view data) {
    auto f = PlainSplit(data);
    const std::string failText = "Error: IconFile - error assembling icon file.";
    std::optional<int> n, w, h, hx, hy;
    // Fields are slot, cell width and height, hotspot x and y, and file name; the slot must lie in
    // 1 to kPlacefileSlots.
    if (f.size() < 6 || !(n = Int32(f[0])) || *n < 1 || *n > kPlacefileSlots || !(w = Int32(f[1])) || !(h = Int32(f[2])) ||
        !(hx = Int32(f[3])) || !(hy = Int32(f[4])))
        return Message(failText);
    const std::string name = Unquote(f[5]);
    const std::string ext = PlacefileImageExtension(name);
    bool isCopy = false;
    // The line number in the copy's name gives each IconFile statement its own copy.
    const std::string copy = PlacefileCacheDir() + "icon" + Fnv1aText(L.Location) + "_" + std::to_string(line_) + "." +
                             (ext.empty() ? "dat" : ext);
    const std::string file = ResourceFile(name, copy, isCopy);
    // Deletes the per-layer copy on every return; a downloaded cache file (isCopy false) is kept.
    // It refers to file, which is declared before it.
    struct CopyRemover {
        bool on;
        const std::string& p;
        ~CopyRemover() {
            if (on) std::remove(p.c_str());
        }
    } remover{isCopy, file};
    if (file.empty() || !FileExists(file)) return Message("Missing resource: \"" + name + "\"");
    errno = 0;  // the file is there: what follows fails on its contents, not the system
    if (*w < 1 || *h < 1 || ext.empty()) return Message(failText);
    int iw = 0, ih = 0;
    std::vector<uint32_t> px;
    if (!ReadPlacefileImage(file, ext, &iw, &ih, px)) return Message(failText);
    // Cells are clipped to the sheet. 32×32 cells on a 100×64 sheet give 3 columns and 2 rows, six
    // textures numbered row by row from the top left; the 4 leftover columns are unused.
    const int W = std::min(*w, iw), H = std::min(*h, ih);
    if (W < 1 || H < 1) return Message(failText);
    TPlacefilePointSprite sprite;
    sprite.idx = uint32_t(L.PointSprites.size());
    sprite.Width = uint32_t(W);
    sprite.Height = uint32_t(H);
    sprite.Scale = sprite.Point = true;
    const int cols = iw / W, rows = ih / H;
    sprite.Textures.resize(size_t(cols) * size_t(rows));
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            TPlacefileThreadSafeTexture& t = sprite.Textures[size_t(r) * size_t(cols) + size_t(c)];
            t.W = int16_t(W);
            t.H = int16_t(H);
            // Four bytes per pixel, matching the 32-bit pixels read from the sheet.
            t.texSize = W * H * 4;
            t.texData.resize(size_t(t.texSize));
            // Row by row: each row of the icon is a run of W pixels in the sheet's row.
            for (int y = 0; y < H; ++y) {
                // Cell (r = 1, c = 2) with W = H = 32 starts at sheet row 32, column 64.
                const uint32_t* src = px.data() + size_t(r * H + y) * size_t(iw) + size_t(c) * size_t(W);
                std::memcpy(t.texData.data() + size_t(y) * size_t(W) * 4, src, size_t(W) * 4);
            }
        }
    }
    TPlacefileIconFile& slot = L.Icons[size_t(*n - 1)];
    slot.Width = W;
    slot.Height = H;
    // The hotspot is clipped to the cell's size.
    slot.HotX = std::min(*hx, W);
    slot.HotY = std::min(*hy, H);
    // idx was taken before push_back, so it equals the sprite's position in PointSprites.
    slot.Sprite = int(sprite.idx);
    slot.Loaded = true;
    L.PointSprites.push_back(std::move(sprite));
}

void PlacefileParser::Image(std::string_view data) {
    const std::string name = Unquote(TrimView(data));
    const std::string ext = PlacefileImageExtension(name);
    bool isCopy = false;
    // Images.size() in the copy's name gives each Image statement its own copy.
    const std::string copy = PlacefileCacheDir() + "tempImage" + Fnv1aText(L.Location) + "_" +
                             std::to_string(L.Images.size()) + "." + (ext.empty() ? "dat" : ext);
    std::string file = ResourceFile(name, copy, isCopy);
    // Only a downloaded file is renamed to its name's extension; local copies already carry it.
    if (!isCopy && !file.empty() && !ext.empty()) {
        // A downloaded resource gets the extension of its name; a second Image of the same
        // address finds it renamed already.
        const std::string named = ChangeFileExt(file, "." + ext);
        // The rename happens only when the target is a plain name inside the cache folder.
        if (FileExists(file) && IsInPlacefileCache(named)) std::rename(file.c_str(), named.c_str());
        if (FileExists(named)) file = named;
    }
    if (file.empty() || !FileExists(file)) return Message("Missing resource: \"" + name + "\"");
    errno = 0;
    TPlacefileThreadSafeFileTexture img;
    img.path = file;
    // Refused unless the file lies inside the cache folder and has a known extension; both copies
    // and downloads are placed there.
    if (ext.empty() || !IsInPlacefileCache(file) || !ReadPlacefileImage(file, ext, &img.W, &img.H, img.pixels))
        return Message("Error: Image - error assembling image.");
    // Pure black is the colour key of images: it becomes transparent.
    for (uint32_t& p : img.pixels)
        if ((p & 0x00FFFFFF) == 0) p = 0;
    L.Images.push_back(std::move(img));
    // The new command points at the image just stored; the block's content lines then give its
    // corners and texture coordinates.
    Add<TMapPlacefileDrawingCommand_Image>().iId = int(L.Images.size() - 1);
    block_ = Block::Image;
    blockVertices_ = 0;
    vertexCapReported_ = false;
}

}  // namespace nimbrel
