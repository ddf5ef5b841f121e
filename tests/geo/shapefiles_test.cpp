// Shapefile styles (the ".asty" line format), style assignment on shapefiles written here with
// shapelib, and the loader thread's queue.
#include <gtest/gtest.h>
#include <shapefil.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/dispatcher.h"
#include "common/files.h"
#include "common/paths.h"
#include "geo/shapefiles.h"
#include "shapefile_maker.h"
#include "test_support.h"

using namespace nimbrel;
namespace fs = std::filesystem;

namespace {

// ---- styles ----

struct ParseCase {
    // The text handed to ParseStyle. `want` is compared field by field only when `valid` is true,
    // so refused cases leave it default-built.
    const char* line;
    bool valid;
    TMapShapefileStyle want;
};

// Derives `global` from an empty field, so DEFAULTSTYLE cases pass "" for field and value. Border,
// polymode and filter keep their defaults and must be set on the result afterwards, as the Ohio
// case does.
TMapShapefileStyle Style(std::string field, std::string value, TShapefileRGBA c, float width, float t1, float t2) {
    TMapShapefileStyle s;
    s.field = std::move(field);
    s.value = std::move(value);
    s.global = s.field.empty();
    s.color = c;
    s.width = width;
    s.threshold1 = t1;
    s.threshold2 = t2;
    return s;
}

// Floats go through EXPECT_FLOAT_EQ, so tiny rounding from the text form passes. `what` is the
// style line, so a failure names its case.
void ExpectSameStyle(const TMapShapefileStyle& a, const TMapShapefileStyle& b, const std::string& what) {
    EXPECT_EQ(a.field, b.field) << what;
    EXPECT_EQ(a.value, b.value) << what;
    EXPECT_EQ(a.global, b.global) << what;
    EXPECT_EQ(a.color, b.color) << what;
    EXPECT_EQ(a.bordercolor, b.bordercolor) << what;
    EXPECT_FLOAT_EQ(a.width, b.width) << what;
    EXPECT_FLOAT_EQ(a.borderwidth, b.borderwidth) << what;
    EXPECT_FLOAT_EQ(a.threshold1, b.threshold1) << what;
    EXPECT_FLOAT_EQ(a.threshold2, b.threshold2) << what;
    EXPECT_FLOAT_EQ(a.filter, b.filter) << what;
    EXPECT_EQ(a.polymode, b.polymode) << what;
    EXPECT_EQ(a.border, b.border) << what;
}

}  // namespace

// The cases show what the parser fills in. A missing colour part becomes 0 ("10,20" gives blue 0),
// alpha becomes 255, width becomes 1.5 and a missing second threshold becomes -1. "black" names a
// colour, blanks around separators are dropped, and trailing empty fields are ignored. A field
// line with only a colour parses, but a DEFAULTSTYLE line with only a colour is refused.
TEST(ShapefileStyle, ParsesStyleLines) {
    TMapShapefileStyle ohio = Style("NAME", "Ohio", {255, 0, 0, 128}, 2, -1, 30);
    ohio.border = 1;
    ohio.bordercolor = {0, 0, 0, 255};
    ohio.borderwidth = 0.5f;
    ohio.polymode = 1;
    ohio.filter = 300;
    const std::vector<ParseCase> cases = {
        {"DEFAULTSTYLE;255,255,255;1.5;-1", true, Style("", "", {255, 255, 255, 255}, 1.5f, -1, -1)},
        {"NAME;Ohio;255,0,0,128;2;-1,30;1;0,0,0;0.5;1;300", true, ohio},
        {" NAME ; Ohio ; 255,0,0,128 ; 2 ; -1,30 ; 1 ; 0,0,0 ; 0.5 ; 1 ; 300 ", true, ohio},
        {"TYPE;Lake;10,20", true, Style("TYPE", "Lake", {10, 20, 0, 255}, 1.5f, -1, -1)},
        {"TYPE;Lake;black", true, Style("TYPE", "Lake", {0, 0, 0, 255}, 1.5f, -1, -1)},
        {"DEFAULTSTYLE;1,2,3;4;20", true, Style("", "", {1, 2, 3, 255}, 4, 20, -1)},
        {"DEFAULTSTYLE;1,2,3;4;20,0;0;;;;", true, Style("", "", {1, 2, 3, 255}, 4, 20, 0)},
        {"DEFAULTSTYLE;1,2,3", false, {}},
        {"NAME;Ohio", false, {}},
        {"no separators at all", false, {}},
        {"", false, {}},
    };
    // ASSERT stops at the first wrong validity, so `*s` is only read for lines that parsed.
    for (const ParseCase& c : cases) {
        auto s = ParseStyle(c.line);
        ASSERT_EQ(s.has_value(), c.valid) << c.line;
        if (s) ExpectSameStyle(*s, c.want, c.line);
    }
}

