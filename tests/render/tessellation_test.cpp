// Vertex processors and polygon tessellators on the recording device: command lengths, the
// flush of long primitives (nothing lost, nothing misaligned), and triangulations whose
// triangles cover exactly the odd-rule area of their polygon.
#include <gtest/gtest.h>
#include <shapefil.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

#include "render/device_record.h"
#include "render/render.h"
#include "render/tessellation.h"
#include "render/vertexprocessor.h"

using namespace nimbrel;
using namespace nimbrel::gfx;
using namespace nimbrel::render;

namespace {

// A point in double precision; a Ring closes implicitly, since its last point joins its first
// through the modulo in OddRuleArea.
struct P {
    double x, y;
};
using Ring = std::vector<P>;

// Area covered under the odd rule, by exact slabs: between consecutive event heights (every
// vertex and every edge crossing) the covered width is linear in y, so its value at the
// middle height times the slab height is exact.
double OddRuleArea(const std::vector<Ring>& rings) {
    // One directed edge from a to b; the direction plays no part under the odd rule.
    struct E {
        P a, b;
    };
    std::vector<E> edges;
    std::vector<double> ys;
    for (const Ring& r : rings) {
        // Rings with fewer than two points add neither edges nor event heights; a two-point ring
        // gives two coincident opposite edges whose crossings come in equal pairs and so add no
        // width.
        if (r.size() < 2) continue;
        for (size_t i = 0; i < r.size(); ++i) {
            edges.push_back({r[i], r[(i + 1) % r.size()]});
            ys.push_back(r[i].y);
        }
    }
    // Every pair of edges is tested, so the cost grows with the square of the edge count; a
    // crossing inside a slab would break the linearity the midpoint rule needs.
    for (size_t i = 0; i < edges.size(); ++i)
        for (size_t j = i + 1; j < edges.size(); ++j) {
            // Each edge is written parametrically, p + t·r and q + u·s, with r and s the edge
            // vectors.
            const P p = edges[i].a, r{edges[i].b.x - p.x, edges[i].b.y - p.y};
            const P q = edges[j].a, s{edges[j].b.x - q.x, edges[j].b.y - q.y};
            // den is the cross product r×s; zero means parallel or collinear edges, which add no
            // crossing height of their own because their endpoints are already events.
            const double den = r.x * s.y - r.y * s.x;
            if (den == 0) continue;
            // t = ((q−p)×s)/(r×s) and u = ((q−p)×r)/(r×s); for the bow tie's diagonals
            // (0,0)-(10,10) and (10,0)-(0,10), r=(10,10), s=(−10,10), den=200, and
            // t=u=100/200=0.5, so y=5.
            const double t = ((q.x - p.x) * s.y - (q.y - p.y) * s.x) / den;
            const double u = ((q.x - p.x) * r.y - (q.y - p.y) * r.x) / den;
            // Strict bounds skip crossings at an edge's end, because those heights are vertex
            // heights already.
            if (t > 0 && t < 1 && u > 0 && u < 1) ys.push_back(p.y + t * r.y);
        }
    std::sort(ys.begin(), ys.end());
    // Duplicates would make zero-height slabs; removing them keeps each slab between two distinct
    // heights.
    ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
    double area = 0;
    std::vector<double> xs;
    for (size_t k = 0; k + 1 < ys.size(); ++k) {
        // The middle height lies strictly between events, so no vertex or crossing sits on it and
        // the crossing test below is never ambiguous.
        const double y = 0.5 * (ys[k] + ys[k + 1]);
        xs.clear();
        // The half-open test counts an edge only when its ends lie on opposite sides of y;
        // horizontal edges never pass it and so add no crossing.
        for (const E& e : edges)
            if ((e.a.y < y) != (e.b.y < y)) xs.push_back(e.a.x + (y - e.a.y) / (e.b.y - e.a.y) * (e.b.x - e.a.x));
        std::sort(xs.begin(), xs.end());
        double w = 0;
        // Pairing sorted crossings as (1st,2nd), (3rd,4th) is the odd rule: for a 10-wide square
        // with a 4-wide hole at y=5, crossings 0,3,7,10 give width 3+3=6.
        for (size_t i = 0; i + 1 < xs.size(); i += 2) w += xs[i + 1] - xs[i];
        // Inside a slab the width is linear in y, so the width at the middle height times the slab
        // height is its exact area.
        area += w * (ys[k + 1] - ys[k]);
    }
    return area;
}

// Half the absolute cross product, taken in double so float coordinates are not multiplied in
// single precision; for (0,0),(4,0),(4,3) it gives 0.5·12=6.
double TriArea(const TCustomVertex& a, const TCustomVertex& b, const TCustomVertex& c) {
    return 0.5 * std::fabs((double(b.x) - a.x) * (double(c.y) - a.y) - (double(c.x) - a.x) * (double(b.y) - a.y));
}

// Triangles of a list or strip over `v` (strip: (i, i+1, i+2) for every i; degenerate ones
// add no area).
double IndexedArea(const std::vector<TCustomVertex>& v, const std::vector<uint32_t>& idx, bool strip) {
    double a = 0;
    if (strip) {
        // For a strip every consecutive triple counts; fabs ignores the alternating winding, and
        // triples with a repeated vertex add zero.
        for (size_t i = 0; i + 2 < idx.size(); ++i) a += TriArea(v[idx[i]], v[idx[i + 1]], v[idx[i + 2]]);
    } else {
        // For a list, one or two leftover indices after the last full triple are ignored.
        for (size_t i = 0; i + 2 < idx.size(); i += 3) a += TriArea(v[idx[i]], v[idx[i + 1]], v[idx[i + 2]]);
    }
    return a;
}

// Vertices a recorded draw read, as coloured vertices (textured ones lose tu, tv).
std::vector<TCustomVertex> DrawnVertices(const RecordedCall& c) {
    std::vector<TCustomVertex> out;
    // The stride depends on the recorded vertex format; only the first sizeof(TCustomVertex) bytes
    // of each vertex are copied, and a trailing partial vertex is never read.
    const size_t stride = VertexStride(c.format);
    for (size_t o = 0; o + stride <= c.vertices.size(); o += stride) {
        TCustomVertex v;
        std::memcpy(&v, c.vertices.data() + o, sizeof v);
        out.push_back(v);
    }
    return out;
}

// Area of every triangle the recorded draws drew.
double DrawnArea(const RecordingDevice& d) {
    double a = 0;
    for (const RecordedCall& c : d.calls) {
        // Only draw operations contribute; other recorded calls such as buffer creation or texture
        // changes are skipped.
        if (c.op != "Draw" && c.op != "DrawIndexed") continue;
        auto v = DrawnVertices(c);
        // The recorded vertex bytes are taken as the vertices in drawing order, so identity
        // indices are enough for both draw kinds.
        std::vector<uint32_t> idx(v.size());
        for (size_t i = 0; i < idx.size(); ++i) idx[i] = uint32_t(i);
        // Primitive types other than triangle lists and strips add no area.
        if (c.prim == PrimitiveType::TriangleList) a += IndexedArea(v, idx, false);
        if (c.prim == PrimitiveType::TriangleStrip) a += IndexedArea(v, idx, true);
    }
    return a;
}

// Flattens a ring into x, y, 0 triples, the layout Contour takes together with a point count.
std::vector<float> Xyz(const Ring& r) {
    std::vector<float> f;
    for (const P& p : r) f.insert(f.end(), {float(p.x), float(p.y), 0.f});
    return f;
}

// Counter-clockwise with y up; reversing gives the opposite winding, used for holes, though the
// odd-rule area does not depend on it.
Ring Square(double x0, double y0, double side, bool clockwise = false) {
    Ring r{{x0, y0}, {x0 + side, y0}, {x0 + side, y0 + side}, {x0, y0 + side}};
    if (clockwise) std::reverse(r.begin(), r.end());
    return r;
}

}  // namespace

