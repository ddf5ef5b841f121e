// Vector glyphs on the recording device: the glyph of each style (image, scale, tint, text),
// the barb cell per display unit, and winds loaded through the decoder (a uniform westerly
// written as grid-relative HRRR components, and on the GFS 1° grid) whose recorded barb sprites
// point the right way on the map and on the globe; direction blending between frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

#include "grib/loader.h"
#include "grib/vectorfield.h"
#include "render/datalayer.h"
#include "render/device_record.h"
#include "render/recording_surface.h"
#include "render/vectorglyphs.h"
#include "vector_test_support.h"
#include "test_support.h"

using namespace nimbrel;

namespace {

constexpr double kDeg = 180 / kVectorPi;
double AngleDiff(double a, double b) { return std::remainder(a - b, 360.0); }

// ---- The glyph of one point ------------------------------------------------------------------

TEST(VectorGlyph, TextWidthFactorByLength) {
    struct {
        size_t length;
        double inc;
    } cases[] = {{1, 1.1},   {5, 1.1},   {6, 1.35},  {7, 1.453}, {8, 1.83},  {9, 1.83},  {10, 2.153},
                 {11, 2.353}, {12, 2.353}, {13, 2.353}, {14, 2.83}, {15, 2.95}, {16, 3.4}, {30, 3.4}};
    for (auto c : cases) {
        EXPECT_DOUBLE_EQ(TextWidthFactor(std::string(c.length, '8'), 0), c.inc) << c.length;
        EXPECT_DOUBLE_EQ(TextWidthFactor(std::string(c.length, '8'), 0.15), 0.15 + c.inc) << c.length;
    }
    EXPECT_DOUBLE_EQ(TextWidthFactor("−12.5", 0), 1.1);  // characters, not bytes
}

TEST(VectorGlyph, ValueTextFontFollowsTheSize) {
    for (auto [g, height] : {std::pair{1.0, 23}, {0.5, 13}, {1.5, 32}, {3.0, 61}}) {
        const gfx::FontDesc f = VectorTextFont(g);
        EXPECT_EQ(f.height, height) << g;
        EXPECT_EQ(f.face, "Liberation Sans");
        EXPECT_EQ(f.weight, 600);
        EXPECT_TRUE(f.antialiased);
    }
}

TEST(VectorGlyph, BarbCellIsTheNearestFive) {
    struct {
        double v;
        int k;
    } cases[] = {{0, -1},  {2.4, -1}, {2.5, -1},  {2.6, 0},   {7.4, 0},   {7.5, 1},  {10, 1},
                 {19.44, 3}, {22.37, 3}, {36, 6}, {35, 6}, {479, 95}, {900, 95}, {NAN, -1}};
    for (auto c : cases) EXPECT_EQ(BarbCell(c.v), c.k) << c.v;
    const gfx::PixelRect r = BarbCellRect(6);  // 35 units: column 0 of row 1
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.top, 32);
    EXPECT_EQ(BarbCellRect(11).left, 160);
    EXPECT_EQ(BarbCellRect(95).top, 15 * 32);
}

TVectorGlyphContext Context(int style) {
    TVectorGlyphContext c;
    c.style = style;
    c.size = 1.5;
    c.colored = false;
    c.defaultColor = 0xFF0000FF;
    c.lo = 0;
    c.hi = 40;
    return c;
}

