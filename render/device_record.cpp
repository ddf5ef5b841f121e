#include "render/device_record.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace nimbrel::gfx {

RecordingDevice::RecordingDevice(int w, int h) : bbw_(w), bbh_(h) {
    viewport_ = {0, 0, double(w), double(h), 0, 1};
}

std::vector<std::string> RecordingDevice::Ops(const std::vector<std::string>& filter) const {
    std::vector<std::string> out;
    for (const auto& c : calls)
        if (filter.empty() || std::find(filter.begin(), filter.end(), c.op) != filter.end())
            out.push_back(c.op);
    return out;
}

size_t RecordingDevice::Count(const std::string& op) const {
    return std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.op == op; });
}

const std::vector<uint8_t>* RecordingDevice::BufferData(BufferId b) const {
    auto it = buffers_.find(b);
    return it == buffers_.end() ? nullptr : &it->second;
}

RecordedCall& RecordingDevice::Log(const std::string& op, std::vector<double> args) {
    calls.push_back({});
    calls.back().op = op;
    calls.back().args = std::move(args);
    calls.back().thread = std::this_thread::get_id();
    return calls.back();
}

RecordedCall& RecordingDevice::LogDraw(const std::string& op, PrimitiveType p, VertexFormat f,
                                       uint32_t primitiveCount) {
    RecordedCall& c = Log(op, {double(primitiveCount)});
    c.prim = p;
    c.format = f;
    c.vertexCount = VertexCountFor(p, primitiveCount);
    c.world = transforms_[0];
    c.view = transforms_[1];
    c.proj = transforms_[2];
    return c;
}

bool RecordingDevice::BeginScene() {
    Log("BeginScene");
    if (failBeginScene || lost_ || inScene_) return false;
    inScene_ = true;
    return true;
}

void RecordingDevice::EndScene() {
    Log("EndScene");
    inScene_ = false;
}

void RecordingDevice::Clear(uint32_t argb) {
    Log("Clear", {double(argb)});
    clearColor_ = argb;
}

bool RecordingDevice::Present() {
    Log("Present");
    if (loseOnPresent) lost_ = true;
    return !lost_;
}

void RecordingDevice::SetViewport(const Viewport& vp) {
    Log("SetViewport", {vp.X, vp.Y, vp.Width, vp.Height});
    viewport_ = vp;
}

void RecordingDevice::SetTransform(TransformKind kind, const Mat4& m) {
    Log("SetTransform", {double(int(kind))});
    transforms_[int(kind)] = m;
}

void RecordingDevice::SetAlphaBlend(bool on) { Log("SetAlphaBlend", {double(on)}); }
void RecordingDevice::SetDepthClamp(bool on) { Log("SetDepthClamp", {double(on)}); }

void RecordingDevice::SetSampler(int stage, Filter mn, Filter mg) {
    Log("SetSampler", {double(stage), double(int(mn)), double(int(mg))});
}

void RecordingDevice::SetTexture(int stage, TextureId tex) {
    Log("SetTexture", {double(stage), double(tex)});
}

void RecordingDevice::SetPointSize(float px) { Log("SetPointSize", {px}); }

TextureId RecordingDevice::CreateTexture(int w, int h, TextureFormat fmt, TextureUsage usage,
                                         const void*, int) {
    Log("CreateTexture", {double(w), double(h), double(int(fmt)), double(int(usage))});
    if (failTextureCreation || w <= 0 || h <= 0 || w > 16384 || h > 16384) return 0;
    TextureId id = nextId_++;
    textures_[id] = {w, h, fmt, usage};
    return id;
}

bool RecordingDevice::UpdateTexture(TextureId tex, int x, int y, int w, int h, const void*, int) {
    Log("UpdateTexture", {double(tex), double(x), double(y), double(w), double(h)});
    auto it = textures_.find(tex);
    return it != textures_.end() && x >= 0 && y >= 0 && x + w <= it->second.w &&
           y + h <= it->second.h;
}

void RecordingDevice::ReleaseTexture(TextureId tex) {
    if (!tex) return;
    Log("ReleaseTexture", {double(tex)});
    textures_.erase(tex);
    if (target_ == tex) target_ = 0;
}

bool RecordingDevice::TextureSize(TextureId tex, int* w, int* h) const {
    auto it = textures_.find(tex);
    if (it == textures_.end()) return false;
    *w = it->second.w;
    *h = it->second.h;
    return true;
}

bool RecordingDevice::SetRenderTarget(TextureId tex) {
    Log("SetRenderTarget", {double(tex)});
    if (tex) {
        auto it = textures_.find(tex);
        if (it == textures_.end() || it->second.usage != TextureUsage::RenderTarget) return false;
        viewport_ = {0, 0, double(it->second.w), double(it->second.h), 0, 1};
    } else {
        viewport_ = {0, 0, double(bbw_), double(bbh_), 0, 1};
    }
    target_ = tex;
    return true;
}

BufferId RecordingDevice::CreateVertexBuffer(size_t bytes, bool dynamic, const void* data) {
    Log("CreateVertexBuffer", {double(bytes), double(dynamic)});
    BufferId id = nextId_++;
    auto& b = buffers_[id];
    b.resize(bytes);
    if (data && bytes) std::memcpy(b.data(), data, bytes);
    return id;
}

bool RecordingDevice::UpdateVertexBuffer(BufferId vb, size_t offset, const void* data,
                                         size_t bytes) {
    Log("UpdateVertexBuffer", {double(vb), double(offset), double(bytes)});
    auto it = buffers_.find(vb);
    if (it == buffers_.end() || offset + bytes > it->second.size()) return false;
    std::memcpy(it->second.data() + offset, data, bytes);
    return true;
}

