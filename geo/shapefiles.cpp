/*
 * Reads shapefiles with shapelib into TMapShapefile layers, parses and writes the
 * semicolon-separated style lines of .asty files, and runs one background loader thread over a
 * queue of paths. LoadShapefile builds each layer privately: it reads its styles, resolves each
 * style's DBF field and gives every record a style index. It then installs the finished layer into
 * the global ShapefileLayerList, replacing any layer of the same path. The loader thread starts
 * when a path is queued and none is running. It loads paths until the queue is empty or Stop is
 * called, then posts the handler to the UI dispatcher with the last autoReload flag. Styles of
 * shipped layers are read from and written to DataDir, at the same relative path they have below
 * ProgramDir.
 */
#include "geo/shapefiles.h"

#include <shapefil.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <filesystem>
#include <thread>

#include "common/dispatcher.h"
#include "common/files.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/strings.h"

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

// Keeps empty pieces: "a;;b" gives three items and "" gives one empty item, so item positions in a
// style line stay fixed.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t b = 0;
    for (;;) {
        size_t e = s.find(sep, b);
        out.push_back(s.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) return out;
        b = e + 1;
    }
}

// "r,g,b[,a]": a missing blue is 0, alpha defaults to 255; an item without a comma is black.
TShapefileRGBA ParseColour(const std::string& item) {
    // "200" gives opaque black, while "200,10" gives 200,10,0,255.
    if (item.find(',') == std::string::npos) return {0, 0, 0, 255};
    auto c = Split(item, ',');
    auto comp = [&](size_t i, int def) {
        if (i >= c.size()) return uint8_t(def);
        // Non-numbers become 0 and values are clamped, so "300, -4,x" gives 255,0,0,255.
        return uint8_t(std::clamp<int64_t>(StrToIntDef(Trim(c[i]), 0), 0, 255));
    };
    return {comp(0, 0), comp(1, 0), comp(2, 0), comp(3, 255)};
}

// All four components are always written, so alpha survives a round trip through ParseColour.
std::string ColourText(const TShapefileRGBA& c) {
    return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + "," + std::to_string(c.a);
}

// Up to two decimals, trailing zeros dropped ("0.##").
std::string Num2(double v) {
    // For example, 1.50 becomes "1.5" and 2.00 becomes "2". A value formatted as "-0.00" ends as
    // "0".
    std::string s = FormatFixed(v, 2);
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    if (s == "-0") s = "0";
    return s;
}

// The path below the program folder when it lies there, else the path itself; "\" as "/".
std::string ProgramRelative(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    const std::string& pd = ProgramDir();
    // The empty program folder is excluded because it would prefix-match every path.
    if (!pd.empty() && path.rfind(pd, 0) == 0) return path.substr(pd.size());
    return path;
}

bool IsShippedStylePath(const std::string& relative) {
    // Takes a relative path; an absolute path outside ProgramDir never matches.
    return relative.rfind("geodata/50m", 0) == 0 || relative.rfind("geodata/UScounties", 0) == 0;
}

std::string WithExtension(const std::string& path, const std::string& ext) {
    fs::path p(path);
    p.replace_extension(ext);
    return p.string();
}

}  // namespace

// ---------------- styles ----------------

std::optional<TMapShapefileStyle> ParseStyle(const std::string& text) {
    if (text.find(';') == std::string::npos) return std::nullopt;
    auto items = Split(text, ';');
    for (auto& i : items) i = Trim(i);
    // Blank lines and other text without enough items are skipped instead of becoming styles.
    if (items.size() < 3) return std::nullopt;
    TMapShapefileStyle s;
    size_t k = 0;
    // A default line has no field and value, so its attributes start one item earlier.
    // "DEFAULTSTYLE;255,0,0;2" has its colour at item 1; "TYPE;road;255,0,0;2" has it at item 2.
    if (items[0] == "DEFAULTSTYLE") {
        s.global = true;
        k = 1;
    } else {
        s.field = items[0];
        s.value = items[1];
        k = 2;
    }
    auto has = [&](size_t i) { return i < items.size(); };
    if (has(k)) s.color = ParseColour(items[k]);
    // An unparsable number keeps the field's default, 1.5 for width.
    if (has(k + 1)) s.width = float(StrToFloatDef(items[k + 1], s.width));
    if (has(k + 2)) {
        // "x,y" sets both limits; a single number sets threshold1 and resets threshold2 to -1. An
        // unparsable part becomes -1.
        auto t = Split(items[k + 2], ',');
        s.threshold1 = float(StrToFloatDef(Trim(t[0]), -1));
        s.threshold2 = t.size() > 1 ? float(StrToFloatDef(Trim(t[1]), -1)) : -1.f;
    }
    // Only exactly "1" turns the border on; any other text, empty included, turns it off.
    if (has(k + 3)) s.border = items[k + 3] == "1" ? 1 : 0;
    // From here on, empty items keep the defaults, so ";;" does not reset those fields.
    if (has(k + 4) && !items[k + 4].empty()) s.bordercolor = ParseColour(items[k + 4]);
    if (has(k + 5) && !items[k + 5].empty()) s.borderwidth = float(StrToFloatDef(items[k + 5], s.borderwidth));
    if (has(k + 6) && !items[k + 6].empty())
        s.polymode = uint8_t(std::clamp<int64_t>(StrToIntDef(items[k + 6], s.polymode), 0, 255));
    if (has(k + 7) && !items[k + 7].empty()) s.filter = float(StrToFloatDef(items[k + 7], s.filter));
    return s;
}