TEST(ShapefileStyle, WritesTheLineItReads) {
    // The writer always emits all ten fields with four-part colours: the border colour read as
    // 0,0,0 comes back as 0,0,0,255.
    EXPECT_EQ(StyleToText(*ParseStyle("NAME;Ohio;255,0,0,128;2;-1,30;1;0,0,0;0.5;1;300")),
              "NAME;Ohio;255,0,0,128;2;-1,30;1;0,0,0,255;0.5;1;300");
    // The default line written back shows the defaults of the fields it omits: border 0, border
    // colour 0,0,0,0, border width 0, polymode 0 and filter -1.
    EXPECT_EQ(StyleToText(*ParseStyle(kDefaultStyleText)), "DEFAULTSTYLE;255,255,255,255;1.5;-1;0;0,0,0,0;0;0;-1");
    auto s = *ParseStyle("DEFAULTSTYLE;1,2,3;0.257;1");
    EXPECT_EQ(StyleToText(s), "DEFAULTSTYLE;1,2,3,255;0.26;1;0;0,0,0,0;0;0;-1") << "two decimals, a point";
}

// The pairs include -1 (no limit), 0, a fraction and a reversed pair (205, 15). Each must come
// back unchanged, so the writer may neither drop nor reorder a threshold.
TEST(ShapefileStyle, ThresholdsSurviveARoundTrip) {
    const std::pair<float, float> cases[] = {{-1, -1}, {20, -1}, {-1, 30}, {20, 0}, {0, 0},
                                             {15, 205}, {0.5f, -1}, {0, -1}, {205, 15}};
    for (auto [t1, t2] : cases) {
        TMapShapefileStyle s;
        s.global = true;
        s.threshold1 = t1;
        s.threshold2 = t2;
        auto back = ParseStyle(StyleToText(s));
        ASSERT_TRUE(back) << StyleToText(s);
        EXPECT_FLOAT_EQ(back->threshold1, t1) << StyleToText(s);
        EXPECT_FLOAT_EQ(back->threshold2, t2) << StyleToText(s);
    }
}

TEST(ShapefileStyle, NumbersUseAPointUnderADecimalCommaLocale) {
    // The locale name is copied into `saved` before switching, because the pointer setlocale
    // returns may be overwritten by the next setlocale call.
    const char* old = std::setlocale(LC_ALL, nullptr);
    std::string saved = old ? old : "C";
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "no de_DE.UTF-8 locale";
    TMapShapefileStyle s;
    s.global = true;
    s.width = 2.5f;
    s.borderwidth = 0.75f;
    const std::string text = StyleToText(s);
    auto back = ParseStyle(text);
    // The old locale is restored before any assertion, so a failing ASSERT cannot leave the
    // decimal-comma locale set for later tests.
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(text, "DEFAULTSTYLE;255,255,255,255;2.5;-1;0;0,0,0,0;0.75;0;-1");
    ASSERT_TRUE(back);
    EXPECT_FLOAT_EQ(back->width, 2.5f);
}

// ---- files ----

