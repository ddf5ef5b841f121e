// Saved pictures: our TGA, DDS and HDR writers read back by ImageMagick, the stamp in PNG text
// chunks, JPEG comments and the TGA/HDR headers, the world file's name and numbers, and the
// temporary-file-and-rename save.
#include <gtest/gtest.h>

#include <QImage>
#include <QImageReader>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "common/files.h"
#include "grib/grib.h"
#include "render/image_files.h"
#include "test_support.h"

using namespace nimbrel;

namespace {

// 7 × 5 pixels: primaries, greys, and values that exercise every bit of a channel.
std::vector<uint32_t> TestPattern(int w, int h) {
    std::vector<uint32_t> px(size_t(w) * h);
    const uint32_t fixed[] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF,
                              0xFF000000, 0xFF808080, 0xFF010203};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            size_t i = size_t(y) * w + x;
            px[i] = y == 0 ? fixed[x % 7]
                           : 0xFF000000u | uint32_t((x * 37 + y * 11) % 256) << 16 |
                                 uint32_t((x * 5 + y * 71) % 256) << 8 | uint32_t((x * y * 13) % 256);
        }
    return px;
}

int MaxChannelDiff(uint32_t a, uint32_t b) {
    int d = 0;
    for (int s = 0; s < 24; s += 8) d = std::max(d, std::abs(int((a >> s) & 0xFF) - int((b >> s) & 0xFF)));
    return d;
}

// ImageMagick's convert, found on PATH; empty when missing.
std::string ConvertProgram() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin";
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(at, end - at) + "/convert";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return {};
}
bool HaveImageMagick() { return !ConvertProgram().empty(); }

// The file decoded by ImageMagick into an 8-bit PNG (colour values kept as stored).
bool ReadThroughImageMagick(const std::string& path, QImage* out) {
    std::string png = path + ".im.png";
    TRunResult r;
    std::string text = RunCaptureOutput({ConvertProgram(), path, "-set", "colorspace", "sRGB", "-depth", "8",
                                         "PNG24:" + png},
                                        ExtractFilePath(path), &r);
    if (!r.Ok() || r.exitCode != 0) {
        ADD_FAILURE() << "convert failed on " << path << ": " << text;
        return false;
    }
    *out = QImage(QString::fromStdString(png)).convertToFormat(QImage::Format_RGB32);
    return !out->isNull();
}

TImageStamp SampleStamp() {
    TImageStamp s;
    s.version = ProgramVersionText();
    s.entries.push_back({"GFS 0.25", "2024-06-01 12Z", "F006", "2024-06-01 18:00 UTC",
                         "1:0:d=2024060112:TMP:2 m above ground:6 hour fcst:",
                         "http://127.0.0.1:8080/gfs.t12z.pgrb2.0p25.f006 bytes 0-1023"});
    return s;
}

}  // namespace