std::string StyleToText(const TMapShapefileStyle& s) {
    // Items come in ParseStyle's order, so a parsed line reads back the same apart from number
    // formatting.
    std::string t = s.global ? std::string("DEFAULTSTYLE") : s.field + ";" + s.value;
    t += ";" + ColourText(s.color);
    t += ";" + Num2(s.width);
    // Without a lower limit threshold1 alone; otherwise both, so neither is lost.
    if (s.threshold2 < 0)
        t += ";" + Num2(s.threshold1);
    else
        t += ";" + Num2(s.threshold1) + "," + Num2(s.threshold2);
    t += s.border == 1 ? ";1" : ";0";
    t += ";" + ColourText(s.bordercolor);
    t += ";" + Num2(s.borderwidth);
    t += ";" + std::to_string(int(s.polymode));
    // Written as a whole number rounded half to even: 2.5 is written as 2, and -1 stays -1.
    t += ";" + std::to_string(RoundHalfEven(s.filter));
    return t;
}

bool ReadStyleFile(const std::string& path, std::vector<TMapShapefileStyle>& styles) {
    // An unreadable file leaves styles untouched; lines that are not styles are skipped, and the
    // result is still true.
    if (!FileReadable(path)) return false;
    for (const std::string& line : ReadLines(path))
        if (auto s = ParseStyle(line)) styles.push_back(*s);
    return true;
}

std::string WriteStyleFile(const std::string& path, const std::vector<TMapShapefileStyle>& styles) {
    const std::string rel = ProgramRelative(path);
    // For example, ProgramDir()+"geodata/50m/ne_50m_coastline.asty" is written to
    // DataDir()+"geodata/50m/ne_50m_coastline.asty", and LoadShapefile prefers that copy.
    const std::string target = IsShippedStylePath(rel) ? DataDir() + rel : path;
    ForceDirectories(fs::path(target).parent_path().string());
    std::vector<std::string> lines;
    for (const auto& s : styles) lines.push_back(StyleToText(s));
    // An empty string is the caller's only sign that the write failed.
    return WriteLinesAtomic(target, lines) ? target : std::string();
}

// ---------------- the layer list ----------------

std::vector<ShapefileLayerPtr> ShapefileLayerList::Snapshot() const {
    // Only the pointer vector is copied under the lock; callers iterate the copy while Install may
    // swap entries.
    std::lock_guard<std::mutex> lock(mutex_);
    return layers_;
}

ShapefileLayerPtr ShapefileLayerList::Find(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : layers_)
        if (l->path == path) return l;
    return nullptr;
}

void ShapefileLayerList::Install(ShapefileLayerPtr layer) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& l : layers_)
        if (l->path == layer->path) {
            // The old layer stays alive for as long as any snapshot still holds it.
            l = std::move(layer);
            return;
        }
    layers_.push_back(std::move(layer));
}

void ShapefileLayerList::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    layers_.clear();
}

ShapefileLayerList& ShapefileLayers() {
    static ShapefileLayerList list;
    return list;
}

// ---------------- loading ----------------

