// Layer upload to the graphics device (UI thread).
#include "render/upload.h"

#include <cmath>

#include "grib/palettes.h"

namespace nimbrel {

// Function-local static, so there is one shared set of hooks for the whole program, built on first
// use. InstallVectorGlyphs and the application fill in its fields by wrapping whatever was
// installed before.
TUploadServices& UploadServices() {
    static TUploadServices services;
    return services;
}

namespace {

// The same handle is passed to both ReleaseTexture and ReleaseBuffer, so this one helper serves
// frame textures, palette textures, and vertex and index buffers. A zero handle is skipped. With
// no device, only the handle is cleared.
void ReleaseObject(TDeviceObject& obj) {
    if (obj == 0) return;
    if (gfx::Device* d = UploadServices().device) {
        d->ReleaseTexture(obj);
        d->ReleaseBuffer(obj);
    }
    obj = 0;
}

void ShowStatus(const std::string& text) {
    if (UploadServices().showStatus) UploadServices().showStatus(text);
}

// False when no globe3D hook is installed, so the flat path is taken.
bool Globe() { return UploadServices().globe3D && UploadServices().globe3D(); }

// A lat/lon quad into vb (size into vbSize); in the globe view subdivided, with its indices
// into ib when wanted.
void BuildQuadBuffer(const TGribFill& fill, const TFloatPoint& texC, TDeviceObject& vb, uint32_t& vbSize,
                     TDeviceObject* ib, uint32_t* ibSize) {
    // Precondition: the device is non-null. UploadLayers returns early without a device, and it is
    // the only caller shown.
    gfx::Device& d = *UploadServices().device;
    std::vector<gfx::TTextureVertex> quad = LatLonQuad(fill.gRect, texC);
    // The old buffer is released before its replacement is created, so a handle never leaks when
    // the buffer is rebuilt.
    ReleaseObject(vb);
    if (Globe() && UploadServices().globeMesh) {
        std::vector<gfx::TTextureVertex> mesh = UploadServices().globeMesh(quad.data());
        vbSize = uint32_t(mesh.size() * sizeof(gfx::TTextureVertex));
        vb = d.CreateVertexBuffer(vbSize, false, mesh.data());
        if (ib) {
            // Recovers the grid side n from the byte size: the mesh has n × n vertices of 24 bytes
            // each (the flat quad is 4 × 24 = 96). For example, a 17 × 17 mesh is 6936 bytes, 6936
            // / 24 = 289, and √289 gives n = 17.
            int n = int(std::lround(std::sqrt(double(vbSize) / 24)));
            std::vector<uint16_t> idx = UploadServices().gridIndices ? UploadServices().gridIndices(n)
                                                                      : std::vector<uint16_t>{};
            ReleaseObject(*ib);
            // Without a gridIndices hook, or with an empty result, the index buffer stays 0 and
            // its size is 0.
            if (!idx.empty()) *ib = d.CreateIndexBuffer(idx.size(), idx.data());
            *ibSize = uint32_t(idx.size() * 2);
        }
    } else {
        // Flat view: four vertices of 24 bytes each. An index buffer left from an earlier globe
        // build is dropped, so the quad is drawn as a plain strip.
        vbSize = 96;
        vb = d.CreateVertexBuffer(vbSize, false, quad.data());
        if (ib) {
            ReleaseObject(*ib);
            *ibSize = 0;
        }
    }
}

// The paletteChanged hook runs first, before the contour early return, so menus and legends are
// told of the change for every slot.
void RebuildPalette(int L) {
    TGribFill& fill = GribFills[size_t(L)];
    TGribMeta& meta = GribMetas[size_t(L)];
    gfx::Device& d = *UploadServices().device;
    if (UploadServices().paletteChanged) UploadServices().paletteChanged(L);
    // The contour layer's palette texture is its band texture.
    if (L == kContours && UploadServices().contourBands) return UploadServices().contourBands(L);
    // The contour slot returns above this line, so its band texture is never released here.
    ReleaseObject(fill.palTex);
    // A missing or empty palette falls back to the slot's default palette before the array is
    // filled.
    if (!meta.pPal || meta.pPal->colors.empty()) meta.pPal = meta.defaultPal;
    FillLayerPaletteArray(L);
    // A texture is made only when the filled array has exactly kPaletteTextureSize entries.
    // Otherwise palTex stays 0 and no error status is set.
    if (meta.pPal && !meta.pPal->colors.empty() && fill.palArr.size() == size_t(kPaletteTextureSize)) {
        fill.palTex = d.CreateTexture(kPaletteTextureSize, 1, gfx::TextureFormat::BGRA8, gfx::TextureUsage::Managed,
                                      fill.palArr.data());
        if (fill.palTex == 0) {
            fill.status = ErrorStatus(PaletteTextureErrorText(0));
            ShowStatus("Status: " + fill.status.text);
        }
    }
}

}  // namespace

// Vertex order is upper-left, upper-right, lower-left, lower-right, which suits a triangle strip.
// Texture coordinates run from 0 to texC, so a texC below 1 samples only part of the texture. For
// example, texC (0.5, 1) uses its left half.
std::vector<gfx::TTextureVertex> LatLonQuad(const TFloatRect& r, const TFloatPoint& texC) {
    const uint32_t white = 0xFFFFFFFF;
    const float tx = float(texC.X), ty = float(texC.Y);
    return {
        {float(r.Left), float(r.Top), 0, white, 0, 0},
        {float(r.Right), float(r.Top), 0, white, tx, 0},
        {float(r.Left), float(r.Bottom), 0, white, 0, ty},
        {float(r.Right), float(r.Bottom), 0, white, tx, ty},
    };
}

// Out-of-range slots are ignored. The CPU-side texels and meshes are untouched, so a later upload
// can rebuild from them if their ready flags are set.
void ReleaseLayerObjects(int layer) {
    if (layer < 0 || layer >= kLayerCount) return;
    TGribFill& fill = GribFills[size_t(layer)];
    for (TGribFrame& f : fill.frames) ReleaseObject(f.tex);
    ReleaseObject(fill.texVB);
    ReleaseObject(fill.texVB2);
    ReleaseObject(fill.texIVB);
    ReleaseObject(fill.palTex);
    LayerChanged(layer);
}

void ForgetLayerObjects(int layer) {
    if (layer < 0 || layer >= kLayerCount) return;
    TGribFill& fill = GribFills[size_t(layer)];
    for (TGribFrame& f : fill.frames) f.tex = 0;
    // Only the handles are zeroed. No device call is made, so this is usable after the device is
    // gone.
    fill.texVB = fill.texVB2 = fill.texIVB = fill.palTex = 0;
    LayerChanged(layer);
}

void UploadLayers(bool paletteOnly, int layer) {
    const int cur = CurrentLayer.load();
    // The current slot's status is shown even when the device is missing or lost below.
    if (cur >= 0 && cur < kLayerCount) ShowStatus("Status: " + GribFills[size_t(cur)].status.text);   // 1
    TUploadServices& sv = UploadServices();
    // With no device, or a lost one, nothing is uploaded and every ready flag stays set. A later
    // call retries the same work.
    if (!sv.device || sv.device->IsLost() || (sv.deviceLost && sv.deviceLost())) return;
    gfx::Device& d = *sv.device;

    for (int L = 0; L < kLayerCount; ++L) {                                                   // 2
        if (layer >= 0 && L != layer) continue;
        TGribFill& fill = GribFills[size_t(L)];
        TGribMeta& meta = GribMetas[size_t(L)];
        bool paletteDone = false, anyChange = false;
        for (size_t q = 0; q < fill.frames.size(); ++q) {
            TGribFrame& f = fill.frames[q];
            bool changed = false, failed = false;
            // A frame uploads when only the palette is wanted, or when its texels are flagged
            // ready with a non-empty size. The slot's palette is rebuilt once, on the first such
            // frame.
            if (paletteOnly || (f.texR && f.texSize.X > 0 && f.texSize.Y > 0)) {              // 2.1
                changed = true;
                if (!paletteDone) {
                    RebuildPalette(L);
                    paletteDone = true;
                }
                if (!paletteOnly) {
                    ReleaseObject(f.tex);
                    // Four bytes per texel means BGRA8; otherwise two bytes (R16) are assumed. A
                    // 100 × 50 frame with 20000 bytes becomes BGRA8, and one with 10000 bytes
                    // becomes R16. Any other size leaves tex at 0, and the error status is shown.
                    const bool packed = f.texData.size() == size_t(f.texSize.X) * size_t(f.texSize.Y) * 4;
                    const int bpp = packed ? 4 : 2;
                    if (f.texData.size() == size_t(f.texSize.X) * size_t(f.texSize.Y) * size_t(bpp))
                        f.tex = d.CreateTexture(f.texSize.X, f.texSize.Y,
                                                packed ? gfx::TextureFormat::BGRA8 : gfx::TextureFormat::R16,
                                                gfx::TextureUsage::Managed, f.texData.data(), f.texSize.X * bpp);
                    if (f.tex == 0) {
                        fill.status = ErrorStatus(kTextureErrorText);
                        ShowStatus("Status: " + fill.status.text);
                        failed = true;
                    }
                }
                meta.rfOn = false;
                if (!paletteOnly) {
                    // The CPU texels are freed and texR is cleared even when the texture failed,
                    // so a failed frame is not retried with the same data.
                    f.texData.clear();
                    f.texData.shrink_to_fit();
                    f.texR = false;
                }
            }
            anyChange = anyChange || changed;
            // In palette-only mode, one pass of the frame loop is enough: the palette belongs to
            // the slot, not to a frame.
            if (paletteOnly) break;                                                             // 2.2
            // A failed texture skips the buffer and ready steps for this frame only; later frames
            // are still processed.
            if (failed) continue;                                                               // 2.3
            // The vertex and index flags belong to the slot, not the frame, so the first frame
            // reaching this point builds the buffers and clears the flags. vbR2 holds a frame
            // index whose texC shapes the second quad; an out-of-range index only clears it.
            if (fill.vbR2 > 0) {
                changed = true;
                const int k = fill.vbR2;
                if (fill.latLon && size_t(k) < fill.frames.size())
                    BuildQuadBuffer(fill, fill.frames[size_t(k)].texC, fill.texVB2, fill.vbSize2, nullptr, nullptr);
                fill.vbR2 = 0;
            }
            if (fill.vbR) {
                changed = true;
                if (fill.latLon) {
                    // For lat/lon grids, the first frame with a positive texC.X sets the texture
                    // extent. Without one, the whole texture (1, 1) is used.
                    TFloatPoint texC{1, 1, 0};
                    for (const TGribFrame& o : fill.frames)
                        if (o.texC.X > 0) {
                            texC = o.texC;
                            break;
                        }
                    BuildQuadBuffer(fill, texC, fill.texVB, fill.vbSize, &fill.texIVB, &fill.ivbSize);
                } else {
                    ReleaseObject(fill.texVB);
                    // For mesh slots, vbData is read as vertices. In the globe view they are
                    // converted in place to globe positions, then uploaded. The CPU copy is then
                    // freed, so the conversion happens once.
                    auto* v = reinterpret_cast<gfx::TTextureVertex*>(fill.vbData.data());
                    const size_t n = fill.vbData.size() / sizeof(gfx::TTextureVertex);
                    if (Globe() && sv.toGlobe) sv.toGlobe(v, n);
                    fill.vbSize = uint32_t(fill.vbData.size());
                    fill.texVB = d.CreateVertexBuffer(fill.vbData.size(), false, fill.vbData.data());
                    fill.vbData.clear();
                    fill.vbData.shrink_to_fit();
                }
                fill.vbR = false;
            }
            if (fill.ivbR) {
                changed = true;
                ReleaseObject(fill.texIVB);
                // The index data is 16-bit, two bytes per index.
                const size_t count = fill.ivbData.size() / 2;
                fill.texIVB = d.CreateIndexBuffer(count, reinterpret_cast<const uint16_t*>(fill.ivbData.data()));
                fill.ivbSize = uint32_t(fill.ivbData.size());
                fill.ivbData.clear();
                fill.ivbData.shrink_to_fit();
                fill.ivbR = false;
            }
            // On the vector slot, a safe frame whose palR is set rebuilds the glyph field through
            // the vectorField hook and becomes Ready.
            if (f.palR && f.dSafe && L == kVectors) {
                if (sv.vectorField) sv.vectorField(L);
                fill.status = ReadyStatus();
                f.palR = false;
            }
            anyChange = anyChange || changed;
            // Only frames marked dSafe become Ready here. They run the layerReady hook and return
            // to idle.
            if (changed && f.dSafe) {
                fill.status = ReadyStatus();
                if (sv.layerReady) sv.layerReady(L);
                f.loading = kFrameIdle;
                ShowStatus("Status: " + fill.status.text);
            }
        }
        // Listeners are told once per slot, after all its frames, not once per frame.
        if (anyChange) LayerChanged(L);
    }
}

}  // namespace nimbrel
