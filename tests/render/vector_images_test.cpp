// The glyph images as the image maker draws them: sizes, white only, the barb cells (station,
// staff upwards, feathers on the right, the elements of each speed), and the contact sheet for
// review ("vector_glyphs_sheet.png").
#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>

#include "tools/imagemaker/images.h"
#include "tools/imagemaker/vector_glyphs.h"

using namespace nimbrel::images;

namespace {

// Separate runs of lit pixels (alpha > 128) down column x of a barb cell.
int RunsDown(const QImage& img, int x) {
    int runs = 0;
    bool in = false;
    for (int y = 0; y < img.height(); ++y) {
        const bool lit = qAlpha(img.pixel(x, y)) > 128;
        if (lit && !in) ++runs;
        in = lit;
    }
    return runs;
}
// Lit pixels in columns x0 … x1.
int LitBetween(const QImage& img, int x0, int x1) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = x0; x <= x1; ++x) n += qAlpha(img.pixel(x, y)) > 128;
    return n;
}

// The longest run of lit pixels down column x.
int LongestRun(const QImage& img, int x) {
    int best = 0, run = 0;
    for (int y = 0; y < img.height(); ++y) {
        run = qAlpha(img.pixel(x, y)) > 128 ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}
int RightmostLit(const QImage& img) {
    int r = -1;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (qAlpha(img.pixel(x, y)) > 128) r = std::max(r, x);
    return r;
}

TEST(VectorImages, SizesAndWhiteForTinting) {
    struct {
        const char* name;
        int w, h;
    } cases[] = {{"TextBg.png", 32, 32}, {"Scalar.png", 64, 64}, {"Vector.png", 64, 64}, {"Vector2.png", 64, 64},
                 {"ext.png", 32, 64},    {"WindBarbSheet3.png", 192, 512}};
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        const QImage img = DrawShippedImage(c.name);
        ASSERT_FALSE(img.isNull());
        EXPECT_EQ(img.width(), c.w);
        EXPECT_EQ(img.height(), c.h);
        int lit = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                const QRgb p = img.pixel(x, y);
                if (qAlpha(p) == 0) continue;
                ++lit;
                ASSERT_EQ(qRed(p) + qGreen(p) + qBlue(p), 3 * 255) << x << "," << y;  // white; alpha carries the shape
            }
        EXPECT_GT(lit, 50);
    }
    // The arrows point up: their tip (first lit row) lies above the centre (33, 30), on its column.
    for (const char* name : {"Vector.png", "Vector2.png"}) {
        const QImage img = DrawShippedImage(name);
        int top = -1;
        for (int y = 0; y < 64 && top < 0; ++y)
            if (qAlpha(img.pixel(33, y)) > 128) top = y;
        EXPECT_GE(top, 0) << name;
        EXPECT_LT(top, 10) << name;
        EXPECT_GT(qAlpha(img.pixel(33, 30)), 128) << name;
    }
    EXPECT_GT(qAlpha(DrawShippedImage("Scalar.png").pixel(32, 32)), 200);
    EXPECT_GT(qAlpha(DrawShippedImage("ext.png").pixel(16, 32)), 100);
}

TEST(VectorImages, BarbCellsShowTheirSpeed) {
    const QImage sheet = DrawWindBarbSheet();
    auto cell = [&](int k) { return sheet.copy((k % 6) * 32, (k / 6) * 32, 32, 32); };
    for (int k = 0; k < 96; ++k) {
        SCOPED_TRACE(k);
        const QImage c = cell(k);
        // The station and the staff: column 5 lit from near the top to the station at the bottom.
        EXPECT_GT(qAlpha(c.pixel(5, 30)), 128);
        EXPECT_GT(qAlpha(c.pixel(5, 16)), 128);
        EXPECT_GT(qAlpha(c.pixel(5, 4)), 128);
        // Nothing left of the staff: the feathers are on its right.
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 2; ++x) ASSERT_LT(qAlpha(c.pixel(x, y)), 40) << x << "," << y;
    }
    // 5: one half barb (short); 10: one full barb; 20: two; 35: three and a half; 50: a pennant.
    EXPECT_LT(RightmostLit(cell(0)), 18);
    EXPECT_GE(RightmostLit(cell(1)), 23);
    EXPECT_EQ(RunsDown(cell(1), 16), 1);
    EXPECT_EQ(RunsDown(cell(3), 16), 2);
    EXPECT_EQ(RunsDown(cell(6), 16), 3);  // the half barb does not reach x = 16
    EXPECT_GT(LitBetween(cell(6), 6, 15), LitBetween(cell(5), 6, 15) + 8);  // but 35 has one more than 30
    // The pennant is filled: a solid run across it, where a barb is only its pen wide.
    EXPECT_EQ(RunsDown(cell(9), 9), 1);
    EXPECT_GE(LongestRun(cell(9), 9), 4);
    EXPECT_LE(LongestRun(cell(1), 12), 3);
}

TEST(VectorImages, ContactSheetForReview) {
    const QImage sheet = DrawVectorGlyphContactSheet();
    ASSERT_FALSE(sheet.isNull());
    EXPECT_TRUE(sheet.save(QString(NIMBREL_TEST_TMP) + "/vector_glyphs_sheet.png"));
}

}  // namespace