namespace {

// A missing per-user file is taken, with its companions, from the all-users folder or, for
// files of the data folder, from the same place below the program folder (where the build
// puts the detailed layers).
void CopyFromAllUsers(const std::string& path) {
    const AppPaths& p = Paths();
    // Acts only for a missing path below appDataDir; paths that exist or lie elsewhere are left
    // alone.
    if (FileExists(path) || p.appDataDir.empty() || path.rfind(p.appDataDir, 0) != 0) return;
    std::string shared = p.commonAppDataDir + path.substr(p.appDataDir.size());
    // For data-folder files, DataDir+"geodata/10m/x.shp" is looked for at
    // ProgramDir+"geodata/10m/x.shp".
    if (!FileExists(shared) && !p.dataDir.empty() && path.rfind(p.dataDir, 0) == 0)
        shared = p.programDir + path.substr(p.dataDir.size());
    if (!FileExists(shared)) return;
    ForceDirectories(fs::path(path).parent_path().string());
    // Companions are copied one by one, and missing ones are skipped. Copy errors go to ec, so the
    // caller's FileExists check decides whether loading goes on.
    for (const char* ext : {".shp", ".shx", ".dbf", ".asty"}) {
        const std::string from = WithExtension(shared, ext);
        if (!FileExists(from)) continue;
        std::error_code ec;
        fs::copy_file(from, WithExtension(path, ext), fs::copy_options::overwrite_existing, ec);
    }
}

bool Contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }


}  // namespace

bool LoadShapefile(const std::string& path, const std::string& stylePathIn) {
    CopyFromAllUsers(path);
    if (!FileExists(path)) return false;
    // When the DBF cannot be opened, no style file is read, and every record takes the default
    // style.
    SHPHandle shp = SHPOpen(path.c_str(), "rb");
    if (!shp) return false;
    DBFHandle dbf = DBFOpen(path.c_str(), "rb");

    auto layer = std::make_shared<TMapShapefile>();
    layer->path = path;

    // Style file.
    std::string stylePath = stylePathIn.empty() ? WithExtension(path, ".asty") : stylePathIn;
    const std::string tigerDir = DataDir() + "geodata/TIGER/";
    // Every shapefile in the TIGER folder shares this one style file instead of its own .asty.
    if (fs::path(path).parent_path().string() + "/" == tigerDir)
        stylePath = tigerDir + "TIGERLineRoads2013.asty";
    {
        const std::string rel = ProgramRelative(stylePath);
        // A copy of a shipped style under DataDir takes precedence over the one in the program
        // folder.
        if (IsShippedStylePath(rel) && FileExists(DataDir() + rel)) stylePath = DataDir() + rel;
    }
    std::string readFrom = stylePath;
    // A .temp style is read in place of the real one and then deleted, so it affects this load
    // only.
    const bool fromTemp = FileExists(stylePath + ".temp");
    if (fromTemp) readFrom = stylePath + ".temp";
    if (dbf) ReadStyleFile(readFrom, layer->styles);
    if (fromTemp) {
        std::error_code ec;
        fs::remove(readFrom, ec);
    }
    // kDefaultStyleText contains ";" and three items, so the dereference always has a value.
    if (layer->styles.empty()) layer->styles.push_back(*ParseStyle(kDefaultStyleText));

    // Zoom limits of coarse layers whose detailed counterpart is missing.
    TMapShapefileStyle& s0 = layer->styles[0];
    // The limits move one place: a first style with threshold1 800 and threshold2 -1 ends with
    // threshold1 -1 and threshold2 800.
    if (Contains(path, "ne_50m_coastline") && !FileExists(DataDir() + "geodata/10m/ne_10m_coastline.shp")) {
        s0.threshold2 = s0.threshold1;
        s0.threshold1 = -1;
    } else if ((Contains(path, "ne_50m_admin_1_states_provinces_lakes") &&
                !FileExists(DataDir() + "geodata/10m/ne_10m_admin_1_states_provinces_lakes.shp")) ||
               (Contains(path, "ne_50m_admin_0_boundary_lines_land") &&
                !FileExists(DataDir() + "geodata/10m/ne_10m_admin_0_boundary_lines_land.shp"))) {
        // Without their detailed counterparts, these two coarse layers lose only threshold2.
        s0.threshold2 = -1;
    }

    int nEntities = 0, shapeType = 0;
    SHPGetInfo(shp, &nEntities, &shapeType, nullptr, nullptr);
    layer->nShapeType = shapeType;

    // Every non-global style finds its field by name; the first global style is the default.
    const bool allFirst = !dbf || (layer->styles.size() == 1 && layer->styles[0].global);
    int defaultIdx = -1;
    if (!allFirst) {
        const int nFields = DBFGetFieldCount(dbf);
        for (size_t i = 0; i < layer->styles.size(); ++i) {
            TMapShapefileStyle& st = layer->styles[i];
            if (st.global) {
                // Only the first global style becomes the fallback; later global styles are never
                // chosen.
                if (defaultIdx < 0) defaultIdx = int(i);
                continue;
            }
            st.dbfField = -1;
            const std::string want = Trim(st.field);
            // Field names are compared after trimming. An unknown field leaves dbfField at -1, so
            // the style never matches a record.
            for (int f = 0; f < nFields; ++f) {
                char name[XBASE_FLDNAME_LEN_READ + 1] = {};
                DBFGetFieldInfo(dbf, f, name, nullptr, nullptr);
                if (Trim(name) == want) {
                    st.dbfField = f;
                    break;
                }
            }
        }
    }
    const int nRecords = dbf ? DBFGetRecordCount(dbf) : 0;

    // A negative entity count gives an empty shape list.
    layer->shapes.resize(size_t(std::max(nEntities, 0)));
    for (int r = 0; r < nEntities; ++r) {
        TMapShapefileShape& shape = layer->shapes[size_t(r)];
        int idx = 0;
        if (!allFirst) {
            idx = -1;
            // Records beyond the DBF's record count match no attribute and take the default style.
            if (r < nRecords) {
                // Styles are tried in file order and the first match wins, so an earlier line
                // shadows a later one with the same field and value.
                for (size_t i = 0; i < layer->styles.size(); ++i) {
                    const TMapShapefileStyle& st = layer->styles[i];
                    if (st.global || st.dbfField < 0) continue;
                    const char* v = DBFReadStringAttribute(dbf, r, st.dbfField);
                    // The compare is exact and case-sensitive: the value "Highway" does not match
                    // "highway".
                    if (v && st.value == v) {
                        idx = int(i);
                        break;
                    }
                }
            }
            if (idx < 0) idx = defaultIdx;
        }
        // Set before any geometry is read, so a record that matches no style keeps -1 and no
        // vertices.
        shape.styleIdx = int16_t(idx);
        if (idx < 0) continue;  // matches no style: drawn as nothing
        SHPObject* o = SHPReadObject(shp, r);
        // A record that shapelib cannot read keeps its style but has no vertices.
        if (!o) continue;
        // The rect order is left, top, right, bottom, so top takes the maximum Y and bottom the
        // minimum Y.
        shape.extents = {o->dfXMin, o->dfYMax, o->dfXMax, o->dfYMin};
        shape.vertices.resize(size_t(o->nVertices));
        for (int i = 0; i < o->nVertices; ++i)
            shape.vertices[size_t(i)] = {o->padfX[i], o->padfY[i], o->padfZ ? o->padfZ[i] : 0.0};
        // A record without parts keeps the default single part starting at vertex 0.
        if (o->nParts > 0) {
            shape.partCount = o->nParts;
            shape.parts.assign(o->panPartStart, o->panPartStart + o->nParts);
        }
        SHPDestroyObject(o);
    }
    SHPClose(shp);
    if (dbf) DBFClose(dbf);
    // Set before Install, so every reader of the installed layer sees it as ready.
    layer->ready = true;
    ShapefileLayers().Install(std::move(layer));
    return true;
}