namespace {

// Program and data folders of one test.
struct Folders {
    std::string root, program, appData, common;
    // Each test gets its own scratch root holding program, user and all-users folders. The global
    // paths are pointed at them, and DataDir is created.
    explicit Folders(const std::string& name) {
        root = test::ScratchDir(name);
        program = root + "program/";
        appData = root + "user/";
        common = root + "all/";
        for (auto* d : {&program, &appData, &common}) fs::create_directories(*d);
        AppPaths p = ComputePaths(program, appData, common);
        SetPaths(p);
        fs::create_directories(DataDir());
        // ShapefileLayers is shared by all tests and is cleared here, so layer counts such as the
        // single-layer check below see only this test's loads.
        ShapefileLayers().Clear();
    }
};

using test::Record;
using test::WriteShapefile;

// Three closed unit squares at x = 0, 2 and 4, each with five vertices because the first point is
// repeated. The records are in the order Ohio/state, Erie/lake, Nowhere/other, and the expected
// style indices follow that order.
std::vector<Record> ThreeSquares() {
    auto sq = [](double x0) {
        return std::vector<std::pair<double, double>>{{x0, 0}, {x0, 1}, {x0 + 1, 1}, {x0 + 1, 0}, {x0, 0}};
    };
    return {{sq(0), "Ohio", "state"}, {sq(2), "Erie", "lake"}, {sq(4), "Nowhere", "other"}};
}

void WriteStyles(const std::string& path, const std::vector<std::string>& lines) {
    ASSERT_TRUE(WriteLinesAtomic(path, lines));
}

// The style index of each shape in file order, or an empty list when the path was never loaded.
std::vector<int> StyleIndices(const std::string& path) {
    auto l = ShapefileLayers().Find(path);
    std::vector<int> out;
    if (l)
        for (const auto& s : l->shapes) out.push_back(s.styleIdx);
    return out;
}

}  // namespace

TEST(ShapefileLayer, RecordsGetTheirStyleByAttribute) {
    Folders f("shp_assign");
    const std::string shp = f.root + "layer.shp", asty = f.root + "layer.asty";
    WriteShapefile(shp, ThreeSquares());
    struct Case {
        const char* name;
        std::vector<std::string> styles;
        bool dbf;
        std::vector<int> want;
    };
    // Trace of "default first": styles are DEFAULT=0, NAME Erie=1, KIND state=2. Ohio matches KIND
    // state and gets 2, Erie gets 1, and Nowhere falls to the default, 0. Without a default an
    // unmatched record gets -1. An unknown field matches nothing, so all three records take
    // default index 1. Without a .dbf every record gets 0.
    const std::vector<Case> cases = {
        {"no style file", {}, true, {0, 0, 0}},
        {"one global style", {"DEFAULTSTYLE;1,1,1;1;-1"}, true, {0, 0, 0}},
        {"default first", {"DEFAULTSTYLE;1,1,1;1;-1", "NAME;Erie;0,0,255;1;-1", "KIND;state;255,0,0;1;-1"}, true, {2, 1, 0}},
        {"default last", {"KIND;lake;0,0,255;1;-1", "NAME;Ohio;255,0,0;1;-1", "DEFAULTSTYLE;1,1,1;1;-1"}, true, {1, 0, 2}},
        {"default between", {"NAME;Ohio;255,0,0;1;-1", "DEFAULTSTYLE;1,1,1;1;-1", "KIND;lake;0,0,255;1;-1"}, true, {0, 2, 1}},
        {"unmatched without default", {"NAME;Ohio;255,0,0;1;-1", "KIND;lake;0,0,255;1;-1"}, true, {0, 1, -1}},
        {"unknown field", {"COLOUR;red;255,0,0;1;-1", "DEFAULTSTYLE;1,1,1;1;-1"}, true, {1, 1, 1}},
        {"no dbf", {"NAME;Ohio;255,0,0;1;-1", "KIND;lake;0,0,255;1;-1"}, false, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        // The style file is removed on each round, so a case without styles does not read the
        // previous case's file on reload.
        fs::remove(asty);
        if (!c.styles.empty()) WriteStyles(asty, c.styles);
        // Hiding the .dbf by renaming it stands for a layer without attributes. It is renamed back
        // right after the load.
        if (!c.dbf) fs::rename(f.root + "layer.dbf", f.root + "layer.dbf.off");
        ASSERT_TRUE(LoadShapefile(shp)) << c.name;
        if (!c.dbf) fs::rename(f.root + "layer.dbf.off", f.root + "layer.dbf");
        EXPECT_EQ(StyleIndices(shp), c.want) << c.name;
        auto l = ShapefileLayers().Find(shp);
        ASSERT_TRUE(l && l->ready);
        for (const auto& s : l->shapes) {
            // An unmatched record is kept as a shape but without geometry. A matched one keeps all
            // five square vertices and an index inside `styles`.
            if (s.styleIdx < 0) {
                EXPECT_TRUE(s.vertices.empty()) << c.name << ": unmatched records carry no vertices";
            } else {
                EXPECT_EQ(s.vertices.size(), 5u) << c.name;
                EXPECT_LT(size_t(s.styleIdx), l->styles.size());
            }
        }
    }
    // Loading one path eight times must replace its layer rather than add one per load.
    EXPECT_EQ(ShapefileLayers().Snapshot().size(), 1u) << "the same path keeps one layer";
}

TEST(ShapefileLayer, ShapesKeepPartsExtentsAndType) {
    Folders f("shp_shapes");
    const std::string shp = f.root + "lines.shp";
    // A single three-point arc from (-80,40) through (-81,42) to (-79,41).
    WriteShapefile(shp, {{{{-80, 40}, {-81, 42}, {-79, 41}}, "a", "b"}}, true, SHPT_ARC);
    ASSERT_TRUE(LoadShapefile(shp));
    auto l = ShapefileLayers().Find(shp);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->nShapeType, SHPT_ARC);
    ASSERT_EQ(l->shapes.size(), 1u);
    const auto& s = l->shapes[0];
    EXPECT_EQ(s.partCount, 1);
    EXPECT_EQ(s.parts, std::vector<int>{0});
    // The extents are the bounding box of those points: Left -81, Right -79, Top is the largest Y
    // (42), Bottom the smallest (40).
    EXPECT_DOUBLE_EQ(s.extents.Left, -81);
    EXPECT_DOUBLE_EQ(s.extents.Right, -79);
    EXPECT_DOUBLE_EQ(s.extents.Top, 42);
    EXPECT_DOUBLE_EQ(s.extents.Bottom, 40);
    EXPECT_DOUBLE_EQ(s.vertices[1].Y, 42);
    // A path with no file makes the load fail instead of adding an empty layer.
    EXPECT_FALSE(LoadShapefile(f.root + "missing.shp"));
}

