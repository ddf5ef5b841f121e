// Data layer drawing, the data shaders and the geometry builders of data layers.
#include "render/datalayer.h"

#include <cmath>
#include <cstring>

#include "common/files.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "grib/grib.h"
#include "grib/loader.h"
#include "render/contourlayer.h"
#include "render/device_image.h"
#include "render/upload.h"
#include "render/offscreen.h"
#include "render/overlays.h"
#include "settings/settings.h"

namespace nimbrel {

const char* const kDataCommonFile = "DataCommon.glsl";
const std::array<const char*, 4> kSmoothingShaderFiles = {"DataSmoothing.glsl", "DataSmoothingPT.glsl",
                                                          "DataSmoothingPT2.glsl", "DataSmoothingPT3.glsl"};
const std::array<const char*, 4> kInterpolationShaderFiles = {"DataInterpolation.glsl", "DataInterpolationPT.glsl",
                                                              "DataInterpolationPT2.glsl", "DataInterpolationPT3.glsl"};

TDataShaders& DataShaders() {
    static TDataShaders shaders;
    return shaders;
}

float ContourAlpha = 1;
float VectorAlpha = 1;

const char* const kPrecipType1File = "PrecipType1.png";
const char* const kPrecipType2File = "PrecipType2.png";

TPrecipTypeTextures& PrecipTypeTextures() {
    static TPrecipTypeTextures textures;
    return textures;
}

std::string ShippedImageDirectory() {
    for (const std::string& base : {ProgramDir(), ExecutableDir()})
        if (!base.empty() && FileExists(base + kPrecipType1File)) return base;
    // Beside the shader folder (a build tree's bin/).
    return ShaderDirectory() + "../";
}

void LoadPrecipTypeTextures(gfx::Device& d) {
    TPrecipTypeTextures& t = PrecipTypeTextures();
    for (gfx::TextureId* id : {&t.table1, &t.table2}) {
        if (*id) d.ReleaseTexture(*id);
        *id = 0;
    }
    const std::string dir = ShippedImageDirectory();
    t.table1 = gfx::LoadTextureFromFile(d, dir + kPrecipType1File);
    t.table2 = gfx::LoadTextureFromFile(d, dir + kPrecipType2File);
}

TDataLayerSettings& DataLayerSettings() {
    static TDataLayerSettings settings;
    return settings;
}

namespace {

// The names of the shader constants.
constexpr const char* kMinVal = "minVal";
constexpr const char* kMaxVal = "maxVal";
constexpr const char* kAlphaC = "alphaC";
constexpr const char* kZCoefficient = "zCoefficient";
constexpr const char* kPackedData = "packedData";

constexpr uint32_t kOpaqueBlue = 0xFF0000FF, kOpaqueRed = 0xFFFF0000, kOpaqueGreen = 0xFF00FF00, kOpaqueWhite = 0xFFFFFFFF;

bool ValidSlot(int s) { return s >= 0 && s < kLayerCount; }

// Compiles one family: the plain shader first, the variants only when it compiled.
gfx::ProgramId CompileFamily(gfx::Device& d, const std::string& dir, const std::array<const char*, 4>& files,
                             const std::map<std::string, std::string>& tokens, std::array<gfx::ProgramId, 4>& out,
                             std::string* plainErrors) {
    std::string err;
    out[0] = d.CreateProgramFromFile(dir + files[0], tokens, &err);
    if (plainErrors) *plainErrors = out[0] ? std::string() : err;
    if (!out[0]) return 0;
    for (size_t k = 1; k < files.size(); ++k) {
        std::string e;
        out[k] = FileExists(dir + files[k]) ? d.CreateProgramFromFile(dir + files[k], tokens, &e) : 0;
    }
    return out[0];
}

std::string DefaultTimeText(TDateTime t) {
    DateParts p = DecodeDateTime(t);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d UTC", p.year, p.month, p.day, p.hour, p.minute);
    return buf;
}

bool TimestampFor(int slot) {
    switch (slot) {
        case 0: return Settings.TimestampForFill;
        case 1: return Settings.TimestampForContour;
        case 2: return Settings.TimestampForVectors;
        default: return Settings.TimestampForOverlay;
    }
}

std::string ValueText(int slot, double v) {
    auto& sv = GribServices();
    if (sv.convertValue) v = sv.convertValue(slot, v);
    return FormatValue(v, GribMetas[size_t(slot)].dFormatStr);
}

void TextOutput(const TLayerDrawState& S, const TFrameDrawState& fr, int i, bool continuous, TDateTime cTime) {
    const TLayerDrawSettings& st = S.settings;
    if (st.timestamp) {
        std::string text;
        if (st.timestampModel) {
            if (!S.tv1.empty()) text += S.tv1 + (st.timestampProduct ? ": " : " ");
            else text += S.lbPStrD + " ";
        }
        if (st.timestampProduct && !S.tv1.empty()) text += S.lbPStrD + " ";
        TDateTime t = continuous ? cTime : fr.time;
        if (S.cType == 1 && i > 0) t -= (fr.time - S.frames[size_t(i) - 1].time) / 2;
        text += S.formatTime ? S.formatTime(t) : DefaultTimeText(t);
        AddTimestamp(text);
    }
    if (st.extremaMarkers) {
        // An extremum whose place was never found (Z is not 1) has no position to mark.
        if (fr.minPt.Z == 1)
            AddPointSample(fr.minText, fr.tMin ? kOpaqueGreen : kOpaqueWhite, kOpaqueBlue, 0, fr.minPt.X, fr.minPt.Y);
        if (fr.maxPt.Z == 1)
            AddPointSample(fr.maxText, fr.tMax ? kOpaqueGreen : kOpaqueWhite, kOpaqueRed, 0, fr.maxPt.X, fr.maxPt.Y);
    }
}

std::array<std::shared_ptr<const TLayerDrawState>, kLayerCount> g_drawStates;

}  // namespace

bool CompileDataShaders(gfx::Device& d, const std::string& shaderDir, float alpha) {
    ReleaseDataShaders(d);
    TDataShaders& s = DataShaders();
    std::map<std::string, std::string> tokens = {{"ALPHA", FormatFixed(alpha, 3)}};
    // The shared part of the data shaders goes in through a token of its own.
    std::string common;
    ReadFileText(shaderDir + kDataCommonFile, common);
    tokens["DATACOMMON"] = gfx::SubstituteTokens(common, tokens);
    CompileFamily(d, shaderDir, kSmoothingShaderFiles, tokens, s.smoothing, nullptr);
    return CompileFamily(d, shaderDir, kInterpolationShaderFiles, tokens, s.interpolation, &s.interpolationError) != 0;
}

void ReleaseDataShaders(gfx::Device& d) {
    TDataShaders& s = DataShaders();
    for (auto* fam : {&s.smoothing, &s.interpolation})
        for (gfx::ProgramId& p : *fam) {
            if (p) d.ReleaseProgram(p);
            p = 0;
        }
}

TLayerDrawSettings CurrentDrawSettings(int slot) {
    TLayerDrawSettings st;
    const TDataLayerSettings& ds = DataLayerSettings();
    st.smoothing = slot == kFillOverlay ? ds.overlaySmoothing : ds.fillSmoothing;
    st.alpha = slot == kColorFill ? FillAlpha : (slot == kFillOverlay ? OverlayAlpha : 1.0);
    st.timestamp = TimestampFor(slot);
    st.timestampModel = Settings.TimestampModel;
    st.timestampProduct = Settings.TimestampProduct;
    st.extremaMarkers = Settings.ExtremaMarkers;
    st.dataFormatL16 = LoaderOptions().dataFormatL16;
    return st;
}

std::shared_ptr<const TLayerDrawState> BuildLayerDrawState(int slot) {
    auto s = std::make_shared<TLayerDrawState>();
    if (!ValidSlot(slot)) return s;
    const TGribFill& F = GribFills[size_t(slot)];
    s->slot = slot;
    s->version = LayerVersion(slot);
    s->settings = CurrentDrawSettings(slot);
    s->displayMode = F.displayMode;
    s->latLon = F.latLon;
    s->pTypeIdx = F.pTypeIdx;
    s->cType = F.cType;
    s->palTex = F.palTex;
    s->texVB = F.texVB;
    s->texVB2 = F.texVB2;
    s->texIVB = F.texIVB;
    s->vbSize = F.vbSize;
    s->vbSize2 = F.vbSize2;
    s->tv1 = F.access.tv1;
    s->lbPStrD = F.access.lbPStrD;
    s->formatTime = DataLayerSettings().formatTime;
    s->frames.reserve(F.frames.size());
    for (const TGribFrame& f : F.frames) {
        TFrameDrawState d;
        d.drawable = f.loading != kFrameWaiting && f.dSafe;
        d.tex = f.tex;
        d.texC = f.texC;
        d.palMin = f.palMin;
        d.palMax = f.palMax;
        d.time = f.time;
        d.minPt = f.minPt;
        d.maxPt = f.maxPt;
        d.tMin = f.tMin;
        d.tMax = f.tMax;
        if (s->settings.extremaMarkers && d.drawable) {
            d.minText = ValueText(slot, f.fMin);
            d.maxText = ValueText(slot, f.fMax);
        }
        s->frames.push_back(std::move(d));
    }
    return s;
}

std::shared_ptr<const TLayerDrawState> LayerDrawState(int slot) {
    if (!ValidSlot(slot)) return std::make_shared<TLayerDrawState>();
    auto& cur = g_drawStates[size_t(slot)];
    if (!cur || cur->version != LayerVersion(slot) || !(cur->settings == CurrentDrawSettings(slot)))
        cur = BuildLayerDrawState(slot);
    return cur;
}

TLayerPosition LayerPosition(int slot) {
    if (!ValidSlot(slot)) return {};
    const TGribFill& F = GribFills[size_t(slot)];
    return {F.subordinateFIdx, F.cTime};
}

TFrameChoice ChooseFrames(const TLayerDrawState& S, const TLayerPosition& p, bool continuous) {
    TFrameChoice c;
    const double pos = p.frameIndex;
    if (S.frames.empty() || pos < 0) return c;
    const int i = int(pos);
    const int n = int(S.frames.size());
    if (i >= n) return c;
    const TFrameDrawState& fr = S.frames[size_t(i)];
    if (!fr.drawable) return c;
    c.frame = i;
    c.secondBuffer = fr.texC.Z >= 1 && S.texVB2 != 0;
    c.weight = pos - i;
    if (continuous && i + 1 < n) {
        const TFrameDrawState& nx = S.frames[size_t(i) + 1];
        const bool nextSecond = nx.texC.Z >= 1 && S.texVB2 != 0;
        // Two frames are blended only when both are drawn from the same vertex buffer.
        c.twoFrames = nx.tex != 0 && nx.drawable && nextSecond == c.secondBuffer;
    }
    return c;
}

TFrameChoice ChooseFrames(int slot, bool continuous) {
    return ChooseFrames(*LayerDrawState(slot), LayerPosition(slot), continuous);
}

void DrawDataLayer(Renderer& r, int slot) {
    if (!ValidSlot(slot)) return;
    const std::shared_ptr<const TLayerDrawState> s = LayerDrawState(slot);
    DrawDataLayer(r, *s, LayerPosition(slot));
}

void DrawDataLayer(Renderer& r, const TLayerDrawState& S, const TLayerPosition& pos) {
    if (!r.Device()) return;
    const int slot = S.slot;
    const TFrameChoice c = ChooseFrames(S, pos, r.ContinuousAnimation);                     // 1
    if (c.frame < 0) return;
    gfx::Device& d = *r.Device();
    const TFrameDrawState& fr = S.frames[size_t(c.frame)];
    const gfx::Filter filter = (S.displayMode == gdsContours || S.settings.smoothing) ? gfx::Filter::Linear : gfx::Filter::Point;  // 2
    r.SetSamplerFilter(0, false, filter);
    r.SetSamplerFilter(0, true, filter);
    const double alpha = S.settings.alpha;                                                   // 3

    if (!S.palTex || !fr.tex || !S.texVB) return;                                            // 4
    if (S.displayMode == gdsRaster && slot == kColorFill) r.ColorFillDrawn = slot;
    const TDataShaders& sh = DataShaders();
    if (S.displayMode == gdsContours && r.OffscreenPasses > 0 && r.ContourTarget() && sh.contours) {
        const gfx::Mat4 w = d.GetTransform(gfx::TransformKind::World), v = d.GetTransform(gfx::TransformKind::View),
                        p = d.GetTransform(gfx::TransformKind::Projection);
        d.SetTransform(gfx::TransformKind::World, gfx::MatrixIdentity());
        d.SetTransform(gfx::TransformKind::View, gfx::MatrixIdentity());
        d.SetTransform(gfx::TransformKind::Projection, gfx::MatrixIdentity());
        r.SetSamplerFilter(0, false, gfx::Filter::Linear);
        r.SetSamplerFilter(0, true, gfx::Filter::Linear);
        d.SetTexture(0, r.ContourTarget());
        d.SetProgram(sh.contours);
        d.Draw(gfx::PrimitiveType::TriangleStrip, gfx::VertexFormat::Texture, r.FullScreenQuad(), 0, 2);
        d.SetTransform(gfx::TransformKind::World, w);
        d.SetTransform(gfx::TransformKind::View, v);
        d.SetTransform(gfx::TransformKind::Projection, p);
        d.SetProgram(0);
        d.SetTexture(0, 0);
        return;
    }
    const gfx::BufferId stream = c.secondBuffer ? S.texVB2 : S.texVB;
    const uint32_t streamBytes = c.secondBuffer ? S.vbSize2 : S.vbSize;
    d.SetTexture(0, fr.tex);
    d.SetTexture(1, S.palTex);
    const int variant = std::min<int>(S.pTypeIdx, 3);
    const float packed = (S.pTypeIdx != 0 || !S.settings.dataFormatL16) ? 1.0f : 0.0f;
    if (!c.twoFrames) {
        d.SetProgram(sh.smoothing[size_t(variant)]);
        d.SetFloat(kMaxVal, float(fr.palMax / 1024));
        d.SetFloat(kMinVal, float(fr.palMin / 1024));
        d.SetFloat(kAlphaC, float(alpha));
        d.SetFloat(kPackedData, packed);
        // The type table of a variant, read texel by texel.
        d.SetTexture(2, PrecipTypeTextures().ForVariant(variant));
        if (variant) {
            r.SetSamplerFilter(2, false, gfx::Filter::Point);
            r.SetSamplerFilter(2, true, gfx::Filter::Point);
        }
    } else {
        const TFrameDrawState& nx = S.frames[size_t(c.frame) + 1];
        const double w = c.weight;
        d.SetProgram(sh.interpolation[size_t(variant)]);
        d.SetFloat(kMaxVal, float((fr.palMax + (nx.palMax - fr.palMax) * w) / 1024));
        d.SetFloat(kMinVal, float((fr.palMin + (nx.palMin - fr.palMin) * w) / 1024));
        d.SetFloat(kZCoefficient, float(w));
        d.SetFloat(kAlphaC, float(alpha));
        d.SetFloat(kPackedData, packed);
        d.SetTexture(2, nx.tex);
        d.SetTexture(3, PrecipTypeTextures().ForVariant(variant));
        r.SetSamplerFilter(2, false, filter);
        r.SetSamplerFilter(2, true, filter);
        if (variant) {
            r.SetSamplerFilter(3, false, gfx::Filter::Point);
            r.SetSamplerFilter(3, true, gfx::Filter::Point);
        }
    }
    if (S.displayMode == gdsContours)
        UseContourProgram(r, fr, c.twoFrames ? &S.frames[size_t(c.frame) + 1] : nullptr, c.weight, packed);
    bool drawn = true;                                                                       // 5
    if (!r.Globe3D && S.latLon) {
        d.Draw(gfx::PrimitiveType::TriangleStrip, gfx::VertexFormat::Texture, stream, 0, 2);
    } else if (S.texIVB) {
        if (S.latLon) {
            const uint32_t m = uint32_t(std::lround(std::sqrt(double(streamBytes) / 24)));
            if (m > 1)
                d.DrawIndexed(gfx::PrimitiveType::TriangleList, gfx::VertexFormat::Texture, stream, S.texIVB, 0,
                              2 * m * (m - 1));
        } else {
            d.DrawIndexed(gfx::PrimitiveType::TriangleList, gfx::VertexFormat::Texture, stream, S.texIVB, 0, 8064);
        }
    } else {
        drawn = false;
    }
    d.SetProgram(0);                                                                         // 6
    d.SetTexture(0, 0);
    d.SetTexture(2, 0);
    if (variant) d.SetTexture(3, 0);
    if (drawn) TextOutput(S, fr, c.frame, r.ContinuousAnimation, pos.cTime);
}

// ---------------------------------------------------------------------------------------------
// Geometry
// ---------------------------------------------------------------------------------------------

std::vector<uint16_t> GridIndices(int n) {
    std::vector<uint16_t> idx;
    if (n < 2) return idx;
    idx.assign(size_t(n) * size_t(n - 1) * 6, 0);
    for (int r = 0; r < n - 1; ++r)
        for (int c = 0; c < n - 1; ++c) {
            const int b = r * n + c;
            uint16_t* o = idx.data() + (size_t(r) * n + size_t(c)) * 6;
            const int v[6] = {b + 1, b, b + n, b + 1, b + n, b + n + 1};
            for (int k = 0; k < 6; ++k) o[k] = uint16_t(v[k]);
        }
    return idx;
}

gfx::BufferId BuildGridIndexBuffer(gfx::Device& d, int n) {
    std::vector<uint16_t> idx = GridIndices(n);
    return idx.empty() ? 0 : d.CreateIndexBuffer(idx.size(), idx.data());
}

std::vector<gfx::TTextureVertex> BuildGlobeMesh(const Renderer& r, const gfx::TTextureVertex corners[4], double step) {
    const gfx::TTextureVertex &A = corners[0], &C = corners[2], &D = corners[3];
    const int k = int(std::max<int64_t>(0, RoundHalfEven((double(D.X) - C.X) / step)));
    const int n = k + 2;
    std::vector<gfx::TTextureVertex> out(size_t(n) * n);
    for (int row = 0; row < n; ++row)
        for (int col = 0; col < n; ++col) {
            const double fr = double(row) / (k + 1), fc = double(col) / (k + 1);
            const double lat = C.Y + (double(A.Y) - C.Y) * fr, lon = C.X + (double(D.X) - C.X) * fc;
            const gfx::Vec3 p = r.GeoToScene(lat, lon);
            gfx::TTextureVertex& v = out[size_t(n) * row + col];
            v.X = float(p.x);
            v.Y = float(p.y);
            v.Z = float(p.z);
            v.Color = A.Color;
            v.tu = float(C.tu + (double(D.tu) - C.tu) * fc);
            v.tv = float(C.tv + (double(A.tv) - C.tv) * fr);
        }
    return out;
}

void ReprojectVertexBuffer(Renderer& r, void* vertices, size_t count, bool toGlobe, bool coloured) {
    const size_t stride = coloured ? sizeof(gfx::TCustomVertex) : sizeof(gfx::TTextureVertex);
    auto* base = static_cast<uint8_t*>(vertices);
    if (!toGlobe) r.SceneToGeoState = -1;
    for (size_t i = 0; i < count; ++i) {
        float xyz[3];
        std::memcpy(xyz, base + i * stride, sizeof xyz);
        if (toGlobe) {
            gfx::Vec3 p = r.GeoToScene(xyz[1], xyz[0]);
            xyz[0] = float(p.x);
            xyz[1] = float(p.y);
            xyz[2] = float(p.z);
        } else {
            TFloatPoint g = r.SceneToGeo(xyz[0], xyz[1], xyz[2]);
            xyz[0] = float(g.X);
            xyz[1] = float(g.Y);
            xyz[2] = 0;
        }
        std::memcpy(base + i * stride, xyz, sizeof xyz);
    }
}

std::vector<gfx::TTextureVertex> ConvertLatLonGeometry(const Renderer& r, const std::vector<gfx::TTextureVertex>& v,
                                                       bool toGlobe, int slot) {
    if (v.empty() || !ValidSlot(slot)) return {};
    const size_t size = v.size();
    const size_t n = size_t(std::lround(std::sqrt(double(size))));
    if (n < 2 || n * n != size) return {};
    // The quad spans texture coordinates from 0 to the frame's extent on both axes.
    float tu = 0, tv = 0;
    for (size_t k : {size_t(0), n - 1, size - n, size - 1}) {
        tu = std::max(tu, v[k].tu);
        tv = std::max(tv, v[k].tv);
    }
    const std::vector<gfx::TTextureVertex> quad = LatLonQuad(GribFills[size_t(slot)].gRect, TFloatPoint{tu, tv, 0});
    if (!toGlobe) return quad;
    return BuildGlobeMesh(r, quad.data(), 6);
}

// ---------------------------------------------------------------------------------------------
// Wiring
// ---------------------------------------------------------------------------------------------

namespace {

// Marks every slot's geometry (and, with textures, its texels) for the next upload, from the
// grids and lattices in memory.
void MarkLayersForUpload(bool textures) {
    for (int L = 0; L < kLayerCount; ++L) {
        TGribFill& F = GribFills[size_t(L)];
        int first = -1;
        for (size_t q = 0; q < F.frames.size(); ++q) {
            TGribFrame& f = F.frames[q];
            if (!f.dSafe) continue;
            if (first < 0) first = int(q);
            if (textures && F.displayMode != gdsVector && q < GribGrids[size_t(L)].size() &&
                !GribGrids[size_t(L)][q].Empty()) {
                const double vz = f.texC.Z;
                BuildTextureData(L, int(q), f.fMin, f.fMax);
                f.texC.Z = vz;
                f.texR = true;
            }
        }
        if (first < 0 || F.displayMode == gdsVector) continue;
        if (F.latLon) {
            F.vbR = true;
            for (size_t q = 0; q < F.frames.size(); ++q)
                if (F.frames[q].dSafe && F.frames[q].texC.Z >= 1) F.vbR2 = int(q);
        } else {
            BuildProjectedMesh(L, first);
            F.vbR = true;
            F.ivbR = true;
        }
    }
}

}  // namespace

void RebuildLayerUploads() {
    MarkLayersForUpload(true);
    UploadLayers(false, -1);
}

void InstallDataLayers(Renderer& r) {
    RenderHooks& h = r.hooks;
    h.drawDataLayer = [&r](int slot) { DrawDataLayer(r, slot); };
    // The animation step: the current slot is fixed at the loop position, the others follow
    // its time. Only positions move; a frame switch uploads nothing (the shaders blend).
    if (!h.currentLayer) h.currentLayer = [] { return CurrentLayer.load(std::memory_order_acquire); };
    if (!h.setLayerTime)
        h.setLayerTime = [](int slot, double time, bool primary) { FollowMasterTime(slot, primary, time); };
    auto prevCreate = h.createDeviceResources;
    h.createDeviceResources = [&r, prevCreate](bool firstTime) {
        if (prevCreate) prevCreate(firstTime);
        UploadServices().device = r.Device();
        if (r.Device()) LoaderOptions().maxTextureSize = std::max(1, r.Device()->Caps().maxTextureSize);
        if (r.Device()) LoadPrecipTypeTextures(*r.Device());
        LoaderOptions().dataFormatL16 = true;
        if (!firstTime) RebuildLayerUploads();
    };
    auto prevRelease = h.releaseDeviceResources;
    h.releaseDeviceResources = [&r, prevRelease] {
        if (prevRelease) prevRelease();
        // The device frees (or, with a lost context, has lost) every object: only forget them.
        DataShaders() = TDataShaders{};
        PrecipTypeTextures() = TPrecipTypeTextures{};
        for (int L = 0; L < kLayerCount; ++L) ForgetLayerObjects(L);
        g_drawStates = {};
        UploadServices().device = nullptr;
    };
    auto prevCompile = h.compileShaders;
    h.compileShaders = [&r, prevCompile] {
        if (prevCompile) prevCompile();
        if (r.Device()) CompileDataShaders(*r.Device(), ShaderDirectory(), FillAlpha);
    };
    auto prevBegin = h.beginFrameLists;
    h.beginFrameLists = [prevBegin] {
        if (prevBegin) prevBegin();
        OverlayFrameLists().Clear();
    };
    auto prevMode = h.viewModeChanged;
    h.viewModeChanged = [prevMode](bool globe) {
        if (prevMode) prevMode(globe);
        MarkLayersForUpload(false);
        UploadLayers(false, -1);
    };
    TUploadServices& up = UploadServices();
    up.device = r.Device();
    up.globe3D = [&r] { return r.Globe3D; };
    up.deviceLost = [&r] { return !r.Device() || r.Device()->IsLost(); };
    up.globeMesh = [&r](const gfx::TTextureVertex* corners) { return BuildGlobeMesh(r, corners, 6); };
    up.gridIndices = [](int n) { return GridIndices(n); };
    up.toGlobe = [&r](gfx::TTextureVertex* v, size_t n) { ReprojectVertexBuffer(r, v, n, true, false); };
    LoaderOptions().globe3D = [&r] { return r.Globe3D; };
    InstallContourLayer(r);
    GribServices().releaseDeviceObject = [&r](TDeviceObject id) {
        if (gfx::Device* d = r.Device()) {
            d->ReleaseTexture(id);
            d->ReleaseBuffer(id);
        }
    };
}

}  // namespace nimbrel
