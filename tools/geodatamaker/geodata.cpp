/*
 * Builds the geodata output tree from shapefile inputs by filtering and optionally simplifying
 * layers and by deriving coastline polylines from land polygons. It also converts a TopoJSON
 * county file into a polygon shapefile and copies style files alongside. Shapefile handles are
 * wrapped in unique_ptr closers; PartsOf turns a shape into point lists, Simplified applies
 * Douglas–Peucker to each part, and WriteShape writes parts back out. MakeGeodata runs its steps
 * in a fixed order and stops at the first failure. FipsCodeLines reuses the TopoJSON reader to
 * produce sorted comma-joined state and county code lines.
 */
#include "tools/geodatamaker/geodata.h"

#include <shapefil.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

namespace nimbrel::geodata {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Stores the message when a sink is given and returns false, so callers can write return
// Fail(...).
bool Fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

struct ShpCloser {
    void operator()(SHPInfo* h) const { if (h) SHPClose(h); }
};
struct DbfCloser {
    void operator()(DBFInfo* h) const { if (h) DBFClose(h); }
};
using Shp = std::unique_ptr<SHPInfo, ShpCloser>;
using Dbf = std::unique_ptr<DBFInfo, DbfCloser>;

// Parts of a shape as point lists.
std::vector<Ring> PartsOf(const SHPObject* o) {
    std::vector<Ring> parts;
    // A shape without a part table is treated as one part spanning all vertices; each part ends
    // where the next begins, and the last one ends at nVertices.
    const int n = std::max(o->nParts, 1);
    for (int p = 0; p < n; ++p) {
        const int b = o->nParts ? o->panPartStart[p] : 0;
        const int e = p + 1 < o->nParts ? o->panPartStart[p + 1] : o->nVertices;
        Ring r;
        for (int i = b; i < e; ++i) r.push_back({o->padfX[i], o->padfY[i]});
        parts.push_back(std::move(r));
    }
    return parts;
}

void WriteShape(SHPInfo* shp, int type, const std::vector<Ring>& parts) {
    std::vector<int> starts;
    std::vector<double> x, y;
    for (const Ring& r : parts) {
        starts.push_back(int(x.size()));
        for (const Point& p : r) {
            x.push_back(p[0]);
            y.push_back(p[1]);
        }
    }
    // Id −1 appends a new shape, and the null Z and M arrays make it two-dimensional.
    SHPObject* o = SHPCreateObject(type, -1, int(starts.size()), starts.data(), nullptr, int(x.size()), x.data(),
                                   y.data(), nullptr, nullptr);
    // Rewinding gives outer rings and holes the winding order shapefiles expect, whatever order
    // the input used.
    if (type == SHPT_POLYGON) SHPRewindObject(shp, o);
    SHPWriteObject(shp, -1, o);
    SHPDestroyObject(o);
}

// Douglas–Peucker on one part; keeps its ends (closed rings stay closed).
void Simplify(const Ring& in, double tol, size_t b, size_t e, std::vector<char>& keep) {
    if (e <= b + 1) return;
    double best = -1;
    size_t at = b;
    const Point A = in[b], B = in[e];
    const double dx = B[0] - A[0], dy = B[1] - A[1], len = std::hypot(dx, dy);
    for (size_t i = b + 1; i < e; ++i) {
        // Perpendicular distance to line A–B is the cross product divided by its length; when A
        // and B coincide, as at the two ends of a closed ring, the plain distance to A is used.
        const double d = len > 0 ? std::fabs(dy * (in[i][0] - A[0]) - dx * (in[i][1] - A[1])) / len
                                 : std::hypot(in[i][0] - A[0], in[i][1] - A[1]);
        if (d > best) {
            best = d;
            at = i;
        }
    }
    // Only the farthest point beyond tol is kept and both sides recurse; if none exceeds tol, all
    // interior points of the span stay dropped.
    if (best > tol) {
        keep[at] = 1;
        Simplify(in, tol, b, at, keep);
        Simplify(in, tol, at, e, keep);
    }
}

Ring Simplified(const Ring& in, double tol) {
    // A non-positive tolerance or fewer than three points returns the part unchanged.
    if (tol <= 0 || in.size() < 3) return in;
    std::vector<char> keep(in.size(), 0);
    keep.front() = keep.back() = 1;
    // A closed ring: split at its farthest point from the start so both halves have ends.
    size_t far = 0;
    double fd = -1;
    for (size_t i = 1; i < in.size(); ++i) {
        const double d = std::hypot(in[i][0] - in[0][0], in[i][1] - in[0][1]);
        if (d > fd) {
            fd = d;
            far = i;
        }
    }
    // The farthest point is always kept, so a closed square ring whose side is below tol still
    // keeps its start, the opposite corner and the closing copy of the start.
    keep[far] = 1;
    Simplify(in, tol, 0, far, keep);
    Simplify(in, tol, far, in.size() - 1, keep);
    Ring out;
    for (size_t i = 0; i < in.size(); ++i)
        if (keep[i]) out.push_back(in[i]);
    return out;
}

bool CopyFile(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::create_directories(fs::path(to).parent_path(), ec);
    // The error_code overload of copy_file clears ec on success, so the result reflects only the
    // copy and not the directory creation.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    return !ec;
}

}  // namespace