TEST(VectorGlyph, EachStyle) {
    const double g = 1.5;
    const double dir = 1.0;
    struct {
        int style;
        bool style2;
        TVectorImage image;
        double sx, sy, rotation;
        bool text;
        bool labelFont;
    } cases[] = {
        {kVectorText1, false, TVectorImage::TextBg, 1.1 * g * 1.45, g * 0.7 * 1.15 * 1.9, 0, true, false},
        {kVectorProbe, false, TVectorImage::Bubble, 1.1 * g, g, 0, true, true},
        {kVectorText2, false, TVectorImage::Scalar, 1.12 * g * 1.3 / 2, g / 2, 0, true, false},
        {kVectorRound, false, TVectorImage::Scalar, g / 2, g / 2, 0, false, false},
        {kVectorTextVectors, false, TVectorImage::Vector, g * 0.77, g * 0.77, dir + kVectorPi, true, true},
        {kVectorArrows, false, TVectorImage::Vector, g * 0.77, g * 0.77, dir + kVectorPi, false, false},
        {kVectorArrows, true, TVectorImage::Vector2, g * 0.77, g * 0.77, dir + kVectorPi, false, false},
        {kVectorBarbs, false, TVectorImage::BarbSheet, g * 0.85, g * 0.85, dir, false, false},
    };
    for (auto c : cases) {
        SCOPED_TRACE(::testing::Message() << "style " << c.style << (c.style2 ? " (2)" : ""));
        TVectorGlyphContext ctx = Context(c.style);
        ctx.style2 = c.style2;
        const auto gl = VectorGlyphFor(ctx, 12.3, dir, 1);
        ASSERT_TRUE(gl);
        EXPECT_EQ(gl->image, c.image);
        EXPECT_NEAR(gl->sx, c.sx, 1e-9);
        EXPECT_NEAR(gl->sy, c.sy, 1e-9);
        EXPECT_NEAR(gl->rotation, c.rotation, 1e-12);
        EXPECT_EQ(gl->hasText, c.text);
        if (c.text) EXPECT_EQ(gl->labelFont, c.labelFont);
        EXPECT_EQ(gl->text, "12");
        // Tints: the label background is black behind a bright glyph colour; the others carry G.
        if (c.style == kVectorText1) {
            EXPECT_EQ(gl->tint, 0xFF000000u);
            EXPECT_EQ(gl->textColor, 0xFF0000FFu);  // style 0 writes in G
            EXPECT_NEAR(gl->textTop, -(std::round((g - 0.5) * 6.9) + 6), 1e-9);
        } else {
            EXPECT_EQ(gl->tint, 0xFF0000FFu);
            if (c.text) EXPECT_EQ(gl->textColor, 0xFFFFFFFFu);  // white on a dark glyph
        }
        if (c.image == TVectorImage::BarbSheet) {
            EXPECT_EQ(gl->barbCell, 1);  // 12.3 → 10
            EXPECT_FALSE(gl->wholeImage);
        }
        // Directional styles draw nothing without a direction.
        EXPECT_EQ(VectorGlyphFor(ctx, 12.3, std::nullopt, 1).has_value(), !DirectionalVectorStyle(c.style));
    }
    // A value of 0: styles 0 and 2 draw nothing; the bubble keeps its glyph without text.
    EXPECT_FALSE(VectorGlyphFor(Context(kVectorText1), 0.2, 0.0, 1));
    EXPECT_FALSE(VectorGlyphFor(Context(kVectorText2), 0.2, 0.0, 1));
    const auto bubble = VectorGlyphFor(Context(kVectorProbe), 0, 0.0, 1);
    ASSERT_TRUE(bubble);
    EXPECT_FALSE(bubble->hasText);
    // Barbs below 2.5 units draw nothing; faded glyphs carry the fade in their alpha.
    EXPECT_FALSE(VectorGlyphFor(Context(kVectorBarbs), 2.4, 0.0, 1));
    const auto half = VectorGlyphFor(Context(kVectorRound), 10, 0.0, 0.5);
    ASSERT_TRUE(half);
    EXPECT_EQ(half->tint, 0x800000FFu);  // round(255 × 0.5) = 128
    EXPECT_FALSE(VectorGlyphFor(Context(kVectorRound), 10, 0.0, 0));
    // Bright glyph colours get black text; a dark label background behind dark colours.
    TVectorGlyphContext bright = Context(kVectorProbe);
    bright.defaultColor = 0xFFFFFF00;
    EXPECT_EQ(VectorGlyphFor(bright, 10, 0.0, 1)->textColor, 0xFF000000u);
    TVectorGlyphContext dark = Context(kVectorText1);
    dark.defaultColor = 0xFF000030;
    EXPECT_EQ(VectorGlyphFor(dark, 10, 0.0, 1)->tint, 0xFFEBEBFFu);
}

