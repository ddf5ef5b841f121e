// The tile grid and the worker side of the line tiles: clipping, simplification, textured
// strips and filled shapes of one tile. Nothing here touches the device, the renderer or the
// settings record.
#include <polyclipping/clipper.hpp>

#include <algorithm>
#include <cmath>

#include "common/paths.h"
#include "geo/georender.h"
#include "render/render.h"
#include "settings/settings.h"

namespace nimbrel {

// ---------------- tile grid ----------------

TTileGrid MakeTileGrid(double fw) {
    TTileGrid g;
    g.fw = fw;
    // !(fw > 0) also catches NaN; such a grid keeps C = R = 0, and TileRect, TileIdAt and
    // TileNeighbourhood then return an empty rectangle, −1 or all −1.
    if (!(fw > 0)) return g;
    // The 1e-9 keeps a whole quotient from rounding up through float error: fw = 45 gives exactly
    // 8 columns, while fw = 50 gives ceil(7.2) = 8 columns, the last running from 170 to 220.
    g.C = int(std::ceil(360.0 / fw - 1e-9));
    g.R = int(std::ceil(180.0 / fw - 1e-9));
    // For a very large fw the subtraction can bring the quotient to zero or below, so the grid is
    // held at one column and one row at least.
    g.C = std::max(g.C, 1);
    g.R = std::max(g.R, 1);
    return g;
}

TFloatRect TileRect(const TTileGrid& g, int id) {
    TFloatRect r;
    if (g.C <= 0 || id < 0) return r;
    // Example with fw = 45 (C = 8): id 10 is column 2, row 1, so Left = −90, Right = −45, Bottom =
    // −45, Top = 0. Only Top is clamped; Right may pass 180 when fw does not divide 360.
    const int col = id % g.C, row = id / g.C;
    r.Left = col * g.fw - 180;
    r.Right = r.Left + g.fw;
    r.Bottom = row * g.fw - 90;
    r.Top = std::min(90.0, r.Bottom + g.fw);
    return r;
}

namespace {

int WrapColumn(const TTileGrid& g, long long c) {
    // C++ % keeps the dividend's sign, so −1 mod 8 is −1 here and is lifted to 7: columns west of
    // −180 wrap to the east end.
    long long m = c % g.C;
    if (m < 0) m += g.C;
    return int(m);
}

// Unwrapped column: longitude 190 with fw = 45 gives floor(370 / 45) = 8, which WrapColumn turns
// into 0.
long long ColumnOf(const TTileGrid& g, double lon) { return (long long)std::floor((lon + 180) / g.fw); }

int RowOf(const TTileGrid& g, double lat) {
    const int r = int(std::floor((lat + 90) / g.fw));
    // Latitudes are clamped, not wrapped: latitude 90 with fw = 45 gives floor(180 / 45) = 4 = R
    // and becomes row 3.
    return std::clamp(r, 0, g.R - 1);
}

}  // namespace

int TileIdAt(const TTileGrid& g, double lon, double lat) {
    if (g.C <= 0 || g.R <= 0) return -1;
    // Row-major id: lon 10, lat 30 with fw = 45 is column floor(190 / 45) = 4, row floor(120 / 45)
    // = 2, so id 2 · 8 + 4 = 20.
    return RowOf(g, lat) * g.C + WrapColumn(g, ColumnOf(g, lon));
}

std::array<int, kNeighbourhoodSize> TileNeighbourhood(const TTileGrid& g, TFloatPoint centre) {
    std::array<int, kNeighbourhoodSize> ids;
    ids.fill(-1);
    if (g.C <= 0 || g.R <= 0) return ids;
    // (column, row) offsets in the order of the ids: centre, the ring of eight, the ring of sixteen.
    static constexpr int kOffsets[kNeighbourhoodSize][2] = {
        {0, 0},   {-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0},  {-1, 1}, {0, 1},  {1, 1},
        {-2, -2}, {-1, -2}, {0, -2}, {1, -2}, {2, -2}, {-2, -1}, {2, -1}, {-2, 0}, {2, 0},
        {-2, 1},  {2, 1},   {-2, 2}, {-1, 2}, {0, 2},  {1, 2},  {2, 2}};
    // The centre column stays unwrapped, so each offset is added first and wrapped once, which
    // carries neighbours across the antimeridian.
    const long long c0 = ColumnOf(g, centre.X);
    const int r0 = RowOf(g, centre.Y);
    for (int k = 0; k < kNeighbourhoodSize; ++k) {
        const int row = r0 + kOffsets[k][1];
        // Rows past a pole are not wrapped; their slots keep −1.
        if (row < 0 || row >= g.R) continue;
        const int id = row * g.C + WrapColumn(g, c0 + kOffsets[k][0]);
        // With fewer than five columns two offsets can reach one column; the earlier slot keeps
        // the id and the later one stays −1. Example C = 3: offsets −1 and +2 coincide, and the +2
        // slot in the outer ring is left −1.
        if (std::find(ids.begin(), ids.begin() + k, id) != ids.begin() + k) continue;
        ids[size_t(k)] = id;
    }
    return ids;
}

double TileDegrees(bool globe3D, double xDegreesPerPixel) {
    const double dpp = std::fabs(xDegreesPerPixel);
    // Example 2D at 0.01 degrees per pixel: 1024 × 0.01 × 1.15 = 11.776 degrees; 3D at the same
    // scale: 0.01 × 1220 / 2.4 ≈ 5.083. The sign of the scale is ignored.
    const double d = globe3D ? dpp * 1220 / 2.4 : kTileTextureSize * dpp * 1.15;
    // The float cast rounds the size to single precision before it is widened again.
    return double(float(d));
}

double TileDegrees(const Renderer& r) { return TileDegrees(r.Globe3D, r.MapScale.x); }

// ---------------- rules ----------------

bool TGeoLayerSwitches::Allows(const std::string& path) const {
    // Exact string comparison, first match wins; a path spelled in any other way than the listed
    // one counts as unlisted and is allowed.
    for (const auto& [p, on] : byPath)
        if (p == path) return on;
    return true;
}

TGeoLayerSwitches GeoLayerSwitchesFromSettings() {
    const std::string& pd = ProgramDir();
    const std::string& dd = DataDir();
    const TSettingsRec& s = Settings;
    TGeoLayerSwitches w;
    // Each entry pairs a full path under the program or data directory with the flag's value at
    // call time; the result is a copy, so a later settings change needs a new call.
    w.byPath = {
        {pd + "geodata/50m/ne_50m_ocean.shp", s.OceanStencil},
        {dd + "geodata/10m/ne_10m_lakes.shp", s.ShowLakes},
        {dd + "geodata/10m/ne_10m_rivers_north_america.shp", s.ShowRivers},
        {pd + "geodata/UScounties/UScounties.shp", s.ShowCounties},
        {dd + "geodata/10m/ne_10m_roads.shp", s.ShowRoads},
        {dd + "geodata/10m/ne_10m_admin_1_states_provinces_lakes.shp", s.ShowDetailedStates},
        {dd + "geodata/10m/ne_10m_admin_0_boundary_lines_land.shp", s.ShowDetailedBorders},
        {dd + "geodata/10m/ne_10m_coastline.shp", s.ShowDetailedCoastline},
        {pd + "geodata/50m/ne_50m_admin_1_states_provinces_lakes.shp", s.ShowStates},
        {pd + "geodata/50m/ne_50m_coastline.shp", s.ShowCoastline},
        {pd + "geodata/50m/ne_50m_admin_0_boundary_lines_land.shp", s.ShowBorders},
    };
    return w;
}

bool ThresholdsAllow(double t1, double t2, double fw) {
    // With t2 set, fw must lie in [t2, t1], the upper bound ignored when t1 < 0: t1 = 10, t2 = 2
    // allows fw = 5 and 10 but not 1 or 12.
    if (t2 != -1) return t2 <= fw && (t1 < 0 || fw <= t1);
    // Without t2 only the upper limit applies and it is strict: t1 = 10 refuses fw = 10.
    return t1 < 0 || fw < t1;
}

namespace {

// The shape's part of ShapeVisibleInTile (its layer's switch is checked once per layer).
bool ShapeFitsTile(const TMapShapefile& layer, const TMapShapefileShape& shape, const TFloatRect& rect, double fw) {
    // A bad style index or an empty shape is rejected here, which lets TileBuilder::Shape index
    // the styles without checking, since BuildTileGeometry calls this first.
    if (shape.styleIdx < 0 || size_t(shape.styleIdx) >= layer.styles.size() || shape.vertices.empty()) return false;
    const TMapShapefileStyle& s = layer.styles[size_t(shape.styleIdx)];
    if (!ThresholdsAllow(s.threshold1, s.threshold2, fw)) return false;
    const TFloatRect& e = shape.extents;
    // Bounding boxes only: a shape whose extents touch the tile border is built, and clipping
    // later decides what is really inside.
    return e.Left <= rect.Right && e.Right >= rect.Left && e.Bottom <= rect.Top && e.Top >= rect.Bottom;
}

}  // namespace

bool ShapeVisibleInTile(const TMapShapefile& layer, const TMapShapefileShape& shape, const TFloatRect& rect, double fw,
                        const TGeoLayerSwitches& switches) {
    // BuildTileGeometry uses the two halves separately so that the switch is looked up once per
    // layer instead of per shape.
    return switches.Allows(layer.path) && ShapeFitsTile(layer, shape, rect, fw);
}

double SimplifyDistance(double fw, float filter, int resolutionAdjust) {
    // Example fw = 10: a style filter of 50 gives 10 / 50 = 0.2 degrees; with no filter, adjust 0
    // gives 10 / 245 ≈ 0.041 and adjust 100 gives 10 / 345 ≈ 0.029, a finer line.
    if (filter > 0) return fw / filter;
    const double d = 245.0 + resolutionAdjust;
    // An adjust of −245 or less would divide by zero or flip the sign, so fw itself is used.
    return d > 0 ? fw / d : fw;
}

uint8_t RasterAlpha(uint8_t a) {
    // a = 25 → 96, a = 49 → round(188.16) = 188; a = 50 → 255 − 205 div 4 = 204, a = 255 stays
    // 255: faint colours are lifted strongly, the rest moved a quarter of the way to opaque.
    if (a < 50) return uint8_t(std::lround(a * 192.0 / 50.0));
    return uint8_t(255 - (255 - a) / 4);
}

bool ClipSegment(const TFloatRect& rect, TFloatPoint& a, TFloatPoint& b) {
    enum : int { kLeft = 1, kRight = 2, kBottom = 4, kTop = 8 };
    auto code = [&](const TFloatPoint& p) {
        int c = 0;
        if (p.X < rect.Left) c |= kLeft;
        else if (p.X > rect.Right) c |= kRight;
        if (p.Y < rect.Bottom) c |= kBottom;
        else if (p.Y > rect.Top) c |= kTop;
        return c;
    };
    // Example rectangle [0, 10] × [0, 10], a = (−5, 5), b = (5, 5): a is left of it, is moved to
    // (0, 5), both codes clear and true is returned.
    int ca = code(a), cb = code(b);
    // Each pass moves one outside end onto one edge; the loop is capped at eight passes, and
    // ending without both codes clear counts as nothing left.
    for (int guard = 0; guard < 8; ++guard) {
        if (!(ca | cb)) return true;
        if (ca & cb) return false;
        const int out = ca ? ca : cb;
        const double x1 = a.X, y1 = a.Y, x2 = b.X, y2 = b.Y;
        TFloatPoint p;
        if (out & kTop) {
            // The other end is not above Top (else ca & cb would have returned), so y2 ≠ y1 and
            // the division is defined; the same reasoning holds for each edge below.
            p = {x1 + (x2 - x1) * (rect.Top - y1) / (y2 - y1), rect.Top};
        } else if (out & kBottom) {
            p = {x1 + (x2 - x1) * (rect.Bottom - y1) / (y2 - y1), rect.Bottom};
        } else if (out & kRight) {
            p = {rect.Right, y1 + (y2 - y1) * (rect.Right - x1) / (x2 - x1)};
        } else {
            p = {rect.Left, y1 + (y2 - y1) * (rect.Left - x1) / (x2 - x1)};
        }
        if (out == ca) {
            a = p;
            ca = code(a);
        } else {
            b = p;
            cb = code(b);
        }
    }
    return false;
}

TCustomVertex GlobeVertex(double lat, double lon, uint32_t color) {
    constexpr double kDegPerRad = 57.29577951308232;
    const double l = lon / kDegPerRad, f = lat / kDegPerRad;
    // Longitude 0, latitude 0 maps to +z, longitude 90 to +x and the north pole to +y, all at
    // kGlobeRadius.
    return {float(kGlobeRadius * std::sin(l) * std::cos(f)), float(kGlobeRadius * std::sin(f)),
            float(kGlobeRadius * std::cos(l) * std::cos(f)), color};
}

// ---------------- one tile ----------------

namespace {

// Clipper works on integer coordinates; degrees times 1e6 keep micro-degree steps.
constexpr double kClipperScale = 1e6;
// Line pieces on the globe are at most fw / this long.
constexpr double kGlobePiecesPerTile = 16;
// Long loops poll the stop request this often.
constexpr int kStopPollVertices = 4096;

uint32_t PassColour(const TShapefileRGBA& c, bool texture) {
    TShapefileRGBA k = c;
    // Only the alpha changes, and only for rasterized tiles.
    if (texture) k.a = RasterAlpha(c.a);
    return k.Argb();
}

// Puts a tessellated shape (x = longitude, y = latitude) onto the globe as a triangle list
// whose edges are at most maxEdge degrees long, so that the fill follows the sphere instead of
// cutting under it.
void OntoTheSphere(render::TGeoTileShapeVBArray& shp, double maxEdge) {
    // The tessellated shape holds a triangle list (ivb1Data) and a strip (ivb2Data); both become
    // one list over the old vertices before the buffers are rebuilt.
    std::vector<TCustomVertex> in = std::move(shp.vbData);
    std::vector<uint32_t> tris = std::move(shp.ivb1Data);
    const std::vector<uint32_t>& strip = shp.ivb2Data;
    for (size_t i = 0; i + 2 < strip.size(); ++i) {
        const uint32_t a = strip[i], b = strip[i + 1], c = strip[i + 2];
        // Strip triangles repeating an index have no area and are dropped.
        if (a == b || b == c || a == c) continue;
        tris.insert(tris.end(), {a, b, c});
    }
    shp.vbData.clear();
    shp.ivb1Data.clear();
    shp.ivb2Data.clear();
    const double max2 = maxEdge * maxEdge;
    auto add = [&](double x, double y, uint32_t colour) {
        shp.vbData.push_back(GlobeVertex(y, x, colour));
        // Each output triangle gets three fresh vertices; none are shared, so the vertex count is
        // three times the triangle count.
        return uint32_t(shp.vbData.size() - 1);
    };
    struct P {
        double x, y;
    };
    const auto split = [&](auto&& self, P a, P b, P c, uint32_t colour, int depth) -> void {
        auto d2 = [](P p, P q) { return (p.x - q.x) * (p.x - q.x) + (p.y - q.y) * (p.y - q.y); };
        // Splitting stops when every edge is within maxEdge or after eight levels (at most 4^8 =
        // 65536 triangles per input triangle). Example maxEdge 0.5: an edge of 1.8 degrees is
        // halved twice, to 0.45.
        if (depth >= 8 || std::max({d2(a, b), d2(b, c), d2(c, a)}) <= max2) {
            shp.ivb1Data.insert(shp.ivb1Data.end(), {add(a.x, a.y, colour), add(b.x, b.y, colour), add(c.x, c.y, colour)});
            return;
        }
        const P ab{(a.x + b.x) / 2, (a.y + b.y) / 2}, bc{(b.x + c.x) / 2, (b.y + c.y) / 2}, ca{(c.x + a.x) / 2, (c.y + a.y) / 2};
        // Midpoint split into three corner triangles and the middle one, each keeping the original
        // winding.
        self(self, a, ab, ca, colour, depth + 1);
        self(self, ab, b, bc, colour, depth + 1);
        self(self, ca, bc, c, colour, depth + 1);
        self(self, ab, bc, ca, colour, depth + 1);
    };
    for (size_t i = 0; i + 2 < tris.size(); i += 3) {
        const TCustomVertex &a = in[tris[i]], &b = in[tris[i + 1]], &c = in[tris[i + 2]];
        split(split, P{a.x, a.y}, P{b.x, b.y}, P{c.x, c.y}, a.color, 0);
    }
    // vCount now counts list triangles and the strip is empty; sizes are in bytes, with 4- or
    // 2-byte indices as WideIndices reports.
    shp.vCount = uint32_t(shp.ivb1Data.size() / 3);
    shp.vCount2 = 0;
    const size_t isz = shp.WideIndices() ? 4 : 2;
    shp.vbDataSize = shp.vbData.size() * sizeof(TCustomVertex);
    shp.ivb1DataSize = shp.ivb1Data.size() * isz;
    shp.ivb2DataSize = 0;
}

// Writes one tile into out: every line pass appends to the single strip in out.vArr, each fill
// pass takes a new shpArr slot, and vIdxArr records the order; wroteRun_ persists across all
// shapes and layers so later runs join the strip.
class TileBuilder {
public:
    TileBuilder(const TFloatRect& rect, const TTileBuildOptions& opt, render::TPolygonTessellatorVB& tess,
                const std::atomic<bool>& stop, TGeoTileGeometry& out)
        : rect_(rect), opt_(opt), tess_(tess), stop_(stop), out_(out) {}

