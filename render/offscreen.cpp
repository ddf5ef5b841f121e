/*
 * Resolves the shader folder and sets up headless GL rendering. A test override of the folder
 * wins; otherwise the first of the program folder and the executable folder that holds
 * shaders/Vertex.glsl is used, and "shaders/" relative to the current directory is the fallback.
 * OffscreenSurface::Create must succeed before CreateDevice, which makes the EGL context current,
 * initialises a GL device from that folder and gives it a back buffer of the surface's size.
 * ReadBackBuffer reads what the renderer drew.
 */
#include "render/offscreen.h"

#include <filesystem>

#include "common/paths.h"
#include "render/device_gl.h"
#include "render/device_image.h"
#include "render/image_files.h"

namespace nimbrel {

namespace {
// A function-local static, built on first call, so it exists whichever of SetShaderDirectory or
// ShaderDirectory runs first.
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
    // Target 0 is the back buffer, so a frame left rendering into a texture target does not change
    // what is read; the saved target and viewport are put back afterwards.
    d->SetRenderTarget(0);
    auto px = d->ReadPixels(0, 0, r.ViewportWidth(), r.ViewportHeight());
    d->SetRenderTarget(keep);
    d->SetViewport(vp);
    return px;
}

bool SavePng(const std::vector<uint32_t>& argb, int width, int height, const std::string& path) {
    return gfx::SaveImageFile(argb, width, height, path);
}

}  // namespace nimbrel
