#include "render/device_gl.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace nimbrel::gfx {

namespace {

const char* kTextureColorFs = R"(#version 330 core
in vec4 vColor;
in vec2 vTex;
uniform sampler2D tex0;
out vec4 outColor;
void main() { outColor = texture(tex0, vTex) * vColor; }
)";

const char* kColorFs = R"(#version 330 core
in vec4 vColor;
out vec4 outColor;
void main() { outColor = vColor; }
)";

GLenum GlPrimitive(PrimitiveType p) {
    switch (p) {
        case PrimitiveType::PointList: return GL_POINTS;
        case PrimitiveType::LineList: return GL_LINES;
        case PrimitiveType::LineStrip: return GL_LINE_STRIP;
        case PrimitiveType::TriangleList: return GL_TRIANGLES;
        case PrimitiveType::TriangleStrip: return GL_TRIANGLE_STRIP;
    }
    return GL_POINTS;
}

int BytesPerTexel(TextureFormat f) { return f == TextureFormat::R16 ? 2 : 4; }

void UploadFormat(TextureFormat f, GLenum* format, GLenum* type) {
    if (f == TextureFormat::R16) {
        *format = GL_RED;
        *type = GL_UNSIGNED_SHORT;
    } else {
        *format = GL_BGRA;
        *type = GL_UNSIGNED_INT_8_8_8_8_REV;
    }
}

bool ReadText(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return true;
}

std::string ShaderLog(GLuint shader) {
    GLint len = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &len);
    std::string log(std::max(len, 1), '\0');
    glGetShaderInfoLog(shader, len, nullptr, log.data());
    log.resize(std::strlen(log.c_str()));
    return log;
}

GLuint Compile(GLenum kind, const std::string& src, std::string* errors) {
    GLuint s = glCreateShader(kind);
    const char* p = src.c_str();
    glShaderSource(s, 1, &p, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        if (errors) *errors = ShaderLog(s);
        glDeleteShader(s);
        return 0;
    }
    return s;
}

}  // namespace

GlDevice::GlDevice() = default;

// Without a known current context nothing is deleted here: the owner calls Shutdown(true)
// while the context is current, or the objects go with the context.
GlDevice::~GlDevice() { Abandon(false); }

bool GlDevice::Init(const std::string& shaderDir, std::string* error) {
    if (epoxy_gl_version() < 33) {
        if (error) *error = "OpenGL 3.3 core is not available";
        return false;
    }
    std::string vs;
    if (!ReadText(shaderDir + "Vertex.glsl", &vs)) {
        if (error) *error = "Cannot read " + shaderDir + "Vertex.glsl";
        return false;
    }
    std::string err;
    vertexShader_ = Compile(GL_VERTEX_SHADER, vs, &err);
    if (!vertexShader_) {
        if (error) *error = "Vertex.glsl: " + err;
        return false;
    }
    if (!LinkProgram(kTextureColorFs, &builtinTex_, &err) ||
        !LinkProgram(kColorFs, &builtinColor_, &err)) {
        if (error) *error = "built-in programs: " + err;
        return false;
    }
    glGenVertexArrays(1, &vao_);
    glBindVertexArray(vao_);
    glGenBuffers(1, &stream_);
    glGenBuffers(1, &streamIndex_);
    glGenSamplers(kTextureStages, samplers_);
    for (int s = 0; s < kTextureStages; ++s) {
        SetSampler(s, Filter::Point, Filter::Point);
        SetSamplerClamp(s, s != 1);
    }
    GLint maxTex = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTex);
    caps_.maxTextureSize = maxTex;
    caps_.maxPrimitiveCount = 0xFFFFF;
    glDisable(GL_CULL_FACE);
    glDisable(GL_DEPTH_TEST);  // there is no depth buffer, as on the original back buffer
    glEnable(GL_PROGRAM_POINT_SIZE);
    SetAlphaBlend(true);
    lost_ = false;
    ready_ = true;
    return true;
}