std::vector<std::string> DefaultShapefilePaths(const std::vector<std::string>& userShapefiles) {
    const std::string& pd = ProgramDir();
    const std::string& dd = DataDir();
    // This is also the install order: ocean, detailed lakes and rivers, counties, roads, TIGER
    // files sorted by name, detailed then coarse borders and coastline, and the user's files last.
    // Detailed files that are not present make LoadShapefile return false.
    std::vector<std::string> out = {
        pd + "geodata/50m/ne_50m_ocean.shp",
        dd + "geodata/10m/ne_10m_lakes.shp",
        dd + "geodata/10m/ne_10m_rivers_north_america.shp",
        pd + "geodata/UScounties/UScounties.shp",
        dd + "geodata/10m/ne_10m_roads.shp",
    };
    std::vector<std::string> tiger;
    std::error_code ec;
    // A missing TIGER folder sets ec and yields no entries instead of throwing.
    for (const auto& e : fs::directory_iterator(dd + "geodata/TIGER", ec))
        if (e.path().extension() == ".shp") tiger.push_back(e.path().string());
    std::sort(tiger.begin(), tiger.end());
    out.insert(out.end(), tiger.begin(), tiger.end());
    for (const char* p : {"geodata/10m/ne_10m_admin_1_states_provinces_lakes.shp",
                          "geodata/10m/ne_10m_admin_0_boundary_lines_land.shp", "geodata/10m/ne_10m_coastline.shp"})
        out.push_back(dd + p);
    for (const char* p : {"geodata/50m/ne_50m_admin_1_states_provinces_lakes.shp", "geodata/50m/ne_50m_coastline.shp",
                          "geodata/50m/ne_50m_admin_0_boundary_lines_land.shp"})
        out.push_back(pd + p);
    out.insert(out.end(), userShapefiles.begin(), userShapefiles.end());
    return out;
}