// ---------------- TVertexProcessor ----------------

TEST(VertexProcessor, WithoutADeviceCreationFailsWithItsText) {
    // Constructing with a null device must throw; reaching FAIL means no exception came.
    try {
        TVertexProcessor vp(nullptr, true);
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        // The exact message text is part of what is checked.
        EXPECT_STREQ(e.what(), "VertexProcessor Error #1: Device is nil.");
    }
}

struct LengthCase {
    const char* name;
    PrimitiveType type;
    int vertices;
    int expectedLength;  // 0 = the command is discarded
};

class EndVerticesLength : public ::testing::TestWithParam<LengthCase> {};

// Each case is run for both lists: 0 fed with the five-argument (textured) Vertex and 1 with the
// three-argument (coloured) one.
TEST_P(EndVerticesLength, CommandLengthFollowsThePrimitiveType) {
    const LengthCase& c = GetParam();
    RecordingDevice d;
    for (int list : {0, 1}) {
        // A fresh processor each pass, so the command checked is the only one it holds.
        TVertexProcessor vp(&d, false);
        vp.Vertex(9, 9, 9);  // a vertex before the command: Start counts from the list
        // One textured vertex too, so whichever list the command uses already holds one vertex and
        // its Start must be 1.
        vp.Vertex(9, 9, 0, 0, 9);
        vp.BeginVertices(c.type, list);
        for (int i = 0; i < c.vertices; ++i) {
            if (list == 0)
                vp.Vertex(float(i), 0, 0, 0, 0);
            else
                vp.Vertex(float(i), 0, 0);
        }
        // EndVertices turns the vertex count into a primitive count: 7 list vertices make 2
        // triangles, 4 strip-line vertices 3 segments, 5 strip vertices 3 triangles, and too few
        // for one primitive drops the command.
        vp.EndVertices();
        if (c.expectedLength == 0) {
            EXPECT_TRUE(vp.Commands().empty()) << c.name;
            continue;
        }
        ASSERT_EQ(vp.Commands().size(), 1u) << c.name;
        const auto& cmd = vp.Commands()[0];
        EXPECT_EQ(cmd.Length, uint32_t(c.expectedLength)) << c.name;
        EXPECT_EQ(cmd.Start, 1u) << c.name;
        // VertArrIdx records which list the command reads from.
        EXPECT_EQ(cmd.VertArrIdx, list) << c.name;
        EXPECT_EQ(cmd.PrimitiveType, c.type) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndVerticesLength,
    ::testing::Values(LengthCase{"triangle list of 7", PrimitiveType::TriangleList, 7, 2},
                      LengthCase{"line strip of 4", PrimitiveType::LineStrip, 4, 3},
                      LengthCase{"line list of 5", PrimitiveType::LineList, 5, 2},
                      LengthCase{"triangle strip of 5", PrimitiveType::TriangleStrip, 5, 3},
                      LengthCase{"point list of 3", PrimitiveType::PointList, 3, 3},
                      LengthCase{"lone vertex", PrimitiveType::PointList, 1, 0},
                      LengthCase{"lone vertex of a strip", PrimitiveType::TriangleStrip, 1, 0},
                      LengthCase{"strip of 2", PrimitiveType::TriangleStrip, 2, 0},
                      LengthCase{"empty", PrimitiveType::TriangleList, 0, 0}),
    [](const auto& info) {
        // Parameter names may hold only letters, digits and underscores, so "triangle list of 7"
        // becomes "triangle_list_of_7".
        std::string s = info.param.name;
        for (char& ch : s)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return s;
    });

TEST(VertexProcessor, ReplayDrawsEachCommandFromItsListWithItsTexture) {
    RecordingDevice d;
    // A dynamic processor, which replays and then empties itself.
    TVertexProcessor vp(&d, true);
    // The current colour is applied to coloured vertices given afterwards; the fourth drawn vertex
    // checks it.
    vp.Color(0xFF112233);
    vp.BeginVertices(PrimitiveType::LineList, 1);
    for (int i = 0; i < 4; ++i) vp.Vertex(float(i), 1, 0);
    vp.EndVertices();
    // Set between the two commands, so only the second, textured command carries it.
    vp.Texture(3, 77, Filter::Point, Filter::Point);
    vp.BeginVertices(PrimitiveType::TriangleStrip, 0);
    for (int i = 0; i < 4; ++i) vp.Vertex(float(i), 2, 0.5f, 0.25f, 0);
    vp.EndVertices();
    // Replays every command to the device in order.
    vp.ProcessVertices();
    std::vector<const RecordedCall*> draws;
    for (const auto& c : d.calls)
        if (c.op == "Draw") draws.push_back(&c);
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[0]->prim, PrimitiveType::LineList);
    // List 1 is drawn with the Custom format and list 0 with the Texture format.
    EXPECT_EQ(draws[0]->format, VertexFormat::Custom);
    EXPECT_EQ(draws[0]->vertexCount, 4u);
    EXPECT_EQ(DrawnVertices(*draws[0])[3].color, 0xFF112233u);
    EXPECT_EQ(draws[1]->prim, PrimitiveType::TriangleStrip);
    EXPECT_EQ(draws[1]->format, VertexFormat::Texture);
    EXPECT_EQ(draws[1]->vertexCount, 4u);
    // The texture of the second command went to stage 0 right before it.
    auto it = std::find_if(d.calls.rbegin(), d.calls.rend(),
                           [](const RecordedCall& c) { return c.op == "SetTexture"; });
    ASSERT_NE(it, d.calls.rend());
    EXPECT_EQ(it->args, (std::vector<double>{0, 77}));
    // A dynamic processor starts empty again.
    EXPECT_TRUE(vp.Commands().empty());
    EXPECT_EQ(vp.CVCount() + vp.TVCount(), 0u);
}

