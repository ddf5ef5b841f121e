// The placefile parser on placefiles written here: real-world shapes (warning outlines,
// spotter objects, coloured triangles, images, icon sheets), the format's edge cases and
// hostile inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>

#include "common/files.h"
#include "common/paths.h"
#include "common/strings.h"
#include "placefile_fixtures.h"
#include "placefiles/placefile.h"

using namespace nimbrel;
namespace fs = std::filesystem;

namespace {

// One letter per command kind, in file order.
std::string Kinds(const TMapPlacefileLayer& L) {
    // Indexed by the numeric command kind, so the letter order must follow the kind enumeration;
    // the cases below read T as Threshold, C Color, I Icon, B Object, E End:, X Text, L Line, R
    // Triangles, M Image, P Polygon and N Place.
    static const char k[] = "TCIBEXLRMPN";
    std::string s;
    for (const auto& c : L.Commands) s += k[int(c->kind)];
    return s;
}

template <class C>
C& Cmd(TMapPlacefileLayer& L, size_t i) {
    // at() throws on a short list, so a missing command fails the test instead of reading past the
    // end; the cast does not check the kind, and each case compares its kinds string first to show
    // which class sits at index i.
    return static_cast<C&>(*L.Commands.at(i));
}

struct ParseCase {
    const char* name;
    std::string text;
    std::string kinds;                  // expected command letters
    std::vector<std::string> messages;  // expected message lines, in order (without CR LF)
    // Optional extra assertions run after the kinds and messages match; cases with nothing more to
    // check leave it empty.
    std::function<void(TMapPlacefileLayer&)> check;
};

// gtest prints a failing parameter through this, so only the case name is shown rather than the
// whole placefile text.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class PlacefileParse : public ::testing::TestWithParam<ParseCase> {};

// A 64 × 32 PNG sheet of 16 × 16 icons and a 64 × 32 TIFF sheet of 32 × 32 icons beside the
// placefile; an 8 × 8 PNG image.
std::string WriteResources(const std::string& dir) {
    fs::create_directories(dir);
    // 4 columns × 2 rows of 16-pixel icons fill exactly 64 × 32, giving the eight textures
    // SpotterObjects expects.
    EXPECT_TRUE(test::WritePng(dir + "spotter.png", test::SheetPixels(4, 2, 16, 16), 64, 32, false));
    // 2 × 1 icons of 32 pixels; the last argument is the alpha the TiffSheet case expects the
    // parser to ignore.
    EXPECT_TRUE(test::WriteTiff(dir + "sheet.tif", test::SheetPixels(2, 1, 32, 32), 64, 32, 128));
    std::vector<uint32_t> img(64, 0xFF2080C0);
    // Opaque black in the first pixel is the colour key that ImageWithTextureCoordinates expects
    // to be cleared to 0.
    img[0] = 0xFF000000;
    EXPECT_TRUE(test::WritePng(dir + "radar.png", img, 8, 8, false));
    return dir;
}

TEST_P(PlacefileParse, CommandsFieldsAndMessages) {
    const ParseCase& c = GetParam();
    // Each test gets its own scratch folder, so resources and placefiles from other tests cannot
    // leak in.
    const std::string tmp = test::PlacefileScratch("pf_parse");
    const std::string dir = WriteResources(tmp + "files/");
    const std::string path = dir + "test.txt";
    // The placefile is written beside its resources so bare names such as "spotter.png" resolve to
    // this folder.
    test::WriteText(path, c.text);
    TMapPlacefileLayer L(path);
    // The second argument is false here and true in GlobeModeWritesSceneCoordinates, where it sets
    // L.Globe.
    L.Parse(path, false);
    EXPECT_EQ(Kinds(L), c.kinds);
    // Cases with no messages still reach the assertions below only if splitting an empty string
    // yields one empty piece, which the pop then removes.
    std::vector<std::string> msgs = Explode("\r\n", L.eMessages);
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back(), "") << "every message ends with CR LF";
    msgs.pop_back();
    EXPECT_EQ(msgs, c.messages);
    if (c.check) c.check(L);
    // Local resource copies are gone again; nothing but the cache folder was written.
    if (fs::is_directory(PlacefileCacheDir())) {
        // rfind with position 0 is a starts-with test: any cache entry named "icon…" counts as a
        // leftover local copy.
        for (const auto& e : fs::directory_iterator(PlacefileCacheDir()))
            EXPECT_EQ(e.path().filename().string().rfind("icon", 0), std::string::npos) << e.path();
    }
}