TEST(ShapefileLayer, StyleFilesOfShippedLayersAndEditorCopies) {
    Folders f("shp_styles");
    // A program-folder layer: its saved style goes under DataDir and is used from there.
    const std::string shp = f.program + "geodata/50m/ne_50m_coastline.shp";
    WriteShapefile(shp, ThreeSquares());
    WriteStyles(f.program + "geodata/50m/ne_50m_coastline.asty", {"DEFAULTSTYLE;1,1,1;1;15"});
    // The stored line sets threshold1 to 15, yet the loaded style has threshold1 -1 and threshold2
    // 15, as the expectations below check.
    ASSERT_TRUE(LoadShapefile(shp));
    auto l = ShapefileLayers().Find(shp);
    ASSERT_TRUE(l);
    // Without the detailed coastline the coarse one has no zoom limit below.
    EXPECT_FLOAT_EQ(l->styles[0].threshold1, -1);
    EXPECT_FLOAT_EQ(l->styles[0].threshold2, 15);
    auto styles = l->styles;
    styles[0].threshold1 = 20;
    styles[0].threshold2 = -1;
    // Saving under the program folder is redirected: the returned path is the DataDir copy, and
    // the program-folder file keeps its old line.
    const std::string written = WriteStyleFile(f.program + "geodata/50m/ne_50m_coastline.asty", styles);
    EXPECT_EQ(written, DataDir() + "geodata/50m/ne_50m_coastline.asty");
    EXPECT_EQ(ReadLines(f.program + "geodata/50m/ne_50m_coastline.asty").front(), "DEFAULTSTYLE;1,1,1;1;15")
        << "the program folder is not written";
    // With the 10m coastline present in DataDir, the reload takes the saved DataDir style as
    // stored, threshold1 20.
    WriteShapefile(DataDir() + "geodata/10m/ne_10m_coastline.shp", ThreeSquares());
    ASSERT_TRUE(LoadShapefile(shp));
    EXPECT_FLOAT_EQ(ShapefileLayers().Find(shp)->styles[0].threshold1, 20) << "DataDir copy used";
    // The style editor's ".temp" copy wins once and is removed.
    const std::string user = f.root + "mine.shp";
    WriteShapefile(user, ThreeSquares());
    WriteStyles(f.root + "mine.asty", {"DEFAULTSTYLE;1,1,1;1;-1"});
    // The editor's .temp file sits next to the .asty. Its colour 9,9,9 must win, and the file must
    // be gone after the load.
    WriteStyles(f.root + "mine.asty.temp", {"DEFAULTSTYLE;9,9,9;3;-1"});
    ASSERT_TRUE(LoadShapefile(user));
    EXPECT_EQ(ShapefileLayers().Find(user)->styles[0].color, (TShapefileRGBA{9, 9, 9, 255}));
    EXPECT_FALSE(FileExists(f.root + "mine.asty.temp"));
}