void GlDevice::Abandon(bool contextAlive) {
    if (contextAlive) {
        for (auto& [id, t] : textures_) {
            if (t.fbo) glDeleteFramebuffers(1, &t.fbo);
            glDeleteTextures(1, &t.name);
        }
        for (auto& [id, b] : buffers_) glDeleteBuffers(1, &b.name);
        for (auto& [id, p] : programs_) glDeleteProgram(p.name);
        if (builtinTex_.name) glDeleteProgram(builtinTex_.name);
        if (builtinColor_.name) glDeleteProgram(builtinColor_.name);
        if (vertexShader_) glDeleteShader(vertexShader_);
        if (stream_) glDeleteBuffers(1, &stream_);
        if (streamIndex_) glDeleteBuffers(1, &streamIndex_);
        if (vao_) glDeleteVertexArrays(1, &vao_);
        if (samplers_[0]) glDeleteSamplers(kTextureStages, samplers_);
        if (offscreenFbo_) glDeleteFramebuffers(1, &offscreenFbo_);
        if (offscreenRb_) glDeleteRenderbuffers(1, &offscreenRb_);
    }
    textures_.clear();
    buffers_.clear();
    programs_.clear();
    builtinTex_ = {};
    builtinColor_ = {};
    vertexShader_ = vao_ = stream_ = streamIndex_ = offscreenFbo_ = offscreenRb_ = 0;
    streamBytes_ = 0;
    std::fill(std::begin(samplers_), std::end(samplers_), 0u);
    std::fill(std::begin(stageTex_), std::end(stageTex_), 0u);
    program_ = 0;
    target_ = 0;
    ready_ = false;
    lost_ = true;
}

void GlDevice::SetBackBuffer(unsigned fbo, int width, int height) {
    backFbo_ = fbo;
    bbw_ = width;
    bbh_ = height;
    if (!target_) glBindFramebuffer(GL_FRAMEBUFFER, backFbo_);
}

bool GlDevice::CreateOffscreenBackBuffer(int width, int height) {
    if (offscreenFbo_) {
        glDeleteFramebuffers(1, &offscreenFbo_);
        glDeleteRenderbuffers(1, &offscreenRb_);
    }
    glGenRenderbuffers(1, &offscreenRb_);
    glBindRenderbuffer(GL_RENDERBUFFER, offscreenRb_);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    glGenFramebuffers(1, &offscreenFbo_);
    glBindFramebuffer(GL_FRAMEBUFFER, offscreenFbo_);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER,
                              offscreenRb_);
    bool ok = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    SetBackBuffer(offscreenFbo_, width, height);
    return ok;
}

bool GlDevice::LinkProgram(const std::string& fs, Prog* out, std::string* errors) {
    GLuint f = Compile(GL_FRAGMENT_SHADER, fs, errors);
    if (!f) return false;
    GLuint p = glCreateProgram();
    glAttachShader(p, vertexShader_);
    glAttachShader(p, f);
    glLinkProgram(p);
    glDeleteShader(f);
    GLint ok = 0;
    glGetProgramiv(p, GL_LINK_STATUS, &ok);
    if (!ok) {
        GLint len = 0;
        glGetProgramiv(p, GL_INFO_LOG_LENGTH, &len);
        std::string log(std::max(len, 1), '\0');
        glGetProgramInfoLog(p, len, nullptr, log.data());
        if (errors) *errors = log.c_str();
        glDeleteProgram(p);
        return false;
    }
    out->name = p;
    out->wvp = glGetUniformLocation(p, "uWVP");
    out->flip = glGetUniformLocation(p, "uFlipY");
    out->pointSize = glGetUniformLocation(p, "uPointSize");
    glUseProgram(p);
    for (int s = 0; s < kTextureStages; ++s) {
        std::string n = "tex" + std::to_string(s);
        GLint loc = glGetUniformLocation(p, n.c_str());
        if (loc >= 0) glUniform1i(loc, s);
    }
    return true;
}

bool GlDevice::BeginScene() {
    if (!ready_ || lost_) return false;
    // The host (Qt) may have touched the bindings between frames: restore ours.
    glBindVertexArray(vao_);
    glBindFramebuffer(GL_FRAMEBUFFER, target_ ? textures_[target_].fbo : backFbo_);
    ApplyViewport();
    return true;
}

void GlDevice::EndScene() {}

int GlDevice::TargetHeight() const {
    if (target_) {
        auto it = textures_.find(target_);
        return it == textures_.end() ? 0 : it->second.h;
    }
    return bbh_;
}

void GlDevice::ApplyViewport() {
    int x = int(viewport_.X), y = int(viewport_.Y);
    int w = int(viewport_.Width), h = int(viewport_.Height);
    int glY = Flipped() ? y : TargetHeight() - y - h;
    glViewport(x, glY, w, h);
    glScissor(x, glY, w, h);
}