// Every format of the save dialog, written and read back by a reader that is not ours.
TEST(ImageFiles, EveryFormatReadsBackAsThePattern) {
    if (!HaveImageMagick()) GTEST_SKIP() << "ImageMagick's convert is not installed";
    const std::string dir = test::ScratchDir("image_files");
    // JPEG is lossy: its case is four 8 × 8 blocks of one colour each, which it keeps.
    std::vector<uint32_t> blocks(16 * 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            blocks[size_t(y) * 16 + x] = (y < 8 ? (x < 8 ? 0xFFC02020 : 0xFF20A040)
                                                : (x < 8 ? 0xFF3040C0 : 0xFF808080));
    struct Case {
        const char* name;
        int tolerance;
        bool blocks;
    } cases[] = {{"p.png", 0, false}, {"p.bmp", 0, false}, {"p.dib", 0, false},
                 {"p.tga", 0, false}, {"p.dds", 0, false}, {"p.hdr", 1, false},
                 {"p.jpg", 8, true},  {"p.jpeg", 8, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int w = c.blocks ? 16 : 7, h = c.blocks ? 16 : 5;
        const std::vector<uint32_t> px = c.blocks ? blocks : TestPattern(w, h);
        std::string err;
        ASSERT_TRUE(gfx::SaveImageFile(px, w, h, dir + c.name, nullptr, &err)) << err;
        QImage back;
        ASSERT_TRUE(ReadThroughImageMagick(dir + c.name, &back));
        ASSERT_EQ(back.width(), w);
        ASSERT_EQ(back.height(), h);
        int worst = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // JPEG's chroma is smoothed across block edges; the blocks' insides count.
                if (c.blocks && (x % 8 < 2 || x % 8 > 5 || y % 8 < 2 || y % 8 > 5)) continue;
                worst = std::max(worst, MaxChannelDiff(back.pixel(x, y), px[size_t(y) * w + x]));
            }
        EXPECT_LE(worst, c.tolerance);
    }
}

// The file kind follows the extension, not Qt's guess: a ".tga" is a Targa, ".dds" a DDS.
TEST(ImageFiles, HeadersOfOurOwnWriters) {
    const std::vector<uint32_t> px = TestPattern(3, 2);
    auto tga = gfx::EncodeTga(px, 3, 2, "id");
    ASSERT_EQ(tga.size(), 18u + 2 + 3 * 2 * 4);
    EXPECT_EQ(tga[0], 2);   // ID length
    EXPECT_EQ(tga[2], 2);   // uncompressed true colour
    EXPECT_EQ(tga[16], 32);
    EXPECT_EQ(tga[17], 0x28) << "top-down rows with 8 alpha bits";
    EXPECT_EQ(tga[20], 0x00) << "first pixel red: blue byte first";
    EXPECT_EQ(tga[22], 0xFF);
    auto dds = gfx::EncodeDds(px, 3, 2);
    ASSERT_EQ(dds.size(), 128u + 3 * 2 * 4);
    EXPECT_EQ(std::string(dds.begin(), dds.begin() + 4), "DDS ");
    auto hdr = gfx::EncodeHdr(px, 3, 2, {"a comment"});
    std::string head(hdr.begin(), hdr.begin() + 70);
    EXPECT_EQ(head.rfind("#?RADIANCE\n# a comment\n", 0), 0u) << head;
    EXPECT_NE(head.find("-Y 2 +X 3\n"), std::string::npos);
    // A value 1 (255) in the HDR decodes to exactly 1.0 = mantissa 128 × 2^(129 − 136).
    size_t data = hdr.size() - 3 * 2 * 4;
    EXPECT_EQ(hdr[data + 0], 128);
    EXPECT_EQ(hdr[data + 3], 129);
}

// A failed save says why and leaves the file that was there; a good save leaves no temporary.
TEST(ImageFiles, WriteErrorsAreReportedAndSavesAreAtomic) {
    const std::string dir = test::ScratchDir("image_files_atomic");
    const std::vector<uint32_t> px = TestPattern(4, 4);
    std::string err;
    EXPECT_FALSE(gfx::SaveImageFile(px, 4, 4, dir + "missing/folder/x.png", nullptr, &err));
    EXPECT_NE(err.find("missing/folder/x.png"), std::string::npos) << err;
    err.clear();
    EXPECT_FALSE(gfx::SaveImageFile(px, 5, 4, dir + "short.png", nullptr, &err));
    EXPECT_FALSE(err.empty());
    for (const char* name : {"a.png", "a.tga", "a.hdr"}) {
        ASSERT_TRUE(gfx::SaveImageFile(px, 4, 4, dir + name));
        ASSERT_TRUE(gfx::SaveImageFile(px, 4, 4, dir + name)) << "over an older file";
    }
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
        ++files;
    }
    EXPECT_EQ(files, 3);
}

// The stamp lands where each format keeps text; BMP and DDS carry none.
TEST(ImageFiles, StampInPngTextJpegCommentTgaIdAndHdrHeader) {
    const std::string dir = test::ScratchDir("image_files_stamp");
    const std::vector<uint32_t> px = TestPattern(8, 8);
    const TImageStamp stamp = SampleStamp();
    for (const char* name : {"s.png", "s.jpg", "s.tga", "s.hdr", "s.bmp", "s.dds"})
        ASSERT_TRUE(gfx::SaveImageFile(px, 8, 8, dir + name, &stamp)) << name;

    QImageReader png(QString::fromStdString(dir + "s.png"));
    EXPECT_EQ(png.text("Nimbrel.Model").toStdString(), "GFS 0.25");
    EXPECT_EQ(png.text("Nimbrel.Run").toStdString(), "2024-06-01 12Z");
    EXPECT_EQ(png.text("Nimbrel.ForecastHour").toStdString(), "F006");
    EXPECT_EQ(png.text("Nimbrel.ValidTime").toStdString(), "2024-06-01 18:00 UTC");
    EXPECT_EQ(png.text("Nimbrel.Product").toStdString(), stamp.entries[0].product);
    EXPECT_EQ(png.text("Source").toStdString(), stamp.entries[0].source);
    EXPECT_EQ(png.text("Software").toStdString(), ProgramVersionText());
    EXPECT_NE(png.text("Description").toStdString().find("F006"), std::string::npos);

    std::string jpg, tga, hdr, bmp, dds;
    ASSERT_TRUE(ReadFileText(dir + "s.jpg", jpg));
    ASSERT_TRUE(ReadFileText(dir + "s.tga", tga));
    ASSERT_TRUE(ReadFileText(dir + "s.hdr", hdr));
    ASSERT_TRUE(ReadFileText(dir + "s.bmp", bmp));
    ASSERT_TRUE(ReadFileText(dir + "s.dds", dds));
    EXPECT_NE(jpg.find("TMP:2 m above ground"), std::string::npos) << "JPEG comment";
    EXPECT_NE(tga.substr(18, 255).find("GFS 0.25 run 2024-06-01 12Z F006"), std::string::npos);
    EXPECT_NE(hdr.find("# GFS 0.25 run 2024-06-01 12Z F006"), std::string::npos);
    EXPECT_EQ(bmp.find("GFS 0.25"), std::string::npos);
    EXPECT_EQ(dds.find("GFS 0.25"), std::string::npos);
}