TEST(ShapefileLayer, MissingUserFilesComeFromTheAllUsersFolderWithTheirStyle) {
    Folders f("shp_allusers");
    const std::string rel = "Nimbrel/data/geodata/10m/ne_10m_lakes";
    WriteShapefile(f.common + rel + ".shp", ThreeSquares());
    WriteStyles(f.common + rel + ".asty", {"KIND;lake;0,0,255;1;-1", "DEFAULTSTYLE;1,1,1;1;-1"});
    const std::string user = f.appData + rel + ".shp";
    // The user-folder path has no files yet. The load must copy all four files from the all-users
    // folder and then read them.
    ASSERT_TRUE(LoadShapefile(user));
    for (const char* ext : {".shp", ".shx", ".dbf", ".asty"})
        EXPECT_TRUE(FileExists(f.appData + rel + ext)) << ext;
    // Erie matches KIND lake (index 0). The other two records fall to the default, index 1.
    EXPECT_EQ(StyleIndices(user), (std::vector<int>{1, 0, 1}));
}

TEST(ShapefileLayer, MissingDataFilesComeFromTheProgramFolder) {
    Folders f("shp_programcopy");
    WriteShapefile(f.program + "geodata/10m/ne_10m_rivers_north_america.shp", ThreeSquares());
    WriteStyles(f.program + "geodata/10m/ne_10m_rivers_north_america.asty", {"DEFAULTSTYLE;1,2,3;1;15"});
    const std::string user = DataDir() + "geodata/10m/ne_10m_rivers_north_america.shp";
    ASSERT_TRUE(LoadShapefile(user));
    for (const char* ext : {".shp", ".shx", ".dbf", ".asty"})
        EXPECT_TRUE(FileExists(DataDir() + "geodata/10m/ne_10m_rivers_north_america" + ext)) << ext;
    // The copied style keeps threshold1 15, unlike the coarse coastline case above.
    EXPECT_FLOAT_EQ(ShapefileLayers().Find(user)->styles[0].threshold1, 15);
}

