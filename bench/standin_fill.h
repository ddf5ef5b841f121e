#pragma once
// A stand-in for a colour-fill layer in the frame benchmarks: one 1024 × 1024 texture drawn as
// a quad over the whole view, so that frame times compare against a map that shows something.
#include <chrono>
#include <cstdint>
#include <vector>

#include "render/render.h"

namespace nimbrel::bench {

struct StandInFill {
    gfx::TextureId tex = 0;

    // Installs the drawing into the colour-fill slot (before InitRenderer).
    void Install(Renderer& r) {
        r.hooks.drawDataLayer = [this, &r](int slot) {
            if (slot != 0 || !tex) return;
            const TMapScale& m = r.MapScale;
            const TTextureVertex q[4] = {{float(m.topLeft.X), float(m.topLeft.Y), 0, 0xFFFFFFFF, 0, 0},
                                         {float(m.bottomRight.X), float(m.topLeft.Y), 0, 0xFFFFFFFF, 1, 0},
                                         {float(m.topLeft.X), float(m.bottomRight.Y), 0, 0xFFFFFFFF, 0, 1},
                                         {float(m.bottomRight.X), float(m.bottomRight.Y), 0, 0xFFFFFFFF, 1, 1}};
            r.Device()->SetTexture(0, tex);
            r.Device()->SetProgram(0);
            r.Device()->DrawUP(gfx::PrimitiveType::TriangleStrip, gfx::VertexFormat::Texture, q, 2);
            r.Device()->SetTexture(0, 0);
        };
    }
    // Makes the texture (after InitRenderer).
    void Create(Renderer& r) {
        std::vector<uint32_t> texels(1024 * 1024);
        for (size_t i = 0; i < texels.size(); ++i) texels[i] = 0xFF000000u | uint32_t(i * 2654435761u >> 8);
        tex = r.Device()->CreateTexture(1024, 1024, gfx::TextureFormat::BGRA8, gfx::TextureUsage::Managed, texels.data());
    }
};

// Draws one frame and waits for the GPU; its wall time in milliseconds.
inline double TimedFrameMs(Renderer& r) {
    const auto t0 = std::chrono::steady_clock::now();
    r.RequestRedraw();
    r.RenderScene();
    r.Device()->ReadPixels(0, 0, 1, 1);  // waits for the GPU
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace nimbrel::bench