TEST(VectorGlyph, ColourAndScaleOverTheRange) {
    std::vector<uint32_t> pal(1024);
    for (size_t i = 0; i < pal.size(); ++i) pal[i] = 0xFF000000u | uint32_t(i / 4);
    pal[0] = 0;  // the missing colour
    TVectorGlyphContext c = Context(kVectorRound);
    c.colored = true;
    c.palScaling = true;
    c.palArr = &pal;
    c.paletteHasMissing = true;
    c.scaled = true;
    struct {
        double v;
        uint32_t colour;
        double m;
    } cases[] = {{20, pal[512], 1.0}, {40, pal[1023], 1.5}, {50, pal[1023], 1.75}, {0, pal[1], 0.5}, {-10, pal[1], 0.25}};
    for (auto k : cases) {
        SCOPED_TRACE(k.v);
        const auto gl = VectorGlyphFor(c, k.v, 0.0, 1);
        ASSERT_TRUE(gl);
        EXPECT_EQ(gl->tint, k.colour);
        EXPECT_NEAR(gl->sx, 1.5 * k.m / 2, 1e-9);
    }
    // A constant field (lo = hi): no 0/0, the first colour and the plain size.
    c.lo = c.hi = 10;
    const auto flat = VectorGlyphFor(c, 10, 0.0, 1);
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->tint, pal[1]);
    EXPECT_NEAR(flat->sx, 1.5 / 2, 1e-12);
    // Not scaled: the palette's own values place the colour.
    c.palScaling = false;
    c.paletteFirst = 0;
    c.paletteLast = 100;
    EXPECT_EQ(VectorGlyphFor(c, 25, 0.0, 1)->tint, pal[256]);
}

// ---- Recorded sprites of loaded winds --------------------------------------------------------

// One recorded sprite: its texture, its corners and its texture rectangle.
struct Sprite {
    gfx::TextureId tex = 0;
    double tlx, tly, trx, try_, blx, bly;
    double u0, v0;
    uint32_t tint;
    // Screen bearing (clockwise from up) of the image's up and right directions.
    double UpBearing() const { return std::atan2(tlx - blx, -(tly - bly)) * kDeg; }
    double RightBearing() const { return std::atan2(trx - tlx, -(try_ - tly)) * kDeg; }
};

std::vector<Sprite> RecordedSprites(const gfx::RecordingDevice& d) {
    std::vector<Sprite> out;
    gfx::TextureId bound = 0;
    for (const gfx::RecordedCall& c : d.calls) {
        if (c.op == "SetTexture" && c.args.size() >= 2 && c.args[0] == 0) bound = gfx::TextureId(c.args[1]);
        if (c.op != "DrawUP" || c.format != gfx::VertexFormat::Texture) continue;
        const auto* v = reinterpret_cast<const TTextureVertex*>(c.vertices.data());
        const size_t n = c.vertices.size() / sizeof(TTextureVertex);
        for (size_t q = 0; q + 6 <= n; q += 6) {
            Sprite s;
            s.tex = bound;
            s.tlx = v[q].X;
            s.tly = v[q].Y;
            s.trx = v[q + 1].X;
            s.try_ = v[q + 1].Y;
            s.blx = v[q + 2].X;
            s.bly = v[q + 2].Y;
            s.u0 = v[q].tu;
            s.v0 = v[q].tv;
            s.tint = v[q].Color;
            out.push_back(s);
        }
    }
    return out;
}

class VectorRecordTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { files_ = test::MakeVectorWindFiles(test::ScratchDir("vector-record")); }
    void SetUp() override {
        if (!files_.ok) GTEST_SKIP() << "degrib or fixturemaker not built in " << test::BinDir();
        test::PrepareVectorLayers("vector-record-run");
        SetUiDispatcher(&ui_);
        r_.options.drawStars = false;
        InstallDataLayers(r_);
        InstallVectorGlyphs(r_);
        ASSERT_TRUE(r_.InitRenderer(&surface_));
        // Stand-in glyph images of the real sizes.
        gfx::Device& d = *r_.Device();
        const std::pair<TVectorImage, std::pair<int, int>> sizes[] = {
            {TVectorImage::TextBg, {32, 32}}, {TVectorImage::Scalar, {64, 64}},  {TVectorImage::Vector, {64, 64}},
            {TVectorImage::Vector2, {64, 64}}, {TVectorImage::BarbSheet, {192, 512}}, {TVectorImage::Bubble, {32, 64}}};
        for (auto [img, wh] : sizes)
            VectorGlyphTextures().tex[int(img)] = d.CreateTexture(wh.first, wh.second, gfx::TextureFormat::BGRA8, gfx::TextureUsage::Managed);
    }
    void TearDown() override {
        FreeFinishedLoader(true);
        ui_.RunPending();
        SetUiDispatcher(nullptr);
        if (r_.Initialised()) r_.Shutdown();
        test::ForgetVectorLayers();
    }
    void LoadWind(const std::string& file, int frames = 1) { ASSERT_TRUE(test::LoadVectorWind(ui_, file, frames)); }
    void View(bool globe, double lon, double lat, double dpp) { test::VectorViewAt(r_, globe, lon, lat, dpp); }
    // The barb sprites of one draw, with the map position of each.
    std::vector<std::pair<Sprite, TFloatPoint>> DrawBarbs() {
        auto& d = static_cast<gfx::RecordingDevice&>(*r_.Device());
        d.ClearLog();
        DrawVectorGlyphs(r_);
        std::vector<std::pair<Sprite, TFloatPoint>> out;
        const auto sprites = RecordedSprites(d);
        const auto state = VectorDrawState();
        std::vector<TFloatPoint> places;
        if (VectorShowCustom)
            for (const TMapVector& p : state->custom) places.push_back(p.pos);
        if (VectorGrid)
            for (const TMapVector& p : state->grid) places.push_back(p.pos);
        // Sprites come in point order; each point draws one barb (every speed here is 10 m/s).
        size_t k = 0;
        for (const Sprite& s : sprites) {
            if (s.tex != VectorGlyphTextures().tex[int(TVectorImage::BarbSheet)]) continue;
            if (k < places.size()) out.push_back({s, places[k]});
            ++k;
        }
        EXPECT_EQ(k, drawnPoints(places));
        return out;
    }
    size_t drawnPoints(const std::vector<TFloatPoint>& places) {
        size_t n = 0;
        for (const TFloatPoint& p : places) {
            const gfx::Vec3 s = r_.ProjectScene(r_.GeoToScene(p.Y, p.X));
            if (r_.LimbFade(s.z) > 0) ++n;
        }
        return n;
    }

    static test::VectorWindFiles files_;
    test::RecordingSurface surface_{1280, 720};
    Renderer r_;
    ManualDispatcher ui_;
};
test::VectorWindFiles VectorRecordTest::files_;