const ParseCase kCases[] = {
    {"WarningOutline",
     "Title: Severe Thunderstorm Warnings ; issued by the test\n"
     "Refresh: 2\n"
     "Threshold: 999\n"
     "Color: 255 255 0\n"
     "Line: 3, 0, \"Severe Thunderstorm Warning\\nUntil 5:45 PM\"\n"
     "35.0,-97.0\n35.5,-97.0\n35.5,-96.5\n35.0,-97.0\n"
     "End:\n"
     "Polygon:\n"
     "35.0,-97.0,255,0,0,128\n35.0,-96.0\n36.0,-96.0\n35.0,-97.0\n"
     "35.2,-96.8\n35.2,-96.6\n35.4,-96.6\n"
     "End:\n",
     "TCLP",
     {},
     [](TMapPlacefileLayer& L) {
         // The part after ';' is a comment and is cut, along with the blank before it.
         EXPECT_EQ(L.Title, "Severe Thunderstorm Warnings");
         EXPECT_EQ(L.Refresh, 2);
         // Only Refresh: was given, so RefreshSeconds keeps -1.
         EXPECT_EQ(L.RefreshSeconds, -1);
         EXPECT_FLOAT_EQ(Cmd<TMapPlacefileDrawingCommand_Threshold>(L, 0).value, 999);
         // 255 255 0 packs as alpha FF, red FF, green FF, blue 00.
         EXPECT_EQ(Cmd<TMapPlacefileDrawingCommand_Color>(L, 1).value, 0xFFFFFF00u);
         auto& line = Cmd<TMapPlacefileDrawingCommand_Line>(L, 2);
         EXPECT_EQ(line.width, 3);
         // The two-character escape \n in hover text becomes CR LF.
         EXPECT_EQ(line.hoverText, "Severe Thunderstorm Warning\r\nUntil 5:45 PM");
         ASSERT_EQ(line.vertices.size(), 4u);
         // Vertices store longitude in X and latitude in Y: the pair 35.5,-97.0 gives X -97.0 and
         // Y 35.5.
         EXPECT_DOUBLE_EQ(line.vertices[1].X, -97.0);
         EXPECT_DOUBLE_EQ(line.vertices[1].Y, 35.5);
         EXPECT_FALSE(line.vb) << "wide lines are drawn from their vertices";
         auto& poly = Cmd<TMapPlacefileDrawingCommand_Polygon>(L, 3);
         // The first four vertices return to 35.0,-97.0 and close one contour; the next three form
         // the second.
         ASSERT_EQ(poly.staticVP.size(), 2u) << "two contours, each tessellated on its own";
         EXPECT_TRUE(poly.buffer.empty());
         // The first contour is one triangle in the polygon's colour (alpha 128).
         const auto& tri = poly.staticVP[0]->Chunk(0).ColouredList();
         ASSERT_GE(tri.size(), 3u);
         // The fields 255,0,0,128 give alpha 0x80 in the top byte and red in the next: 0x80FF0000.
         EXPECT_EQ(tri[0].color, 0x80FF0000u);
         EXPECT_FALSE(L.pTesselator) << "the tessellator lives only while parsing";
     }},
    {"SpotterObjects",
     "Title: Spotters\n"
     "IconFile: 1, 16, 16, 8, 8, \"spotter.png\"\n"
     "Font: 1, 12, 1, \"Courier New\"\n"
     "Object: 35.5, -97.5\n"
     "Icon: 0,0,000,1,5,\"Spotter: Jo Smith\\nPhone 555-0100\"\n"
     "Text: 15, 10, 1, \"Jo\"\n"
     "End:\n"
     "Text: 35.0, -98.0, 1, \"Town\", \"Hover\\ntext\"\n",
     "BIXEX",
     {},
     [](TMapPlacefileLayer& L) {
         // IconFile slot 1 lands in Icons[0]; slots are one-based.
         ASSERT_TRUE(L.Icons[0].Loaded);
         EXPECT_EQ(L.Icons[0].HotX, 8);
         ASSERT_EQ(L.PointSprites.size(), 1u);
         // 64 / 16 = 4 columns and 32 / 16 = 2 rows give 8 textures.
         ASSERT_EQ(L.PointSprites[0].Textures.size(), 8u) << "64 x 32 sheet of 16 x 16 icons";
         // Icon 5 is the first icon of the second row; its top-left pixel is black (transparent).
         const auto& icon5 = L.PointSprites[0].Textures[4];
         // 16 × 16 pixels at 4 bytes each is 1024 bytes.
         ASSERT_EQ(icon5.texData.size(), 16u * 16 * 4);
         uint32_t p0, p1;
         std::memcpy(&p0, icon5.texData.data(), 4);
         // Byte offset 4 × 17 is pixel 17, row 1 column 1 of a 16-wide icon, away from the black
         // corner.
         std::memcpy(&p1, icon5.texData.data() + 4 * 17, 4);
         EXPECT_EQ(p0, 0u);
         EXPECT_EQ(p1, test::IconColour(5));
         EXPECT_EQ(L.Fonts[0].name, "Courier New");
         // The font size of 12 is stored negated.
         EXPECT_EQ(L.Fonts[0].size, -12);
         EXPECT_TRUE(L.Fonts[0].create);
         auto& obj = Cmd<TMapPlacefileDrawingCommand_ObjectBegin>(L, 0);
         EXPECT_DOUBLE_EQ(obj.pt.X, -97.5);
         auto& icon = Cmd<TMapPlacefileDrawingCommand_Icon>(L, 1);
         // Inside Object: the icon's coordinates are pixel offsets from the object point, so
         // eCoord is set.
         EXPECT_TRUE(icon.eCoord);
         EXPECT_EQ(icon.iId, 5);
         EXPECT_EQ(icon.hoverText, "Spotter: Jo Smith\r\nPhone 555-0100");
         auto& inside = Cmd<TMapPlacefileDrawingCommand_Text>(L, 2);
         EXPECT_TRUE(inside.eCoord);
         EXPECT_DOUBLE_EQ(inside.pt.X, 10) << "the second number is the x offset";
         EXPECT_DOUBLE_EQ(inside.pt.Y, 15);
         // Index 3 is the End: closing the object; the town text follows it outside any object.
         auto& town = Cmd<TMapPlacefileDrawingCommand_Text>(L, 4);
         EXPECT_FALSE(town.eCoord);
         EXPECT_DOUBLE_EQ(town.pt.X, -98.0);
         EXPECT_EQ(town.text, "Town");
         EXPECT_EQ(town.hoverText, "Hover\r\ntext");
     }},
    {"ColouredTriangles",
     "Color: 0 0 255\n"
     "Triangles:\n30, -90\n31, -90, 255, 0, 0\n31, -89, 0, 255, 0, 128\n30, -89, 1, 2\nEnd:\n",
     "CR",
     {},
     [](TMapPlacefileLayer& L) {
         auto& t = Cmd<TMapPlacefileDrawingCommand_Triangle>(L, 1);
         // Each of the four vertex lines gives one vertex, whatever its field count.
         ASSERT_EQ(t.vbData.size(), 4u);
         // 64 bytes over 4 vertices is 16 bytes per vertex.
         EXPECT_EQ(t.VbSize(), 64u);
         EXPECT_TRUE(t.vertices.empty());
         // Two fields take the current colour, here the blue set by Color: 0 0 255.
         EXPECT_EQ(t.vbData[0].color, 0xFF0000FFu);
         EXPECT_EQ(t.vbData[1].color, 0xFFFF0000u);
         // Six fields carry an alpha of 128, which lands in the top byte as 0x80.
         EXPECT_EQ(t.vbData[2].color, 0x8000FF00u);
         EXPECT_EQ(t.vbData[3].color, 0xFF0000FFu) << "four fields take the current colour";
         // The third vertex line is "31, -89": X gets the longitude -89 and Y the latitude 31.
         EXPECT_FLOAT_EQ(t.vbData[2].x, -89);
         EXPECT_FLOAT_EQ(t.vbData[2].y, 31);
     }},
    {"ImageWithTextureCoordinates",
     "Image: \"radar.png\"\n40, -100, 0, 0\n40, -90, 1\n30, -90, 1, 1\nEnd:\n",
     "M",
     {},
     [](TMapPlacefileLayer& L) {
         ASSERT_EQ(L.Images.size(), 1u);
         // The 8 × 8 PNG written by WriteResources.
         EXPECT_EQ(L.Images[0].W, 8);
         ASSERT_EQ(L.Images[0].pixels.size(), 64u);
         EXPECT_EQ(L.Images[0].pixels[0], 0u) << "opaque black is the colour key";
         EXPECT_EQ(L.Images[0].pixels[1], 0xFF2080C0u);
         // The image is read from a copy placed in the placefile cache, not from the folder beside
         // the placefile.
         EXPECT_TRUE(IsInPlacefileCache(L.Images[0].path)) << L.Images[0].path;
         auto& m = Cmd<TMapPlacefileDrawingCommand_Image>(L, 0);
         EXPECT_EQ(m.iId, 0);
         ASSERT_EQ(m.vbData.size(), 3u);
         EXPECT_FLOAT_EQ(m.vbData[1].tu, 1);
         // The vertex line "40, -90, 1" has three fields, so u is 1 and v defaults to 0.
         EXPECT_FLOAT_EQ(m.vbData[1].tv, 0) << "three fields: v is 0";
         EXPECT_FLOAT_EQ(m.vbData[2].tv, 1);
         // Image vertices are untinted white.
         EXPECT_EQ(m.vbData[0].Color, 0xFFFFFFFFu);
     }},
    {"TiffSheetStoredColoursAndHotSpotClamp",
     "IconFile: 2, 32, 32, 40, 16, sheet.tif\n",
     "",
     {},
     [](TMapPlacefileLayer& L) {
         ASSERT_TRUE(L.Icons[1].Loaded);
         // Slot 2 fills Icons[1] only; slot 1 stays unloaded.
         EXPECT_FALSE(L.Icons[0].Loaded);
         // A hot spot past the icon's 32-pixel width is clamped to 32; HotY 16 lies inside and is
         // kept.
         EXPECT_EQ(L.Icons[1].HotX, 32) << "hotX 40 for 32-pixel icons";
         EXPECT_EQ(L.Icons[1].HotY, 16);
         ASSERT_EQ(L.PointSprites.size(), 1u);
         // 64 / 32 = 2 columns and 32 / 32 = 1 row.
         ASSERT_EQ(L.PointSprites[0].Textures.size(), 2u);
         uint32_t p;
         // Texture 1 is icon 2; byte offset 4 × 33 is row 1 column 1 of a 32-wide icon.
         std::memcpy(&p, L.PointSprites[0].Textures[1].texData.data() + 4 * 33, 4);
         EXPECT_EQ(p, test::IconColour(2)) << "stored colour, opaque, although the file's alpha is 128";
     }},
    {"KeywordCaseAndBlankBeforeColon",
     "color: 255 0 0\nColor : 0 255 0\nTriangles:\n1,2\nEnd:\n",
     "CR",
     {},
     [](TMapPlacefileLayer& L) { EXPECT_EQ(Cmd<TMapPlacefileDrawingCommand_Triangle>(L, 1).vbData[0].color, 0xFFFF0000u); }},
    {"ColourSeparators",
     "Color: 255,0,0\nColor: 0, 255, 0\nTriangles:\n1,2\nEnd:\nColor: 0 256 0\n",
     "CCRC",
     {"Error: Color - bad data section. (Line 1) [0]"},
     [](TMapPlacefileLayer& L) {
         // Commas without blanks separate colour fields.
         EXPECT_EQ(Cmd<TMapPlacefileDrawingCommand_Color>(L, 0).value, 0xFFFF0000u);
         EXPECT_EQ(Cmd<TMapPlacefileDrawingCommand_Color>(L, 1).value, 0u) << "the failed command stays with 0";
         EXPECT_EQ(Cmd<TMapPlacefileDrawingCommand_Triangle>(L, 2).vbData[0].color, 0xFFFF0000u) << "colour unchanged";
         // Green 256 is not range-checked: 256 shifted by 8 is 0x10000, which carries into the red
         // byte.
         EXPECT_EQ(Cmd<TMapPlacefileDrawingCommand_Color>(L, 3).value, 0xFF010000u) << "256 spills into red";
     }},
    {"BadThresholdAndFirstLineNumber",
     "Threshold: abc\nRefreshSeconds: 2.5\nRefresh: 3.5\nRefresh: x\n",
     "",
     {"Error: Threshold - bad data section. (Line 0) [0]", "Error: Refresh - bad data section. (Line 3) [0]"},
     [](TMapPlacefileLayer& L) {
         // RefreshSeconds 2.5 rounds to 2 and Refresh 3.5 to 4, both to the even neighbour.
         EXPECT_EQ(L.RefreshSeconds, 2) << "halves go to even";
         // The failed Refresh: x does not overwrite the 4 from the line before.
         EXPECT_EQ(L.Refresh, 4);
     }},
    {"ExtraneousEndThenObject",
     "End:\nObject: 35,-97\nIcon: 35,-97,0,1,1\nText: 1,2,1,\"x\"\n",
     "EBIX",
     {"Warning: Apparently extraneous End: statement. (Line 0) [0]"},
     [](TMapPlacefileLayer& L) {
         // The stray End: is recorded and warned about, and the following Object: does not count
         // as an open object for its icon or text.
         EXPECT_FALSE(Cmd<TMapPlacefileDrawingCommand_Icon>(L, 2).eCoord) << "depth went -1, then back to 0";
         EXPECT_FALSE(Cmd<TMapPlacefileDrawingCommand_Text>(L, 3).eCoord);
     }},
    {"TextRules",
     "Text: 35,-97,1,\"a;b\"\nText: 35,-97,1,\"\"\"\"\nText: 35,-97,1,\"abc\nIcon: 35,-97,45,1,2,\"a, b\", c\n"
     "Place: 35, -97, \"Wichita\\nKS\"\n",
     "XXXIN",
     {},
     [](TMapPlacefileLayer& L) {
         // The ';' cut is made before quotes are considered, leaving only "a with its opening
         // quote.
         EXPECT_EQ(Cmd<TMapPlacefileDrawingCommand_Text>(L, 0).text, "\"a") << "the comment cut ignores quotes";
         EXPECT_EQ(Cmd<TMapPlacefileDrawingCommand_Text>(L, 1).text, "") << "four double quotes";
         EXPECT_EQ(Cmd<TMapPlacefileDrawingCommand_Text>(L, 2).text, "\"abc") << "unbalanced quote stays";
         auto& icon = Cmd<TMapPlacefileDrawingCommand_Icon>(L, 3);
         // 45 degrees become radians: 45 × π / 180 ≈ 0.7853982.
         EXPECT_NEAR(icon.angle, 0.7853982, 1e-6);
         EXPECT_EQ(icon.hoverText, "\"a, b\", c") << "fields past the sixth are joined with commas";
         // Place text keeps the two characters \n; only the surrounding quotes are removed.
         EXPECT_EQ(Cmd<TMapPlacefileDrawingCommand_Place>(L, 4).text, "Wichita\\nKS") << "Place texts are only unquoted";
     }},
    {"LineWidthOneKeepsVerticesOnlyWithHover",
     "Color: 10 20 30\nLine: 1, 0\n30,-90\n31,-91\nEnd:\nLine: 1, , \"hover\"\n30,-90\n31,-91\nEnd:\nLine: x, 0\n1,2\nEnd:\n",
     "CLLLE",
     {"Error: Line - bad data header. (Line 9) [0]", "Warning: Apparently extraneous End: statement. (Line 11) [0]"},
     [](TMapPlacefileLayer& L) {
         // Width 1 without hover text is built into a vertex buffer, and the vertex list is
         // emptied.
         auto& a = Cmd<TMapPlacefileDrawingCommand_Line>(L, 1);
         ASSERT_TRUE(a.vb);
         EXPECT_TRUE(a.vertices.empty());
         ASSERT_EQ(a.vb->ChunkCount(), 1u);
         ASSERT_EQ(a.vb->Chunk(0).ColouredList().size(), 2u);
         // 10, 20, 30 are 0x0A, 0x14, 0x1E in the low three bytes, with full alpha.
         EXPECT_EQ(a.vb->Chunk(0).ColouredList()[1].color, 0xFF0A141Eu);
         auto& b = Cmd<TMapPlacefileDrawingCommand_Line>(L, 2);
         // An empty flags field reads as 0, and the hover text keeps the vertices.
         EXPECT_EQ(b.flags, 0);
         EXPECT_EQ(b.vertices.size(), 2u);
     }},
    {"PolygonContoursCloseOnTheFirstVertex",
     "Polygon:\n0,0\n0,10\n10,10\n0,0\n20,20\n20,30\n30,30\n20,20\nEnd:\n",
     "P",
     {},
     [](TMapPlacefileLayer& L) {
         auto& p = Cmd<TMapPlacefileDrawingCommand_Polygon>(L, 0);
         // A contour closes when a vertex repeats its first; the second one closes too, so there
         // are two.
         EXPECT_EQ(p.staticVP.size(), 2u) << "A,B,C,A then D,E,F,D (left open)";
     }},
    {"SlotsOutsideOneToEight",
     "IconFile: 9, 16, 16, 8, 8, spotter.png\nIconFile: 0, 16, 16, 8, 8, spotter.png\nIconFile: -1, 16, 16, 8, 8, spotter.png\n"
     "IconFile: 2147483648, 16, 16, 8, 8, spotter.png\nFont: 9, 12, 0, Arial\nFont: 0, 12, 0, Arial\n",
     "",
     {"Error: IconFile - error assembling icon file. (Line 0) [0]", "Error: IconFile - error assembling icon file. (Line 1) [0]",
      "Error: IconFile - error assembling icon file. (Line 2) [0]", "Error: IconFile - error assembling icon file. (Line 3) [0]",
      "Error: Font - error assembling font. (Line 4) [0]", "Error: Font - error assembling font. (Line 5) [0]"},
     [](TMapPlacefileLayer& L) {
         // Slots 9, 0, -1 and 2147483648 all fail, so no icon sheet is built; the same bounds
         // apply to Font slots.
         EXPECT_TRUE(L.PointSprites.empty());
         for (const auto& s : L.Icons) EXPECT_FALSE(s.Loaded);
         for (const auto& f : L.Fonts) EXPECT_FALSE(f.create);
     }},
    {"MissingAndUnusableResources",
     "IconFile: 1, 16, 16, 8, 8, nothere.png\nIconFile: 1, 0, 16, 8, 8, spotter.png\nIconFile: 1, -4, 16, 8, 8, spotter.png\n"
     "Image: nothere.png\n1,2,0\nEnd:\nImage: test.txt\n",
     "E",
     {"Missing resource: \"nothere.png\" (Line 0) [2]", "Error: IconFile - error assembling icon file. (Line 1) [0]",
      "Error: IconFile - error assembling icon file. (Line 2) [0]", "Missing resource: \"nothere.png\" (Line 3) [2]",
      "Warning: Apparently extraneous End: statement. (Line 5) [0]", "Error: Image - error assembling image. (Line 6) [0]"},
     [](TMapPlacefileLayer& L) {
         // Missing files get a [2] "Missing resource" message, bad icon sizes and the text file
         // named as an image get [0] errors.
         EXPECT_TRUE(L.PointSprites.empty());
         // A failed Image: opens no block, so its vertex line is ignored and its End: is the
         // extraneous one.
         EXPECT_TRUE(L.Images.empty());
     }},
    {"NumbersAreStrict",
     "Threshold: nan\nThreshold: inf\nThreshold: 1e999\nThreshold: 0x10\nThreshold: 1,5\nThreshold: 1e3\n",
     "T",
     {"Error: Threshold - bad data section. (Line 0) [0]", "Error: Threshold - bad data section. (Line 1) [0]",
      "Error: Threshold - bad data section. (Line 2) [0]", "Error: Threshold - bad data section. (Line 3) [0]",
      "Error: Threshold - bad data section. (Line 4) [0]"},
     [](TMapPlacefileLayer& L) { EXPECT_FLOAT_EQ(Cmd<TMapPlacefileDrawingCommand_Threshold>(L, 0).value, 1000); }},
    {"ControlBytesAndWindows1252",
     std::string("Title: caf\xe9 \x1c \x93quoted\x94\nPlace: 1, 2, a\0b\n", 40),
     "N",
     {},
     [](TMapPlacefileLayer& L) {
         // The title is not valid UTF-8, so it is read as Windows-1252; byte 0x1c becomes 0x1d.
         EXPECT_EQ(L.Title, "caf\xc3\xa9 \x1d \xe2\x80\x9cquoted\xe2\x80\x9d");
         // The explicit length of 40 keeps the NUL byte, which survives in the Place text.
         EXPECT_EQ(Cmd<TMapPlacefileDrawingCommand_Place>(L, 0).text, std::string("a\0b", 3));
     }},
};