    bool Stopped() const { return stop_.load(std::memory_order_relaxed); }

    void Shape(const TMapShapefile& layer, const TMapShapefileShape& shape) {
        const TMapShapefileStyle& s = layer.styles[size_t(shape.styleIdx)];
        // Only shape type 5 with a non-zero polymode is filled; polymode 2 also outlines the fill
        // in bordercolor at the line width.
        const bool fill = layer.nShapeType == 5 && s.polymode != 0;
        const double e = SimplifyDistance(opt_.fw, s.filter, opt_.resolutionAdjust);
        // k turns style widths into degrees scaled from the 1024 texture: fw = 10 gives ≈ 0.0088
        // per width unit. h is a half-width, so the strip is 2·k·width across.
        const double k = opt_.fw / kTileTextureSize * 0.9;
        if (fill) {
            FillPass(shape, PassColour(s.color, opt_.texture), e);
            if (s.polymode == 2 && !Stopped()) LinePass(shape, PassColour(s.bordercolor, opt_.texture), k * s.width, e);
        } else {
            // The wider border pass (two border widths more) is drawn first and the line on top,
            // so the border shows on both sides.
            if (s.border == 1) LinePass(shape, PassColour(s.bordercolor, opt_.texture), k * (s.width + 2 * s.borderwidth), e);
            if (!Stopped()) LinePass(shape, PassColour(s.color, opt_.texture), k * s.width, e);
        }
    }