bool ReadTopoJsonPolygons(const std::string& text, const std::string& object, std::vector<Feature>* out,
                          std::string* error) {
    json doc;
    try {
        doc = json::parse(text);
    } catch (const std::exception& e) {
        // Parse errors become a false return carrying the parser's message instead of an
        // exception.
        return Fail(error, std::string("not JSON: ") + e.what());
    }
    if (doc.value("type", "") != "Topology" || !doc.contains("arcs") || !doc.contains("objects"))
        return Fail(error, "not a TopoJSON topology");
    double sx = 1, sy = 1, tx = 0, ty = 0;
    // With a transform, arc positions are delta-encoded integers: each point is the running sum
    // times scale plus translate. With scale 0.5 and translate 10, deltas 2 then 3 give sums 2 and
    // 5, i.e. 11 and 12.5.
    const bool quantized = doc.contains("transform");
    if (quantized) {
        sx = doc["transform"]["scale"][0];
        sy = doc["transform"]["scale"][1];
        tx = doc["transform"]["translate"][0];
        ty = doc["transform"]["translate"][1];
    }
    // Arcs in degrees.
    std::vector<Ring> arcs;
    for (const auto& a : doc["arcs"]) {
        Ring r;
        double x = 0, y = 0;
        for (const auto& p : a) {
            if (quantized) {
                x += p[0].get<double>();
                y += p[1].get<double>();
                r.push_back({x * sx + tx, y * sy + ty});
            } else {
                r.push_back({p[0].get<double>(), p[1].get<double>()});
            }
        }
        arcs.push_back(std::move(r));
    }
    auto ringOf = [&](const json& idx, Ring* ring) {
        for (const auto& v : idx) {
            const int i = v.get<int>();
            // A negative index refers to arc ~i traversed backwards, so −1 means arc 0 reversed
            // and −3 means arc 2 reversed.
            const int k = i >= 0 ? i : ~i;
            // An out-of-range index makes the lambda return false, which the caller turns into a
            // failure of the whole read.
            if (k < 0 || size_t(k) >= arcs.size()) return false;
            Ring a = arcs[size_t(k)];
            if (i < 0) std::reverse(a.begin(), a.end());
            // The joint between two arcs is written once.
            ring->insert(ring->end(), a.begin() + (ring->empty() ? 0 : 1), a.end());
        }
        return true;
    };
    if (!doc["objects"].contains(object)) return Fail(error, "no object " + object);
    const json& obj = doc["objects"][object];
    // A lone geometry is wrapped in a one-element array so both forms share the loop below.
    const json geoms = obj.value("type", "") == "GeometryCollection" ? obj["geometries"] : json::array({obj});
    for (const auto& g : geoms) {
        const std::string type = g.value("type", "");
        std::vector<json> polygons;
        // Only Polygon and MultiPolygon geometries produce a Feature; any other type, including a
        // missing one, is skipped.
        if (type == "Polygon")
            polygons.push_back(g["arcs"]);
        else if (type == "MultiPolygon")
            for (const auto& p : g["arcs"]) polygons.push_back(p);
        else
            continue;
        Feature f;
        // Non-string ids and property values are kept as their JSON text, so a numeric id 1001
        // becomes "1001".
        if (g.contains("id")) f.id = g["id"].is_string() ? g["id"].get<std::string>() : g["id"].dump();
        if (g.contains("properties"))
            for (auto it = g["properties"].begin(); it != g["properties"].end(); ++it)
                f.properties[it.key()] = it->is_string() ? it->get<std::string>() : it->dump();
        for (const auto& poly : polygons)
            for (const auto& ringIdx : poly) {
                Ring r;
                if (!ringOf(ringIdx, &r)) return Fail(error, "arc index out of range");
                // Rings of fewer than four points cannot close around an area and are dropped, but
                // the feature is still emitted even with no rings left.
                if (r.size() >= 4) f.rings.push_back(std::move(r));
            }
        out->push_back(std::move(f));
    }
    return true;
}

