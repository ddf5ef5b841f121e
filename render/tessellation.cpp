/*
 * Turns polygons with holes into triangles through the GLU tessellator and hands the result either
 * to a static vertex processor or to per-tile vertex and index arrays. TPolygonTessellator shares
 * one tessellator among all its instances and holds a mutex on it from InitiateTessellation until
 * WriteBuffer, Unvolatize or destruction. Between those calls it takes BeginPolygon, contours of
 * vertices and EndPolygon, and GLU calls back through the C trampolines to collect primitives.
 * TPolygonTessellatorVB owns its tessellator and turns each GLU primitive into indices. It then
 * fills a TGeoTileShapeVBArray, whose buffers CreateDeviceObjects and Draw use later.
 */
#include "render/tessellation.h"

#include <GL/glu.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "render/render.h"
#include "render/vertexprocessor.h"

namespace nimbrel::render {

#ifndef CALLBACK
#define CALLBACK
#endif
using GluCallback = void(CALLBACK*)();

namespace {

// ---- the program-wide tessellator of TPolygonTessellator ----
std::mutex& SharedTessMutex() {
    static std::mutex m;
    return m;
}
// Created on the first call and never deleted; every TPolygonTessellator instance reuses this one
// object.
GLUtesselator* SharedTess() {  // created once, under SharedTessMutex
    static GLUtesselator* t = nullptr;
    if (!t) t = gluNewTess();
    return t;
}

// GLU hands back the pointer given to gluTessBeginPolygon as the last argument, and these
// trampolines cast it back to the object that started the polygon.
void CALLBACK PtBegin(GLenum type, void* self) { static_cast<TPolygonTessellator*>(self)->OnBegin(type); }
void CALLBACK PtVertex(void* v, void* self) { static_cast<TPolygonTessellator*>(self)->OnVertex(v); }
void CALLBACK PtCombine(GLdouble coords[3], void* data[4], GLfloat weight[4], void** out, void* self) {
    *out = static_cast<TPolygonTessellator*>(self)->OnCombine(coords, data, weight);
}
void CALLBACK PtError(GLenum err, void* self) { static_cast<TPolygonTessellator*>(self)->OnError(err); }

void CALLBACK VbBegin(GLenum type, void* self) { static_cast<TPolygonTessellatorVB*>(self)->OnBegin(type); }
void CALLBACK VbVertex(void* v, void* self) { static_cast<TPolygonTessellatorVB*>(self)->OnVertex(v); }
// The VB variant ignores the neighbour vertices and weights, because combined vertices take the
// single polygon colour anyway.
void CALLBACK VbCombine(GLdouble coords[3], void*[4], GLfloat[4], void** out, void* self) {
    *out = static_cast<TPolygonTessellatorVB*>(self)->OnCombine(coords);
}
void CALLBACK VbError(GLenum err, void* self) { static_cast<TPolygonTessellatorVB*>(self)->OnError(err); }

// Any other GL type, including GL_TRIANGLES, maps to Triangles.
TessPrimitive PrimOf(uint32_t glType) {
    if (glType == GL_TRIANGLE_STRIP) return TessPrimitive::TriangleStrip;
    if (glType == GL_TRIANGLE_FAN) return TessPrimitive::TriangleFan;
    return TessPrimitive::Triangles;
}

}  // namespace

// ---------------- TPolygonTessellator ----------------

TPolygonTessellator::TPolygonTessellator(uint32_t colour, bool g3dMode, int windingRule)
    : cColor(colour), G3DMode(g3dMode), tessWindingMode(windingRule) {}

// Releasing here unlocks the shared tessellator even if the object is destroyed mid-polygon.
TPolygonTessellator::~TPolygonTessellator() { Release(); }

void TPolygonTessellator::InitiateTessellation() {
    // Blocks while another instance holds the shared tessellator; a second call by the holder does
    // not lock again.
    if (!hold_.owns_lock()) hold_ = std::unique_lock<std::mutex>(SharedTessMutex());
    GLUtesselator* t = SharedTess();
    // A fixed +Z normal makes GLU project onto the xy plane instead of estimating a normal;
    // vertices are fed with Z = 0 anyway.
    gluTessNormal(t, 0, 0, 1);
    // The winding rule and callbacks are set again on every take, since another instance may have
    // left its own winding rule on the shared object.
    gluTessProperty(t, GLU_TESS_WINDING_RULE, tessWindingMode);
    gluTessCallback(t, GLU_TESS_BEGIN_DATA, reinterpret_cast<GluCallback>(PtBegin));
    gluTessCallback(t, GLU_TESS_VERTEX_DATA, reinterpret_cast<GluCallback>(PtVertex));
    gluTessCallback(t, GLU_TESS_COMBINE_DATA, reinterpret_cast<GluCallback>(PtCombine));
    gluTessCallback(t, GLU_TESS_ERROR_DATA, reinterpret_cast<GluCallback>(PtError));
    volatile_ = true;
}

void TPolygonTessellator::BeginPolygon() {
    output.clear();
    inputs_.clear();
    pErrorStr.clear();
    // Passing this makes it the polygon data that every callback receives.
    gluTessBeginPolygon(SharedTess(), this);
    inPolygon_ = true;
}

void TPolygonTessellator::BeginContour() {
    gluTessBeginContour(SharedTess());
    inContour_ = true;
}

void TPolygonTessellator::Vertex(double X, double Y, double Z, uint32_t colour,
                                 bool colourSpecified) {
    // The colour is sticky: a vertex without its own colour reuses the last one given.
    if (colourSpecified) cColor = colour;
    inputs_.push_back({X, Y, 0, cColor, true});
    TPolygonTessellatorOutputVertex& v = inputs_.back();
    // GLU reads three contiguous doubles from &v.X and keeps both pointers until the polygon ends;
    // the deque keeps them valid as more vertices are added.
    gluTessVertex(SharedTess(), &v.X, &v);
}

void TPolygonTessellator::Vertices(const TCustomVertex* v, size_t count) {
    for (size_t i = 0; i < count; ++i) Vertex(v[i].x, v[i].y, v[i].z, v[i].color, true);
}

void TPolygonTessellator::EndContour() {
    gluTessEndContour(SharedTess());
    inContour_ = false;
}
void TPolygonTessellator::EndPolygon() {
    if (inContour_) EndContour();
    gluTessEndPolygon(SharedTess());
    inPolygon_ = false;
}

void TPolygonTessellator::OnBegin(uint32_t type) { output.push_back({PrimOf(type), {}}); }

void TPolygonTessellator::OnVertex(void* data) {
    // Vertices reported before any begin callback are dropped.
    if (output.empty()) return;
    output.back().coords.push_back(static_cast<const TPolygonTessellatorOutputVertex*>(data));
}

void* TPolygonTessellator::OnCombine(const double coords[3], void* data[4], const float weight[4]) {
    // The new vertex takes the colour of its heaviest neighbour.
    const TPolygonTessellatorOutputVertex* best = nullptr;
    // Starting at -1 lets a zero weight still win. With weights 0.25 and 0.75 on two non-null
    // neighbours, the second one's colour is used.
    float bw = -1;
    for (int i = 0; i < 4; ++i)
        if (data[i] && weight[i] > bw) {
            bw = weight[i];
            best = static_cast<const TPolygonTessellatorOutputVertex*>(data[i]);
        }
    // Without any neighbour the vertex takes the current colour but is marked as having none.
    inputs_.push_back({coords[0], coords[1], 0, best ? best->color : cColor, best && best->hasColor});
    return &inputs_.back();
}

void TPolygonTessellator::OnError(uint32_t err) {
    // Errors accumulate as GLU's text, one per line, until the next BeginPolygon.
    pErrorStr += reinterpret_cast<const char*>(gluErrorString(err));
    pErrorStr += "\r\n";
}

void TPolygonTessellator::WriteBuffer() {
    if (!output.empty() && pStaticVP) {
        auto write = [&](const TPolygonTessellatorOutputVertex* v) {
            // Colour is set only for vertices that carry one, so the others inherit the
            // processor's current colour.
            if (v->hasColor) pStaticVP->Color(v->color);
            if (G3DMode && renderer_) {
                // GeoToScene takes Y before X.
                gfx::Vec3 s = renderer_->GeoToScene(v->Y, v->X);
                pStaticVP->Vertex(float(s.x), float(s.y), float(s.z));
            } else {
                pStaticVP->Vertex(float(v->X), float(v->Y), float(v->Z));
            }
        };
        if (G3DMode && renderer_) {
            WriteGlobeTriangles();
        } else for (const OutputPrimitive& p : output) {
            const auto& c = p.coords;
            if (p.ptype == TessPrimitive::TriangleFan) {
                // The device draws no fans: each fan triangle goes into a list.
                if (c.size() < 3) continue;
                pStaticVP->BeginVertices(gfx::PrimitiveType::TriangleList, 1);
                // A fan of n vertices yields n - 2 triangles: with 5 vertices it writes
                // (c0,c1,c2), (c0,c2,c3) and (c0,c3,c4), which is 9 vertices.
                for (size_t i = 1; i + 1 < c.size(); ++i) {
                    write(c[0]);
                    write(c[i]);
                    write(c[i + 1]);
                }
            } else {
                pStaticVP->BeginVertices(p.ptype == TessPrimitive::TriangleStrip
                                             ? gfx::PrimitiveType::TriangleStrip
                                             : gfx::PrimitiveType::TriangleList,
                                         1);
                for (const auto* v : c) write(v);
            }
            pStaticVP->EndVertices();
        }
    }
    // The output holds pointers into inputs_, so both are cleared together. This also happens when
    // there is no target.
    output.clear();
    inputs_.clear();
    Release();
}

// On the globe a triangle is a flat chord under the sphere: large ones sink below the surface
// and vanish behind it. Triangles are cut (in longitude and latitude) until no edge is longer
// than kGlobeMaxEdge degrees, then projected.
void TPolygonTessellator::WriteGlobeTriangles() {
    constexpr double kGlobeMaxEdge = 2.0;
    struct G {
        double x, y;
        uint32_t color;
    };
    auto put = [&](const G& v) {
        gfx::Vec3 s = renderer_->GeoToScene(v.y, v.x);
        pStaticVP->Color(v.color);
        pStaticVP->Vertex(float(s.x), float(s.y), float(s.z));
    };
    // Edge length is the larger of the x and y differences.
    auto len = [](const G& a, const G& b) { return std::max(std::fabs(a.x - b.x), std::fabs(a.y - b.y)); };
    std::vector<std::array<G, 3>> work;
    auto g = [&](const TPolygonTessellatorOutputVertex* v) {
        // This lambda also updates the sticky cColor, so uncoloured vertices inherit the colour of
        // the last coloured one in output order.
        if (v->hasColor) cColor = v->color;
        return G{v->X, v->Y, v->hasColor ? v->color : cColor};
    };
    pStaticVP->BeginVertices(gfx::PrimitiveType::TriangleList, 1);
    for (const OutputPrimitive& p : output) {
        const auto& c = p.coords;
        // Lists step by 3; strips and fans step by 1, so each window of three vertices (or each
        // fan pair with c[0]) forms a triangle.
        for (size_t i = 0; i + 2 < c.size(); i += (p.ptype == TessPrimitive::Triangles ? 3 : 1)) {
            if (p.ptype == TessPrimitive::TriangleFan)
                work.push_back({g(c[0]), g(c[i + 1]), g(c[i + 2])});
            else
                work.push_back({g(c[i]), g(c[i + 1]), g(c[i + 2])});
            while (!work.empty()) {
                auto t = work.back();
                work.pop_back();
                if (std::max({len(t[0], t[1]), len(t[1], t[2]), len(t[2], t[0])}) <= kGlobeMaxEdge) {
                    put(t[0]);
                    put(t[1]);
                    put(t[2]);
                    continue;
                }
                // A midpoint takes the colour of its first endpoint.
                auto mid = [](const G& a, const G& b) { return G{0.5 * (a.x + b.x), 0.5 * (a.y + b.y), a.color}; };
                const G ab = mid(t[0], t[1]), bc = mid(t[1], t[2]), ca = mid(t[2], t[0]);
                // Each split makes four triangles with half-length edges. A 5° edge becomes 2.5°
                // and then 1.25°, so it is split twice before being written.
                work.push_back({t[0], ab, ca});
                work.push_back({ab, t[1], bc});
                work.push_back({ca, bc, t[2]});
                work.push_back({ab, bc, ca});
            }
        }
    }
    pStaticVP->EndVertices();
}

// Because the target becomes null, a later WriteBuffer writes nothing until SetStaticVertexBuffer
// is called again.
void TPolygonTessellator::Unvolatize() {
    output.clear();
    inputs_.clear();
    pStaticVP = nullptr;
    Release();
}

void TPolygonTessellator::Release() {
    volatile_ = false;
    // Without the lock there is no GLU state to close, so only the flag is reset.
    if (!hold_.owns_lock()) return;
    // A polygon left open is closed while this object (GLU's polygon data) still exists: the
    // next user of the shared tessellator must not find it half-built.
    if (inPolygon_) {
        // EndPolygon may still fire callbacks into output, which is why output is cleared
        // afterwards.
        EndPolygon();
        output.clear();
        inputs_.clear();
    }
    hold_.unlock();
}

// ---------------- TGeoTileShapeVBArray ----------------

gfx::BufferId CreateShapeIndexBuffer(gfx::Device& d, const std::vector<uint32_t>& idx, bool wide) {
    // An empty index list yields buffer id 0, which Draw treats as absent.
    if (idx.empty()) return 0;
    if (wide) return d.CreateIndexBuffer32(idx.size(), idx.data());
    // Each index is narrowed to 16 bits; WideIndices guarantees this only for at most 65535
    // vertices.
    std::vector<uint16_t> narrow(idx.begin(), idx.end());
    return d.CreateIndexBuffer(narrow.size(), narrow.data());
}

bool TGeoTileShapeVBArray::CreateDeviceObjects(gfx::Device& d) {
    // Releasing first lets the method be called again without leaking the previous buffers.
    ReleaseDeviceObjects(d);
    if (vbData.empty()) return false;
    vb = d.CreateVertexBuffer(vbData.size() * sizeof(TCustomVertex), false, vbData.data());
    ivb1 = CreateShapeIndexBuffer(d, ivb1Data, WideIndices());
    ivb2 = CreateShapeIndexBuffer(d, ivb2Data, WideIndices());
    return vb != 0;
}

void TGeoTileShapeVBArray::Draw(gfx::Device& d) const {
    if (!vb) return;
    // The counts are triangles, not indices.
    if (ivb1 && vCount)
        d.DrawIndexed(gfx::PrimitiveType::TriangleList, gfx::VertexFormat::Custom, vb, ivb1, 0, vCount);
    if (ivb2 && vCount2)
        d.DrawIndexed(gfx::PrimitiveType::TriangleStrip, gfx::VertexFormat::Custom, vb, ivb2, 0, vCount2);
}

void TGeoTileShapeVBArray::ReleaseDeviceObjects(gfx::Device& d) {
    // Each id is zeroed even if it was already 0, so a second release does nothing.
    for (gfx::BufferId* b : {&vb, &ivb1, &ivb2}) {
        if (*b) d.ReleaseBuffer(*b);
        *b = 0;
    }
}

// ---------------- TPolygonTessellatorVB ----------------

void AppendToStrip(std::vector<uint32_t>& s, TessPrimitive type, const std::vector<uint32_t>& c) {
    // Plain triangles go to the list buffer instead.
    if (c.size() < 3 || type == TessPrimitive::Triangles) return;
    if (!s.empty()) {
        // Repeating the last index and the new first index joins the strips with degenerate
        // triangles: [0,1,2] plus strip [3,4,5] becomes [0,1,2,2,3,3,4,5].
        s.push_back(s.back());
        s.push_back(c[0]);
    }
    if (type == TessPrimitive::TriangleStrip) {
        s.insert(s.end(), c.begin(), c.end());
        return;
    }
    // Fan [7,8,9,10] adds 7,8,7,9,7,10.
    for (size_t i = 1; i < c.size(); ++i) {
        s.push_back(c[0]);
        s.push_back(c[i]);
    }
}

TPolygonTessellatorVB::TPolygonTessellatorVB(bool even) : even_(even) {
    tessellationObj = gluNewTess();
    gluTessNormal(tessellationObj, 0, 0, 1);
    // This tessellator is configured once here and always uses the odd winding rule.
    gluTessProperty(tessellationObj, GLU_TESS_WINDING_RULE, GLU_TESS_WINDING_ODD);
    gluTessCallback(tessellationObj, GLU_TESS_BEGIN_DATA, reinterpret_cast<GluCallback>(VbBegin));
    gluTessCallback(tessellationObj, GLU_TESS_VERTEX_DATA, reinterpret_cast<GluCallback>(VbVertex));
    gluTessCallback(tessellationObj, GLU_TESS_COMBINE_DATA, reinterpret_cast<GluCallback>(VbCombine));
    gluTessCallback(tessellationObj, GLU_TESS_ERROR_DATA, reinterpret_cast<GluCallback>(VbError));
}

TPolygonTessellatorVB::~TPolygonTessellatorVB() { FreeTessellator(); }

void TPolygonTessellatorVB::FreeTessellator() {
    if (tessellationObj) gluDeleteTess(tessellationObj);
    // Nulling the pointer makes a later EndPolygon return early and stops the destructor from
    // deleting twice.
    tessellationObj = nullptr;
}

void TPolygonTessellatorVB::BeginPolygon(uint32_t colour, TGeoTileShapeVBArray* target) {
    cColor = colour;
    pVBTile = target;
    contours.clear();
    input.clear();
    output.clear();
    extraVertexArr.clear();
    // iLength counts the vertices of all contours; combined vertices are numbered from it.
    iLength = 0;
}

void TPolygonTessellatorVB::Contour(const float* xyz, size_t count) {
    std::vector<VRec> c(count);
    for (size_t i = 0; i < count; ++i) c[i] = {xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2], 0};
    // Indices are assigned in EndPolygon, once all contours are known.
    iLength += uint32_t(count);
    contours.push_back(std::move(c));
}