    void EndLayer() {
        const int n = int(out_.vArr.size());
        // A command equal to {current count, 0} already closes the span, so a layer that added no
        // vertices after it leaves no duplicate.
        if (!out_.vIdxArr.empty() && out_.vIdxArr.back() == TGeoTileIndexBuffer{n, 0}) return;
        out_.vIdxArr.push_back({n, 0});
    }

private:
    static void PartRange(const TMapShapefileShape& s, int p, int& b, int& e) {
        b = s.parts[size_t(p)];
        // Part p runs from parts[p] to parts[p + 1], the last part to the vertex count; both ends
        // are clamped, so bad offsets give a short or empty range. Example parts {0, 5}, 9
        // vertices: [0, 5) and [5, 9).
        e = p + 1 < s.partCount && size_t(p) + 1 < s.parts.size() ? s.parts[size_t(p) + 1] : int(s.vertices.size());
        b = std::clamp(b, 0, int(s.vertices.size()));
        e = std::clamp(e, b, int(s.vertices.size()));
    }

    // ---- lines ----
    void LinePass(const TMapShapefileShape& shape, uint32_t colour, double h, double e) {
        // Read by Append and WriteRun for every vertex of this pass.
        colour_ = colour;
        h_ = h;
        for (int p = 0; p < shape.partCount && size_t(p) < shape.parts.size(); ++p) {
            if (Stopped()) return;
            int b, end;
            PartRange(shape, p, b, end);
            LinePart(shape.vertices, b, end, e);
        }
    }