TEST_F(VectorRecordTest, BarbCellPerDisplayUnit) {
    LoadWind(files_.gfsWesterly);
    View(false, -97.5, 38, 0.1);
    ASSERT_GT(VectorPoints.size(), 10u);
    struct {
        const char* unit;
        double factor;
        int cell;
    } cases[] = {{"knots", 1.943844, 3}, {"mph", 2.236936, 3}, {"km/h", 3.6, 6}, {"m/s", 1, 1}};
    for (auto c : cases) {
        SCOPED_TRACE(c.unit);
        const double f = c.factor;
        GribServices().convertValue = [f](int, double v) { return v * f; };
        const auto barbs = DrawBarbs();
        ASSERT_FALSE(barbs.empty());
        const gfx::PixelRect want = BarbCellRect(c.cell);
        for (const auto& [s, pos] : barbs) {
            ASSERT_NEAR(s.u0, want.left / 192, 1e-6);
            ASSERT_NEAR(s.v0, want.top / 512, 1e-6);
        }
    }
}

// A uniform westerly: the staff points west (bearing 270°) at both edges of the HRRR domain,
// though the file carries grid-relative components turned by up to 22.8° there.
TEST_F(VectorRecordTest, HrrrStaffsPointWestAcrossTheDomain) {
    LoadWind(files_.hrrrWesterly);
    View(false, -97.5, 38, 0.065);
    const auto barbs = DrawBarbs();
    ASSERT_GT(barbs.size(), 20u);
    double west = 0, east = -360;
    for (const auto& [s, pos] : barbs) {
        EXPECT_NEAR(AngleDiff(s.UpBearing(), 270), 0, 1.0) << pos.X << "," << pos.Y;
        // Feathers (the image's right) to the north in both hemispheres of the convention.
        EXPECT_NEAR(AngleDiff(s.RightBearing(), 0), 0, 1.0);
        west = std::min(west, pos.X);
        east = std::max(east, pos.X);
    }
    EXPECT_LT(west, -125);  // points reached both edges, where the grid turns most
    EXPECT_GT(east, -72);
}

// The layout keeps to the viewport: the panel's, or the size an off-screen image asks for
// while it renders (VectorLayoutSize), and the panel's again when that is withdrawn.
TEST_F(VectorRecordTest, LayoutKeepsToThePanelOrTheImageSize) {
    LoadWind(files_.gfsWesterly);
    View(false, -97.5, 38, 0.05);
    auto inside = [&](int w, int h) {
        for (const TMapVector& p : VectorPoints) {
            const gfx::Vec3 s = r_.ProjectScene(r_.GeoToScene(p.pos.Y, p.pos.X));
            if (!(s.x >= 0 && s.y >= 0 && s.x < w && s.y < h)) return ::testing::AssertionFailure() << s.x << "," << s.y;
        }
        return ::testing::AssertionSuccess();
    };
    const size_t panel = VectorPoints.size();
    ASSERT_GT(panel, 20u);
    EXPECT_TRUE(inside(1280, 720));
    VectorLayoutSize = {640, 360};
    RelayoutVectorField(r_);
    const size_t image = VectorPoints.size();
    VectorLayoutSize = {};
    EXPECT_GT(image, 0u);
    EXPECT_LT(image * 2, panel);  // about a quarter of the panel's points
    EXPECT_TRUE(inside(640, 360));
    RelayoutVectorField(r_);
    EXPECT_EQ(VectorPoints.size(), panel);
}