// ---------------- the loader thread ----------------

bool InstallTigerRoadStyle() {
    const std::string rel = "geodata/TIGER/TIGERLineRoads2013.asty";
    // An existing data-folder copy is kept and never overwritten.
    if (FileExists(DataDir() + rel)) return true;
    if (!FileExists(ProgramDir() + rel)) return false;
    ForceDirectories(DataDir() + "geodata/TIGER");
    std::error_code ec;
    fs::copy_file(ProgramDir() + rel, DataDir() + rel, ec);
    return FileExists(DataDir() + rel);
}

void QueueDefaultShapefiles() {
    // Runs first so the TIGER layers queued below find their style in DataDir.
    InstallTigerRoadStyle();
    const std::vector<std::string> paths = DefaultShapefilePaths(ReadLines(DataDir() + "shapefiles.dat"));
    const std::string last50m = ProgramDir() + "geodata/50m/ne_50m_admin_0_boundary_lines_land.shp";
    // Only the coarse country-boundary file is queued with autoReload true.
    for (const std::string& p : paths) QueueShapefileLoad(p, p == last50m);
}

namespace {

class TShapefileLoader {
public:
    static TShapefileLoader& Get() {
        static TShapefileLoader l;
        return l;
    }
    // The layer list and the dispatcher are made first, so they outlive the loader at exit.
    TShapefileLoader() {
        ShapefileLayers();
        Ui();
    }
    ~TShapefileLoader() { Stop(); }

    void Queue(const std::string& path, bool autoReload) {
        if (path.empty()) return;
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.push_back(path);
        // Overwritten by each call; its value when the queue empties is what the handler receives.
        autoReload_ = autoReload;
        if (!running_) {
            if (thread_.joinable()) thread_.join();  // ended: it takes the lock no more
            // Resets a flag left by an earlier Stop, so the new thread loads instead of ending at
            // once.
            stop_ = false;
            running_ = true;
            thread_ = std::thread([this] { Execute(); });
        }
    }

    // Clearing the queue makes the thread end after its current file. stop_ also keeps the handler
    // from being posted.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            pending_.clear();
        }
        // Joined outside the lock, because Execute must take the lock before it can end.
        if (thread_.joinable()) thread_.join();
    }

    bool Busy() {
        std::lock_guard<std::mutex> lock(mutex_);
        // True from the Queue call that starts a thread until Execute's final check, including
        // while a file is loading.
        return running_;
    }

    void SetHandler(std::function<void(bool)> h) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The handler is copied when a run ends, so a new handler applies from the next end
        // onward.
        handler_ = std::move(h);
    }

private:
    void Execute() {
        for (;;) {
            std::string path;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stop_ || pending_.empty()) {
                    // The end is decided under the queue's lock: a path queued after this
                    // point starts a new loader. The redraw request is queued (Post never
                    // blocks) before the loader counts as ended.
                    running_ = false;
                    if (!stop_ && handler_)
                        Ui().Post([handler = handler_, immediate = autoReload_] { handler(immediate); });
                    return;
                } else {
                    path = pending_.front();
                    // Every queued copy of this path is removed at once, so duplicates queued
                    // before this point load only once.
                    pending_.erase(std::remove(pending_.begin(), pending_.end(), path), pending_.end());
                }
            }
            // Loaded outside the lock, so Queue, Stop and Busy never wait for a file to load.
            LoadShapefile(path);
        }
    }

    std::mutex mutex_;
    std::deque<std::string> pending_;
    bool autoReload_ = false;
    bool running_ = false;
    bool stop_ = false;
    std::function<void(bool)> handler_;
    std::thread thread_;
};

}  // namespace

void QueueShapefileLoad(const std::string& path, bool autoReload) { TShapefileLoader::Get().Queue(path, autoReload); }
void SetShapefileLoadedHandler(std::function<void(bool)> handler) { TShapefileLoader::Get().SetHandler(std::move(handler)); }
void StopShapefileLoader() { TShapefileLoader::Get().Stop(); }
bool ShapefileLoaderBusy() { return TShapefileLoader::Get().Busy(); }

}  // namespace nimbrel