TEST(ShapefileLayer, TigerRoadsShareTheInstalledRoadStyle) {
    Folders f("shp_tiger");
    const std::string rel = "geodata/TIGER/TIGERLineRoads2013.asty";
    EXPECT_FALSE(InstallTigerRoadStyle()) << "nothing shipped yet";
    ASSERT_TRUE(ForceDirectories(f.program + "geodata/TIGER"));
    // NIMBREL_SOURCE_DIR locates the repository's data folder, whose road style stands in as the
    // shipped file.
    fs::copy_file(std::string(NIMBREL_SOURCE_DIR) + "/data/" + rel, f.program + rel);
    ASSERT_TRUE(InstallTigerRoadStyle());
    EXPECT_EQ(ReadLines(DataDir() + rel), ReadLines(f.program + rel));
    // A style the user changed stays.
    WriteStyles(DataDir() + rel, {"MTFCC;S1100;1,2,3;9;-1", "DEFAULTSTYLE;1,1,1;1;-1"});
    // Installing again leaves the two-line user file as it is; the shipped file is not copied over
    // it.
    ASSERT_TRUE(InstallTigerRoadStyle());
    EXPECT_EQ(ReadLines(DataDir() + rel).size(), 2u);
    // Every road file of the TIGER folder uses it, by MTFCC.
    const std::string shp = DataDir() + "geodata/TIGER/tl_2013_26_roads.shp";
    fs::create_directories(fs::path(shp).parent_path());
    SHPHandle h = SHPCreate(shp.c_str(), SHPT_ARC);
    DBFHandle d = DBFCreate(shp.c_str());
    DBFAddField(d, "MTFCC", FTString, 5, 0);
    const char* codes[] = {"S1400", "S1100"};
    for (int i = 0; i < 2; ++i) {
        double x[2] = {0, 1}, y[2] = {0, double(i)};
        SHPObject* o = SHPCreateSimpleObject(SHPT_ARC, 2, x, y, nullptr);
        SHPWriteObject(h, -1, o);
        SHPDestroyObject(o);
        DBFWriteStringAttribute(d, i, 0, codes[i]);
    }
    SHPClose(h);
    DBFClose(d);
    ASSERT_TRUE(LoadShapefile(shp));
    // S1400 has no style line and gets the default (index 1). S1100 matches the first line (index
    // 0).
    EXPECT_EQ(StyleIndices(shp), (std::vector<int>{1, 0}));
}

// ---- the loader thread ----

namespace {

struct LoaderFixture : ::testing::Test {
    ManualDispatcher ui;
    // Counts calls of the loaded handler and keeps the `immediate` flag of the latest one.
    std::atomic<int> ends{0};
    bool lastImmediate = false;
    void SetUp() override {
        SetUiDispatcher(&ui);
        SetShapefileLoadedHandler([this](bool immediate) {
            ++ends;
            lastImmediate = immediate;
        });
    }
    void TearDown() override {
        // The loader is stopped before the handler and dispatcher are cleared, so no load still
        // running can reach them afterwards.
        StopShapefileLoader();
        SetShapefileLoadedHandler(nullptr);
        SetUiDispatcher(nullptr);
    }
    bool WaitIdle() {
        // Pumps the manual dispatcher until the loader is idle, for at most 30 s. It then runs
        // whatever is still posted, so the loaded handler has run; the comma makes that step yield
        // true.
        return ui.RunUntil([] { return !ShapefileLoaderBusy(); }, std::chrono::seconds(30)) &&
               (ui.RunPending(), true);
    }
};

}  // namespace

TEST_F(LoaderFixture, SuffixPathsAndRepeatsLoadEachPathOnce) {
    Folders f("shp_loader");
    // The second path ends with the first: removing the first by text would cut it.
    const std::string a = f.root + "s.shp";
    // `b` ends with the full text of `a`.
    const std::string b = f.root + "q" + f.root + "s.shp";
    WriteShapefile(a, ThreeSquares());
    WriteShapefile(b, ThreeSquares());
    QueueShapefileLoad(a, false);
    QueueShapefileLoad(b, false);
    // Queuing `a` again, now immediate, must not load it a second time. The handler's flag must
    // come from this last call.
    QueueShapefileLoad(a, true);
    ASSERT_TRUE(WaitIdle());
    auto layers = ShapefileLayers().Snapshot();
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_TRUE(ShapefileLayers().Find(a));
    EXPECT_TRUE(ShapefileLayers().Find(b));
    EXPECT_GE(ends.load(), 1);
    EXPECT_TRUE(lastImmediate) << "the last queued call decides";
}

