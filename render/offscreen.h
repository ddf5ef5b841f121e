#pragma once
// Headless rendering: the renderer on an EGL surfaceless context with an off-screen back
// buffer of a fixed size. No X server is needed; the result is read back as ARGB pixels or
// written to a PNG file.
#include <memory>
#include <string>
#include <vector>

#include "render/device_egl.h"
#include "render/render.h"

namespace nimbrel {

// The folder of the GLSL files: the program folder's "shaders/" (the executable's folder
// when no program folder was set, then "shaders/" below the current directory).
std::string ShaderDirectory();
void SetShaderDirectory(const std::string& dir);  // tests; "" restores the default

// A RenderSurface on an EGL surfaceless context.
class OffscreenSurface : public RenderSurface {
public:
    OffscreenSurface(int width, int height) : w_(width), h_(height) {}
    // Creates the context (current on the calling thread); false with a reason.
    bool Create(std::string* error);
    std::unique_ptr<gfx::Device> CreateDevice(std::string* error) override;
    int PanelWidth() const override { return w_; }
    int PanelHeight() const override { return h_; }
    void Resize(int width, int height) { w_ = width; h_ = height; }
    gfx::EglHeadlessContext& Context() { return ctx_; }

private:
    gfx::EglHeadlessContext ctx_;
    int w_, h_;
};

// Pixels (ARGB, rows top-down) of the renderer's back buffer.
std::vector<uint32_t> ReadBackBuffer(Renderer& r);
// Writes ARGB pixels as an opaque PNG through Qt's image writer.
bool SavePng(const std::vector<uint32_t>& argb, int width, int height, const std::string& path);

}  // namespace nimbrel