// ---------------- flush carry-over ----------------

namespace {

// Oriented triangles (or segments) by the x of their vertices, rotated to start at the
// smallest so the same triangle compares equal whichever vertex a strip started it with.
using Tri = std::array<int, 3>;
// Rotation keeps the cyclic order, so orientation survives: (5,2,7) becomes (2,7,5), while (5,7,2)
// becomes (2,5,7) and stays distinct.
Tri Canon(int a, int b, int c) {
    Tri t{a, b, c};
    while (t[0] != std::min({a, b, c})) std::rotate(t.begin(), t.begin() + 1, t.end());
    return t;
}

// Returns the primitives of a vertex sequence as a sorted multiset, so drawn and input primitives
// compare whatever order or split they came in.
std::vector<Tri> PrimitivesOf(PrimitiveType type, const std::vector<int>& v) {
    std::vector<Tri> out;
    switch (type) {
        case PrimitiveType::TriangleList:
            for (size_t i = 0; i + 2 < v.size(); i += 3) out.push_back(Canon(v[i], v[i + 1], v[i + 2]));
            break;
        case PrimitiveType::TriangleStrip:
            for (size_t i = 0; i + 2 < v.size(); ++i) {
                int a = v[i], b = v[i + 1], c = v[i + 2];
                // Drawn strips may repeat a vertex; such zero-area triangles are not input
                // primitives and are dropped.
                if (a == b || b == c || a == c) continue;  // degenerate
                // Odd triangles of a strip have reversed winding; swapping their first two
                // vertices gives all triangles one orientation, so for 0,1,2,3 the second is
                // (1,3,2), and a split strip restarted with the wrong parity yields (1,2,3) and
                // fails the comparison.
                out.push_back(i % 2 ? Canon(b, a, c) : Canon(a, b, c));
            }
            break;
        case PrimitiveType::LineList:
            // Segments and points fill the unused slots with −1, which no input index takes.
            for (size_t i = 0; i + 1 < v.size(); i += 2) out.push_back({v[i], v[i + 1], -1});
            break;
        case PrimitiveType::LineStrip:
            for (size_t i = 0; i + 1 < v.size(); ++i) out.push_back({v[i], v[i + 1], -1});
            break;
        case PrimitiveType::PointList:
            for (int x : v) out.push_back({x, -1, -1});
            break;
    }
    // Sorting makes the result a multiset, compared with == after the drawn primitives are sorted
    // too.
    std::sort(out.begin(), out.end());
    return out;
}

struct FlushCase {
    const char* name;
    PrimitiveType type;
    int vertices;
    int lead;  // vertices of a one-point command before the primitive (shifts the flush)
    int list;  // 0 textured, 1 coloured
    // True feeds a TStaticVertexProcessor, which splits into chunks, instead of a dynamic
    // processor that flushes during replay.
    bool staticChunks;
};

}  // namespace

