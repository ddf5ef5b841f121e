#pragma once
// A device without a GPU: every call is appended to a log, resources are plain memory, and
// read-back returns what Clear last wrote. Drawing logic is tested against its log.
#include <memory>
#include <thread>
#include <unordered_map>

#include "render/device.h"

namespace nimbrel::gfx {

struct RecordedCall {
    std::string op;            // "BeginScene", "Clear", "Draw", "DrawUP", "SetTexture", ...
    std::vector<double> args;  // numeric arguments in call order
    std::string text;          // program source, constant name, ...
    // Draw calls: primitive, format, vertex count and (DrawUP, Draw) a copy of the vertices.
    PrimitiveType prim = PrimitiveType::PointList;
    VertexFormat format = VertexFormat::Custom;
    uint32_t vertexCount = 0;
    std::vector<uint8_t> vertices;
    Mat4 world, view, proj;  // transforms in force at a draw
    std::thread::id thread;  // the calling thread
};

class RecordingDevice : public Device {
public:
    RecordingDevice(int backBufferWidth = 1280, int backBufferHeight = 720);

    std::vector<RecordedCall> calls;
    // Test switches.
    bool failBeginScene = false;
    bool loseOnPresent = false;
    bool failTextureCreation = false;
    // Programs whose source contains this text fail to compile.
    std::string failProgramMarker = "#error";

    // Names of the calls in order (optionally only those named in `filter`).
    std::vector<std::string> Ops(const std::vector<std::string>& filter = {}) const;
    size_t Count(const std::string& op) const;
    void ClearLog() { calls.clear(); }
    size_t LiveTextures() const { return textures_.size(); }
    size_t LiveBuffers() const { return buffers_.size(); }
    size_t LivePrograms() const { return programs_.size(); }
    const std::vector<uint8_t>* BufferData(BufferId b) const;
    // Bytes per index of an index buffer (2 or 4; 0 when `b` is none).
    int IndexWidth(BufferId b) const;

    bool BeginScene() override;
    void EndScene() override;
    void Clear(uint32_t argb) override;
    bool Present() override;
    bool IsLost() const override { return lost_; }
    void Restore() { lost_ = false; }
    void SetViewport(const Viewport& vp) override;
    Viewport GetViewport() const override { return viewport_; }
    DeviceCaps Caps() const override { return {16384, 0xFFFFF}; }
    void SetTransform(TransformKind kind, const Mat4& m) override;
    Mat4 GetTransform(TransformKind kind) const override { return transforms_[int(kind)]; }
    void SetAlphaBlend(bool on) override;
    void SetDepthClamp(bool on) override;
    void SetSampler(int stage, Filter minFilter, Filter magFilter) override;
    void SetTexture(int stage, TextureId tex) override;
    void SetPointSize(float pixels) override;
    TextureId CreateTexture(int w, int h, TextureFormat fmt, TextureUsage usage,
                            const void* pixels = nullptr, int pitch = 0) override;
    bool UpdateTexture(TextureId tex, int x, int y, int w, int h, const void* pixels,
                       int pitch = 0) override;
    void ReleaseTexture(TextureId tex) override;
    bool TextureSize(TextureId tex, int* w, int* h) const override;
    bool SetRenderTarget(TextureId tex) override;
    TextureId GetRenderTarget() const override { return target_; }
    BufferId CreateVertexBuffer(size_t bytes, bool dynamic, const void* data = nullptr) override;
    bool UpdateVertexBuffer(BufferId vb, size_t offset, const void* data, size_t bytes) override;
    BufferId CreateIndexBuffer(size_t count, const uint16_t* data) override;
    BufferId CreateIndexBuffer32(size_t count, const uint32_t* data) override;
    void ReleaseBuffer(BufferId b) override;
    ProgramId CreateProgram(const std::string& fragmentSource, std::string* errors) override;
    void SetProgram(ProgramId prog) override;
    void SetFloat(const std::string& name, float v) override;
    void ReleaseProgram(ProgramId prog) override;
    void Draw(PrimitiveType p, VertexFormat f, BufferId vb, uint32_t firstVertex,
              uint32_t primitiveCount) override;
    void DrawIndexed(PrimitiveType p, VertexFormat f, BufferId vb, BufferId ib,
                     uint32_t firstIndex, uint32_t primitiveCount) override;
    void DrawUP(PrimitiveType p, VertexFormat f, const void* vertices,
                uint32_t primitiveCount) override;
    void DrawIndexedUP(PrimitiveType p, VertexFormat f, const void* vertices,
                       uint32_t vertexCount, const uint16_t* indices,
                       uint32_t primitiveCount) override;
    std::vector<uint32_t> ReadPixels(int x, int y, int w, int h) override;

private:
    RecordedCall& Log(const std::string& op, std::vector<double> args = {});
    RecordedCall& LogDraw(const std::string& op, PrimitiveType p, VertexFormat f,
                          uint32_t primitiveCount);
    struct Tex {
        int w = 0, h = 0;
        TextureFormat fmt = TextureFormat::BGRA8;
        TextureUsage usage = TextureUsage::Managed;
    };
    std::unordered_map<TextureId, Tex> textures_;
    std::unordered_map<BufferId, std::vector<uint8_t>> buffers_;
    std::unordered_map<BufferId, int> indexWidth_;  // bytes per index of index buffers
    std::unordered_map<ProgramId, std::string> programs_;
    uint32_t nextId_ = 1;
    bool lost_ = false;
    bool inScene_ = false;
    Viewport viewport_;
    Mat4 transforms_[3];
    TextureId target_ = 0;
    uint32_t clearColor_ = 0;
    int bbw_, bbh_;
};

}  // namespace nimbrel::gfx