TEST_F(LoaderFixture, PathsQueuedWhileTheLoaderEndsAreLoadedAndReadersSeeWholeLayers) {
    Folders f("shp_loader_race");
    constexpr int kFiles = 24;
    std::vector<std::string> paths;
    for (int i = 0; i < kFiles; ++i) {
        paths.push_back(f.root + "f" + std::to_string(i) + ".shp");
        WriteShapefile(paths.back(), ThreeSquares());
        WriteStyles(f.root + "f" + std::to_string(i) + ".asty", {"KIND;lake;0,0,255;1;-1", "DEFAULTSTYLE;1,1,1;1;-1"});
    }
    std::atomic<bool> done{false};
    std::atomic<int> badReads{0};
    std::thread reader([&] {
        while (!done) {
            for (const auto& l : ShapefileLayers().Snapshot()) {
                // Shape 1 is Erie (lake), which must have style 0. Any snapshot layer that is not
                // ready, or has a different shape or style count, counts as a torn read.
                if (!l->ready || l->shapes.size() != 3 || l->styles.size() != 2 || l->shapes[1].styleIdx != 0)
                    ++badReads;
            }
        }
    });
    // One path at a time with short pauses: many queue calls land as a loader is ending.
    std::thread queuer([&] {
        for (int i = 0; i < kFiles; ++i) {
            QueueShapefileLoad(paths[size_t(i)], false);
            // Pauses cycle through 0, 200, 400 and 600 µs.
            std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 4)));
        }
    });
    queuer.join();
    ASSERT_TRUE(WaitIdle());
    // `done` is set only after the loader is idle, so the reader checks snapshots during the whole
    // load.
    done = true;
    reader.join();
    EXPECT_EQ(badReads.load(), 0);
    for (const auto& p : paths) EXPECT_TRUE(ShapefileLayers().Find(p)) << p << " was lost";
}

TEST_F(LoaderFixture, StopJoinsTheLoader) {
    Folders f("shp_loader_stop");
    for (int i = 0; i < 8; ++i) {
        const std::string p = f.root + "g" + std::to_string(i) + ".shp";
        WriteShapefile(p, ThreeSquares());
        QueueShapefileLoad(p, false);
    }
    // Any number of the eight files may have loaded by now. The check is only that the count does
    // not change once Stop has returned.
    StopShapefileLoader();
    EXPECT_FALSE(ShapefileLoaderBusy());
    const size_t n = ShapefileLayers().Snapshot().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ShapefileLayers().Snapshot().size(), n) << "nothing loads after the stop";
}

TEST(ShapefileLayer, DefaultListInLoadOrderWithAbsolutePaths) {
    Folders f("shp_defaults");
    const std::string pd = ProgramDir(), dd = DataDir();
    fs::create_directories(dd + "geodata/TIGER");
    // Each file holds one empty line; the list only needs names. notes.txt must be skipped because
    // it is not a .shp.
    for (const char* n : {"tl_b.shp", "tl_a.shp", "notes.txt"}) WriteLinesAtomic(dd + "geodata/TIGER/" + n, {""});
    WriteLinesAtomic(dd + "shapefiles.dat", {"/home/x/mine.shp", "/home/x/other.shp"});
    const std::vector<std::string> want = {
        pd + "geodata/50m/ne_50m_ocean.shp",
        dd + "geodata/10m/ne_10m_lakes.shp",
        dd + "geodata/10m/ne_10m_rivers_north_america.shp",
        pd + "geodata/UScounties/UScounties.shp",
        dd + "geodata/10m/ne_10m_roads.shp",
        dd + "geodata/TIGER/tl_a.shp",
        dd + "geodata/TIGER/tl_b.shp",
        dd + "geodata/10m/ne_10m_admin_1_states_provinces_lakes.shp",
        dd + "geodata/10m/ne_10m_admin_0_boundary_lines_land.shp",
        dd + "geodata/10m/ne_10m_coastline.shp",
        pd + "geodata/50m/ne_50m_admin_1_states_provinces_lakes.shp",
        pd + "geodata/50m/ne_50m_coastline.shp",
        pd + "geodata/50m/ne_50m_admin_0_boundary_lines_land.shp",
        "/home/x/mine.shp",
        "/home/x/other.shp",
    };
    // The expected list is a fixed order mixing program and data folders. The TIGER files sort by
    // name (tl_a before tl_b, though tl_b was written first), and the shapefiles.dat lines follow
    // last, in file order.
    EXPECT_EQ(DefaultShapefilePaths(ReadLines(dd + "shapefiles.dat")), want);
    for (const auto& p : want) EXPECT_EQ(p.front(), '/') << p;
}
