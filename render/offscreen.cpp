#include "render/offscreen.h"

#include <filesystem>

#include "common/paths.h"
#include "render/device_gl.h"
#include "render/device_image.h"
#include "render/image_files.h"

namespace nimbrel {

namespace {
std::string& ShaderDirOverride() {
    static std::string dir;
    return dir;
}
}  // namespace

void SetShaderDirectory(const std::string& dir) { ShaderDirOverride() = dir; }

std::string ShaderDirectory() {
    namespace fs = std::filesystem;
    if (!ShaderDirOverride().empty()) return ShaderDirOverride();
    for (const std::string& base : {ProgramDir(), ExecutableDir()})
        if (!base.empty() && fs::exists(base + "shaders/Vertex.glsl")) return base + "shaders/";
    return "shaders/";
}

bool OffscreenSurface::Create(std::string* error) { return ctx_.Create(error); }

std::unique_ptr<gfx::Device> OffscreenSurface::CreateDevice(std::string* error) {
    if (!ctx_.Valid() || !ctx_.MakeCurrent()) {
        if (error) *error = "no EGL context";
        return nullptr;
    }
    auto d = std::make_unique<gfx::GlDevice>();
    if (!d->Init(ShaderDirectory(), error)) return nullptr;
    if (!d->CreateOffscreenBackBuffer(w_, h_)) {
        if (error) *error = "cannot create the off-screen back buffer";
        return nullptr;
    }
    return d;
}

std::vector<uint32_t> ReadBackBuffer(Renderer& r) {
    gfx::Device* d = r.Device();
    if (!d) return {};
    gfx::TextureId keep = d->GetRenderTarget();
    gfx::Viewport vp = d->GetViewport();
    d->SetRenderTarget(0);
    auto px = d->ReadPixels(0, 0, r.ViewportWidth(), r.ViewportHeight());
    d->SetRenderTarget(keep);
    d->SetViewport(vp);
    return px;
}

bool SavePng(const std::vector<uint32_t>& argb, int width, int height, const std::string& path) {
    return gfx::SaveImageFile(argb, width, height, path);
}

int RunRenderCommand(const std::vector<std::string>& args, std::string* err,
                     const std::function<void(Renderer&)>& setup) {
    std::string out;
    int width = 1280, height = 720;
    bool globe = false, stars = true;
    double lon = -50, lat = 15, zpos = InitialCamera().ZPos;
    uint32_t background = 0x000000;
    auto bad = [&](const std::string& why) {
        if (err) *err = why;
        return 2;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string* v) {
            if (i + 1 >= args.size()) return false;
            *v = args[++i];
            return true;
        };
        std::string v;
        try {
            if (a == "--out") {
                if (!value(&out)) return bad("--out needs a file name");
            } else if (a == "--width" || a == "--height") {
                if (!value(&v)) return bad(a + " needs a number");
                int n = std::stoi(v);
                if (n < 1 || n > 16384) return bad(a + " out of range");
                (a == "--width" ? width : height) = n;
            } else if (a == "--lon" || a == "--lat" || a == "--zpos") {
                if (!value(&v)) return bad(a + " needs a number");
                double d = std::stod(v);
                (a == "--lon" ? lon : a == "--lat" ? lat : zpos) = d;
            } else if (a == "--background") {
                if (!value(&v) || v.size() != 6) return bad("--background needs RRGGBB");
                background = uint32_t(std::stoul(v, nullptr, 16));
            } else if (a == "--globe") {
                globe = true;
            } else if (a == "--no-stars") {
                stars = false;
            } else {
                return bad("unknown argument " + a);
            }
        } catch (const std::exception&) {
            return bad("bad value for " + a);
        }
    }
    if (out.empty()) return bad("--out is required");
    OffscreenSurface surface(width, height);
    std::string why;
    if (!surface.Create(&why)) {
        if (err) *err = why;
        return 1;
    }
    int rc = 1;
    {
        Renderer r;
        r.Globe3D = globe;
        r.options.drawStars = stars;
        r.options.backgroundColor = background;
        if (setup) setup(r);
        if (r.InitRenderer(&surface)) {
            TCameraFloatPoint c = r.MapCamera;
            c.X = lon;
            c.Y = lat;
            c.XRot = LonToXRot(lon);
            c.YRot = LatToYRot(lat);
            c.ZPos = ClampZPos(zpos);
            r.MapCamera = c;
            r.UpdateViewMetrics();
            r.RequestRedraw();
            r.RenderScene(-1, false);
            std::vector<uint32_t> px = ReadBackBuffer(r);
            if (SavePng(px, width, height, out))
                rc = 0;
            else if (err)
                *err = "cannot write " + out;
        } else if (err) {
            *err = "no graphics device";
        }
        r.Shutdown();
    }
    return rc;
}

}  // namespace nimbrel