// Test names come from each case's name field.
INSTANTIATE_TEST_SUITE_P(Placefiles, PlacefileParse, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PlacefileParse, GlobeModeWritesSceneCoordinates) {
    const std::string tmp = test::PlacefileScratch("pf_globe");
    test::WriteText(tmp + "g.txt", "Object: 0, 90\nText: 3, 4, 1, x\nEnd:\nPlace: 0, 0, y\nLine: 2, 0\n0,0\n0,90\nEnd:\n");
    TMapPlacefileLayer L(tmp + "g.txt");
    // true selects globe mode, where map coordinates become scene coordinates.
    L.Parse(tmp + "g.txt", true);
    ASSERT_EQ(Kinds(L), "BXENL");
    auto& obj = Cmd<TMapPlacefileDrawingCommand_ObjectBegin>(L, 0);
    EXPECT_NEAR(obj.pt.X, 90, 1e-9);
    EXPECT_NEAR(obj.pt.Z, 0, 1e-9);
    // Only geographic points are converted; the text's "3, 4" stays a pixel offset with X 4.
    EXPECT_DOUBLE_EQ(Cmd<TMapPlacefileDrawingCommand_Text>(L, 1).pt.X, 4) << "object offsets stay pixels";
    EXPECT_NEAR(Cmd<TMapPlacefileDrawingCommand_Place>(L, 3).pt.Z, 90, 1e-9);
    EXPECT_TRUE(L.Globe);
}