bool WritePolygonShapefile(const std::string& path, const std::vector<Feature>& features,
                           const std::vector<std::string>& fields, std::string* error) {
    // This overload has no error_code and throws std::filesystem::filesystem_error if the
    // directory cannot be made.
    fs::create_directories(fs::path(path).parent_path());
    Shp shp(SHPCreate(path.c_str(), SHPT_POLYGON));
    Dbf dbf(DBFCreate(path.c_str()));
    if (!shp || !dbf) return Fail(error, "cannot create " + path);
    // Each requested field becomes a string column of width 64 in the given order, so its column
    // index equals i below.
    for (const auto& name : fields) DBFAddField(dbf.get(), name.c_str(), FTString, 64, 0);
    int rec = 0;
    for (const Feature& f : features) {
        WriteShape(shp.get(), SHPT_POLYGON, f.rings);
        for (size_t i = 0; i < fields.size(); ++i) {
            auto it = f.properties.find(fields[i]);
            // A missing property is written as an empty string; rec advances with each written
            // shape, keeping shape n and record n paired.
            DBFWriteStringAttribute(dbf.get(), rec, int(i), it == f.properties.end() ? "" : it->second.c_str());
        }
        ++rec;
    }
    return true;
}

bool CoastlineFromLand(const std::string& landShp, const std::string& outShp, std::string* error) {
    Shp in(SHPOpen(landShp.c_str(), "rb"));
    if (!in) return Fail(error, "cannot open " + landShp);
    fs::create_directories(fs::path(outShp).parent_path());
    Shp out(SHPCreate(outShp.c_str(), SHPT_ARC));
    Dbf dbf(DBFCreate(outShp.c_str()));
    if (!out || !dbf) return Fail(error, "cannot create " + outShp);
    DBFAddField(dbf.get(), "featurecla", FTString, 16, 0);
    auto cut = [](const Point& a, const Point& b) {
        // A segment counts as an artificial edge, not coast, when it runs along the ±180° meridian
        // or lies entirely at latitude −90; such segments split the ring into separate lines.
        return (std::fabs(a[0]) >= 180 && a[0] == b[0]) || (a[1] <= -90 && b[1] <= -90);
    };
    int count = 0, rec = 0;
    SHPGetInfo(in.get(), &count, nullptr, nullptr, nullptr);
    for (int i = 0; i < count; ++i) {
        SHPObject* o = SHPReadObject(in.get(), i);
        if (!o) continue;
        std::vector<Ring> lines;
        for (const Ring& r : PartsOf(o)) {
            Ring cur;
            // Each uncut segment extends the current line, and a new line starts with the
            // segment's first point. For a ring a b c d where only c→d is cut, the output is the
            // line a b c.
            for (size_t k = 0; k + 1 < r.size(); ++k) {
                if (cut(r[k], r[k + 1])) {
                    if (cur.size() >= 2) lines.push_back(cur);
                    cur.clear();
                    continue;
                }
                if (cur.empty()) cur.push_back(r[k]);
                cur.push_back(r[k + 1]);
            }
            if (cur.size() >= 2) lines.push_back(cur);
        }
        SHPDestroyObject(o);
        // Shapes that yield no coastline write neither a shape nor a record, so both files stay
        // aligned.
        if (lines.empty()) continue;
        WriteShape(out.get(), SHPT_ARC, lines);
        DBFWriteStringAttribute(dbf.get(), rec++, 0, "Coastline");
    }
    return true;
}