// ---- world files ----

TEST(WorldFile, NamesKeepThreeLetterRuleAndMendJpeg) {
    const std::pair<const char*, const char*> names[] = {
        {"/t/map.png", "/t/map.pgw"},  {"/t/map.jpg", "/t/map.jgw"},
        {"/t/map.jpeg", "/t/map.jgw"}, {"/t/map.bmp", "/t/map.bpw"},
        {"/t/map.tga", "/t/map.taw"},  {"/t/map.dds", "/t/map.dsw"},
        {"/t/map.hdr", "/t/map.hrw"},  {"/t/map.dib", "/t/map.dbw"},
        {"/t/a.b/map", "/t/a.b/map.wld"}};
    for (const auto& [image, world] : names) EXPECT_EQ(WorldFileName(image), world) << image;
}

// A panel 800 × 400 showing lon −120…−40, lat 50…10 (0.1° per pixel): images of 1×, 3× and an
// aspect unlike the panel's show the same extent, so their pixels are smaller in proportion,
// and the numbers place the centre of the top-left pixel.
TEST(WorldFile, NumbersForImageSizesOfThePanelsView) {
    TMapScale s;
    s.x = 0.1;
    s.y = -0.1;
    s.topLeft = {-120, 50};
    s.bottomRight = {-40, 10};
    struct Case {
        int w, h;
        double dx, dy;
    } cases[] = {{800, 400, 0.1, -0.1}, {2400, 1200, 0.1 / 3, -0.1 / 3}, {1000, 1000, 0.08, -0.04}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        TWorldFile wf;
        std::string why;
        ASSERT_TRUE(MakeWorldFile(s, 800, 400, c.w, c.h, false, 0, &wf, &why)) << why;
        EXPECT_NEAR(wf.dx, c.dx, 1e-9);
        EXPECT_NEAR(wf.dy, c.dy, 1e-9);
        EXPECT_EQ(wf.rotX, 0);
        EXPECT_EQ(wf.rotY, 0);
        EXPECT_NEAR(wf.lon, -120 + c.dx / 2, 1e-9) << "centre of the top-left pixel, not its corner";
        EXPECT_NEAR(wf.lat, 50 + c.dy / 2, 1e-9);
        // The last pixel's centre lies half a pixel inside the bottom-right corner.
        EXPECT_NEAR(wf.lon + (c.w - 1) * wf.dx, -40 - c.dx / 2, 1e-9);
        EXPECT_NEAR(wf.lat + (c.h - 1) * wf.dy, 10 - c.dy / 2, 1e-9);
    }
}

TEST(WorldFile, NoneForTiltedOrGlobeViews) {
    TMapScale s;
    s.x = 0.1;
    s.y = -0.1;
    TWorldFile wf;
    std::string why;
    EXPECT_FALSE(MakeWorldFile(s, 800, 400, 800, 400, true, 0, &wf, &why));
    EXPECT_NE(why.find("globe"), std::string::npos) << why;
    why.clear();
    EXPECT_FALSE(MakeWorldFile(s, 800, 400, 800, 400, false, 20, &wf, &why));
    EXPECT_NE(why.find("tilted"), std::string::npos) << why;
}

TEST(WorldFile, TextHasPointDecimalsUnderAnyLocale) {
    TWorldFile wf{0.025, 0, 0, -0.0125, -100.5, 45.25};
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    std::string keep = old ? old : "C";
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");  // decimal comma where the locale exists
    std::string text = WorldFileText(wf);
    std::setlocale(LC_NUMERIC, keep.c_str());
    EXPECT_EQ(text, "0.025\r\n0.0\r\n0.0\r\n-0.0125\r\n-100.5\r\n45.25\r\n");
    const std::string dir = test::ScratchDir("world_file_text");
    std::string err;
    ASSERT_TRUE(SaveWorldFile(dir + "m.jpeg", wf, &err)) << err;
    std::string back;
    ASSERT_TRUE(ReadFileText(dir + "m.jgw", back));
    EXPECT_EQ(back, text);
}