    // Clips each segment and gathers consecutive visible pieces in run_; a segment that leaves
    // nothing visible closes the run, so one part can give several runs.
    void LinePart(const std::vector<TFloatPoint>& v, int b, int end, double e) {
        run_.clear();
        int state = -1;  // −1 no run, 0 running, 1 the last end point was skipped
        bool havePrev = false;
        TFloatPoint prev, skipped;
        for (int i = b; i + 1 < end; ++i) {
            if ((i - b) % kStopPollVertices == kStopPollVertices - 1 && Stopped()) return;
            TFloatPoint A = v[size_t(i)], B = v[size_t(i) + 1];
            if (ClipSegment(rect_, A, B)) {
                state = 0;
                // A segment's start is stored only when it differs from the previous end, so
                // contiguous segments share points; a start moved onto the tile edge is new.
                if (!havePrev || A.X != prev.X || A.Y != prev.Y) run_.push_back(A);
                if (run_.empty()) {
                    run_.push_back(B);
                } else {
                    const TFloatPoint& L = run_.back();
                    // Distance is measured from the last stored point. Example e = 0.05: (0, 0),
                    // (0.03, 0), (0.2, 0) stores the first and third; (0.03, 0) is remembered in
                    // case the run ends there.
                    if (std::hypot(B.X - L.X, B.Y - L.Y) <= e) {
                        state = 1;
                        skipped = B;
                    } else {
                        run_.push_back(B);
                    }
                }
                prev = B;
                havePrev = true;
            } else {
                if (state >= 0) {
                    // Leaving the tile ends the run; a pending skipped end point is restored first
                    // so the line reaches its last visible point.
                    if (state == 1) run_.push_back(skipped);
                    WriteRun();
                    run_.clear();
                    havePrev = false;
                }
                state = -1;
            }
        }
        // The part's last run is closed the same way.
        if (state == 1) run_.push_back(skipped);
        WriteRun();
        run_.clear();
    }