void GlDevice::Clear(uint32_t argb) {
    if (!ready_) return;
    glEnable(GL_SCISSOR_TEST);
    glClearColor(ArgbR(argb) / 255.f, ArgbG(argb) / 255.f, ArgbB(argb) / 255.f,
                 ArgbA(argb) / 255.f);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
}

bool GlDevice::Present() {
    if (lost_) return false;
    if (presentHook)
        presentHook();
    else
        glFlush();
    return !lost_;
}

void GlDevice::SetViewport(const Viewport& vp) {
    viewport_ = vp;
    if (ready_) ApplyViewport();
}

void GlDevice::SetTransform(TransformKind kind, const Mat4& m) {
    transforms_[int(kind)] = m;
    wvpDirty_ = true;
}

void GlDevice::SetAlphaBlend(bool on) {
    if (on) {
        glEnable(GL_BLEND);
        // The colour blends as usual; destination alpha accumulates coverage so captured
        // images stay opaque where something opaque was drawn.
        glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    } else {
        glDisable(GL_BLEND);
    }
}

void GlDevice::SetDepthClamp(bool on) {
    if (on)
        glEnable(GL_DEPTH_CLAMP);
    else
        glDisable(GL_DEPTH_CLAMP);
}

void GlDevice::SetSampler(int stage, Filter mn, Filter mg) {
    if (stage < 0 || stage >= kTextureStages || !samplers_[stage]) return;
    glSamplerParameteri(samplers_[stage], GL_TEXTURE_MIN_FILTER,
                        mn == Filter::Linear ? GL_LINEAR : GL_NEAREST);
    glSamplerParameteri(samplers_[stage], GL_TEXTURE_MAG_FILTER,
                        mg == Filter::Linear ? GL_LINEAR : GL_NEAREST);
}

void GlDevice::SetSamplerClamp(int stage, bool clamp) {
    if (stage < 0 || stage >= kTextureStages || !samplers_[stage]) return;
    GLint mode = clamp ? GL_CLAMP_TO_EDGE : GL_REPEAT;
    glSamplerParameteri(samplers_[stage], GL_TEXTURE_WRAP_S, mode);
    glSamplerParameteri(samplers_[stage], GL_TEXTURE_WRAP_T, mode);
}

void GlDevice::SetTexture(int stage, TextureId tex) {
    if (stage >= 0 && stage < kTextureStages) stageTex_[stage] = tex;
}

TextureId GlDevice::CreateTexture(int w, int h, TextureFormat fmt, TextureUsage usage,
                                  const void* pixels, int pitch) {
    if (!ready_ || w <= 0 || h <= 0 || w > caps_.maxTextureSize || h > caps_.maxTextureSize)
        return 0;
    while (glGetError() != GL_NO_ERROR) {
    }
    Tex t;
    t.w = w;
    t.h = h;
    t.fmt = usage == TextureUsage::RenderTarget ? TextureFormat::BGRA8 : fmt;
    t.usage = usage;
    glGenTextures(1, &t.name);
    glBindTexture(GL_TEXTURE_2D, t.name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    GLenum format, type;
    UploadFormat(t.fmt, &format, &type);
    if (t.fmt == TextureFormat::R16) {
        GLint swz[4] = {GL_RED, GL_RED, GL_RED, GL_ONE};
        glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swz);
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, pitch ? pitch / BytesPerTexel(t.fmt) : 0);
    glTexImage2D(GL_TEXTURE_2D, 0, t.fmt == TextureFormat::R16 ? GL_R16 : GL_RGBA8, w, h, 0,
                 format, type, pixels);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    outOfMemory_ = false;
    if (GLenum e = glGetError(); e != GL_NO_ERROR) {  // out of memory and the like
        outOfMemory_ = e == GL_OUT_OF_MEMORY;
        glDeleteTextures(1, &t.name);
        return 0;
    }
    if (usage == TextureUsage::RenderTarget) {
        glGenFramebuffers(1, &t.fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, t.fbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t.name, 0);
        bool ok = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        glBindFramebuffer(GL_FRAMEBUFFER, target_ ? textures_[target_].fbo : backFbo_);
        if (!ok) {
            glDeleteFramebuffers(1, &t.fbo);
            glDeleteTextures(1, &t.name);
            return 0;
        }
    }
    if (pixels) ++textureUploads_;
    TextureId id = nextId_++;
    textures_[id] = t;
    return id;
}

