// The paint order on screen: stand-in layers in the colour-fill and fill-overlay slots and a
// stand-in for the city labels, restacked through the order list the "Layer Orders" panel
// shows, read back from a headless EGL frame. Writes "layer_order_*.png".
#include <gtest/gtest.h>

#include <algorithm>

#include "render/layer_order.h"
#include "render/offscreen.h"
#include "render/render.h"
#include "test_pattern.h"
#include "test_support.h"

using namespace nimbrel;
using nimbrel::test::ColorDiff;

namespace {
constexpr int kW = 240, kH = 160;
constexpr uint32_t kFill = 0xD02020, kOverlay = 0x2040D0, kLabels = 0x20C040, kBack = 0x000000;

// Draws an opaque rectangle given in fractions of the view (0…1, y down) on the flat map.
void DrawBox(Renderer& r, double x0, double y0, double x1, double y1, uint32_t rgb) {
    const TMapScale& m = r.MapScale;
    auto lon = [&](double f) { return float(m.topLeft.X + (m.bottomRight.X - m.topLeft.X) * f); };
    auto lat = [&](double f) { return float(m.topLeft.Y + (m.bottomRight.Y - m.topLeft.Y) * f); };
    const uint32_t c = 0xFF000000u | rgb;
    const TCustomVertex q[4] = {{lon(x0), lat(y0), 0, c}, {lon(x1), lat(y0), 0, c}, {lon(x0), lat(y1), 0, c},
                                {lon(x1), lat(y1), 0, c}};
    r.Device()->SetTexture(0, 0);
    r.Device()->SetProgram(0);
    r.Device()->DrawUP(gfx::PrimitiveType::TriangleStrip, gfx::VertexFormat::Custom, q, 2);
}

class LayerOrderGl : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test::ScratchDir("layer_order_gl");
        SetShaderDirectory(test::BinDir() + "shaders/");
        if (!surface_.Create(&error_)) GTEST_SKIP() << "no headless OpenGL 3.3 context: " << error_;
        r_.options.backgroundColor = kBack;
        r_.options.drawStars = false;
        r_.GeoLinesEnabled = false;
        r_.ImageryEnabled = false;
        // Two overlapping fields: slot 0 covers the whole view, slot 3 the whole view too.
        r_.hooks.drawDataLayer = [this](int slot) {
            if (slot == 0) DrawBox(r_, 0, 0, 1, 1, kFill);
            if (slot == 3) DrawBox(r_, 0, 0, 1, 1, kOverlay);
        };
        r_.hooks.cityLabelsEnabled = [] { return true; };
        r_.hooks.drawCityLabels = [this] { DrawBox(r_, 0.4, 0.4, 0.6, 0.6, kLabels); };
        if (!r_.InitRenderer(&surface_)) GTEST_SKIP() << "renderer did not start";
        r_.LayerOrder = DefaultLayerOrder();
    }
    void TearDown() override {
        if (r_.Initialised()) r_.Shutdown();
        SetShaderDirectory("");
    }
    uint32_t Pixel(const std::string& png, int x, int y) {
        r_.RequestRedraw();
        r_.RenderScene(-1, false);
        auto px = ReadBackBuffer(r_);
        EXPECT_TRUE(SavePng(px, kW, kH, dir_ + png));
        return px[size_t(y) * kW + x] & 0xFFFFFF;
    }
    // Moves the list item captioned `what` to just before `before` (empty: to the end) and
    // rebuilds the order, as a drop in the panel does.
    void Drag(const std::string& what, const std::string& before) {
        std::vector<TLayerOrderItem> items = LayerOrderItems(r_.LayerOrder, {});
        auto it = std::find_if(items.begin(), items.end(), [&](auto& i) { return i.caption == what; });
        ASSERT_NE(it, items.end());
        TLayerOrderItem moving = *it;
        items.erase(it);
        auto at = std::find_if(items.begin(), items.end(), [&](auto& i) { return i.caption == before; });
        items.insert(at, moving);
        std::vector<TLayerOrder> topFirst;
        for (auto& i : items) topFirst.push_back(i.entry);
        r_.LayerOrder = LayerOrderFromList(topFirst);
    }

    std::string dir_, error_;
    OffscreenSurface surface_{kW, kH};
    Renderer r_;
};
}  // namespace

TEST_F(LayerOrderGl, DraggingRestacksWhatIsPainted) {
    // Default: the fill overlay above the colour fill, labels on top of everything.
    EXPECT_LE(ColorDiff(Pixel("layer_order_default.png", 20, 20), kOverlay), 6);
    EXPECT_LE(ColorDiff(Pixel("layer_order_default.png", kW / 2, kH / 2), kLabels), 6);

    // "Fill Overlay Layer" dragged below "Color Fill Layer" (to the end of the list): the
    // colour fill now covers it.
    Drag("Fill Overlay Layer", "");
    EXPECT_LE(ColorDiff(Pixel("layer_order_overlay_below.png", 20, 20), kFill), 6);

    // "City labels" dragged to the bottom: painted first, under both fields.
    Drag("City labels", "");
    ASSERT_FALSE(r_.LayerOrder.empty());
    EXPECT_EQ(r_.LayerOrder.front(), (TLayerOrder{3, 0}));
    EXPECT_LE(ColorDiff(Pixel("layer_order_labels_bottom.png", kW / 2, kH / 2), kFill), 6);
}

TEST_F(LayerOrderGl, TheFrameRegistersEachPlacefileSlotOnce) {
    // A slot reported as newly ready again (a reload of the same slot) keeps one entry.
    int changed = 0;
    r_.hooks.takeNewPlacefiles = [] { return std::vector<int>{5, 5}; };
    r_.hooks.layerOrderChanged = [&] { ++changed; };
    Pixel("layer_order_placefile.png", 0, 0);
    Pixel("layer_order_placefile.png", 0, 0);
    EXPECT_EQ(std::count(r_.LayerOrder.begin(), r_.LayerOrder.end(), TLayerOrder{2, 5}), 1);
    EXPECT_EQ(r_.LayerOrder.back(), (TLayerOrder{2, 5}));
    EXPECT_EQ(changed, 2);
}
