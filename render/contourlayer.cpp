// Drawing of the contour layer: the contour shaders, the band texture and the pre-pass hooks.
#include "render/contourlayer.h"

#include <algorithm>

#include "common/files.h"
#include "common/numbers.h"
#include "grib/contours.h"
#include "grib/grib.h"
#include "grib/loader.h"
#include "render/offscreen.h"
#include "render/upload.h"

namespace nimbrel {

const char* const kContourShaderFile = "DataContours2.glsl";
const char* const kContourFallbackShaderFile = "DataContours.glsl";
const char* const kContourDirectShaderFile = "DataContoursDirect.glsl";
const char* const kContourFieldShaderFile = "DataContourField.glsl";
const char* const kContourCommonFile = "ContourCommon.glsl";
const char* const kContourLinesFile = "ContourLines.glsl";

TContourPrograms& ContourPrograms() {
    static TContourPrograms programs;
    return programs;
}

namespace {

constexpr int kNoPanelWidth = 690, kNoPanelHeight = 474;

std::string Component(uint32_t argb, int shift) { return FormatValue(double((argb >> shift) & 0xFF) / 255, "0.##"); }

// The shared data shader text and the contour common text, with their own tokens substituted.
std::map<std::string, std::string> DataTokens(const std::string& dir, std::map<std::string, std::string> tokens) {
    tokens["ALPHA"] = FormatFixed(1.0, 3);
    std::string common, contour;
    ReadFileText(dir + kDataCommonFile, common);
    ReadFileText(dir + kContourCommonFile, contour);
    tokens["DATACOMMON"] = gfx::SubstituteTokens(common, tokens);
    tokens["CONTOURCOMMON"] = gfx::SubstituteTokens(contour, tokens);
    return tokens;
}

}  // namespace

std::map<std::string, std::string> ContourShaderTokens(bool withBlend, int panelWidth, int panelHeight) {
    if (panelWidth <= 0 || panelHeight <= 0) {
        panelWidth = kNoPanelWidth;
        panelHeight = kNoPanelHeight;
    }
    const uint32_t line = ContourColor;
    const uint32_t second = ContourBorders ? ContourBorderColor : ContourColor;
    std::map<std::string, std::string> t;
    t["WIDTH"] = FormatFixed(ContourWidth / 2.0, 3);
    if (withBlend) {
        const bool blend = ContourBorders && (ContourBorderColor & 0xFFFFFF) != (ContourColor & 0xFFFFFF);
        t.emplace("ALPHABLENDVAL", std::string(1, blend ? '1' : '0'));
    }
    t["ALPHAC"] = FormatFixed(ContourAlpha, 3) + "f";
    t["RED1"] = Component(line, 16);
    t["GREEN1"] = Component(line, 8);
    t["BLUE1"] = Component(line, 0);
    t["RED2"] = Component(second, 16);
    t["GREEN2"] = Component(second, 8);
    t["BLUE2"] = Component(second, 0);
    t["FW"] = FormatValue(panelWidth, "0.##");
    t["FH"] = FormatValue(panelHeight, "0.##");
    return t;
}

void ReleaseContourShaders(gfx::Device& d) {
    TDataShaders& s = DataShaders();
    TContourPrograms& p = ContourPrograms();
    for (gfx::ProgramId* id : {&s.contours, &p.direct, &p.field}) {
        if (*id) d.ReleaseProgram(*id);
        *id = 0;
    }
    p.fallback = false;
}

bool CompileContourShader(gfx::Device& d, const std::string& dir, int panelWidth, int panelHeight) {
    ReleaseContourShaders(d);
    TDataShaders& s = DataShaders();
    TContourPrograms& p = ContourPrograms();
    ++p.compiles;
    p.panelWidth = panelWidth;
    p.panelHeight = panelHeight;
    std::string text, err, lines;
    ReadFileText(dir + kContourLinesFile, lines);
    // The shared line search goes in through a token of its own, with the same tokens.
    auto withLines = [&lines](std::map<std::string, std::string> t) {
        t["CONTOURLINES"] = gfx::SubstituteTokens(lines, t);
        return t;
    };
    if (ReadFileText(dir + kContourShaderFile, text)) {
        p.contourSource = gfx::SubstituteTokens(text, withLines(ContourShaderTokens(true, panelWidth, panelHeight)));
        s.contours = d.CreateProgram(p.contourSource, &err);
    }
    if (!s.contours && ReadFileText(dir + kContourFallbackShaderFile, text)) {
        p.contourSource = gfx::SubstituteTokens(text, withLines(ContourShaderTokens(false, panelWidth, panelHeight)));
        s.contours = d.CreateProgram(p.contourSource, &err);
        p.fallback = s.contours != 0;
    }
    const auto tokens = DataTokens(dir, ContourShaderTokens(true, panelWidth, panelHeight));
    p.errors = err;
    for (auto [id, file] : {std::pair{&p.direct, kContourDirectShaderFile}, std::pair{&p.field, kContourFieldShaderFile}}) {
        std::string e;
        *id = FileExists(dir + file) ? d.CreateProgramFromFile(dir + file, tokens, &e) : 0;
        if (!e.empty()) p.errors += std::string(file) + ": " + e + "\n";
    }
    return s.contours != 0;
}

bool CompileContourShader(Renderer& r) {
    if (!r.Device()) return false;
    const RenderSurface* s = r.Surface();
    return CompileContourShader(*r.Device(), ShaderDirectory(), s ? s->PanelWidth() : 0, s ? s->PanelHeight() : 0);
}

void BuildBandTexture(int layer) {
    if (layer < 0 || layer >= kLayerCount) return;
    TGribFill& F = GribFills[size_t(layer)];
    gfx::Device* d = UploadServices().device;
    if (!d) return;
    if (F.palTex) d->ReleaseTexture(F.palTex);
    F.palTex = 0;
    F.palArr.clear();
    double low, high;
    if (!ContourBandPalette.colors.empty() && CurrentBandRange(low, high)) {
        const TPaletteArray texels = BuildBandTexels(ContourBandPalette, low, high);
        F.palArr.assign(texels.begin(), texels.end());
        F.palTex = d->CreateTexture(kPaletteTextureSize, 1, gfx::TextureFormat::BGRA8, gfx::TextureUsage::Managed,
                                    texels.data());
        if (!F.palTex) {
            const int cur = CurrentLayer.load();
            if (cur >= 0 && cur < kLayerCount) {
                GribFills[size_t(cur)].status = ErrorStatus(PaletteTextureErrorText(0));
                if (UploadServices().showStatus)
                    UploadServices().showStatus("Status: " + GribFills[size_t(cur)].status.text);
            }
        }
    }
    LayerChanged(layer);
}

bool ContourPrePassWanted() {
    const TGribFill& F = GribFills[size_t(kContours)];
    return ContourHighQuality && DataShaders().contours != 0 && !F.frames.empty() && F.palTex != 0 &&
           F.displayMode == gdsContours;
}

bool UseContourProgram(Renderer& r, const TFrameDrawState& fr, const TFrameDrawState* next, double w, float packed) {
    gfx::Device& d = *r.Device();
    const TContourPrograms& p = ContourPrograms();
    const bool prePass = r.ContourTarget() != 0 && d.GetRenderTarget() == r.ContourTarget();
    const gfx::ProgramId prog = prePass ? p.field : p.direct;
    if (!prog) return false;
    d.SetProgram(prog);
    const double palMax = next ? fr.palMax + (next->palMax - fr.palMax) * w : fr.palMax;
    const double palMin = next ? fr.palMin + (next->palMin - fr.palMin) * w : fr.palMin;
    d.SetFloat("maxVal", float(palMax / 1024));
    d.SetFloat("minVal", float(palMin / 1024));
    d.SetFloat("alphaC", 1.0f);
    d.SetFloat("packedData", packed);
    d.SetFloat("zCoefficient", next ? float(w) : 0.0f);
    d.SetFloat("twoFrames", next ? 1.0f : 0.0f);
    return true;
}

void InstallContourLayer(Renderer& r) {
    RenderHooks& h = r.hooks;
    h.contourPrePassWanted = [&r] {
        // The contour shader knows the drawing panel's size ($FW, $FH): a frame after a resize
        // rebuilds it first (the context is current while a frame is drawn).
        const TContourPrograms& p = ContourPrograms();
        if (const RenderSurface* s = r.Surface(); s && r.Device() && p.compiles > 0 &&
                                                  (s->PanelWidth() != p.panelWidth || s->PanelHeight() != p.panelHeight))
            CompileContourShader(r);
        return ContourPrePassWanted();
    };
    h.drawContourField = [&r] {
        // The field goes into the target's top-left corner at one texel per panel pixel (the
        // size the line shader was built for), rather than stretched over the whole
        // power-of-two target: less than half the pixels to shade, and the line shader reads
        // its neighbours without rescaling.
        if (gfx::Device* d = r.Device()) {
            const gfx::Viewport whole = d->GetViewport();
            const TContourPrograms& p = ContourPrograms();
            const bool sized = p.panelWidth > 0 && p.panelHeight > 0;
            const double w = sized ? p.panelWidth : kNoPanelWidth, h = sized ? p.panelHeight : kNoPanelHeight;
            d->SetViewport({0, 0, std::min(w, whole.Width), std::min(h, whole.Height), 0, 1});
        }
        DrawDataLayer(r, kContours);
    };
    auto prevCompile = h.compileShaders;
    h.compileShaders = [&r, prevCompile] {
        if (prevCompile) prevCompile();
        CompileContourShader(r);
    };
    auto prevRelease = h.releaseDeviceResources;
    h.releaseDeviceResources = [prevRelease] {
        if (prevRelease) prevRelease();
        DataShaders().contours = 0;
        TContourPrograms& p = ContourPrograms();
        p.direct = p.field = 0;
    };
    UploadServices().contourBands = [](int layer) { BuildBandTexture(layer); };
    ContourServices().buildBandTexture = [](int layer) { BuildBandTexture(layer); };
    // A loaded contour frame asks for its levels; they are set up here, on the UI thread.
    LoaderOptions().setupContours = [](int) {
        SetupContours(1, ContourFixedCount, ContourCount, ContourCustom);
    };
}

}  // namespace nimbrel