BufferId RecordingDevice::CreateIndexBuffer(size_t count, const uint16_t* data) {
    Log("CreateIndexBuffer", {double(count)});
    BufferId id = nextId_++;
    auto& b = buffers_[id];
    b.resize(count * 2);
    if (data && count) std::memcpy(b.data(), data, count * 2);
    indexWidth_[id] = 2;
    return id;
}

BufferId RecordingDevice::CreateIndexBuffer32(size_t count, const uint32_t* data) {
    Log("CreateIndexBuffer32", {double(count)});
    BufferId id = nextId_++;
    auto& b = buffers_[id];
    b.resize(count * 4);
    if (data && count) std::memcpy(b.data(), data, count * 4);
    indexWidth_[id] = 4;
    return id;
}

int RecordingDevice::IndexWidth(BufferId b) const {
    auto it = indexWidth_.find(b);
    return it == indexWidth_.end() ? 0 : it->second;
}

void RecordingDevice::ReleaseBuffer(BufferId b) {
    if (!b) return;
    Log("ReleaseBuffer", {double(b)});
    buffers_.erase(b);
    indexWidth_.erase(b);
}

ProgramId RecordingDevice::CreateProgram(const std::string& src, std::string* errors) {
    Log("CreateProgram").text = src;
    if (!failProgramMarker.empty() && src.find(failProgramMarker) != std::string::npos) {
        if (errors) *errors = "0:1(1): error: " + failProgramMarker;
        return 0;
    }
    ProgramId id = nextId_++;
    programs_[id] = src;
    return id;
}

void RecordingDevice::SetProgram(ProgramId prog) { Log("SetProgram", {double(prog)}); }

void RecordingDevice::SetFloat(const std::string& name, float v) {
    Log("SetFloat", {v}).text = name;
}

void RecordingDevice::ReleaseProgram(ProgramId prog) {
    if (!prog) return;
    Log("ReleaseProgram", {double(prog)});
    programs_.erase(prog);
}

void RecordingDevice::Draw(PrimitiveType p, VertexFormat f, BufferId vb, uint32_t firstVertex,
                           uint32_t primitiveCount) {
    RecordedCall& c = LogDraw("Draw", p, f, primitiveCount);
    c.args.push_back(vb);
    c.args.push_back(firstVertex);
    if (auto it = buffers_.find(vb); it != buffers_.end()) {
        size_t stride = VertexStride(f);
        size_t from = size_t(firstVertex) * stride, bytes = size_t(c.vertexCount) * stride;
        if (from + bytes <= it->second.size())
            c.vertices.assign(it->second.begin() + from, it->second.begin() + from + bytes);
    }
}

void RecordingDevice::DrawIndexed(PrimitiveType p, VertexFormat f, BufferId vb, BufferId ib,
                                  uint32_t firstIndex, uint32_t primitiveCount) {
    RecordedCall& c = LogDraw("DrawIndexed", p, f, primitiveCount);
    c.args.push_back(vb);
    c.args.push_back(ib);
    c.args.push_back(firstIndex);
    // The drawn vertices in index order (as a non-indexed draw would read them).
    auto v = buffers_.find(vb);
    auto i = buffers_.find(ib);
    const int w = IndexWidth(ib);
    if (v == buffers_.end() || i == buffers_.end() || w == 0) return;
    const size_t stride = VertexStride(f);
    if ((size_t(firstIndex) + c.vertexCount) * w > i->second.size()) return;
    c.vertices.reserve(size_t(c.vertexCount) * stride);
    for (uint32_t k = 0; k < c.vertexCount; ++k) {
        const uint8_t* p = i->second.data() + (size_t(firstIndex) + k) * w;
        uint32_t idx = 0;
        if (w == 2) {
            uint16_t s;
            std::memcpy(&s, p, 2);
            idx = s;
        } else {
            std::memcpy(&idx, p, 4);
        }
        if ((size_t(idx) + 1) * stride > v->second.size()) {
            c.vertices.clear();
            return;
        }
        const uint8_t* src = v->second.data() + size_t(idx) * stride;
        c.vertices.insert(c.vertices.end(), src, src + stride);
    }
}

void RecordingDevice::DrawUP(PrimitiveType p, VertexFormat f, const void* vertices,
                             uint32_t primitiveCount) {
    RecordedCall& c = LogDraw("DrawUP", p, f, primitiveCount);
    const auto* bytes = static_cast<const uint8_t*>(vertices);
    c.vertices.assign(bytes, bytes + size_t(c.vertexCount) * VertexStride(f));
}

void RecordingDevice::DrawIndexedUP(PrimitiveType p, VertexFormat f, const void* vertices,
                                    uint32_t vertexCount, const uint16_t* indices,
                                    uint32_t primitiveCount) {
    RecordedCall& c = LogDraw("DrawIndexedUP", p, f, primitiveCount);
    c.args.push_back(vertexCount);
    const auto* bytes = static_cast<const uint8_t*>(vertices);
    c.vertices.assign(bytes, bytes + size_t(vertexCount) * VertexStride(f));
    for (uint32_t i = 0; i < c.vertexCount; ++i) c.args.push_back(indices[i]);
}

std::vector<uint32_t> RecordingDevice::ReadPixels(int x, int y, int w, int h) {
    Log("ReadPixels", {double(x), double(y), double(w), double(h)});
    return std::vector<uint32_t>(size_t(std::max(w, 0)) * size_t(std::max(h, 0)), clearColor_);
}

}  // namespace nimbrel::gfx