bool CopyFiltered(const std::string& inShp, const std::string& outShp,
                  const std::function<bool(const Attributes&, const std::array<double, 4>&)>& keep,
                  const std::vector<std::string>& fields, double simplify, std::string* error) {
    Shp in(SHPOpen(inShp.c_str(), "rb"));
    Dbf inDbf(DBFOpen(inShp.c_str(), "rb"));
    if (!in || !inDbf) return Fail(error, "cannot open " + inShp);
    int count = 0, type = 0;
    // The output keeps the input's shape type, so polygons stay polygons and lines stay lines.
    SHPGetInfo(in.get(), &count, &type, nullptr, nullptr);
    fs::create_directories(fs::path(outShp).parent_path());
    Shp out(SHPCreate(outShp.c_str(), type));
    Dbf dbf(DBFCreate(outShp.c_str()));
    if (!out || !dbf) return Fail(error, "cannot create " + outShp);
    const int nFields = DBFGetFieldCount(inDbf.get());
    std::vector<std::string> names(size_t(std::max(nFields, 0)));
    for (int f = 0; f < nFields; ++f) {
        // The buffer holds shapelib's longest readable field name plus the terminator.
        char name[XBASE_FLDNAME_LEN_READ + 1] = {};
        DBFGetFieldInfo(inDbf.get(), f, name, nullptr, nullptr);
        names[size_t(f)] = name;
    }
    for (const auto& name : fields) DBFAddField(dbf.get(), name.c_str(), FTString, 64, 0);
    int rec = 0;
    for (int i = 0; i < count; ++i) {
        Attributes a;
        // All attributes are read as strings keyed by field name for the keep predicate.
        for (int f = 0; f < nFields; ++f) a[names[size_t(f)]] = DBFReadStringAttribute(inDbf.get(), i, f);
        SHPObject* o = SHPReadObject(in.get(), i);
        if (!o) continue;
        // The predicate receives the bounding box as xmin, ymin, xmax, ymax.
        const std::array<double, 4> bounds{o->dfXMin, o->dfYMin, o->dfXMax, o->dfYMax};
        if (keep(a, bounds)) {
            std::vector<Ring> parts;
            for (const Ring& r : PartsOf(o)) {
                Ring s = Simplified(r, simplify);
                // Parts simplified below two points are dropped, and a shape left with no parts is
                // not written at all.
                if (s.size() >= 2) parts.push_back(std::move(s));
            }
            if (!parts.empty()) {
                WriteShape(out.get(), type, parts);
                // Output fields absent from the input are written empty, because operator[]
                // inserts an empty value.
                for (size_t f = 0; f < fields.size(); ++f) DBFWriteStringAttribute(dbf.get(), rec, int(f), a[fields[f]].c_str());
                ++rec;
            }
        }
        SHPDestroyObject(o);
    }
    return true;
}