// On the globe the staff follows the projected west at each point, also away from the centre.
TEST_F(VectorRecordTest, GlobeStaffsFollowProjectedWest) {
    LoadWind(files_.gfsWesterly);
    View(true, -60, 30, 0.15);
    const auto barbs = DrawBarbs();
    ASSERT_GT(barbs.size(), 10u);
    size_t offCentre = 0;
    for (const auto& [s, pos] : barbs) {
        const gfx::Vec3 a = r_.ProjectScene(r_.GeoToScene(pos.Y, pos.X));
        const gfx::Vec3 b = r_.ProjectScene(r_.GeoToScene(pos.Y, pos.X - 0.1));
        const double west = std::atan2(b.x - a.x, -(b.y - a.y)) * kDeg;
        EXPECT_NEAR(AngleDiff(s.UpBearing(), west), 0, 2.0) << pos.X << "," << pos.Y;
        if (std::fabs(AngleDiff(west, 270)) > 10) ++offCentre;
    }
    EXPECT_GT(offCentre, 3u);  // the test saw places where west is not the screen's left
}

// The northern convention in both hemispheres: feathers on the same side of the staff at 45°S
// as at 45°N (north of a westerly's staff).
TEST_F(VectorRecordTest, FeathersOnTheSameSideInBothHemispheres) {
    LoadWind(files_.gfsWesterly);
    View(false, -30, 0, 0.15);
    VectorGrid = false;
    VectorShowCustom = true;
    VectorPlotting = true;
    ASSERT_TRUE(AddCustomVectorPoint(-30, 45));
    ASSERT_TRUE(AddCustomVectorPoint(-30, -45));
    const auto barbs = DrawBarbs();
    ASSERT_EQ(barbs.size(), 2u);
    for (const auto& [s, pos] : barbs) {
        SCOPED_TRACE(pos.Y);
        EXPECT_NEAR(AngleDiff(s.UpBearing(), 270), 0, 1.0);
        EXPECT_NEAR(AngleDiff(s.RightBearing(), 0), 0, 1.0);
    }
}

// Two frames, from 350° and from 10°: halfway the barb points north, not south.
TEST_F(VectorRecordTest, DirectionBlendsTheShortWayBetweenFrames) {
    LoadWind(files_.gfsWesterly, 2);
    View(false, -97.5, 38, 0.1);
    const double d0 = 350 / kDeg, d1 = 10 / kDeg;
    for (int f = 0; f < 2; ++f) {
        TGRIBDataField& d = VectorDirections[size_t(f)];
        for (size_t i = 0; i < d.Size(); ++i) d.Data()[i] = float(f == 0 ? d0 : d1);
    }
    LayerChanged(kVectors);
    r_.ContinuousAnimation = true;
    for (auto [pos, want] : {std::pair{0.0, 350.0}, {0.5, 0.0}, {0.75, 5.0}}) {
        SCOPED_TRACE(pos);
        GribFills[kVectors].subordinateFIdx = pos;
        const auto barbs = DrawBarbs();
        ASSERT_FALSE(barbs.empty());
        // The screen direction of bearing `want` at each point (the flat map stretches east-west
        // distances by 1 / cos(latitude)).
        for (const auto& [s, p] : barbs) {
            const double w = want / kDeg;
            const gfx::Vec3 a = r_.ProjectScene(r_.GeoToScene(p.Y, p.X));
            const gfx::Vec3 b = r_.ProjectScene(r_.GeoToScene(p.Y + 0.01 * std::cos(w), p.X + 0.01 * std::sin(w) / std::cos(p.Y / kDeg)));
            const double screen = std::atan2(b.x - a.x, -(b.y - a.y)) * kDeg;
            ASSERT_NEAR(AngleDiff(s.UpBearing(), screen), 0, 0.5) << p.X << "," << p.Y;
            // Never through the south.
            ASSERT_LT(std::fabs(AngleDiff(s.UpBearing(), 0)), 20);
        }
    }
}

}  // namespace