void TPolygonTessellatorVB::EndPolygon() {
    if (!tessellationObj) return;
    input.clear();
    input.reserve(iLength);  // never grows below: GLU keeps pointers into it
    for (const auto& c : contours)
        for (const VRec& v : c) {
            input.push_back(v);
            // The index equals the vertex's position in input, which is also its position in
            // vbData.
            input.back().index = uint32_t(input.size() - 1);
        }
    gluTessBeginPolygon(tessellationObj, this);
    size_t k = 0;
    for (const auto& c : contours) {
        gluTessBeginContour(tessellationObj);
        // k walks the flattened input in the same contour order used to fill it.
        for (size_t i = 0; i < c.size(); ++i, ++k) gluTessVertex(tessellationObj, &input[k].x, &input[k]);
        gluTessEndContour(tessellationObj);
    }
    gluTessEndPolygon(tessellationObj);
}

void TPolygonTessellatorVB::OnBegin(uint32_t type) { output.push_back({PrimOf(type), {}}); }

void TPolygonTessellatorVB::OnVertex(void* data) {
    if (!output.empty()) output.back().idx.push_back(static_cast<const VRec*>(data)->index);
}

void* TPolygonTessellatorVB::OnCombine(const double coords[3]) {
    // Combined vertices follow all input vertices. With iLength 10, the first gets index 10 and
    // the second 11, matching the order WriteBuffer appends them.
    extraVertexArr.push_back({coords[0], coords[1], 0, iLength + uint32_t(extraVertexArr.size())});
    return &extraVertexArr.back();
}

