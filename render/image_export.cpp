#include "render/image_export.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "common/oledate.h"
#include "grib/grib.h"
#include "render/vectorglyphs.h"

namespace nimbrel {

const char* const kImageVideoMemoryMessage =
    "There is not sufficient available video memory on the system's graphics card to render an "
    "image of these dimensions. Please try minimizing the dimensions or unchecking the \"Custom "
    "dimensions\" option";
const char* const kImageRenderFailedMessage =
    "Unable to render custom-dimension image with these settings on this system's graphics card. "
    "Please try minimizing the dimensions or unchecking the \"Custom dimensions\" option";

int TTileLayout::ColumnWidth(int i, int imageWidth) const {
    return std::clamp(imageWidth - tileWidth * i, 0, tileWidth);
}

int TTileLayout::RowHeight(int j, int imageHeight) const {
    return std::clamp(imageHeight - tileHeight * j, 0, tileHeight);
}

TTileLayout ImageTileLayout(int width, int height, int screenWidth, int screenHeight,
                            bool forceTiles) {
    TTileLayout t;
    if (width <= 0 || height <= 0) return t;
    if (!forceTiles && width <= screenWidth && height <= screenHeight) {
        t.tileWidth = width;
        t.tileHeight = height;
        return t;
    }
    const double a = double(width) / height;
    if (screenWidth > screenHeight) {
        t.tileWidth = screenWidth / 2;
        t.tileHeight = int(std::lround((screenHeight / 2) / a));
    } else {
        t.tileWidth = int(std::lround((screenWidth / 2) / a));
        t.tileHeight = screenHeight / 2;
    }
    t.tileWidth = std::max(t.tileWidth, 1);
    t.tileHeight = std::max(t.tileHeight, 1);
    const double qx = double(width) / t.tileWidth, qy = double(height) / t.tileHeight;
    t.columns = int(qx) + 1;
    t.rows = int(qy) + 1;
    t.fx = qx - std::trunc(qx);
    t.fy = qy - std::trunc(qy);
    t.tiled = true;
    return t;
}

gfx::Mat4 TileProjection(const gfx::Mat4& projection, int width, int height, int tileWidth,
                         int tileHeight, int i, int j) {
    const double sx = double(width) / tileWidth, sy = double(height) / tileHeight;
    // Row vectors: clip = v · P · S · T, so x′ = sx·x + tx·w (and the same for y).
    return projection * gfx::MatrixScaling(sx, sy, 1) *
           gfx::MatrixTranslation(sx - 2 * i - 1, -(sy - 2 * j - 1), 0);
}

namespace {

// Everything RenderImagePixels changes, put back by the destructor on every path.
struct SavedView {
    explicit SavedView(Renderer& renderer) : r(renderer) {
        if (gfx::Device* d = r.Device()) {
            target = d->GetRenderTarget();
            viewport = d->GetViewport();
        }
    }
    ~SavedView() {
        gfx::Device* d = r.Device();
        for (gfx::TextureId t : owned)
            if (d && t) d->ReleaseTexture(t);
        if (d) d->SetRenderTarget(target);
        r.CustomWidth = customWidth;
        r.CustomHeight = customHeight;
        r.Animation.paused = paused;
        // Back to the panel's viewport: the camera matrices and the view metrics are rebuilt
        // from the camera, then the vector field is laid out for the panel again.
        r.SetRenderViewport(width, height);
        if (d) d->SetViewport(viewport);
        r.LegendDirty = true;
        if (vectorLayout) VectorLayoutSize = {-1, -1};
        if (r.hooks.relayoutVectors) r.hooks.relayoutVectors();
        r.RequestRedraw();
    }
    SavedView(const SavedView&) = delete;
    SavedView& operator=(const SavedView&) = delete;

