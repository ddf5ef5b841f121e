#pragma once
// The OpenGL 3.3 core backend. Every GL call goes through libepoxy, so the same object works
// in the app's Qt GL window and in a headless EGL context. Construct and use it only while
// its context is current, on the thread that owns the context.
#include <functional>
#include <memory>
#include <unordered_map>

#include "render/device.h"

namespace nimbrel::gfx {

class GlDevice : public Device {
public:
    GlDevice();
    ~GlDevice() override;
    GlDevice(const GlDevice&) = delete;
    GlDevice& operator=(const GlDevice&) = delete;

    // Compiles the shared vertex shader (shaderDir + "Vertex.glsl") and the built-in programs.
    // False with the reason in *error when the context is unusable or a file is missing.
    bool Init(const std::string& shaderDir, std::string* error);
    // The framebuffer that stands for the back buffer: the window's default framebuffer
    // (normally 0) and its size in pixels.
    void SetBackBuffer(unsigned fbo, int width, int height);
    // Headless: makes an off-screen colour buffer of this size the back buffer.
    bool CreateOffscreenBackBuffer(int width, int height);
    int BackBufferWidth() const { return bbw_; }
    int BackBufferHeight() const { return bbh_; }
    // The context is gone (or about to go): forget every GL name without deleting it when
    // contextAlive is false; delete them when it is still current.
    void Abandon(bool contextAlive);
    void MarkLost() { lost_ = true; }
    void Shutdown(bool contextCurrent) override { Abandon(contextCurrent); }
    // Called by Present (the Qt window swaps by itself after painting; headless flushes).
    std::function<void()> presentHook;
    // Stage addressing: clamp (true) or wrap (false); stages start clamped except stage 1.
    void SetSamplerClamp(int stage, bool clamp);
    uint64_t DrawCalls() const { return drawCalls_; }

    bool BeginScene() override;
    void EndScene() override;
    void Clear(uint32_t argb) override;
    bool Present() override;
    bool IsLost() const override { return lost_; }
    int64_t AvailableTextureMemory() const override;
    void SetViewport(const Viewport& vp) override;
    Viewport GetViewport() const override { return viewport_; }
    DeviceCaps Caps() const override { return caps_; }
    void SetTransform(TransformKind kind, const Mat4& m) override;
    Mat4 GetTransform(TransformKind kind) const override { return transforms_[int(kind)]; }
    void SetAlphaBlend(bool on) override;
    void SetDepthClamp(bool on) override;
    void SetSampler(int stage, Filter minFilter, Filter magFilter) override;
    void SetTexture(int stage, TextureId tex) override;
    void SetPointSize(float pixels) override { pointSize_ = pixels; }
    TextureId CreateTexture(int w, int h, TextureFormat fmt, TextureUsage usage,
                            const void* pixels = nullptr, int pitch = 0) override;
    bool UpdateTexture(TextureId tex, int x, int y, int w, int h, const void* pixels,
                       int pitch = 0) override;
    void ReleaseTexture(TextureId tex) override;
    bool TextureSize(TextureId tex, int* w, int* h) const override;
    uint64_t TextureUploads() const override { return textureUploads_; }
    bool SetRenderTarget(TextureId tex) override;
    TextureId GetRenderTarget() const override { return target_; }
    BufferId CreateVertexBuffer(size_t bytes, bool dynamic, const void* data = nullptr) override;
    bool UpdateVertexBuffer(BufferId vb, size_t offset, const void* data, size_t bytes) override;
    BufferId CreateIndexBuffer(size_t count, const uint16_t* data) override;
    BufferId CreateIndexBuffer32(size_t count, const uint32_t* data) override;
    void ReleaseBuffer(BufferId b) override;
    ProgramId CreateProgram(const std::string& fragmentSource, std::string* errors) override;
    void SetProgram(ProgramId prog) override { program_ = prog; }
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
    bool CopyTargetRect(TextureId src, int sx, int sy, int w, int h, TextureId dst, int dx,
                        int dy) override;
    bool LastCreateOutOfMemory() const override { return outOfMemory_; }

private:
    // An element buffer of `count` indices of `width` bytes each.
    BufferId MakeIndexBuffer(const void* data, size_t count, uint8_t width);
    struct Tex {
        unsigned name = 0, fbo = 0;
        int w = 0, h = 0;
        TextureFormat fmt = TextureFormat::BGRA8;
        TextureUsage usage = TextureUsage::Managed;
    };
    struct Buf {
        unsigned name = 0;
        size_t bytes = 0;
        bool index = false;
        uint8_t indexWidth = 2;  // bytes per index
    };
    struct Prog {
        unsigned name = 0;
        int wvp = -1, flip = -1, pointSize = -1;
        std::unordered_map<std::string, int> uniforms;
    };
    bool LinkProgram(const std::string& fragmentSource, Prog* out, std::string* errors);
    const Prog* Bind(VertexFormat f);  // program, uniforms, textures, attributes
    void ApplyViewport();
    int TargetHeight() const;
    bool Flipped() const { return target_ != 0; }

    unsigned vertexShader_ = 0, vao_ = 0, stream_ = 0, streamIndex_ = 0;
    size_t streamBytes_ = 0;
    void Stream(unsigned buffer, unsigned target, const void* data, size_t bytes);
    Prog builtinTex_, builtinColor_;
    std::unordered_map<TextureId, Tex> textures_;
    std::unordered_map<BufferId, Buf> buffers_;
    std::unordered_map<ProgramId, Prog> programs_;
    uint32_t nextId_ = 1;
    unsigned samplers_[kTextureStages] = {};
    TextureId stageTex_[kTextureStages] = {};
    ProgramId program_ = 0;
    TextureId target_ = 0;
    unsigned backFbo_ = 0, offscreenFbo_ = 0, offscreenRb_ = 0;
    int bbw_ = 0, bbh_ = 0;
    Viewport viewport_;
    Mat4 transforms_[3];
    bool wvpDirty_ = true;
    float wvp_[16] = {};
    float pointSize_ = 1;
    bool lost_ = false;
    bool outOfMemory_ = false;
    bool ready_ = false;
    DeviceCaps caps_;
    uint64_t drawCalls_ = 0;
    uint64_t textureUploads_ = 0;
};

}  // namespace nimbrel::gfx