bool GlDevice::UpdateTexture(TextureId tex, int x, int y, int w, int h, const void* pixels,
                             int pitch) {
    auto it = textures_.find(tex);
    if (it == textures_.end() || x < 0 || y < 0 || x + w > it->second.w || y + h > it->second.h)
        return false;
    GLenum format, type;
    UploadFormat(it->second.fmt, &format, &type);
    glBindTexture(GL_TEXTURE_2D, it->second.name);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, pitch ? pitch / BytesPerTexel(it->second.fmt) : 0);
    glTexSubImage2D(GL_TEXTURE_2D, 0, x, y, w, h, format, type, pixels);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    ++textureUploads_;
    return true;
}

void GlDevice::ReleaseTexture(TextureId tex) {
    auto it = textures_.find(tex);
    if (it == textures_.end()) return;
    if (target_ == tex) SetRenderTarget(0);
    if (it->second.fbo) glDeleteFramebuffers(1, &it->second.fbo);
    glDeleteTextures(1, &it->second.name);
    for (auto& s : stageTex_)
        if (s == tex) s = 0;
    textures_.erase(it);
}

bool GlDevice::TextureSize(TextureId tex, int* w, int* h) const {
    auto it = textures_.find(tex);
    if (it == textures_.end()) return false;
    *w = it->second.w;
    *h = it->second.h;
    return true;
}

bool GlDevice::CopyTargetRect(TextureId src, int sx, int sy, int w, int h, TextureId dst, int dx,
                              int dy) {
    auto a = textures_.find(src), b = textures_.find(dst);
    if (a == textures_.end() || b == textures_.end() || !a->second.fbo || !b->second.fbo)
        return false;
    if (w <= 0 || h <= 0 || sx < 0 || sy < 0 || dx < 0 || dy < 0 || sx + w > a->second.w ||
        sy + h > a->second.h || dx + w > b->second.w || dy + h > b->second.h)
        return false;
    // Render-target textures keep the top row first, so rows need no flipping.
    glBindFramebuffer(GL_READ_FRAMEBUFFER, a->second.fbo);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, b->second.fbo);
    glBlitFramebuffer(sx, sy, sx + w, sy + h, dx, dy, dx + w, dy + h, GL_COLOR_BUFFER_BIT,
                      GL_NEAREST);
    glBindFramebuffer(GL_FRAMEBUFFER, target_ ? textures_[target_].fbo : backFbo_);
    return glGetError() == GL_NO_ERROR;
}

bool GlDevice::SetRenderTarget(TextureId tex) {
    if (tex) {
        auto it = textures_.find(tex);
        if (it == textures_.end() || !it->second.fbo) return false;
        glBindFramebuffer(GL_FRAMEBUFFER, it->second.fbo);
        viewport_ = {0, 0, double(it->second.w), double(it->second.h), 0, 1};
    } else {
        glBindFramebuffer(GL_FRAMEBUFFER, backFbo_);
        viewport_ = {0, 0, double(bbw_), double(bbh_), 0, 1};
    }
    target_ = tex;
    ApplyViewport();
    return true;
}

BufferId GlDevice::CreateVertexBuffer(size_t bytes, bool dynamic, const void* data) {
    if (!ready_ || bytes == 0) return 0;
    Buf b;
    b.bytes = bytes;
    glGenBuffers(1, &b.name);
    glBindBuffer(GL_ARRAY_BUFFER, b.name);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(bytes), data,
                 dynamic ? GL_DYNAMIC_DRAW : GL_STATIC_DRAW);
    BufferId id = nextId_++;
    buffers_[id] = b;
    return id;
}

bool GlDevice::UpdateVertexBuffer(BufferId vb, size_t offset, const void* data, size_t bytes) {
    auto it = buffers_.find(vb);
    if (it == buffers_.end() || offset + bytes > it->second.bytes) return false;
    glBindBuffer(GL_ARRAY_BUFFER, it->second.name);
    glBufferSubData(GL_ARRAY_BUFFER, GLintptr(offset), GLsizeiptr(bytes), data);
    return true;
}

BufferId GlDevice::CreateIndexBuffer(size_t count, const uint16_t* data) { return MakeIndexBuffer(data, count, 2); }

BufferId GlDevice::CreateIndexBuffer32(size_t count, const uint32_t* data) { return MakeIndexBuffer(data, count, 4); }