void TPolygonTessellatorVB::OnError(uint32_t err) {
    pErrorStr += reinterpret_cast<const char*>(gluErrorString(err));
    pErrorStr += "\r\n";
}

void TPolygonTessellatorVB::WriteBuffer(bool project3D, const Renderer* r) {
    if (!pVBTile) return;
    TGeoTileShapeVBArray& t = *pVBTile;
    t.vbData.clear();
    // Every vertex gets the single polygon colour, and z is dropped when projecting.
    t.vbData.reserve(input.size() + extraVertexArr.size());
    auto add = [&](const VRec& v) {
        if (project3D && r) {
            gfx::Vec3 s = r->GeoToScene(v.y, v.x);
            t.vbData.push_back({float(s.x), float(s.y), float(s.z), cColor});
        } else {
            t.vbData.push_back({float(v.x), float(v.y), float(v.z), cColor});
        }
    };
    for (const VRec& v : input) add(v);
    for (const VRec& v : extraVertexArr) add(v);

    t.ivb1Data.clear();
    t.ivb2Data.clear();
    std::vector<uint32_t>& s = t.ivb2Data;
    for (const Prim& p : output) {
        const auto& c = p.idx;
        if (p.ptype == TessPrimitive::Triangles)
            t.ivb1Data.insert(t.ivb1Data.end(), c.begin(), c.end() - c.size() % 3);
        else
            AppendToStrip(s, p.ptype, c);
    }
    t.vCount = uint32_t(t.ivb1Data.size() / 3);
    // This count includes the degenerate joining triangles: 8 strip indices give 6.
    t.vCount2 = s.size() >= 3 ? uint32_t(s.size() - 2) : 0;
    t.vbData.shrink_to_fit();
    t.ivb1Data.shrink_to_fit();
    t.ivb2Data.shrink_to_fit();
    // The byte sizes follow the device index width chosen by CreateShapeIndexBuffer, not the
    // 32-bit vectors.
    const size_t isz = t.WideIndices() ? 4 : 2;
    t.vbDataSize = t.vbData.size() * sizeof(TCustomVertex);
    t.ivb1DataSize = t.ivb1Data.size() * isz;
    t.ivb2DataSize = t.ivb2Data.size() * isz;
    output.clear();
}

}  // namespace nimbrel::render
