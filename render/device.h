#pragma once
// The graphics device: the one interface every drawing Part uses. Two backends implement it:
// GlDevice (OpenGL 3.3 core through libepoxy, in the app's GL window or a headless EGL
// context) and RecordingDevice (no GPU; remembers every call so drawing logic can be tested).
//
// Conventions kept from the device the drawing code was designed for:
// - matrices are row-vector, row-major (render/d3dmath.h); projected depth is 0…1;
// - colours are 32-bit ARGB (alpha in the top byte), vertex colours likewise;
// - pixel (0, 0) is the top-left corner of every target, render-target textures included:
//   drawing into a texture and sampling it with v = 0 at the top needs no flip by callers;
// - draws take primitive counts, not vertex counts.
//
// Fragment programs (CreateProgram) are GLSL 330 fragment shaders linked with the shared
// vertex shader "shaders/Vertex.glsl". They receive `in vec4 vColor` (the vertex colour),
// `in vec2 vTex` (texture coordinates) and `in float vDepth` (projected depth 0…1), sample
// stages 0…3 as `uniform sampler2D tex0 … tex3`, and write `out vec4 outColor`.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/types.h"
#include "render/d3dmath.h"

namespace nimbrel::gfx {

// The two vertex layouts (common/types.h).
using TCustomVertex = nimbrel::TCustomVertex;
using TTextureVertex = nimbrel::TTextureVertex;

enum class VertexFormat : uint8_t { Custom, Texture };
enum class PrimitiveType : uint8_t { PointList, LineList, LineStrip, TriangleList, TriangleStrip };
// R16: one 16-bit channel sampled as gray (r, r, r, 1); BGRA8: 32-bit ARGB texels.
enum class TextureFormat : uint8_t { R16, BGRA8 };
enum class TextureUsage : uint8_t { Managed, Dynamic, RenderTarget };
enum class Filter : uint8_t { Point, Linear };
enum class TransformKind : uint8_t { World = 0, View = 1, Projection = 2 };

using TextureId = uint32_t;  // 0 = none
using BufferId = uint32_t;   // 0 = none
using ProgramId = uint32_t;  // 0 = the built-in "texture × vertex colour" program

constexpr int kTextureStages = 4;

struct DeviceCaps {
    int maxTextureSize = 0;
    uint32_t maxPrimitiveCount = 0;
};

// Vertices a draw of `count` primitives consumes.
uint32_t VertexCountFor(PrimitiveType p, uint32_t count);
uint32_t VertexStride(VertexFormat f);

// Colour helpers (ARGB).
constexpr uint32_t MakeArgb(uint32_t a, uint32_t r, uint32_t g, uint32_t b) {
    return (a << 24) | (r << 16) | (g << 8) | b;
}
constexpr uint32_t ArgbA(uint32_t c) { return c >> 24; }
constexpr uint32_t ArgbR(uint32_t c) { return (c >> 16) & 0xFF; }
constexpr uint32_t ArgbG(uint32_t c) { return (c >> 8) & 0xFF; }
constexpr uint32_t ArgbB(uint32_t c) { return c & 0xFF; }

// Replaces every "$NAME" token of `text` by its value; where names share a prefix the longest
// matching name wins ($ALPHAC is not read as $ALPHA + "C"). Unknown tokens stay as they are.
std::string SubstituteTokens(const std::string& text,
                             const std::map<std::string, std::string>& tokens);

class Device {
public:
    virtual ~Device() = default;

    // Frame.
    virtual bool BeginScene() = 0;
    virtual void EndScene() = 0;
    // Clears the colour of the current target (within the viewport) to an ARGB colour.
    virtual void Clear(uint32_t argb) = 0;
    // Shows the back buffer; false when the device (context) is lost.
    virtual bool Present() = 0;
    virtual bool IsLost() const = 0;
    virtual void SetViewport(const Viewport& vp) = 0;
    virtual Viewport GetViewport() const = 0;
    virtual DeviceCaps Caps() const = 0;
    // Free texture memory in bytes as the driver reports it (context current), -1 when it
    // does not say.
    virtual int64_t AvailableTextureMemory() const { return -1; }

    // State.
    virtual void SetTransform(TransformKind kind, const Mat4& m) = 0;
    virtual Mat4 GetTransform(TransformKind kind) const = 0;
    // Source alpha / inverse source alpha blending.
    virtual void SetAlphaBlend(bool on) = 0;
    // Map-plane mode: geometry is never clipped by depth (the flat map has every point at
    // the far end of the depth range; see render.h).
    virtual void SetDepthClamp(bool on) = 0;
    virtual void SetSampler(int stage, Filter minFilter, Filter magFilter) = 0;
    virtual void SetTexture(int stage, TextureId tex) = 0;
    virtual void SetPointSize(float pixels) = 0;

