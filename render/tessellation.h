#pragma once
// Polygon tessellation with the GLU tessellator (odd winding rule): polygons with holes are
// cut into triangles, triangle strips and fans.
//
// TPolygonTessellator (placefile polygons) writes into a TStaticVertexProcessor. All its
// instances share one program-wide GLU tessellator; a thread holds it from
// InitiateTessellation until WriteBuffer (or Unvolatize), so placefile loader threads and the
// UI thread take turns.
//
// TPolygonTessellatorVB (geographic shapes) owns its GLU tessellator (one per tile worker) and
// writes a TGeoTileShapeVBArray: every input vertex, the indices of a triangle list and of one
// joined triangle strip. Indices are 32-bit numbers; the device index buffers are 16-bit
// unless the shape has more than 65535 vertices.
//
// Where contours cross, GLU asks for new vertices (combine); they are kept in a deque, whose
// elements never move, because GLU holds pointers to them until the polygon ends.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "common/types.h"
#include "render/device.h"

struct GLUtesselator;

namespace nimbrel {
class Renderer;
}

namespace nimbrel::render {

class TStaticVertexProcessor;

// GL primitive kinds the tessellator reports (GL_TRIANGLES, GL_TRIANGLE_STRIP, GL_TRIANGLE_FAN).
enum class TessPrimitive : uint32_t { Triangles = 0x0004, TriangleStrip = 0x0005, TriangleFan = 0x0006 };

class TPolygonTessellator {
public:
    struct TPolygonTessellatorOutputVertex {
        double X = 0, Y = 0, Z = 0;
        uint32_t color = 0;
        bool hasColor = false;
    };
    struct OutputPrimitive {
        TessPrimitive ptype = TessPrimitive::Triangles;
        std::vector<const TPolygonTessellatorOutputVertex*> coords;
    };

    // windingRule: a GLU winding rule value (GLU_TESS_WINDING_ODD by default).
    explicit TPolygonTessellator(uint32_t colour, bool g3dMode = false, int windingRule = 100130);
    ~TPolygonTessellator();
    TPolygonTessellator(const TPolygonTessellator&) = delete;
    TPolygonTessellator& operator=(const TPolygonTessellator&) = delete;

    void SetStaticVertexBuffer(TStaticVertexProcessor* target) { pStaticVP = target; }
    // G3D mode writes GeoToScene(Y, X) of this renderer, as triangles cut to at most 2° edges
    // so that they follow the sphere.
    void SetRenderer(const Renderer* r) { renderer_ = r; }
    // Takes the program-wide tessellator (waits while another thread holds it).
    void InitiateTessellation();
    void BeginPolygon();
    void BeginContour();
    void Vertex(double X, double Y, double Z, uint32_t colour, bool colourSpecified);
    void Vertices(const TCustomVertex* v, size_t count);
    void EndContour();
    void EndPolygon();
    // Writes the output into the target's current chunk, clears it and releases the
    // tessellator.
    void WriteBuffer();
    // Drops the collected vertices and the target and releases the tessellator.
    void Unvolatize();

    bool Volatile() const { return volatile_; }
    const std::vector<OutputPrimitive>& Output() const { return output; }
    const std::string& Errors() const { return pErrorStr; }

    // GLU callbacks (public for the C trampolines).
    void OnBegin(uint32_t type);
    void OnVertex(void* data);
    void* OnCombine(const double coords[3], void* data[4], const float weight[4]);
    void OnError(uint32_t err);

private:
    void Release();
    void WriteGlobeTriangles();

    bool volatile_ = false;
    bool inPolygon_ = false, inContour_ = false;
    TStaticVertexProcessor* pStaticVP = nullptr;
    const Renderer* renderer_ = nullptr;
    uint32_t cColor;
    bool G3DMode;
    int tessWindingMode;
    std::vector<OutputPrimitive> output;
    std::deque<TPolygonTessellatorOutputVertex> inputs_;  // stable addresses
    std::string pErrorStr;
    std::unique_lock<std::mutex> hold_;
};

// Geometry of one shape in one map tile (filled by TPolygonTessellatorVB, made into device
// objects on the UI thread).
struct TGeoTileShapeVBArray {
    gfx::BufferId vb = 0, ivb1 = 0, ivb2 = 0;
    size_t vbDataSize = 0, ivb1DataSize = 0, ivb2DataSize = 0;  // bytes on the device
    std::vector<TCustomVertex> vbData;
    std::vector<uint32_t> ivb1Data;  // triangle list
    std::vector<uint32_t> ivb2Data;  // one joined triangle strip
    uint32_t vCount = 0;             // triangles in the list
    uint32_t vCount2 = 0;            // triangles in the strip
    // More than 65535 vertices: the index buffers are 32-bit.
    bool WideIndices() const { return vbData.size() > 65535; }
    // Creates vb, ivb1 and ivb2 on the device (UI thread) and draws them.
    bool CreateDeviceObjects(gfx::Device& d);
    void Draw(gfx::Device& d) const;
    void ReleaseDeviceObjects(gfx::Device& d);
};

class TPolygonTessellatorVB {
public:
    explicit TPolygonTessellatorVB(bool even = true);
    ~TPolygonTessellatorVB();
    TPolygonTessellatorVB(const TPolygonTessellatorVB&) = delete;
    TPolygonTessellatorVB& operator=(const TPolygonTessellatorVB&) = delete;

    void BeginPolygon(uint32_t colour, TGeoTileShapeVBArray* target);
    // One ring as single-precision (x, y, z) triples.
    void Contour(const float* xyz, size_t count);
    void EndPolygon();
    // project3D: positions become GeoToScene(Y, X) of `r` (which must then be given).
    void WriteBuffer(bool project3D = false, const Renderer* r = nullptr);
    void FreeTessellator();

    const std::string& Errors() const { return pErrorStr; }
    bool Even() const { return even_; }

    struct VRec {
        double x = 0, y = 0, z = 0;  // first: GLU reads the position from here
        uint32_t index = 0;
    };
    void OnBegin(uint32_t type);
    void OnVertex(void* data);
    void* OnCombine(const double coords[3]);
    void OnError(uint32_t err);

private:
    struct Prim {
        TessPrimitive ptype;
        std::vector<uint32_t> idx;
    };
    bool even_;
    GLUtesselator* tessellationObj = nullptr;
    uint32_t cColor = 0;
    TGeoTileShapeVBArray* pVBTile = nullptr;
    std::vector<std::vector<VRec>> contours;
    std::vector<VRec> input;
    std::deque<VRec> extraVertexArr;
    std::vector<Prim> output;
    uint32_t iLength = 0;
    std::string pErrorStr;
};

// Appends one GL strip or fan (indices) to a joined triangle strip. Joins repeat the strip's
// last index and the new primitive's first; a fan c, v1 … vn is written c, v1, c, v2, …, c, vn
// (every second triangle (v_i, c, v_i+1) is the fan's, the others are degenerate). Primitives
// of fewer than three vertices add nothing.
void AppendToStrip(std::vector<uint32_t>& strip, TessPrimitive type, const std::vector<uint32_t>& idx);

// Index buffer of a tile shape: 16-bit values unless `wide`.
gfx::BufferId CreateShapeIndexBuffer(gfx::Device& d, const std::vector<uint32_t>& idx, bool wide);

}  // namespace nimbrel::render