    void Append(double x, double y, float u, float v) {
        TTextureVertex t;
        // x is longitude and y latitude; without project only X and Y are set.
        if (opt_.project) {
            const TCustomVertex g = GlobeVertex(y, x, colour_);
            t.X = g.x;
            t.Y = g.y;
            t.Z = g.z;
        } else {
            t.X = float(x);
            t.Y = float(y);
        }
        t.Color = colour_;
        t.tu = u;
        t.tv = v;
        out_.vArr.push_back(t);
    }

    void WriteRun() {
        if (run_.size() < 2) return;
        bool first = true;
        for (size_t i = 0; i + 1 < run_.size(); ++i) {
            const TFloatPoint& P = run_[i];
            const TFloatPoint& Q = run_[i + 1];
            if (P.X == Q.X && P.Y == Q.Y) continue;
            const double len = std::hypot(Q.X - P.X, Q.Y - P.Y);
            // len is non-zero because identical neighbours were skipped just above.
            const double dx = (Q.X - P.X) / len, dy = (Q.Y - P.Y) / len;
            const double ox = -dy * h_, oy = dx * h_;
            if (first) {
                // Degenerate joint: every line of the tile stays one triangle strip.
                if (wroteRun_ && !out_.vArr.empty()) {
                    const TTextureVertex last = out_.vArr.back();
                    out_.vArr.push_back(last);
                    out_.vArr.push_back(last);
                    Append(P.X - ox, P.Y - oy, 0, 0);
                }
                first = false;
            }
            // On the sphere a long segment is cut into pieces that follow the surface (a
            // straight chord would sag towards the globe's centre by pixels).
            const int pieces = opt_.project ? std::max(1, int(std::ceil(len / (opt_.fw / kGlobePiecesPerTile)))) : 1;
            for (int j = 0; j < pieces; ++j) {
                const double f0 = double(j) / pieces, f1 = double(j + 1) / pieces;
                const double ax = P.X + (Q.X - P.X) * f0, ay = P.Y + (Q.Y - P.Y) * f0;
                const double bx = P.X + (Q.X - P.X) * f1, by = P.Y + (Q.Y - P.Y) * f1;
                Append(ax - ox, ay - oy, 0, 0);
                Append(ax + ox, ay + oy, 1, 0);
                Append(bx - ox, by - oy, 0, 1);
                Append(bx + ox, by + oy, 1, 1);
            }
        }
        // Set only once a run has written vertices.
        if (!first) wroteRun_ = true;
    }

