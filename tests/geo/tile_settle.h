#pragma once
// Headless line-tile tests: rebuild the tiles for the current view, wait for the workers and
// draw frames until every upload, tile render and fade has ended.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "common/dispatcher.h"
#include "geo/georender.h"
#include "render/render.h"

namespace nimbrel::test {

// `now` is the renderer's injected clock; each frame moves it on by 400 ms.
inline void RebuildAndSettleTiles(ManualDispatcher& ui, TGeoRenderer& geo, Renderer& r, int64_t& now) {
    geo.RestartGeoRenderer();
    const bool built = ui.RunUntil(
        [&geo] {
            for (const auto& t : geo.GeoTiles())
                if (t.posId >= 0 && !t.ready) return false;
            return true;
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(built) << "tiles built";
    // Uploads and tile renders keep to a budget per frame: draw until nothing is pending.
    for (int k = 0; k < 400 && (k < 4 || geo.WantsFrames(now)); ++k) {
        now += 400;
        r.RequestRedraw();
        r.RenderScene();
    }
    EXPECT_FALSE(geo.WantsFrames(now)) << "frames still wanted";
}

}  // namespace nimbrel::test
