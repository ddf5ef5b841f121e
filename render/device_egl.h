#pragma once
// A headless OpenGL 3.3 core context on Mesa's surfaceless EGL platform: no X server, no
// window. Rendering goes into the GlDevice's off-screen back buffer. Used by command-line
// rendering, tests and benchmarks.
#include <string>

namespace nimbrel::gfx {

class EglHeadlessContext {
public:
    EglHeadlessContext() = default;
    ~EglHeadlessContext();
    EglHeadlessContext(const EglHeadlessContext&) = delete;
    EglHeadlessContext& operator=(const EglHeadlessContext&) = delete;

    // Creates the context and makes it current on the calling thread; false with a reason.
    bool Create(std::string* error);
    bool MakeCurrent();
    void Destroy();
    bool Valid() const { return context_ != nullptr; }

private:
    void* display_ = nullptr;
    void* context_ = nullptr;
    bool initialized_ = false;  // counted in the process-wide count of initialised users
};

}  // namespace nimbrel::gfx