    // ---- fills ----
    void FillPass(const TMapShapefileShape& shape, uint32_t colour, double e) {
        const size_t k = out_.shpArr.size();
        // The slot is reserved before any early return, so an empty or stopped fill still occupies
        // index k; only a non-empty result gets a draw command.
        out_.shpArr.emplace_back();
        ClipperLib::Paths subjects;
        for (int p = 0; p < shape.partCount && size_t(p) < shape.parts.size(); ++p) {
            if (Stopped()) return;
            int b, end;
            PartRange(shape, p, b, end);
            // Fewer than three vertices enclose no area.
            if (end - b < 3) continue;
            // A part is kept when its extents meet the tile; Clipper decides what is inside.
            double l = 1e30, r = -1e30, bo = 1e30, t = -1e30;
            ClipperLib::Path path;
            const TFloatPoint* last = nullptr;
            for (int i = b; i < end; ++i) {
                if ((i - b) % kStopPollVertices == kStopPollVertices - 1 && Stopped()) return;
                const TFloatPoint& q = shape.vertices[size_t(i)];
                l = std::min(l, q.X);
                r = std::max(r, q.X);
                bo = std::min(bo, q.Y);
                t = std::max(t, q.Y);
                const bool ends = i == b || i == end - 1;
                // The part's first and last vertices are always kept; any other vertex within e of
                // the last kept one is dropped.
                if (!ends && last && std::hypot(q.X - last->X, q.Y - last->Y) <= e) continue;
                path.push_back({ClipperLib::cInt(std::llround(q.X * kClipperScale)),
                                ClipperLib::cInt(std::llround(q.Y * kClipperScale))});
                last = &q;
            }
            if (path.size() <= 2) continue;
            // The extents cover every vertex, dropped ones included.
            if (l > rect_.Right || r < rect_.Left || bo > rect_.Top || t < rect_.Bottom) continue;
            subjects.push_back(std::move(path));
        }
        if (subjects.empty() || Stopped()) return;
        auto S = [](double v) { return ClipperLib::cInt(std::llround(v * kClipperScale)); };
        ClipperLib::Path square = {{S(rect_.Left), S(rect_.Top)},
                                   {S(rect_.Right), S(rect_.Top)},
                                   {S(rect_.Right), S(rect_.Bottom)},
                                   {S(rect_.Left), S(rect_.Bottom)},
                                   {S(rect_.Left), S(rect_.Top)}};
        ClipperLib::Clipper c;
        c.AddPaths(subjects, ClipperLib::ptSubject, true);
        c.AddPath(square, ClipperLib::ptClip, true);
        ClipperLib::PolyTree tree;
        // Nonzero filling for subjects and clip; when Execute fails the reserved slot stays empty.
        if (!c.Execute(ClipperLib::ctIntersection, tree, ClipperLib::pftNonZero, ClipperLib::pftNonZero)) return;
        ClipperLib::Paths result;
        // Outer rings and holes are flattened into one list and handed to the tessellator as
        // contours of a single polygon.
        ClipperLib::PolyTreeToPaths(tree, result);
        if (result.empty() || Stopped()) return;
        render::TGeoTileShapeVBArray& target = out_.shpArr[k];
        tess_.BeginPolygon(colour, &target);
        std::vector<float> xyz;
        for (const ClipperLib::Path& p : result) {
            xyz.clear();
            for (const ClipperLib::IntPoint& q : p) {
                xyz.push_back(float(double(q.X) / kClipperScale));
                xyz.push_back(float(double(q.Y) / kClipperScale));
                xyz.push_back(0);
            }
            // A contour whose last point differs from its first gets the first point appended.
            if (p.front().X != p.back().X || p.front().Y != p.back().Y) {
                xyz.push_back(xyz[0]);
                xyz.push_back(xyz[1]);
                xyz.push_back(0);
            }
            tess_.Contour(xyz.data(), xyz.size() / 3);
        }
        tess_.EndPolygon();
        tess_.WriteBuffer(false, nullptr);
        if (opt_.project) OntoTheSphere(target, opt_.fw / kGlobePiecesPerTile);
        if (!target.vbData.empty()) {
            // A fill command repeats the last command's idx, so the next line command draws from
            // there. Example: after {120, 0}, a fill in slot 3 adds {120, 4}.
            const int idx = out_.vIdxArr.empty() ? 0 : out_.vIdxArr.back().idx;
            out_.vIdxArr.push_back({idx, int16_t(k + 1)});
        }
    }