BufferId GlDevice::MakeIndexBuffer(const void* data, size_t count, uint8_t width) {
    if (!ready_ || count == 0) return 0;
    Buf b;
    b.bytes = count * width;
    b.index = true;
    b.indexWidth = width;
    glGenBuffers(1, &b.name);
    glBindVertexArray(vao_);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, b.name);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(b.bytes), data, GL_STATIC_DRAW);
    BufferId id = nextId_++;
    buffers_[id] = b;
    return id;
}

void GlDevice::ReleaseBuffer(BufferId id) {
    auto it = buffers_.find(id);
    if (it == buffers_.end()) return;
    glDeleteBuffers(1, &it->second.name);
    buffers_.erase(it);
}

ProgramId GlDevice::CreateProgram(const std::string& fs, std::string* errors) {
    if (!ready_) {
        if (errors) *errors = "no device";
        return 0;
    }
    Prog p;
    if (!LinkProgram(fs, &p, errors)) return 0;
    ProgramId id = nextId_++;
    programs_[id] = std::move(p);
    return id;
}

void GlDevice::SetFloat(const std::string& name, float v) {
    auto it = programs_.find(program_);
    if (it == programs_.end()) return;
    Prog& p = it->second;
    auto u = p.uniforms.find(name);
    if (u == p.uniforms.end())
        u = p.uniforms.emplace(name, glGetUniformLocation(p.name, name.c_str())).first;
    if (u->second < 0) return;
    glUseProgram(p.name);
    glUniform1f(u->second, v);
}

void GlDevice::ReleaseProgram(ProgramId prog) {
    auto it = programs_.find(prog);
    if (it == programs_.end()) return;
    glDeleteProgram(it->second.name);
    if (program_ == prog) program_ = 0;
    programs_.erase(it);
}

const GlDevice::Prog* GlDevice::Bind(VertexFormat f) {
    const Prog* p;
    if (program_) {
        auto it = programs_.find(program_);
        if (it == programs_.end()) return nullptr;
        p = &it->second;
    } else {
        bool textured = stageTex_[0] && textures_.count(stageTex_[0]);
        p = textured ? &builtinTex_ : &builtinColor_;
    }
    if (wvpDirty_) {
        Mat4 wvp = transforms_[0] * transforms_[1] * transforms_[2];
        auto up = wvp.Upload();
        std::memcpy(wvp_, up.data(), sizeof(wvp_));
        wvpDirty_ = false;
    }
    glUseProgram(p->name);
    if (p->wvp >= 0) glUniformMatrix4fv(p->wvp, 1, GL_FALSE, wvp_);
    if (p->flip >= 0) glUniform1f(p->flip, Flipped() ? -1.f : 1.f);
    if (p->pointSize >= 0) glUniform1f(p->pointSize, pointSize_);
    for (int s = 0; s < kTextureStages; ++s) {
        glActiveTexture(GL_TEXTURE0 + s);
        auto it = textures_.find(stageTex_[s]);
        glBindTexture(GL_TEXTURE_2D, it == textures_.end() ? 0 : it->second.name);
        glBindSampler(s, samplers_[s]);
    }
    glActiveTexture(GL_TEXTURE0);
    GLsizei stride = GLsizei(VertexStride(f));
    glBindVertexArray(vao_);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, stride, nullptr);
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(1, GL_BGRA, GL_UNSIGNED_BYTE, GL_TRUE, stride,
                          reinterpret_cast<void*>(12));
    if (f == VertexFormat::Texture) {
        glEnableVertexAttribArray(2);
        glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<void*>(16));
    } else {
        glDisableVertexAttribArray(2);
        glVertexAttrib2f(2, 0, 0);
    }
    return p;
}

void GlDevice::Draw(PrimitiveType prim, VertexFormat f, BufferId vb, uint32_t firstVertex,
                    uint32_t primitiveCount) {
    auto it = buffers_.find(vb);
    uint32_t n = VertexCountFor(prim, primitiveCount);
    if (!ready_ || it == buffers_.end() || n == 0) return;
    if ((size_t(firstVertex) + n) * VertexStride(f) > it->second.bytes) return;
    glBindVertexArray(vao_);
    glBindBuffer(GL_ARRAY_BUFFER, it->second.name);
    if (!Bind(f)) return;
    glDrawArrays(GlPrimitive(prim), GLint(firstVertex), GLsizei(n));
    ++drawCalls_;
}