    Renderer& r;
    const gfx::Mat4 world = r.World(), view = r.View(), proj = r.Projection();
    const gfx::Mat4 starWorld = r.StarWorld(), starProj = r.StarProjection();
    const TMapScale scale = r.MapScale;
    const int width = r.ViewportWidth(), height = r.ViewportHeight();
    const int customWidth = r.CustomWidth, customHeight = r.CustomHeight;
    const bool paused = r.Animation.paused;
    gfx::TextureId target = 0;
    gfx::Viewport viewport;
    std::vector<gfx::TextureId> owned;
    bool vectorLayout = false;  // VectorLayoutSize was set for the image
};

std::string Percent(int done, int total) {
    return "Rendering image (" + std::to_string(int(std::lround(100.0 * done / total))) + "%)...";
}

}  // namespace

TImageExportResult RenderImagePixels(Renderer& r, int width, int height,
                                     const TImageExportOptions& o, std::vector<uint32_t>* argb) {
    TImageExportResult res;
    gfx::Device* d = r.Device();
    if (!d || !r.Initialised() || width <= 0 || height <= 0) return res;  // no image, no message
    auto say = [&](const std::string& caption) {
        if (o.progress) o.progress(caption);
    };
    SavedView saved(r);
    const int pw = std::max(saved.width, 1), ph = std::max(saved.height, 1);
    const int sw = o.screenWidth > 0 ? o.screenWidth : pw;
    const int sh = o.screenHeight > 0 ? o.screenHeight : ph;
    const TTileLayout layout = ImageTileLayout(width, height, sw, sh, o.forceTiles);
    const int tw = layout.tileWidth, th = layout.tileHeight;

    auto createTarget = [&](int w, int h) -> gfx::TextureId {
        gfx::TextureId t = d->CreateTexture(w, h, gfx::TextureFormat::BGRA8, gfx::TextureUsage::RenderTarget);
        if (t) saved.owned.push_back(t);
        return t;
    };
    auto targetFailed = [&] {
        res.error = d->LastCreateOutOfMemory() ? kImageVideoMemoryMessage : kImageRenderFailedMessage;
        return res;
    };
    const gfx::TextureId full = createTarget(width, height);
    if (!full) return targetFailed();
    const gfx::TextureId tile = layout.tiled ? createTarget(tw, th) : full;
    if (!tile) return targetFailed();

    r.Animation.paused = true;
    r.CustomWidth = tw;
    r.CustomHeight = th;
    r.SetRenderViewport(tw, th);
    // The image shows the panel's extent: its pixels are the panel's scaled by panel / image.
    TMapScale imageScale = saved.scale;
    imageScale.x *= double(pw) / width;
    imageScale.y *= double(ph) / height;

    // The vector field is laid out once, for the whole image (its spacing in image pixels and no
    // phase jump at tile edges): the view metrics of a W × H viewport under the panel's
    // projection, then back to the tile size.
    if (!GribFills[kVectors].frames.empty() && r.hooks.relayoutVectors) {
        VectorLayoutSize = {width, height};
        saved.vectorLayout = true;
        r.SetRenderViewport(width, height);
        r.InstallCameraMatrices(saved.world, saved.view, saved.proj, saved.starWorld, saved.starProj);
        r.MapScale = imageScale;
        r.hooks.relayoutVectors();
        r.SetRenderViewport(tw, th);
    }

    const int total = layout.columns * layout.rows;
    int k = 0;
    say(Percent(0, total));
    for (int i = 0; i < layout.columns; ++i) {
        for (int j = 0; j < layout.rows; ++j, ++k) {
            const int cw = layout.ColumnWidth(i, width), rh = layout.RowHeight(j, height);
            if (cw <= 0 || rh <= 0) {  // a last column or row of width 0 adds nothing
                say(Percent(k + 1, total));
                continue;
            }
            if (!d->SetRenderTarget(tile)) {
                res.error = kImageRenderFailedMessage;
                return res;
            }
            r.InstallCameraMatrices(
                saved.world, saved.view,
                TileProjection(saved.proj, width, height, tw, th, i, j), saved.starWorld,
                TileProjection(saved.starProj, width, height, tw, th, i, j));
            r.MapScale = imageScale;
            r.RenderScene(-3, true);
            d->EndScene();
            if (d->IsLost()) {
                res.error = kImageRenderFailedMessage;
                return res;
            }
            if (layout.tiled && !d->CopyTargetRect(tile, 0, 0, cw, rh, full, tw * i, th * j)) {
                res.error = kImageRenderFailedMessage;
                return res;
            }
            ++res.tilesDrawn;
            say(Percent(k + 1, total));
        }
    }
    const bool colorFillDrawn = r.ColorFillDrawn != -1;

    // Legend and timestamps once, on the finished image, through a panel-sized viewport at its
    // top-left: they keep the size and place they have on the panel.
    r.CustomWidth = -1;
    r.CustomHeight = -1;
    if (o.overlays && r.hooks.drawOverlays && d->SetRenderTarget(full)) {
        r.SetRenderViewport(pw, ph);
        d->SetViewport({0, 0, double(pw), double(ph), 0, 1});
        if (d->BeginScene()) {
            r.hooks.drawOverlays(-2, colorFillDrawn);
            d->EndScene();
        }
    }
    // The logo at its corner of the whole image, once (the tiles never draw it).
    if (o.drawLogo && d->SetRenderTarget(full)) {
        r.SetRenderViewport(width, height);
        d->SetViewport({0, 0, double(width), double(height), 0, 1});
        if (d->BeginScene()) {
            o.drawLogo(width, height);
            d->EndScene();
        }
    }
    if (!d->SetRenderTarget(full)) {
        res.error = kImageRenderFailedMessage;
        return res;
    }
    *argb = d->ReadPixels(0, 0, width, height);
    res.ok = argb->size() == size_t(width) * size_t(height);
    if (!res.ok) res.error = kImageRenderFailedMessage;
    if (res.ok && o.stampOnImage && o.stamp && !o.stamp->Empty())
        gfx::DrawStampLine(*argb, width, height, o.stamp->ShortLine());
    return res;
}

namespace {
std::string UtcText(TDateTime t, const char* format = "%Y-%m-%d %H:%M UTC") {
    std::time_t u = std::time_t(UnixFromDateTime(t));
    std::tm tm{};
    gmtime_r(&u, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}
}  // namespace

TImageStamp StampOfDrawnLayers() {
    TImageStamp stamp;
    stamp.version = ProgramVersionText();
    for (size_t slot = 0; slot < GribFills.size(); ++slot) {
        const TGribFill& f = GribFills[slot];
        const TGribFrame* shown = nullptr;
        for (const TGribFrame& fr : f.frames) {
            if (!fr.dSafe) continue;
            if (!shown || std::fabs(fr.time - f.cTime) < std::fabs(shown->time - f.cTime)) shown = &fr;
        }
        if (!shown) continue;
        TStampEntry e;
        e.model = !f.access.currSubProd.empty() ? f.access.currSubProd : f.access.tv1;
        e.validTime = UtcText(shown->time);
        // The run and the forecast hour from the message's reference time.
        const TDateTime ref = GribMetas[slot].refTime;
        if (ref > 0) {
            e.run = UtcText(ref, "%Y-%m-%d %HZ");
            char hour[16];
            std::snprintf(hour, sizeof hour, "F%03ld", std::lround((shown->time - ref) * 24));
            e.forecastHour = hour;
        }
        e.product = !f.access.lbPStr.empty() ? f.access.lbPStr : f.access.lbPStrD;
        // The data file's address; a catalogue frame keeps its inventory's (the data file's
        // address + ".idx"); a local file its path.
        auto usable = [](const std::string& p) { return !p.empty() && p != "local"; };
        if (usable(shown->dPath)) {
            e.source = shown->dPath;
            // Messages fetched by byte range: which bytes of the file the picture shows.
            if (!shown->dRanges.empty()) {
                std::string ranges = shown->dRanges;
                std::replace(ranges.begin(), ranges.end(), '|', ',');
                e.source += " bytes " + ranges;
            }
        } else if (usable(shown->idxPath)) {
            const std::string& idx = shown->idxPath;
            e.source = idx.size() > 4 && idx.compare(idx.size() - 4, 4, ".idx") == 0 ? idx.substr(0, idx.size() - 4) : idx;
        } else if (!f.access.gStr.empty()) {
            e.source = f.access.gStr;
        } else {
            // A frame whose paths were dropped when the layer's hours were rebuilt: the run's
            // folder at least says where the data came from.
            e.source = !f.access.currProdIdx.empty() ? f.access.currProdIdx : f.access.currProdIdx2;
        }
        stamp.entries.push_back(std::move(e));
    }
    return stamp;
}

TImageExportResult RenderImageToFile(Renderer& r, const std::string& path, int width, int height,
                                     const TImageExportOptions& o) {
    std::vector<uint32_t> px;
    // The view the world file describes is the panel's, taken before anything changes.
    const TMapScale panelScale = r.MapScale;
    const int pw = r.ViewportWidth(), ph = r.ViewportHeight();
    TImageExportResult res = RenderImagePixels(r, width, height, o, &px);
    if (!res.ok) {
        if (o.progress) o.progress("");
        return res;
    }
    if (o.progress) o.progress("Saving to file...");
    std::string error;
    if (!gfx::SaveImageFile(px, width, height, path, o.stamp, &error)) {
        res.ok = false;
        res.error = error;
    } else if (o.worldFile) {
        TWorldFile wf;
        if (!MakeWorldFile(panelScale, pw, ph, width, height, r.Globe3D, r.Tilt, &wf, &res.status)) {
            // No placement for this view: the picture is saved, the status line says why.
        } else if (!SaveWorldFile(path, wf, &error)) {
            res.ok = false;
            res.error = error;
        }
    }
    if (o.progress) o.progress("");
    return res;
}

}  // namespace nimbrel
