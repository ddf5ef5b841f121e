#include "render/device_egl.h"

#include <epoxy/egl.h>

#include <atomic>
#include <cstring>

namespace nimbrel::gfx {

namespace {
// The surfaceless display is one per process and eglInitialize does not count: terminating it
// while another thread's context (the imagery converter's, the app's) lives would take that
// context away. Only the last context to go terminates it.
std::atomic<int> gInitialized{0};
}  // namespace

EglHeadlessContext::~EglHeadlessContext() { Destroy(); }

bool EglHeadlessContext::Create(std::string* error) {
    auto fail = [&](const char* why) {
        if (error) *error = why;
        Destroy();
        return false;
    };
    const char* exts = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (!exts || !std::strstr(exts, "EGL_MESA_platform_surfaceless"))
        return fail("EGL_MESA_platform_surfaceless is not available");
    EGLDisplay dpy = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY,
                                              nullptr);
    if (dpy == EGL_NO_DISPLAY) return fail("no surfaceless EGL display");
    display_ = dpy;
    EGLint major = 0, minor = 0;
    if (!eglInitialize(dpy, &major, &minor)) return fail("eglInitialize failed");
    initialized_ = true;
    ++gInitialized;
    if (!eglBindAPI(EGL_OPENGL_API)) return fail("EGL cannot bind OpenGL");
    const EGLint configAttrs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                  EGL_OPENGL_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    // Surfaceless contexts need no config; take one when offered, else none.
    if (!eglChooseConfig(dpy, configAttrs, &config, 1, &count) || count == 0) config = nullptr;
    const EGLint ctxAttrs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3,
                               EGL_CONTEXT_OPENGL_PROFILE_MASK,
                               EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    EGLContext ctx = eglCreateContext(dpy, config, EGL_NO_CONTEXT, ctxAttrs);
    if (ctx == EGL_NO_CONTEXT) return fail("eglCreateContext failed (OpenGL 3.3 core)");
    context_ = ctx;
    if (!MakeCurrent()) return fail("eglMakeCurrent failed");
    return true;
}

bool EglHeadlessContext::MakeCurrent() {
    if (!context_) return false;
    return eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_) == EGL_TRUE;
}

void EglHeadlessContext::Destroy() {
    if (display_) {
        eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (context_) eglDestroyContext(display_, context_);
        if (initialized_ && --gInitialized == 0) eglTerminate(display_);
    }
    context_ = nullptr;
    display_ = nullptr;
    initialized_ = false;
}

}  // namespace nimbrel::gfx