void GlDevice::DrawIndexed(PrimitiveType prim, VertexFormat f, BufferId vb, BufferId ib,
                           uint32_t firstIndex, uint32_t primitiveCount) {
    auto v = buffers_.find(vb);
    auto i = buffers_.find(ib);
    uint32_t n = VertexCountFor(prim, primitiveCount);
    if (!ready_ || v == buffers_.end() || i == buffers_.end() || n == 0) return;
    const size_t w = i->second.indexWidth;
    if ((size_t(firstIndex) + n) * w > i->second.bytes) return;
    glBindVertexArray(vao_);
    glBindBuffer(GL_ARRAY_BUFFER, v->second.name);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, i->second.name);
    if (!Bind(f)) return;
    glDrawElements(GlPrimitive(prim), GLsizei(n), w == 4 ? GL_UNSIGNED_INT : GL_UNSIGNED_SHORT,
                   reinterpret_cast<void*>(size_t(firstIndex) * w));
    ++drawCalls_;
}

void GlDevice::Stream(unsigned buffer, unsigned target, const void* data, size_t bytes) {
    glBindBuffer(target, buffer);
    // A fresh store each time (orphaning): the driver never waits for the previous draw.
    glBufferData(target, GLsizeiptr(bytes), data, GL_STREAM_DRAW);
}

void GlDevice::DrawUP(PrimitiveType prim, VertexFormat f, const void* vertices,
                      uint32_t primitiveCount) {
    uint32_t n = VertexCountFor(prim, primitiveCount);
    if (!ready_ || n == 0) return;
    glBindVertexArray(vao_);
    Stream(stream_, GL_ARRAY_BUFFER, vertices, size_t(n) * VertexStride(f));
    if (!Bind(f)) return;
    glDrawArrays(GlPrimitive(prim), 0, GLsizei(n));
    ++drawCalls_;
}

void GlDevice::DrawIndexedUP(PrimitiveType prim, VertexFormat f, const void* vertices,
                             uint32_t vertexCount, const uint16_t* indices,
                             uint32_t primitiveCount) {
    uint32_t n = VertexCountFor(prim, primitiveCount);
    if (!ready_ || n == 0 || vertexCount == 0) return;
    glBindVertexArray(vao_);
    Stream(stream_, GL_ARRAY_BUFFER, vertices, size_t(vertexCount) * VertexStride(f));
    Stream(streamIndex_, GL_ELEMENT_ARRAY_BUFFER, indices, size_t(n) * 2);
    if (!Bind(f)) return;
    glDrawElements(GlPrimitive(prim), GLsizei(n), GL_UNSIGNED_SHORT, nullptr);
    ++drawCalls_;
}

std::vector<uint32_t> GlDevice::ReadPixels(int x, int y, int w, int h) {
    std::vector<uint32_t> out(size_t(std::max(w, 0)) * size_t(std::max(h, 0)));
    if (!ready_ || out.empty()) return out;
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    if (Flipped()) {  // render-target textures keep the top row first
        glReadPixels(x, y, w, h, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, out.data());
        return out;
    }
    std::vector<uint32_t> tmp(out.size());
    glReadPixels(x, TargetHeight() - y - h, w, h, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV,
                 tmp.data());
    for (int r = 0; r < h; ++r)
        std::memcpy(&out[size_t(r) * w], &tmp[size_t(h - 1 - r) * w], size_t(w) * 4);
    return out;
}

int64_t GlDevice::AvailableTextureMemory() const {
    // Both extensions answer in KiB: NVIDIA's current available video memory, AMD's free
    // texture pool (the first of four numbers).
    constexpr GLenum kNvxCurrentAvailable = 0x9049;
    constexpr GLenum kAtiTextureFree = 0x87FC;
    GLint v[4] = {-1, -1, -1, -1};
    if (epoxy_has_gl_extension("GL_NVX_gpu_memory_info")) glGetIntegerv(kNvxCurrentAvailable, v);
    else if (epoxy_has_gl_extension("GL_ATI_meminfo")) glGetIntegerv(kAtiTextureFree, v);
    else return -1;
    while (glGetError() != GL_NO_ERROR) {
    }
    return v[0] < 0 ? -1 : int64_t(v[0]) * 1024;
}

}  // namespace nimbrel::gfx