bool MakeGeodata(const std::string& magics, const std::string& countiesJson, const std::string& styles,
                 const std::string& outDir, std::string* error) {
    const std::string m10 = magics + "/10m/", m50 = magics + "/50m/", o10 = outDir + "/10m/", o50 = outDir + "/50m/";
    // is yields a predicate true when the field exists and equals one of values; isNot is true
    // when the field is absent or differs. Both ignore the bounds.
    auto is = [](const char* field, std::initializer_list<const char*> values) {
        return [field, values](const Attributes& a, const std::array<double, 4>&) {
            auto it = a.find(field);
            if (it == a.end()) return false;
            for (const char* v : values)
                if (it->second == v) return true;
            return false;
        };
    };
    auto isNot = [](const char* field, const char* value) {
        return [field, value](const Attributes& a, const std::array<double, 4>&) {
            auto it = a.find(field);
            return it == a.end() || it->second != value;
        };
    };
    // The steps are chained with &&, so the first failing step stops the rest and leaves its
    // message in error; outputs already written stay on disk.
    bool ok = CopyFiltered(m50 + "ne_50m_ocean.shp", o50 + "ne_50m_ocean.shp", is("featurecla", {"Ocean"}),
                           {"featurecla"}, 0, error) &&
              CoastlineFromLand(m50 + "ne_50m_land.shp", o50 + "ne_50m_coastline.shp", error) &&
              CoastlineFromLand(m10 + "ne_10m_land.shp", o10 + "ne_10m_coastline.shp", error) &&
              CopyFiltered(m50 + "ne_50m_admin_0_boundary_lines_land.shp", o50 + "ne_50m_admin_0_boundary_lines_land.shp",
                           isNot("featurecla", "ForgetMagics"), {"featurecla"}, 0, error) &&
              CopyFiltered(m10 + "ne_10m_admin_0_boundary_lines_land.shp", o10 + "ne_10m_admin_0_boundary_lines_land.shp",
                           isNot("featurecla", "ForgetMagics"), {"featurecla"}, 0, error) &&
              CopyFiltered(m10 + "ne_10m_admin_1_states_provinces_lines.shp",
                           o10 + "ne_10m_admin_1_states_provinces_lakes.shp", is("featurecla", {"Admin-1 boundary"}),
                           {"featurecla", "adm0_a3"}, 0, error) &&
              CopyFiltered(
                  m10 + "ne_10m_admin_1_states_provinces_lines.shp", o50 + "ne_50m_admin_1_states_provinces_lakes.shp",
                  [](const Attributes& a, const std::array<double, 4>&) {
                      // The 50m admin-1 layer takes the 10m lines, keeps only four countries'
                      // boundaries, and simplifies them with a tolerance of 0.02 degrees.
                      auto c = a.find("featurecla"), n = a.find("adm0_a3");
                      if (c == a.end() || n == a.end() || c->second != "Admin-1 boundary") return false;
                      return n->second == "USA" || n->second == "CAN" || n->second == "BRA" || n->second == "AUS";
                  },
                  {"featurecla", "adm0_a3"}, 0.02, error) &&
              CopyFiltered(m10 + "ne_10m_ocean.shp", o10 + "ne_10m_lakes.shp",
                           is("featurec_2", {"Lake", "Reservoir", "Alkaline Lake"}), {"featurec_2", "name"}, 0, error) &&
              CopyFiltered(
                  m10 + "ne_10m_rivers_lake_centerlines.shp", o10 + "ne_10m_rivers_north_america.shp",
                  [](const Attributes& a, const std::array<double, 4>& b) {
                      auto c = a.find("featurecla");
                      // A river is kept only when its whole bounding box lies within longitude
                      // −170…−50 and latitude 5…85.
                      return c != a.end() && c->second == "River" && b[0] >= -170 && b[2] <= -50 && b[1] >= 5 &&
                             b[3] <= 85;
                  },
                  {"featurecla", "name"}, 0, error);
    if (!ok) return false;
    // An empty counties path skips the county layer entirely.
    if (!countiesJson.empty()) {
        std::ifstream f(countiesJson, std::ios::binary);
        if (!f) return Fail(error, "cannot read " + countiesJson);
        std::stringstream ss;
        ss << f.rdbuf();
        std::vector<Feature> counties;
        if (!ReadTopoJsonPolygons(ss.str(), "counties", &counties, error)) return false;
        for (Feature& c : counties) {
            c.properties["GEOID"] = c.id;
            // A five-digit id splits into a two-digit state code and a three-digit county code:
            // 06037 gives STATEFP 06 and COUNTYFP 037, while shorter ids leave COUNTYFP empty.
            c.properties["STATEFP"] = c.id.substr(0, 2);
            c.properties["COUNTYFP"] = c.id.size() >= 5 ? c.id.substr(2, 3) : "";
            // A county without a name gets an empty NAME, since operator[] inserts an empty value.
            c.properties["NAME"] = c.properties["name"];
        }
        if (!WritePolygonShapefile(outDir + "/UScounties/UScounties.shp", counties, {"GEOID", "STATEFP", "COUNTYFP", "NAME"},
                                   error))
            return false;
    }
    // Hand-written styles beside their layers.
    std::error_code ec;
    // Each .asty file under styles is copied to the same relative path under outDir; if styles
    // cannot be opened, ec is set and nothing is copied.
    for (const auto& e : fs::recursive_directory_iterator(styles, ec)) {
        if (e.path().extension() != ".asty") continue;
        const auto rel = fs::relative(e.path(), styles, ec);
        if (!CopyFile(e.path().string(), outDir + "/" + rel.string())) return Fail(error, "cannot copy " + rel.string());
    }
    return true;
}