TEST(PlacefileParse, MissingFileGivesAnEmptyLayerWithoutMessages) {
    test::PlacefileScratch("pf_missing");
    TMapPlacefileLayer L("/nonexistent/placefile.txt");
    // A missing file is not an error: the layer stays empty and no messages are written.
    L.Parse("/nonexistent/placefile.txt", false);
    EXPECT_TRUE(L.Commands.empty());
    EXPECT_EQ(L.eMessages, "");
}

// ---------------------------------------------------------------- hostile inputs

struct HostileCase {
    const char* name;
    std::function<std::string(const std::string& dir)> make;  // writes resources, returns the text
    std::function<void(TMapPlacefileLayer&)> check;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class PlacefileHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(PlacefileHostile, BoundedAndNoCrash) {
    const HostileCase& c = GetParam();
    const std::string tmp = test::PlacefileScratch("pf_hostile");
    const std::string dir = tmp + "files/";
    fs::create_directories(dir);
    const std::string path = dir + "hostile.txt";
    test::WriteText(path, c.make(dir));
    TMapPlacefileLayer L(path);
    L.Parse(path, false);
    // Whatever the input, the command list, total vertices and message text stay within their
    // caps.
    EXPECT_LE(L.Commands.size(), kPlacefileMaxCommands);
    EXPECT_LE(L.VertexCount(), kPlacefileMaxLayerVertices);
    // Room for kPlacefileMaxMessages lines plus one more, at about 200 bytes each.
    EXPECT_LE(L.eMessages.size(), (kPlacefileMaxMessages + 1) * 200) << "messages are capped";
    c.check(L);
    // Nothing was written outside the cache folder.
    for (const auto& e : fs::recursive_directory_iterator(tmp)) {
        if (!e.is_regular_file()) continue;
        const std::string p = e.path().string();
        EXPECT_TRUE(p.rfind(dir, 0) == 0 || p.rfind(PlacefileCacheDir(), 0) == 0) << p;
    }
}

const HostileCase kHostile[] = {
    {"TenMegabyteLine", [](const std::string&) { return "Title: " + std::string(10 << 20, 'x') + "\nTitle: ok\n"; },
     [](TMapPlacefileLayer& L) {
         EXPECT_EQ(L.Title, "ok");
         EXPECT_EQ(L.eMessages, "Error: line too long - skipped. (Line 0) [0]\r\n");
     }},
    {"MillionEnds",
     [](const std::string&) {
         std::string s;
         for (int i = 0; i < 1000000; ++i) s += "End:\n";
         return s;
     },
     [](TMapPlacefileLayer& L) {
         // Each End: at depth 0 is recorded with a warning, so commands stop at the cap and
         // messages end with a "Too many messages" note.
         EXPECT_EQ(L.Commands.size(), kPlacefileMaxCommands);
         EXPECT_NE(L.eMessages.find("Too many messages"), std::string::npos);
     }},
    {"TooManyVerticesInOneBlock",
     [](const std::string&) {
         std::string s = "Triangles:\n";
         for (size_t i = 0; i < kPlacefileMaxBlockVertices + 10; ++i) s += "1,2\n";
         return s + "End:\n";
     },
     [](TMapPlacefileLayer& L) {
         ASSERT_EQ(L.Commands.size(), 1u);
         // The block keeps the first kPlacefileMaxBlockVertices vertices, drops the rest and
         // reports it.
         EXPECT_EQ(Cmd<TMapPlacefileDrawingCommand_Triangle>(L, 0).vbData.size(), kPlacefileMaxBlockVertices);
         EXPECT_NE(L.eMessages.find("too many vertices"), std::string::npos);
     }},
    {"UnclosedBlocks", [](const std::string&) { return std::string("Line: 2, 0\n1,2\n3,4\nPolygon:\n1,2\nTriangles:\n1,2\n"); },
     [](TMapPlacefileLayer& L) {
         EXPECT_EQ(Kinds(L), "L") << "statements inside an open block are ignored";
         // The tessellator is released even when the file ends inside an open block.
         EXPECT_FALSE(L.pTesselator);
     }},
    {"HugeTiffHeader",
     [](const std::string& dir) {
         // The header declares 100000 × 100000 pixels, which the loader refuses.
         EXPECT_TRUE(test::WriteHugeTiffHeader(dir + "huge.tif", 100000, 100000));
         return std::string("IconFile: 1, 16, 16, 0, 0, huge.tif\n");
     },
     [](TMapPlacefileLayer& L) {
         EXPECT_TRUE(L.PointSprites.empty());
         EXPECT_EQ(L.eMessages, "Error: IconFile - error assembling icon file. (Line 0) [0]\r\n");
     }},
    {"NulAndSeparatorBytes", [](const std::string&) { return std::string("Ti\0tle: a\nTitle:\x1c\x1c\nColor:\0 1 2 3\n", 33); },
     [](TMapPlacefileLayer& L) { EXPECT_EQ(L.Title, "\x1d\x1d"); }},
    {"HugeNumbersInEveryField",
     [](const std::string&) {
         return std::string("Icon: 1e999, 2, 3, 4, 5\nIcon: 1, 2, 3, 4e300, 5\nText: 1, 2, 99999999999, x\n"
                            "Color: 1e300 -1e300 4294967296\nTriangles:\n1,2,1e300,1e300,1e300,1e300\nEnd:\n"
                            "Line: 99999999999, 0\nEnd:\nRefresh: 1e20\nFont: 1, 99999, 0, x\nObject: nan, 1\n");
     },
     [](TMapPlacefileLayer& L) {
         // Refresh: 1e20 is refused, leaving -1, and a font size of 99999 is refused.
         EXPECT_EQ(L.Refresh, -1);
         EXPECT_FALSE(L.Fonts[0].create);
         // Oversized fields in Icon, Text, Color, Triangles, Line and Object still leave their
         // commands recorded.
         EXPECT_EQ(Kinds(L), "IIXCRLEB");
     }},
    {"TraversalNames",
     [](const std::string& dir) {
         EXPECT_TRUE(test::WritePng(dir + "ok.png", std::vector<uint32_t>(4, 0xFFFF0000), 2, 2, false));
         return std::string("Image: ok.png/../../escape\n1,2,0\nEnd:\nImage: ../files/ok.png\n1,2,0\nEnd:\n");
     },
     [](TMapPlacefileLayer& L) {
         // The first name has no image extension: refused before anything is copied. The second
         // resolves to the same folder and is copied under a cache name.
         ASSERT_EQ(L.Images.size(), 1u);
         // The resource folder holds no other image, so the one loaded image is the cache copy of
         // ok.png.
         EXPECT_TRUE(IsInPlacefileCache(L.Images[0].path)) << L.Images[0].path;
     }},
};

INSTANTIATE_TEST_SUITE_P(Placefiles, PlacefileHostile, ::testing::ValuesIn(kHostile),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PlacefileHostile, RemotePlacefileNeverReadsLocalFiles) {
    const std::string tmp = test::PlacefileScratch("pf_remote_local");
    ASSERT_TRUE(test::WritePng(tmp + "secret.png", test::SheetPixels(1, 1, 4, 4), 4, 4, false));
    const std::string local = tmp + "copy.txt";
    test::WriteText(local, "IconFile: 1, 4, 4, 0, 0, " + tmp + "secret.png\nImage: " + tmp +
                               "secret.png\n1,2,0\nEnd:\nIconFile: 2, 4, 4, 0, 0, icons/rel.png\n");
    // The layer's location is a URL, so resource names resolve against it even though a local copy
    // is parsed.
    TMapPlacefileLayer L("http://127.0.0.1:9/feeds/pf.php?x=1");
    L.Parse(local, false);
    // Neither the absolute local path nor the relative name is read from disk, so nothing loads.
    EXPECT_TRUE(L.PointSprites.empty());
    EXPECT_TRUE(L.Images.empty());
    EXPECT_NE(L.eMessages.find("Missing resource: \"" + tmp + "secret.png\" (Line 0)"), std::string::npos) << L.eMessages;
    EXPECT_NE(L.eMessages.find("Missing resource: \"icons/rel.png\" (Line 4)"), std::string::npos) << L.eMessages;
}

// ---------------------------------------------------------------- helpers of the format

TEST(PlacefileFormat, Splits) {
    struct Case {
        std::string data;
        size_t tail;
        std::vector<std::string> quoted;
    } cases[] = {
        {"1, 2, \"a,b\", c", 6, {"1", "2", "\"a,b\"", "c"}},
        {"1,2,3", 2, {"1", "2,3", "3"}},
        {"a,\"b,c\",", 6, {"a", "\"b,c\","}},
        {"", 3, {""}},
    };
    for (const auto& c : cases) EXPECT_EQ(QuotedSplit(c.data, c.tail), c.quoted) << c.data;
    // PlainSplit ignores quotes and trims, and a trailing comma adds an empty piece.
    EXPECT_EQ(PlainSplit(" a , \"b,c\" ,"), (std::vector<std::string>{"a", "\"b", "c\"", ""}));
    EXPECT_EQ(Unquote("  \"x y\" "), "x y");
    // A lone quote has no pair and stays.
    EXPECT_EQ(Unquote("\""), "\"");
    EXPECT_EQ(PlacefileText("\"\","), "");
    // Blanks and quotes are removed and \n becomes CR LF.
    EXPECT_EQ(PlacefileText(" \"a\\nb\" "), "a\r\nb");
}

TEST(PlacefileFormat, ResourcePathsAndCacheNames) {
    const std::string tmp = test::PlacefileScratch("pf_paths");
    struct Case {
        std::string location, name, expected;
    } cases[] = {
        {"http://h.example/a/b/pf.txt", "icons/x.png", "http://h.example/a/b/icons/x.png"},
        {"http://h.example/a/b/pf.txt?lat=1", "../x.png", "http://h.example/a/x.png"},
        {"http://h.example/pf.txt", "../../../etc/x.png", "http://h.example/etc/x.png"},
        {"http://h.example/a/pf.txt", "/etc/passwd", "http://h.example/etc/passwd"},
        {"https://h.example/a/pf.txt", "http://other/x.png", "http://other/x.png"},
        {"/home/u/pf/pf.txt", "icons\\x.png", "/home/u/pf/icons/x.png"},
        {"/home/u/pf/pf.txt", "../x.png", "/home/u/x.png"},
        {"/home/u/pf/pf.txt", "/abs/x.png", "/abs/x.png"},
    };
    for (const auto& c : cases) EXPECT_EQ(ResolveResourcePath(c.location, c.name), c.expected) << c.location << " + " << c.name;
    // The cache name ignores the scheme, so http and https give the same file.
    EXPECT_EQ(ResourceCacheName("https://h/x.png"), ResourceCacheName("http://h/x.png"));
    // The name is the FNV-1a hash of the URL with ".dat" in the placefile data folder.
    EXPECT_EQ(ResourceCacheName("http://h/x.png"), DataDir() + "placefile/" + std::to_string(Fnv1a("http://h/x.png")) + ".dat");
    EXPECT_TRUE(IsInPlacefileCache(PlacefileCacheDir() + "123.png"));
    // Only direct children of the cache folder count; ".." and subfolders do not.
    EXPECT_FALSE(IsInPlacefileCache(PlacefileCacheDir() + "../123.png"));
    EXPECT_FALSE(IsInPlacefileCache(PlacefileCacheDir() + "a/b.png"));
    EXPECT_FALSE(IsInPlacefileCache("/tmp/x.png"));
    EXPECT_EQ(PlacefileImageExtension("A.PNG"), "png");
    // An extension followed by more path components does not count, nor does a non-image one.
    EXPECT_EQ(PlacefileImageExtension("x.png/../../f"), "");
    EXPECT_EQ(PlacefileImageExtension("x.exe"), "");
    TMapPlacefileLayer L("http://h/pf.txt");
    // A remote layer's local copy uses the same hash with a ".tplacefile" extension.
    EXPECT_EQ(L.LocalPath, DataDir() + "placefile/" + std::to_string(Fnv1a("http://h/pf.txt")) + ".tplacefile");
}

TEST(PlacefileFormat, EncodingDetection) {
    EXPECT_TRUE(IsValidUtf8("plain \xc3\xa9"));
    EXPECT_FALSE(IsValidUtf8("caf\xe9"));
    // An overlong two-byte form of '/' is rejected.
    EXPECT_FALSE(IsValidUtf8("\xc0\xaf"));  // overlong
    // A UTF-16 surrogate encoded as UTF-8 is rejected.
    EXPECT_FALSE(IsValidUtf8("\xed\xa0\x80"));  // surrogate
    // 0x80 maps to the euro sign, 0xE9 to é, and the undefined 0x81 to U+0081.
    EXPECT_EQ(Windows1252ToUtf8("\x80\xe9\x81"), "\xe2\x82\xac\xc3\xa9\xc2\x81");
}

}  // namespace
