/*
 * Collects vertices into a textured and a coloured list, groups them into draw commands between
 * BeginVertices and EndVertices, and uploads and replays those commands through the device in
 * ProcessVertices. The expected order of calls is BeginVertices, Color/Texture, Vertex…,
 * EndVertices, then ProcessVertices (or Draw for the static processor). A dynamic processor
 * re-uploads and clears everything on each ProcessVertices. When one of its lists reaches
 * kFlushVertices inside a primitive, it flushes mid-primitive and resumes with the carried tail
 * vertices. TStaticVertexProcessor keeps non-dynamic processors as chunks: NextChunk hands an open
 * primitive from a full chunk to a fresh one, and Draw uploads each chunk once and afterwards only
 * replays it.
 */
#include "render/vertexprocessor.h"

#include <stdexcept>

#include "render/datalayer.h"

namespace nimbrel::render {

using gfx::PrimitiveType;

TVertexProcessor::TVertexProcessor(gfx::Device* device, bool dynamic)
    : VDynamic(dynamic), dxDev(device) {
    // Only a dynamic processor needs a device from the start; a static one may be filled without
    // one and bound later.
    if (!device && dynamic) throw std::invalid_argument("VertexProcessor Error #1: Device is nil.");
}

TVertexProcessor::~TVertexProcessor() { ReleaseBuffers(); }

void TVertexProcessor::ReleaseBuffers() {
    // Without a device the ids are only dropped; they are zeroed either way, so the next upload
    // creates fresh buffers.
    if (dxDev) {
        if (TexVB) dxDev->ReleaseBuffer(TexVB);
        if (ColorVB) dxDev->ReleaseBuffer(ColorVB);
    }
    TexVB = ColorVB = 0;
}

void TVertexProcessor::BindDevice(gfx::Device* d) {
    // Rebinding the same device keeps the buffers; a different device first releases the buffers
    // made on the old one.
    if (d == dxDev) return;
    ReleaseBuffers();
    dxDev = d;
}

void TVertexProcessor::ForgetDevice() {
    // The ids are cleared without ReleaseBuffer because the device that made them is gone.
    TexVB = ColorVB = 0;
    dxDev = nullptr;
}

void TVertexProcessor::BeginVertices(PrimitiveType type, int vertArrIdx) {
    // A primitive that is still open is closed as its own command first, so commands never nest.
    if (open_) EndVertices();
    CurrentPrimitiveType = type;
    // Any nonzero index selects the coloured list; both lists' start indices are recorded, and
    // EndVertices uses the one for the chosen list.
    BeginVertArrIdx = vertArrIdx == 0 ? 0 : 1;
    BeginTVIndex = uint32_t(TextureVertices.size());
    BeginCVIndex = uint32_t(ColorVertices.size());
    open_ = true;
}

void TVertexProcessor::BeginVertices(PrimitiveType type, uint32_t count, int vertArrIdx) {
    BeginVertices(type, vertArrIdx);
    // The count only reserves room in the chosen list; it does not limit how many vertices follow.
    if (BeginVertArrIdx == 0)
        TextureVertices.reserve(TextureVertices.size() + count);
    else
        ColorVertices.reserve(ColorVertices.size() + count);
}

void TVertexProcessor::Texture(int, gfx::TextureId tex, gfx::Filter magFilter,
                               gfx::Filter minFilter) {
    // The stage is ignored. EndVertices reads this state, so it applies to the command being built
    // when that command is closed.
    CurrentTex0 = tex;
    CurrentMagFilter = magFilter;
    CurrentMinFilter = minFilter;
}

// The vertices a continuing command must start with so that the primitive goes on exactly
// where it stopped.
template <class V>
std::vector<V> TVertexProcessor::CarryOf(const std::vector<V>& list, uint32_t begin) const {
    // c counts the vertices of the open primitive so far, including any carried in at its start.
    const uint32_t c = uint32_t(list.size()) - begin;
    auto last = [&](uint32_t k) { return std::vector<V>(list.end() - k, list.end()); };
    switch (CurrentPrimitiveType) {
        case PrimitiveType::PointList: return {};
        case PrimitiveType::LineList: return last(c % 2);
        case PrimitiveType::LineStrip: return last(c >= 1 ? 1 : 0);
        // For example, 7 triangle-list vertices carry the 1 that starts the third triangle; 6
        // carry none.
        case PrimitiveType::TriangleList: return last(c % 3);
        case PrimitiveType::TriangleStrip: {
            // For example, with c = 5, triangles 0–2 are complete and the next is triangle 3
            // (odd), so the carry is {v3, v3, v4}. Its first triangle is degenerate and the next
            // is odd again.
            if (c < 2) return last(c);
            // The next triangle (index c − 2) keeps its winding: an odd one is preceded by a
            // repeated vertex so that it is odd in the new strip too.
            if ((c - 2) % 2 == 0) return last(2);
            const V& a = list[list.size() - 2];
            return {a, a, list.back()};
        }
    }
    return {};
}

void TVertexProcessor::Vertex(float x, float y, float tu, float tv, float z) {
    // The check runs before the push, so a list holds at most kFlushVertices vertices when it
    // flushes. Static processors never flush here; TStaticVertexProcessor splits them into chunks
    // instead.
    if (VDynamic && open_ && TextureVertices.size() >= kFlushVertices) FlushInsidePrimitive();
    TextureVertices.push_back({x, y, z, CurrentColor, tu, tv});
}

void TVertexProcessor::Vertex(float x, float y, float z) {
    if (VDynamic && open_ && ColorVertices.size() >= kFlushVertices) FlushInsidePrimitive();
    ColorVertices.push_back({x, y, z, CurrentColor});
}

TVertexProcessor::OpenPrimitive TVertexProcessor::TakeOpenPrimitive() {
    OpenPrimitive p;
    // A closed processor yields open = false, which ResumePrimitive ignores.
    if (!open_) return p;
    p.open = true;
    p.type = CurrentPrimitiveType;
    p.vertArrIdx = BeginVertArrIdx;
    p.color = CurrentColor;
    p.tex = CurrentTex0;
    p.magFilter = CurrentMagFilter;
    p.minFilter = CurrentMinFilter;
    if (BeginVertArrIdx == 0)
        p.textured = CarryOf(TextureVertices, BeginTVIndex);
    else
        p.coloured = CarryOf(ColorVertices, BeginCVIndex);
    // The closed command's length counts only complete primitives, so a leftover partial triangle
    // or line is drawn only in the continuing command.
    EndVertices();
    return p;
}

void TVertexProcessor::ResumePrimitive(const OpenPrimitive& p) {
    if (!p.open) return;
    CurrentColor = p.color;
    Texture(0, p.tex, p.magFilter, p.minFilter);
    BeginVertices(p.type, p.vertArrIdx);
    // Only one of the two carry vectors is non-empty, so this appends to the primitive's own list
    // only.
    TextureVertices.insert(TextureVertices.end(), p.textured.begin(), p.textured.end());
    ColorVertices.insert(ColorVertices.end(), p.coloured.begin(), p.coloured.end());
}

void TVertexProcessor::FlushInsidePrimitive() {
    // The carry must be copied out before ProcessVertices, because a dynamic processor empties its
    // lists there; resuming afterwards restarts the primitive at index 0.
    OpenPrimitive p = TakeOpenPrimitive();
    ProcessVertices();
    ResumePrimitive(p);
}

void TVertexProcessor::EndVertices() {
    if (!open_) return;
    open_ = false;
    const bool textured = BeginVertArrIdx == 0;
    const uint32_t begin = textured ? BeginTVIndex : BeginCVIndex;
    const uint32_t end = textured ? uint32_t(TextureVertices.size()) : uint32_t(ColorVertices.size());
    // n is the vertex count minus one, so fewer than two vertices make no command. With 6
    // vertices: a strip gives 4 triangles, a triangle list 2, a line list 3 lines, a line strip 5
    // lines, and a point list 6 points.
    const int64_t n = int64_t(end) - int64_t(begin) - 1;
    if (n <= 0) return;
    uint32_t length = 0;
    switch (CurrentPrimitiveType) {
        case PrimitiveType::TriangleStrip: length = uint32_t(n - 1); break;
        case PrimitiveType::PointList: length = uint32_t(n + 1); break;
        case PrimitiveType::TriangleList: length = uint32_t((n + 1) / 3); break;
        case PrimitiveType::LineList: length = uint32_t((n + 1) / 2); break;
        case PrimitiveType::LineStrip: length = uint32_t(n); break;
    }
    if (length == 0) return;
    TIndexedCommand c;
    c.Start = begin;
    c.Length = length;
    c.PrimitiveType = CurrentPrimitiveType;
    c.Tex0 = CurrentTex0;
    c.MinFilter = CurrentMinFilter;
    // The command's MaxFilter field holds the magnification filter.
    c.MaxFilter = CurrentMagFilter;
    c.VertArrIdx = BeginVertArrIdx;
    IndexBuffer.push_back(c);
}

void TVertexProcessor::ProcessVertices() {
    // Without a device nothing is uploaded, and a static processor keeps its vertices for a later
    // Draw(device).
    if (!dxDev) return;
    bool drawable = true;
    auto upload = [&](gfx::BufferId& vb, const void* data, size_t bytes) {
        if (bytes == 0) return;
        // A static processor uploads a list only while it has no buffer; ReleaseBuffers or
        // Reproject clear the id to force a new upload. A dynamic one replaces its buffer on every
        // call.
        if (vb && !VDynamic) return;
        if (vb) dxDev->ReleaseBuffer(vb);
        vb = dxDev->CreateVertexBuffer(bytes, VDynamic, data);
        // A failed dynamic upload skips all drawing in this call; the lists are still cleared
        // below.
        if (!vb && VDynamic) drawable = false;
    };
    upload(ColorVB, ColorVertices.data(), ColorVertices.size() * sizeof(gfx::TCustomVertex));
    upload(TexVB, TextureVertices.data(), TextureVertices.size() * sizeof(gfx::TTextureVertex));
    if (drawable) {
        for (const TIndexedCommand& c : IndexBuffer) {
            const bool coloured = c.VertArrIdx == 1;
            const gfx::BufferId vb = coloured ? ColorVB : TexVB;
            // A list that has no buffer leaves the commands that use it undrawn.
            if (!vb) continue;
            dxDev->SetTexture(0, c.Tex0);
            dxDev->SetSampler(0, gfx::Filter::Linear, gfx::Filter::Linear);
            dxDev->SetSampler(2, gfx::Filter::Linear, gfx::Filter::Linear);
            // Start is the vertex offset and Length the primitive count within the buffer of the
            // command's own list.
            dxDev->Draw(c.PrimitiveType,
                        coloured ? gfx::VertexFormat::Custom : gfx::VertexFormat::Texture, vb,
                        c.Start, c.Length);
        }
    }
    // Only a dynamic processor forgets its geometry after drawing. A static one keeps commands and
    // vertices so it can replay every frame and upload again after a release.
    if (VDynamic) {
        IndexBuffer.clear();
        TextureVertices.clear();
        ColorVertices.clear();
        BeginTVIndex = BeginCVIndex = 0;
    }
}

// ---- TStaticVertexProcessor ----

TStaticVertexProcessor::TStaticVertexProcessor(gfx::Device* device) : PDxDev(device) {
    // There is always at least one chunk, so Current() is valid from construction on.
    VPArr.push_back(std::make_unique<TVertexProcessor>(device, false));
}

TStaticVertexProcessor::~TStaticVertexProcessor() = default;

void TStaticVertexProcessor::BeginVertices(PrimitiveType type, int vertArrIdx) {
    Current().BeginVertices(type, vertArrIdx);
}
void TStaticVertexProcessor::EndVertices() { Current().EndVertices(); }
void TStaticVertexProcessor::Color(uint32_t argb) {
    // The colour is kept here so that each new chunk starts with the same current colour.
    color_ = argb;
    Current().Color(argb);
}
void TStaticVertexProcessor::Texture(int stage, gfx::TextureId tex, gfx::Filter magFilter,
                                     gfx::Filter minFilter) {
    Current().Texture(stage, tex, magFilter, minFilter);
}

void TStaticVertexProcessor::NextChunk() {
    // The open primitive of the full chunk continues in the new chunk with its colour, texture and
    // carried vertices.
    TVertexProcessor::OpenPrimitive p = Current().TakeOpenPrimitive();
    VPArr.push_back(std::make_unique<TVertexProcessor>(PDxDev, false));
    VPIdx = VPArr.size() - 1;
    Current().Color(color_);
    Current().ResumePrimitive(p);
}

void TStaticVertexProcessor::Vertex(float x, float y, float tu, float tv, float z) {
    // The check happens before the vertex is added, so a chunk holds at most kFlushVertices
    // vertices of each kind; a carry adds at most 3.
    if (Current().TVCount() >= TVertexProcessor::kFlushVertices) NextChunk();
    Current().Vertex(x, y, tu, tv, z);
}

void TStaticVertexProcessor::Vertex(float x, float y, float z) {
    if (Current().CVCount() >= TVertexProcessor::kFlushVertices) NextChunk();
    Current().Vertex(x, y, z);
}

void TStaticVertexProcessor::ProcessVertices() {
    // Nothing is uploaded here: the open command is closed and a fresh chunk starts, which
    // receives only the colour and not the texture.
    Current().EndVertices();
    VPArr.push_back(std::make_unique<TVertexProcessor>(PDxDev, false));
    VPIdx = VPArr.size() - 1;
    Current().Color(color_);
}

void TStaticVertexProcessor::Draw() {
    // Each chunk draws with its own bound device; a chunk without one draws nothing.
    for (auto& vp : VPArr) vp->ProcessVertices();
}

void TStaticVertexProcessor::Draw(gfx::Device& device) {
    // Storing the device means chunks made later by NextChunk, ProcessVertices or FreeVertices get
    // it too.
    PDxDev = &device;
    for (auto& vp : VPArr) {
        vp->BindDevice(&device);
        vp->ProcessVertices();
    }
}

void TStaticVertexProcessor::ReleaseDeviceObjects() {
    for (auto& vp : VPArr) vp->ReleaseBuffers();
}

void TStaticVertexProcessor::ForgetDevice() {
    for (auto& vp : VPArr) vp->ForgetDevice();
    PDxDev = nullptr;
}

void TStaticVertexProcessor::Reproject(Renderer& r, bool toGlobe) {
    for (auto& vp : VPArr) {
        auto& c = vp->ColouredListMutable();
        auto& t = vp->TexturedListMutable();
        if (!c.empty()) ReprojectVertexBuffer(r, c.data(), c.size(), toGlobe, true);
        if (!t.empty()) ReprojectVertexBuffer(r, t.data(), t.size(), toGlobe, false);
        // The buffers are released so the next Draw uploads the converted positions; a static
        // chunk skips the upload while it still holds a buffer.
        vp->ReleaseBuffers();
    }
}

void TStaticVertexProcessor::FreeVertices() {
    // Destroying the chunks releases their buffers in their destructors; one empty chunk stays so
    // Current() remains valid.
    VPArr.clear();
    VPArr.push_back(std::make_unique<TVertexProcessor>(PDxDev, false));
    VPIdx = 0;
}

}  // namespace nimbrel::render