bool FipsCodeLines(const std::string& countiesJson, std::vector<std::string>* lines, std::string* error) {
    std::ifstream f(countiesJson, std::ios::binary);
    if (!f) return Fail(error, "cannot read " + countiesJson);
    std::stringstream ss;
    ss << f.rdbuf();
    std::vector<Feature> states, counties;
    // Both objects are parsed from the same text, so the file must contain a states object and a
    // counties object.
    if (!ReadTopoJsonPolygons(ss.str(), "states", &states, error)) return false;
    if (!ReadTopoJsonPolygons(ss.str(), "counties", &counties, error)) return false;
    std::map<std::string, std::string> stateName;
    for (const Feature& st : states) {
        // The 50 states and the District of Columbia: codes up to 56 (territories are 60 and up).
        if (st.id.size() == 2 && std::stoi(st.id) <= 56) stateName[st.id] = st.properties.at("name");
    }
    std::vector<std::array<std::string, 4>> rows;
    for (const Feature& c : counties) {
        if (c.id.size() != 5) continue;
        auto it = stateName.find(c.id.substr(0, 2));
        auto name = c.properties.find("name");
        if (it == stateName.end() || name == c.properties.end()) continue;
        // Names containing commas are skipped because each output line joins its fields with
        // commas and has no quoting.
        if (name->second.find(',') != std::string::npos || it->second.find(',') != std::string::npos) continue;
        rows.push_back({it->second, name->second, c.id.substr(0, 2), c.id.substr(2)});
    }
    // Rows sort by state name, then county name, then codes, so the lines come out alphabetical by
    // state and then by county.
    std::sort(rows.begin(), rows.end());
    lines->clear();
    for (const auto& r : rows) lines->push_back(r[0] + "," + r[1] + "," + r[2] + "," + r[3]);
    // An empty result is reported as an error even though parsing succeeded.
    if (lines->empty()) return Fail(error, "no counties in " + countiesJson);
    return true;
}

}  // namespace nimbrel::geodata