    const TFloatRect rect_;
    // Held by reference: the options must outlive the builder.
    const TTileBuildOptions& opt_;
    render::TPolygonTessellatorVB& tess_;
    const std::atomic<bool>& stop_;
    TGeoTileGeometry& out_;
    std::vector<TFloatPoint> run_;
    uint32_t colour_ = 0;
    double h_ = 0;
    bool wroteRun_ = false;
};

}  // namespace

void BuildTileGeometry(const TFloatRect& rect, const TTileBuildOptions& opt, const std::vector<ShapefileLayerPtr>& layers,
                       render::TPolygonTessellatorVB& tess, const std::atomic<bool>& stop, TGeoTileGeometry& out) {
    out.vArr.clear();
    out.vIdxArr.clear();
    out.shpArr.clear();
    out.builtOn = std::this_thread::get_id();
    TileBuilder b(rect, opt, tess, stop, out);
    for (const ShapefileLayerPtr& layer : layers) {
        // Layers missing or not yet loaded are skipped without an end command.
        if (!layer || !layer->ready) continue;
        const bool allowed = opt.switches.Allows(layer->path);
        for (const TMapShapefileShape& shape : layer->shapes) {
            // A switched-off layer leaves at once but still reaches EndLayer below.
            if (!allowed || b.Stopped()) break;
            if (!ShapeFitsTile(*layer, shape, rect, opt.fw)) continue;
            try {
                // Anything one shape throws is swallowed; vertices and the shpArr slot it already
                // added stay in the result.
                b.Shape(*layer, shape);
            } catch (...) {
                // A shape that cannot be built is left out; the rest of the tile still draws.
            }
        }
        // A stop leaves the current layer without an end command; the result is marked stopped
        // below.
        if (b.Stopped()) break;
        b.EndLayer();
    }
    out.stopped = b.Stopped();
}

}  // namespace nimbrel