    // Textures. pixels may be null (contents undefined); rows are top-down, pitch in bytes
    // (0 = tightly packed). BGRA8 texels are 32-bit ARGB values in memory order.
    virtual TextureId CreateTexture(int w, int h, TextureFormat fmt, TextureUsage usage,
                                    const void* pixels = nullptr, int pitch = 0) = 0;
    virtual bool UpdateTexture(TextureId tex, int x, int y, int w, int h, const void* pixels,
                               int pitch = 0) = 0;
    virtual void ReleaseTexture(TextureId tex) = 0;
    // Texel uploads made so far (texture creations with data, and updates); 0 when not counted.
    virtual uint64_t TextureUploads() const { return 0; }
    virtual bool TextureSize(TextureId tex, int* w, int* h) const = 0;
    // 0 = the back buffer. A render target is a texture created with TextureUsage::RenderTarget.
    // As on the original device, the viewport becomes the whole new target.
    virtual bool SetRenderTarget(TextureId tex) = 0;
    virtual TextureId GetRenderTarget() const = 0;
    // Copies a w × h rectangle from one render-target texture to another, pixel for pixel
    // (no filtering, no blending); false when a texture is not a render target or the device
    // cannot copy.
    virtual bool CopyTargetRect(TextureId src, int sx, int sy, int w, int h, TextureId dst,
                                int dx, int dy) { return false; }
    // True when the last failed CreateTexture failed for want of video memory.
    virtual bool LastCreateOutOfMemory() const { return false; }

    // Buffers.
    virtual BufferId CreateVertexBuffer(size_t bytes, bool dynamic, const void* data = nullptr) = 0;
    virtual bool UpdateVertexBuffer(BufferId vb, size_t offset, const void* data, size_t bytes) = 0;
    virtual BufferId CreateIndexBuffer(size_t count, const uint16_t* data) = 0;
    // 32-bit indices, for meshes of more than 65535 vertices. DrawIndexed reads an index
    // buffer with the width it was created with.
    virtual BufferId CreateIndexBuffer32(size_t count, const uint32_t* data) = 0;
    virtual void ReleaseBuffer(BufferId b) = 0;

    // Programs: the fragment source is compiled and linked with the shared vertex shader;
    // 0 and the compiler's text in *errors on failure.
    virtual ProgramId CreateProgram(const std::string& fragmentSource, std::string* errors) = 0;
    // 0 = the built-in programs (texture × vertex colour, or vertex colour alone when stage 0
    // has no texture).
    virtual void SetProgram(ProgramId prog) = 0;
    // Sets a named float constant of the current program (ignored when it has none).
    virtual void SetFloat(const std::string& name, float v) = 0;
    virtual void ReleaseProgram(ProgramId prog) = 0;

    // Draws.
    virtual void Draw(PrimitiveType p, VertexFormat f, BufferId vb, uint32_t firstVertex,
                      uint32_t primitiveCount) = 0;
    virtual void DrawIndexed(PrimitiveType p, VertexFormat f, BufferId vb, BufferId ib,
                             uint32_t firstIndex, uint32_t primitiveCount) = 0;
    // From client memory (streamed through a dynamic buffer).
    virtual void DrawUP(PrimitiveType p, VertexFormat f, const void* vertices,
                        uint32_t primitiveCount) = 0;

    // Indexed, from client memory: vertexCount vertices and 16-bit indices.
    virtual void DrawIndexedUP(PrimitiveType p, VertexFormat f, const void* vertices,
                               uint32_t vertexCount, const uint16_t* indices,
                               uint32_t primitiveCount) = 0;

    // Read-back of the current target as ARGB values, rows top-down.
    virtual std::vector<uint32_t> ReadPixels(int x, int y, int w, int h) = 0;

    // Frees every object (contextCurrent: the GL context is current and objects can be
    // deleted; false: it is gone, objects are only forgotten). The device is unusable after.
    virtual void Shutdown(bool contextCurrent) {}

    // Loads a fragment program from a file with "$" tokens substituted.
    ProgramId CreateProgramFromFile(const std::string& path,
                                    const std::map<std::string, std::string>& tokens,
                                    std::string* errors);
};

}  // namespace nimbrel::gfx
