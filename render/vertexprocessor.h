#pragma once
// Vertex processors: collect primitives (points, lines, triangles) as lists of coloured or
// textured vertices with a texture and a colour, upload them into vertex buffers and replay
// them as draw calls. A dynamic processor uploads and clears its lists on every
// ProcessVertices; a static one uploads once (at its first replay) and then only draws.
//
// A list holds at most kFlushVertices vertices per upload. When a primitive runs past that
// limit it is not cut: its unfinished part (the open triangle, the strip's last edge, the
// line strip's last point) is carried into the next command, so nothing is dropped and no
// triangle list gets misaligned.
#include <cstdint>
#include <memory>
#include <vector>

#include "common/types.h"
#include "render/device.h"

namespace nimbrel {
class Renderer;
}

namespace nimbrel::render {

class TVertexProcessor {
public:
    struct TIndexedCommand {
        uint32_t Start = 0;   // first vertex in its list
        uint32_t Length = 0;  // primitive count
        gfx::PrimitiveType PrimitiveType = gfx::PrimitiveType::TriangleList;
        gfx::TextureId Tex0 = 0;
        gfx::Filter MinFilter = gfx::Filter::Linear;
        gfx::Filter MaxFilter = gfx::Filter::Linear;
        int VertArrIdx = 1;  // 0 textured list, 1 coloured list
    };
    static constexpr uint32_t kFlushVertices = 0x8000;

    // A dynamic processor throws std::invalid_argument("VertexProcessor Error #1: Device is
    // nil.") without a device. A static one may start without one (plain memory, filled on a
    // worker thread) and gets its device at its first replay (BindDevice).
    TVertexProcessor(gfx::Device* device, bool dynamic);
    ~TVertexProcessor();
    TVertexProcessor(const TVertexProcessor&) = delete;
    TVertexProcessor& operator=(const TVertexProcessor&) = delete;

    void BeginVertices(gfx::PrimitiveType type, int vertArrIdx);
    void BeginVertices(gfx::PrimitiveType type, uint32_t count, int vertArrIdx);
    void Color(uint32_t argb) { CurrentColor = argb; }
    // The stage is not used: the texture always goes to stage 0.
    void Texture(int stage, gfx::TextureId tex, gfx::Filter magFilter, gfx::Filter minFilter);
    void Vertex(float x, float y, float tu, float tv, float z);  // textured
    void Vertex(float x, float y, float z);                      // coloured
    void EndVertices();
    void ProcessVertices();

    // Open-primitive hand-over between processors (used by the static processor when a
    // chunk is full): closes the open command and returns the state and the vertices that
    // the continuing command must start with.
    struct OpenPrimitive {
        bool open = false;
        gfx::PrimitiveType type = gfx::PrimitiveType::TriangleList;
        int vertArrIdx = 1;
        uint32_t color = 0xFFFFFFFF;
        gfx::TextureId tex = 0;
        gfx::Filter magFilter = gfx::Filter::Linear, minFilter = gfx::Filter::Linear;
        std::vector<gfx::TTextureVertex> textured;
        std::vector<gfx::TCustomVertex> coloured;
    };
    OpenPrimitive TakeOpenPrimitive();
    void ResumePrimitive(const OpenPrimitive& p);
    bool IsOpen() const { return open_; }

    // State and contents (read-only views for drawing code and tests).
    const std::vector<TIndexedCommand>& Commands() const { return IndexBuffer; }
    const std::vector<gfx::TTextureVertex>& TexturedList() const { return TextureVertices; }
    const std::vector<gfx::TCustomVertex>& ColouredList() const { return ColorVertices; }
    std::vector<gfx::TTextureVertex>& TexturedListMutable() { return TextureVertices; }
    std::vector<gfx::TCustomVertex>& ColouredListMutable() { return ColorVertices; }
    uint32_t TVCount() const { return uint32_t(TextureVertices.size()); }
    uint32_t CVCount() const { return uint32_t(ColorVertices.size()); }
    bool Dynamic() const { return VDynamic; }
    // Frees the device buffers (a static processor uploads again at its next replay).
    void ReleaseBuffers();
    // Uses d from now on; buffers made on another device are released first.
    void BindDevice(gfx::Device* d);
    // The device is gone: its buffers are forgotten, not released.
    void ForgetDevice();
    gfx::Device* BoundDevice() const { return dxDev; }

    uint32_t CurrentColor = 0xFFFFFFFF;

private:
    // Closes the open command, uploads and replays, then reopens the same primitive with
    // its carried vertices (the list index is the one that filled up).
    void FlushInsidePrimitive();
    template <class V>
    std::vector<V> CarryOf(const std::vector<V>& list, uint32_t begin) const;

    bool VDynamic;
    gfx::Device* dxDev;
    gfx::BufferId TexVB = 0, ColorVB = 0;
    std::vector<gfx::TTextureVertex> TextureVertices;
    std::vector<gfx::TCustomVertex> ColorVertices;
    std::vector<TIndexedCommand> IndexBuffer;
    gfx::PrimitiveType CurrentPrimitiveType = gfx::PrimitiveType::TriangleList;
    gfx::TextureId CurrentTex0 = 0;
    gfx::Filter CurrentMagFilter = gfx::Filter::Linear, CurrentMinFilter = gfx::Filter::Linear;
    uint32_t BeginTVIndex = 0, BeginCVIndex = 0;
    int BeginVertArrIdx = 1;
    bool open_ = false;
};

// The geometry of one drawing (a placefile) in chunks of at most kFlushVertices vertices of
// each kind, kept in CPU memory so a loader thread can fill them; the device buffers are
// made at the first Draw (on the UI thread). Made without a device (a loader thread never
// touches one), it gets the device at Draw(device).
class TStaticVertexProcessor {
public:
    explicit TStaticVertexProcessor(gfx::Device* device = nullptr);
    ~TStaticVertexProcessor();

    void BeginVertices(gfx::PrimitiveType type, int vertArrIdx);
    void EndVertices();
    void Color(uint32_t argb);
    void Texture(int stage, gfx::TextureId tex, gfx::Filter magFilter, gfx::Filter minFilter);
    void Vertex(float x, float y, float tu, float tv, float z);
    void Vertex(float x, float y, float z);
    void Vertex(const TFloatPoint& p) { Vertex(float(p.X), float(p.Y), float(p.Z)); }
    // Starts a new empty chunk and makes it current.
    void ProcessVertices();
    // Replays every chunk in order (uploading chunks not yet on the device).
    void Draw();
    void Draw(gfx::Device& device);
    // Frees the device buffers (UI thread); the vertices stay and upload again at the next Draw.
    void ReleaseDeviceObjects();
    // The device is gone: buffers are forgotten, the vertices stay.
    void ForgetDevice();
    // Converts the positions of every chunk in place (map ⇄ globe) and uploads them again.
    void Reproject(Renderer& r, bool toGlobe);
    void FreeVertices();

    size_t ChunkCount() const { return VPArr.size(); }
    const TVertexProcessor& Chunk(size_t i) const { return *VPArr[i]; }

private:
    TVertexProcessor& Current() { return *VPArr[VPIdx]; }
    void NextChunk();

    gfx::Device* PDxDev;
    std::vector<std::unique_ptr<TVertexProcessor>> VPArr;
    size_t VPIdx = 0;
    uint32_t color_ = 0xFFFFFFFF;
};

}  // namespace nimbrel::render