class FlushCarryOver : public ::testing::TestWithParam<FlushCase> {};

TEST_P(FlushCarryOver, DrawnPrimitivesAreTheInputPrimitives) {
    const FlushCase& c = GetParam();
    RecordingDevice d;
    std::vector<int> input;
    // A generic lambda so the same feeding serves both processor classes.
    auto feed = [&](auto& vp) {
        // The lead point shifts where in the primitive the flush falls; its x of −7 never matches
        // an input index.
        if (c.lead) {
            vp.BeginVertices(PrimitiveType::PointList, c.list);
            if (c.list == 0)
                vp.Vertex(-7.f, 0, 0, 0, 0);
            else
                vp.Vertex(-7.f, 0, 0);
            vp.EndVertices();
        }
        vp.BeginVertices(c.type, c.list);
        for (int i = 0; i < c.vertices; ++i) {
            input.push_back(i);
            if (c.list == 0)
                vp.Vertex(float(i), float(i % 5), 0, 0, 0);
            else
                vp.Vertex(float(i), float(i % 5), 0);
        }
        vp.EndVertices();
    };
    if (c.staticChunks) {
        TStaticVertexProcessor sp(&d);
        feed(sp);
        // The static processor must have split the input into at least two chunks, each within the
        // flush limit in both lists.
        EXPECT_GE(sp.ChunkCount(), 2u);
        for (size_t i = 0; i < sp.ChunkCount(); ++i) {
            EXPECT_LE(sp.Chunk(i).CVCount(), TVertexProcessor::kFlushVertices);
            EXPECT_LE(sp.Chunk(i).TVCount(), TVertexProcessor::kFlushVertices);
        }
        sp.Draw();
    } else {
        TVertexProcessor vp(&d, true);
        feed(vp);
        vp.ProcessVertices();
    }
    EXPECT_GE(d.Count("Draw"), 2u) << "the primitive should have been split";
    std::vector<Tri> drawn;
    for (const RecordedCall& call : d.calls) {
        // Filtering on the case's type leaves out the lead point's draw.
        if (call.op != "Draw" || call.prim != c.type) continue;
        std::vector<int> xs;
        // Integers of this size are exact in float, so int(v.x) recovers the index.
        for (const auto& v : DrawnVertices(call)) xs.push_back(int(v.x));
        // The vertex count the draw declares must match the vertices it carried.
        ASSERT_EQ(xs.size(), call.vertexCount);
        auto p = PrimitivesOf(c.type, xs);
        drawn.insert(drawn.end(), p.begin(), p.end());
    }
    std::sort(drawn.begin(), drawn.end());
    const std::vector<Tri> expected = PrimitivesOf(c.type, input);
    // Equal size and equal multisets mean no primitive was lost, duplicated or drawn with the
    // wrong winding across the split.
    EXPECT_EQ(drawn.size(), expected.size());
    EXPECT_TRUE(drawn == expected) << "drawn primitives differ from the input's";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlushCarryOver,
    ::testing::Values(
        FlushCase{"list_coloured", PrimitiveType::TriangleList, 3 * 15000, 0, 1, false},
        FlushCase{"list_textured", PrimitiveType::TriangleList, 3 * 15000, 0, 0, false},
        FlushCase{"list_shifted", PrimitiveType::TriangleList, 3 * 15000, 1, 1, false},
        FlushCase{"strip_even", PrimitiveType::TriangleStrip, 50001, 0, 1, false},
        FlushCase{"strip_odd", PrimitiveType::TriangleStrip, 50001, 1, 1, false},
        FlushCase{"strip_textured_odd", PrimitiveType::TriangleStrip, 50001, 1, 0, false},
        FlushCase{"line_list", PrimitiveType::LineList, 50001, 1, 1, false},
        FlushCase{"line_strip", PrimitiveType::LineStrip, 50000, 0, 0, false},
        FlushCase{"static_list", PrimitiveType::TriangleList, 3 * 15000, 1, 1, true},
        FlushCase{"static_strip_odd", PrimitiveType::TriangleStrip, 50001, 1, 0, true},
        FlushCase{"static_line_strip", PrimitiveType::LineStrip, 70000, 0, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A static processor's geometry goes to the globe and back in place; the device buffers are
// made again from the converted vertices at the next Draw.
TEST(StaticVertexProcessor, ReprojectsEveryChunkBothWays) {
    RecordingDevice d;
    Renderer r;
    // With Globe3D set, Reproject(r, true) moves the vertices to the globe positions GeoToScene
    // gives.
    r.Globe3D = true;
    TStaticVertexProcessor sp(&d);
    const float pts[][2] = {{-100, 40}, {-90, 45}, {10, -20}};
    sp.BeginVertices(PrimitiveType::LineStrip, 1);
    for (auto& p : pts) sp.Vertex(p[0], p[1], 0);
    sp.EndVertices();
    // The textured point that follows is expected in chunk 1, the coloured strip in chunk 0.
    sp.ProcessVertices();
    sp.BeginVertices(PrimitiveType::PointList, 0);
    sp.Vertex(30, 60, 0.5f, 0.5f, 0);
    sp.EndVertices();
    // The first Draw creates the device buffers; their count is noted so a second upload can be
    // seen.
    sp.Draw();
    const size_t created = d.Count("CreateVertexBuffer");
    sp.Reproject(r, true);
    // The first vertex has x −100 and y 40; GeoToScene takes them y first, as (40, −100).
    const gfx::Vec3 g = r.GeoToScene(40, -100);
    EXPECT_NEAR(sp.Chunk(0).ColouredList()[0].x, g.x, 1e-3);
    EXPECT_NEAR(sp.Chunk(0).ColouredList()[0].z, g.z, 1e-3);
    const gfx::Vec3 t = r.GeoToScene(60, 30);
    EXPECT_NEAR(sp.Chunk(1).TexturedList()[0].Y, t.y, 1e-3);
    EXPECT_FLOAT_EQ(sp.Chunk(1).TexturedList()[0].tu, 0.5f) << "texture coordinates stay";
    sp.Draw();
    // Reprojecting changed the vertices, so the next Draw makes the buffers again, two more than
    // before.
    EXPECT_EQ(d.Count("CreateVertexBuffer"), created + 2) << "uploaded again";
    // Projecting back must give the original x and y within 1e-3.
    sp.Reproject(r, false);
    EXPECT_NEAR(sp.Chunk(0).ColouredList()[1].x, -90, 1e-3);
    EXPECT_NEAR(sp.Chunk(0).ColouredList()[1].y, 45, 1e-3);
    EXPECT_NEAR(sp.Chunk(1).TexturedList()[0].X, 30, 1e-3);
}

// ---------------- strip joining ----------------

TEST(StripJoin, FansAndStripsKeepEveryTriangle) {
    // Fan around 0 with v1..v4 on a convex arc; second fan around 10.
    std::vector<TCustomVertex> v(20);
    // On this arc the fan (0,1,2,3,4) has triangles of area 6, 8.5 and 7, 21.5 in all.
    const double pts[][2] = {{0, 0}, {4, 0}, {4, 3}, {1, 5}, {-2, 4}};
    for (int i = 0; i < 5; ++i) {
        v[i] = {float(pts[i][0]), float(pts[i][1]), 0, 0};
        // The second fan is the first moved 20 along x, with the same area.
        v[10 + i] = {float(pts[i][0] + 20), float(pts[i][1]), 0, 0};
    }
    // A 2-by-2 square whose strip 5,6,7,8 makes two triangles of area 2, the 4 in the strip case.
    v[5] = {10, 10, 0, 0}, v[6] = {12, 10, 0, 0}, v[7] = {10, 12, 0, 0}, v[8] = {12, 12, 0, 0};
    // Sums the fan's triangles (centre, i, i+1).
    auto fanArea = [&](std::initializer_list<uint32_t> f) {
        std::vector<uint32_t> x(f);
        double a = 0;
        for (size_t i = 1; i + 1 < x.size(); ++i) a += TriArea(v[x[0]], v[x[i]], v[x[i + 1]]);
        return a;
    };
    struct Case {
        const char* name;
        std::vector<std::pair<TessPrimitive, std::vector<uint32_t>>> prims;
        double area;
    };
    const std::vector<Case> cases = {
        {"three-vertex fan", {{TessPrimitive::TriangleFan, {0, 1, 2}}}, fanArea({0, 1, 2})},
        {"one fan", {{TessPrimitive::TriangleFan, {0, 1, 2, 3, 4}}}, fanArea({0, 1, 2, 3, 4})},
        {"two joined fans",
         {{TessPrimitive::TriangleFan, {0, 1, 2, 3, 4}}, {TessPrimitive::TriangleFan, {10, 11, 12, 13, 14}}},
         2 * fanArea({0, 1, 2, 3, 4})},
        {"strip then fan",
         {{TessPrimitive::TriangleStrip, {5, 6, 7, 8}}, {TessPrimitive::TriangleFan, {0, 1, 2}}},
         4 + fanArea({0, 1, 2})},
        {"two-vertex fan adds nothing", {{TessPrimitive::TriangleFan, {0, 1}}}, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> s;
        // Each primitive is appended to one shared strip in turn.
        for (const auto& [t, idx] : c.prims) AppendToStrip(s, t, idx);
        // Joining triangles are degenerate and add nothing, while a lost triangle lowers the area
        // and a spurious one raises it; the max keeps a usable tolerance for the zero-area case.
        EXPECT_NEAR(IndexedArea(v, s, true), c.area, 1e-9 * std::max(1.0, c.area)) << c.name;
        // Every fan vertex is reached, the last one included.
        for (const auto& [t, idx] : c.prims)
            for (uint32_t i : idx) {
                // Fans of fewer than three vertices have no triangle, so their vertices need not
                // appear.
                if (idx.size() >= 3) {
                    EXPECT_NE(std::find(s.begin(), s.end(), i), s.end()) << c.name << " lost " << i;
                }
            }
    }
}

// ---------------- polygons ----------------

namespace {

struct PolygonCase {
    const char* name;
    std::vector<Ring> rings;
};

std::vector<PolygonCase> PolygonCases() {
    // Crosses itself at (5,5); its odd-rule area is two triangles of 25, 50 in all.
    Ring bowTie{{0, 0}, {10, 10}, {10, 0}, {0, 10}};
    // Duplicate points and points in the middle of edges, still a 100-square.
    Ring repeated{{0, 0}, {0, 0}, {5, 0}, {10, 0}, {10, 10}, {10, 10}, {5, 10}, {0, 10}, {0, 5}};
    // Convex rings (GLU writes them as fans); coordinates exact in single precision.
    Ring hexagon{{10, 0}, {5, 8}, {-5, 8}, {-10, 0}, {-5, -8}, {5, -8}};
    Ring octagon{{30, 0}, {28, 3}, {25, 4}, {22, 3}, {20, 0}, {22, -3}, {25, -4}, {28, -3}};
    // Expected areas: one hole 100−16=84; two holes, both counter-clockwise, 100−9−16=75; the hole
    // touching the outer ring at (0,5) 100−3=97; crossing rings 100+100−2·25=150; zero-area and
    // two-point rings add nothing.
    std::vector<PolygonCase> cases = {
        {"one_hole", {Square(0, 0, 10), Square(3, 3, 4, true)}},
        {"two_holes", {Square(0, 0, 10), Square(1, 1, 3), Square(5, 5, 4)}},
        {"hole_touching_outer_ring", {Square(0, 0, 10), {{0, 5}, {3, 4}, {3, 6}}}},
        {"bow_tie", {bowTie}},
        {"repeated_and_collinear_points", {repeated}},
        {"zero_area_and_two_point_rings", {Square(0, 0, 10), {{20, 20}, {21, 21}, {22, 22}}, {{30, 30}, {31, 31}}}},
        {"crossing_rings", {Square(0, 0, 10), Square(5, 5, 10)}},
        {"one_fan", {hexagon}},
        {"two_fans", {hexagon, octagon}},
    };
    return cases;
}

}  // namespace

class PolygonArea : public ::testing::TestWithParam<PolygonCase> {};

TEST_P(PolygonArea, TileTessellatorCoversTheOddRuleArea) {
    const PolygonCase& c = GetParam();
    const double want = OddRuleArea(c.rings);
    TPolygonTessellatorVB tess;
    TGeoTileShapeVBArray tile;
    // The tile is the output; the colour goes to every vertex written.
    tess.BeginPolygon(0xFF00FF00, &tile);
    for (const Ring& r : c.rings) {
        auto f = Xyz(r);
        tess.Contour(f.data(), r.size());
    }
    tess.EndPolygon();
    tess.WriteBuffer(false);
    EXPECT_TRUE(tess.Errors().empty()) << tess.Errors();
    // The tile holds a triangle list (ivb1Data) and a strip (ivb2Data) over one vertex array, and
    // their areas add.
    const double got = IndexedArea(tile.vbData, tile.ivb1Data, false) + IndexedArea(tile.vbData, tile.ivb2Data, true);
    EXPECT_NEAR(got, want, 1e-9 * want) << c.name;
    // vCount counts list triangles and vCount2 strip triangles, which is indices minus 2 when
    // there are at least three.
    EXPECT_EQ(tile.vCount, tile.ivb1Data.size() / 3);
    EXPECT_EQ(tile.vCount2, tile.ivb2Data.size() >= 3 ? tile.ivb2Data.size() - 2 : 0);
    // 16 bytes per vertex and 2 per index, since these small polygons stay under the 16-bit index
    // limit.
    EXPECT_EQ(tile.vbDataSize, tile.vbData.size() * 16);
    EXPECT_EQ(tile.ivb1DataSize, tile.ivb1Data.size() * 2);
    for (const auto& v : tile.vbData) EXPECT_EQ(v.color, 0xFF00FF00u);
    // And drawn from device buffers: the same area.
    RecordingDevice d;
    // The device copy must give the same area as the CPU-side data.
    ASSERT_TRUE(tile.CreateDeviceObjects(d));
    tile.Draw(d);
    EXPECT_NEAR(DrawnArea(d), want, 1e-9 * want) << c.name;
}

TEST_P(PolygonArea, PlacefileTessellatorCoversTheOddRuleArea) {
    const PolygonCase& c = GetParam();
    const double want = OddRuleArea(c.rings);
    RecordingDevice d;
    TStaticVertexProcessor sp(&d);
    TPolygonTessellator tess(0xFF0000FF);
    tess.SetStaticVertexBuffer(&sp);
    // The tessellator reports itself volatile from here until WriteBuffer.
    tess.InitiateTessellation();
    EXPECT_TRUE(tess.Volatile());
    tess.BeginPolygon();
    for (const Ring& r : c.rings) {
        tess.BeginContour();
        // Every vertex carries the polygon's colour here; the next test checks per-vertex colours.
        for (const P& p : r) tess.Vertex(p.x, p.y, 0, 0xFF0000FF, false);
        tess.EndContour();
    }
    tess.EndPolygon();
    tess.WriteBuffer();
    EXPECT_FALSE(tess.Volatile());
    sp.Draw();
    EXPECT_NEAR(DrawnArea(d), want, 1e-9 * want) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, PolygonArea, ::testing::ValuesIn(PolygonCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PolygonTessellator, OutputVerticesKeepTheColourOfTheirInputVertex) {
    RecordingDevice d;
    TStaticVertexProcessor sp(&d);
    TPolygonTessellator tess(0xFF000000);
    tess.SetStaticVertexBuffer(&sp);
    tess.InitiateTessellation();
    tess.BeginPolygon();
    tess.BeginContour();
    // Three corners, each with its own colour.
    const TCustomVertex tri[3] = {{0, 0, 0, 0xFFFF0000}, {10, 0, 0, 0xFF00FF00}, {0, 10, 0, 0xFF0000FF}};
    tess.Vertices(tri, 3);
    tess.EndContour();
    tess.EndPolygon();
    tess.WriteBuffer();
    sp.Draw();
    int seen = 0;
    for (const auto& c : d.calls) {
        if (c.op != "Draw") continue;
        for (const auto& v : DrawnVertices(c)) {
            // Drawn vertices are matched to corners by exact position, so any vertex moved or
            // created would go unmatched.
            for (const auto& t : tri)
                if (v.x == t.x && v.y == t.y) {
                    EXPECT_EQ(v.color, t.color);
                    ++seen;
                }
        }
    }
    // A lone triangle draws three vertices, one per corner, each with its own colour.
    EXPECT_EQ(seen, 3);
}

// A tessellator dropped in the middle of a polygon (a placefile parse that failed) leaves the
// shared tessellator ready for the next polygon.
TEST(PolygonTessellator, AnAbandonedPolygonDoesNotSpoilTheNext) {
    RecordingDevice d;
    TStaticVertexProcessor sp(&d);
    {
        // Goes out of scope mid-contour, with no EndContour, EndPolygon or WriteBuffer.
        TPolygonTessellator broken(0xFFFFFFFF);
        broken.SetStaticVertexBuffer(&sp);
        broken.InitiateTessellation();
        broken.BeginPolygon();
        broken.BeginContour();
        broken.Vertex(0, 0, 0, 0, false);
        broken.Vertex(50, 0, 0, 0, false);
    }
    TPolygonTessellator tess(0xFFFFFFFF);
    tess.SetStaticVertexBuffer(&sp);
    tess.InitiateTessellation();
    tess.BeginPolygon();
    tess.BeginContour();
    for (const P& p : Square(0, 0, 3)) tess.Vertex(p.x, p.y, 0, 0, false);
    tess.EndContour();
    tess.EndPolygon();
    // No error may carry over from the abandoned polygon.
    EXPECT_TRUE(tess.Errors().empty()) << tess.Errors();
    tess.WriteBuffer();
    sp.Draw();
    // Exactly the 3-by-3 square: nothing from the abandoned vertices is drawn.
    EXPECT_NEAR(DrawnArea(d), 9.0, 1e-9);
}

// The shared tessellator is held from InitiateTessellation to WriteBuffer: two threads
// tessellating at the same time each get only their own polygons.
TEST(PolygonTessellator, ThreadsTakeTurns) {
    constexpr int kPolygons = 200;
    RecordingDevice d1, d2;
    TStaticVertexProcessor sp1(&d1), sp2(&d2);
    auto run = [](TStaticVertexProcessor* sp, double side) {
        for (int k = 0; k < kPolygons; ++k) {
            TPolygonTessellator tess(0xFFFFFFFF);
            tess.SetStaticVertexBuffer(sp);
            tess.InitiateTessellation();
            tess.BeginPolygon();
            // An outer square with a 1-by-1 hole, area side²−1: 24 for side 5 and 80 for side 9.
            for (const Ring& r : {Square(0, 0, side), Square(1, 1, 1, true)}) {
                tess.BeginContour();
                for (const P& p : r) tess.Vertex(p.x, p.y, 0, 0, false);
                tess.EndContour();
            }
            tess.EndPolygon();
            tess.WriteBuffer();
        }
    };
    // Each thread fills its own static processor; each k holds the shared tessellator from
    // InitiateTessellation to WriteBuffer.
    std::thread t1(run, &sp1, 5.0), t2(run, &sp2, 9.0);
    t1.join();
    t2.join();
    sp1.Draw();  // device work stays on this thread
    sp2.Draw();
    // A polygon written to the other thread's processor would change both totals.
    EXPECT_NEAR(DrawnArea(d1), kPolygons * 24.0, 1e-9 * kPolygons * 24.0);
    EXPECT_NEAR(DrawnArea(d2), kPolygons * 80.0, 1e-9 * kPolygons * 80.0);
}

// ---------------- large and real polygons ----------------

namespace {

// Rings as the single-precision contours the tessellator gets, and the same points in
// double precision for the reference area.
struct FloatRings {
    // Contours as the float triples the tessellator gets.
    std::vector<std::vector<float>> xyz;
    // The same float values widened to double, so the reference area uses the rounded coordinates.
    std::vector<Ring> rings;
    void Add(const std::vector<P>& pts) {
        std::vector<float> f;
        Ring r;
        for (const P& p : pts) {
            const float x = float(p.x), y = float(p.y);
            f.insert(f.end(), {x, y, 0.f});
            r.push_back({x, y});
        }
        xyz.push_back(std::move(f));
        rings.push_back(std::move(r));
    }
};

// Fills the tile and returns the summed list and strip area; errors are passed back for the caller
// to check.
double TessellatedArea(const FloatRings& fr, TGeoTileShapeVBArray* tile, std::string* errors) {
    TPolygonTessellatorVB tess;
    tess.BeginPolygon(0xFFFFFFFF, tile);
    for (const auto& f : fr.xyz) tess.Contour(f.data(), f.size() / 3);
    tess.EndPolygon();
    tess.WriteBuffer(false);
    *errors = tess.Errors();
    return IndexedArea(tile->vbData, tile->ivb1Data, false) + IndexedArea(tile->vbData, tile->ivb2Data, true);
}

}  // namespace

TEST(TileTessellator, SeventyThousandVerticesUseWideIndexBuffers) {
    // 60000 and 70000 vertices lie on either side of 65535, the limit of 16-bit indices.
    for (int n : {60000, 70000}) {
        std::vector<P> circle;
        for (int i = 0; i < n; ++i) {
            // Evenly spaced points on a circle of radius 1000, a simple convex ring.
            const double a = 2 * M_PI * i / n;
            circle.push_back({1000 * std::cos(a), 1000 * std::sin(a)});
        }
        FloatRings fr;
        fr.Add(circle);
        double shoelace = 0;  // a simple ring: its odd-rule area is its shoelace area
        const Ring& r = fr.rings[0];
        for (size_t i = 0; i < r.size(); ++i)
            shoelace += r[i].x * r[(i + 1) % r.size()].y - r[(i + 1) % r.size()].x * r[i].y;
        shoelace = std::fabs(shoelace) / 2;
        TGeoTileShapeVBArray tile;
        std::string errors;
        EXPECT_NEAR(TessellatedArea(fr, &tile, &errors), shoelace, 1e-9 * shoelace) << n;
        EXPECT_TRUE(errors.empty()) << errors;
        const bool wide = n > 65535;
        EXPECT_EQ(tile.WideIndices(), wide) << n;
        // Index data takes 4 bytes per index when wide and 2 when not.
        EXPECT_EQ(tile.ivb1DataSize + tile.ivb2DataSize,
                  (tile.ivb1Data.size() + tile.ivb2Data.size()) * (wide ? 4 : 2));
        RecordingDevice d;
        ASSERT_TRUE(tile.CreateDeviceObjects(d));
        // Exactly one kind of index buffer is created, the 32-bit kind only when wide.
        EXPECT_EQ(d.Count("CreateIndexBuffer32") > 0, wide) << n;
        EXPECT_EQ(d.Count("CreateIndexBuffer") > 0, !wide) << n;
        tile.Draw(d);
        EXPECT_NEAR(DrawnArea(d), shoelace, 1e-9 * shoelace) << n << ": drawn through the index buffers";
    }
}

TEST(TileTessellator, MichiganCoversItsOddRuleArea) {
    // The fixture is a state-outline shapefile; SHPOpen and DBFOpen take the base path.
    const std::string path = std::string(NIMBREL_SOURCE_DIR) + "/../shared/fixtures/geodata/us_counties/us_states_cb2017_10m";
    SHPHandle shp = SHPOpen(path.c_str(), "rb");
    DBFHandle dbf = shp ? DBFOpen(path.c_str(), "rb") : nullptr;
    // Missing fixtures skip the test; a shapefile opened without its table is closed first.
    if (!shp || !dbf) {
        if (shp) SHPClose(shp);
        GTEST_SKIP() << "real state outlines not found at " << path << " (shared fixtures absent)";
    }
    const int nameField = DBFGetFieldIndex(dbf, "NAME");
    int record = -1;
    // A negative field index ends the loop at once, and with several matches the last one wins.
    for (int i = 0; i < DBFGetRecordCount(dbf) && nameField >= 0; ++i)
        if (std::string(DBFReadStringAttribute(dbf, i, nameField)) == "Michigan") record = i;
    ASSERT_GE(record, 0) << "no Michigan record";
    SHPObject* o = SHPReadObject(shp, record);
    ASSERT_NE(o, nullptr);
    FloatRings fr;
    for (int p = 0; p < o->nParts; ++p) {
        // Part p runs from its start to the next part's start, or to the end of the vertices for
        // the last part.
        const int b = o->panPartStart[p], e = p + 1 < o->nParts ? o->panPartStart[p + 1] : o->nVertices;
        std::vector<P> ring;
        for (int i = b; i < e - 1; ++i) ring.push_back({o->padfX[i], o->padfY[i]});  // closing point dropped
        fr.Add(ring);
    }
    // The count is taken before the object is destroyed.
    const int parts = o->nParts;
    SHPDestroyObject(o);
    SHPClose(shp);
    DBFClose(dbf);
    EXPECT_GE(parts, 2) << "both peninsulas";
    TGeoTileShapeVBArray tile;
    std::string errors;
    const double got = TessellatedArea(fr, &tile, &errors);
    const double want = OddRuleArea(fr.rings);
    EXPECT_GT(want, 10.0) << "square degrees";
    size_t inputs = 0;
    for (const auto& f : fr.xyz) inputs += f.size() / 3;
    // Where rings touch GLU makes new vertices; stored in single precision they move by up to
    // half a float step (about 4e-6 degrees here), which the tolerance allows for.
    const size_t made = tile.vbData.size() - inputs;
    EXPECT_LE(made, 10u);
    // When new vertices exist the tolerance is loosened to 1e-7 to allow for their
    // single-precision storage.
    EXPECT_NEAR(got, want, (made ? 1e-7 : 1e-9) * want);
    EXPECT_TRUE(errors.empty()) << errors;
}
