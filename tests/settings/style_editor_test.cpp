// The style editor without its window: the style shown in the controls and stored back, the
// sub-layer list, saving, and the finish rules on layers loaded from shapefiles written here.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/dispatcher.h"
#include "common/files.h"
#include "common/paths.h"
#include "geo/shapefile_maker.h"
#include "geo/shapefiles.h"
#include "settings/style_editor.h"
#include "test_support.h"

using namespace nimbrel;
namespace fs = std::filesystem;

namespace {

// Builds a global style whose only non-default fields are the two thresholds.
TMapShapefileStyle WithThresholds(float t1, float t2) {
    TMapShapefileStyle s;
    s.global = true;
    s.threshold1 = t1;
    s.threshold2 = t2;
    return s;
}

// Each test gets scratch paths, a three-polygon shapefile loaded as a layer, and a manual UI
// dispatcher. TearDown stops the loader and runs the pending work before the dispatcher is unset.
class StyleEditorFiles : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = test::ScratchDir("style_editor");
        SetPaths(ComputePaths(root_ + "program/", root_ + "user/", root_ + "all/"));
        fs::create_directories(DataDir());
        ShapefileLayers().Clear();
        SetUiDispatcher(&ui_);
        shp_ = DataDir() + "mine/parks.shp";
        // NAME holds Ohio, Iowa, Ohio and the second field park, lake, lake, so each field has
        // exactly two distinct values.
        test::WriteShapefile(shp_, {{{{0, 0}, {1, 0}, {1, 1}, {0, 0}}, "Ohio", "park"},
                                    {{{2, 0}, {3, 0}, {3, 1}, {2, 0}}, "Iowa", "lake"},
                                    {{{4, 0}, {5, 0}, {5, 1}, {4, 0}}, "Ohio", "lake"}});
        ASSERT_TRUE(LoadShapefile(shp_));
    }
    void TearDown() override {
        StopShapefileLoader();
        ui_.RunPending();
        SetUiDispatcher(nullptr);
    }
    // Runs the queued UI work until the loader is idle and reports false if 5 seconds pass first.
    bool WaitLoaderIdle() {
        return ui_.RunUntil([] { return !ShapefileLoaderBusy(); }, std::chrono::milliseconds(5000));
    }
    std::string root_, shp_;
    ManualDispatcher ui_;
};

}  // namespace

TEST(StyleEditor, ThresholdDisplay) {
    struct Row {
        float t1, t2;
        TThresholdMode mode;
        double v1, v2;
    };
    // The rows map thresholds to controls: only t1 gives Below t1; only t2 gives Above t2; neither
    // gives Above -1; both give Between. For {20, 0}, Above shows 0 and the 20 cannot be kept.
    const std::vector<Row> rows = {
        {20, -1, TThresholdMode::Below, 20, -1},
        {-1, 5, TThresholdMode::Above, 5, -1},
        {-1, -1, TThresholdMode::Above, -1, -1},
        {20, 5, TThresholdMode::Between, 20, 5},
        {20, 0, TThresholdMode::Above, 0, -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.t1) + "," + std::to_string(r.t2));
        const TStyleControls c = ShowStyle(WithThresholds(r.t1, r.t2));
        EXPECT_EQ(c.mode, r.mode);
        EXPECT_DOUBLE_EQ(c.value1, r.v1);
        // Value2 is compared only in Between mode.
        if (r.mode == TThresholdMode::Between) EXPECT_DOUBLE_EQ(c.value2, r.v2);
        // Stored back, the limits come out as they went in (except what "Above:" cannot hold).
        TMapShapefileStyle back;
        StoreStyle(c, back, true);
        // Above rows with a positive t1 are skipped: for {20, 0} the control holds only the 0.
        // Above rows with t1 of -1 still round trip, so {-1, 5} comes back as -1, 5.
        if (r.mode != TThresholdMode::Above || r.t1 <= 0) {
            EXPECT_FLOAT_EQ(back.threshold1, r.t1);
            EXPECT_FLOAT_EQ(back.threshold2, r.t2);
        }
    }
}

TEST(StyleEditor, ShowAndStoreEveryControl) {
    TMapShapefileStyle s;
    s.field = "NAME";
    s.value = "Ohio";
    s.color = {10, 20, 30, 128};
    s.bordercolor = {40, 50, 60, 200};
    s.width = 2.5f;
    s.borderwidth = 0.75f;
    s.filter = 300.4f;
    s.polymode = 2;
    s.border = 1;
    const TStyleControls c = ShowStyle(s);
    // The colour is packed as 0xRRGGBB, so 10, 20, 30 become 0x0A141E, with alpha held separately.
    EXPECT_EQ(c.color, 0x0A141Eu);
    EXPECT_EQ(c.colorAlpha, 128);
    EXPECT_EQ(c.borderColor, 0x28323Cu);
    EXPECT_EQ(c.borderAlpha, 200);
    EXPECT_TRUE(c.lodEnabled);
    // A filter of 300.4 puts the level-of-detail slider at position 300.
    EXPECT_EQ(c.lodPosition, 300);
    EXPECT_EQ(LodValueText(c.lodPosition), "Value: 300");
    EXPECT_EQ(c.displayMode, 2);
    EXPECT_TRUE(c.borders);
    TMapShapefileStyle back = s;
    StoreStyle(c, back, false);
    EXPECT_EQ(StyleToText(back), "NAME;Ohio;10,20,30,128;2.5;-1;1;40,50,60,200;0.75;2;300");
    // Turning off level of detail, borders and display mode stores filter -1, border 0 and
    // polymode 0.
    TStyleControls off = c;
    off.lodEnabled = false;
    off.borders = false;
    off.displayMode = 0;
    StoreStyle(off, back, false);
    EXPECT_FLOAT_EQ(back.filter, -1);
    EXPECT_EQ(back.border, 0);
    EXPECT_EQ(back.polymode, 0);
}

TEST(StyleEditor, SubLayersOnePerFieldValueAndDefaultOnce) {
    TStyleEditorSession e;
    TMapShapefileStyle def;
    def.global = true;
    // One global style opened with kind 0, no layer update and no paths.
    e.Open({def}, 0, false, "", "");
    EXPECT_EQ(e.Entries(), std::vector<std::string>{"Default Style"});
    // A sub-layer is labelled "FIELD=value", and adding one sets LayerUpdate.
    EXPECT_EQ(e.CreateSubLayer("NAME", "Ohio", nullptr), "NAME=Ohio");
    EXPECT_TRUE(e.LayerUpdate());
    TStyleControls red = e.ShownControls();
    red.color = 0xFF0000;
    EXPECT_EQ(e.CreateSubLayer("NAME", "Ohio", &red), "NAME=Ohio");  // again: kept once, selected
    EXPECT_EQ(e.Entries(), (std::vector<std::string>{"Default Style", "NAME=Ohio"}));
    EXPECT_EQ(e.ShownIndex(), 1);
    EXPECT_EQ(e.Styles()[1].color, (TShapefileRGBA{255, 0, 0, 255})) << "the shown style was stored first";
    e.CreateSubLayer("KIND", "lake", nullptr);
    // The list already has a default style, so this only selects it (index 0) and adds no third
    // entry.
    EXPECT_EQ(e.CreateDefaultStyle(nullptr), "Default Style");
    EXPECT_EQ(e.Styles().size(), 3u) << "a list with a default style gets no second";
    EXPECT_EQ(e.ShownIndex(), 0);
    // After the entry is deleted, no style is shown, so ShownIndex is -1.
    e.DeleteEntry("NAME=Ohio");
    EXPECT_EQ(e.Entries(), (std::vector<std::string>{"Default Style", "KIND=lake"}));
    EXPECT_EQ(e.ShownIndex(), -1);
    // After the default is deleted, a new one is appended at the end of the list.
    e.DeleteEntry("Default Style");
    EXPECT_EQ(e.CreateDefaultStyle(nullptr), "Default Style");
    EXPECT_EQ(e.Entries(), (std::vector<std::string>{"KIND=lake", "Default Style"}));
}

TEST_F(StyleEditorFiles, FieldsAndDistinctValuesFromTheDbf) {
    TStyleEditorSession e;
    // The .dbf path comes from the shapefile path given to Open.
    e.Open(ShapefileLayers().Find(shp_)->styles, 0, true, shp_, shp_);
    ASSERT_FALSE(e.DbfPath().empty());
    std::vector<std::string> fields, values;
    ASSERT_TRUE(DbfFieldNames(e.DbfPath(), fields));
    EXPECT_EQ(fields, (std::vector<std::string>{"NAME", "KIND"}));
    ASSERT_TRUE(DistinctFieldValues(e.DbfPath(), "NAME", values));
    // Distinct values come in order of first appearance: Ohio before Iowa, park before lake.
    EXPECT_EQ(values, (std::vector<std::string>{"Ohio", "Iowa"}));
    ASSERT_TRUE(DistinctFieldValues(e.DbfPath(), "KIND", values));
    EXPECT_EQ(values, (std::vector<std::string>{"park", "lake"}));
    // Asking for an unknown field fails rather than returning an empty list.
    EXPECT_FALSE(DistinctFieldValues(e.DbfPath(), "NOPE", values));
    TStyleEditorSession none;
    // Opening with a shapefile that does not exist leaves the .dbf path empty.
    none.Open({}, 0, true, DataDir() + "missing.shp", "");
    EXPECT_TRUE(none.DbfPath().empty());
}

TEST_F(StyleEditorFiles, SaveThenReadStyleFileGivesTheSameList) {
    TStyleEditorSession e;
    e.Open(ShapefileLayers().Find(shp_)->styles, 0, false, shp_, shp_);
    e.CreateSubLayer("NAME", "Ohio", nullptr);
    TStyleControls c = e.ShownControls();
    c.color = 0x00FF00;
    c.mode = TThresholdMode::Between;
    c.value1 = 40;
    c.value2 = 3;
    c.lodEnabled = true;
    c.lodPosition = 500;
    // The edited controls are passed in so the shown sub-layer is stored before the styles are
    // written to the .asty file.
    const auto res = e.Finish(true, &c);
    EXPECT_EQ(res.writtenStyleFile, ChangeFileExt(shp_, ".asty"));
    std::vector<TMapShapefileStyle> read;
    ASSERT_TRUE(ReadStyleFile(res.writtenStyleFile, read));
    ASSERT_EQ(read.size(), e.Styles().size());
    // The written file is compared against the session's list, style by style, through
    // StyleToText.
    for (size_t i = 0; i < read.size(); ++i) EXPECT_EQ(StyleToText(read[i]), StyleToText(e.Styles()[i]));
    EXPECT_FLOAT_EQ(read[1].threshold1, 40);
    EXPECT_FLOAT_EQ(read[1].threshold2, 3);
}

TEST_F(StyleEditorFiles, LookChangesSwapACopyAndNeverTouchTheDrawnLayer) {
    const ShapefileLayerPtr before = ShapefileLayers().Find(shp_);
    const std::string beforeText = StyleToText(before->styles[0]);
    TStyleEditorSession e;
    // The layer is opened with kind 1 and the default style is selected, so the only change is its
    // colour.
    e.Open(before->styles, 1, true, shp_, shp_);
    ASSERT_TRUE(e.SelectStyle("Default Style", nullptr));
    TStyleControls c = e.ShownControls();
    c.color = 0x0000FF;
    // A colour-only change swaps in a copy of the layer and asks for a tile rebuild. It does not
    // reload the layer or write a style file.
    const auto res = e.Finish(false, &c);
    EXPECT_TRUE(res.swapped);
    EXPECT_TRUE(res.rebuildTiles);
    EXPECT_TRUE(res.reloadedLayer.empty()) << "colours alone redraw without a reload";
    EXPECT_TRUE(res.writtenStyleFile.empty());
    // A tile worker still holding the old layer sees it unchanged.
    EXPECT_EQ(StyleToText(before->styles[0]), beforeText);
    // The registry now holds a different object with the blue style and the same shapes, while the
    // old pointer still sees the old style.
    const ShapefileLayerPtr after = ShapefileLayers().Find(shp_);
    EXPECT_NE(after.get(), before.get());
    EXPECT_EQ(after->styles[0].color, (TShapefileRGBA{0, 0, 255, 255}));
    EXPECT_EQ(after->shapes.size(), before->shapes.size());
}

TEST_F(StyleEditorFiles, NewSubLayerReloadsTheLayerFromATemporaryFile) {
    const ShapefileLayerPtr before = ShapefileLayers().Find(shp_);
    TStyleEditorSession e;
    e.Open(before->styles, 0, true, shp_, shp_);
    e.CreateSubLayer("NAME", "Iowa", nullptr);
    TStyleControls c = e.ShownControls();
    c.color = 0xFF0000;
    const auto res = e.Finish(false, &c);
    // A new sub-layer changes which style each record uses, so the styles go to a ".asty.temp"
    // file and the layer is reloaded from it.
    EXPECT_EQ(res.writtenStyleFile, ChangeFileExt(shp_, ".asty") + ".temp");
    EXPECT_EQ(res.reloadedLayer, shp_);
    // The reload runs on the loader, so the test pumps UI work until it is idle.
    ASSERT_TRUE(WaitLoaderIdle());
    const ShapefileLayerPtr after = ShapefileLayers().Find(shp_);
    ASSERT_EQ(after->styles.size(), 2u);
    // Record 1 is the Iowa polygon, so it takes style 1, while the Ohio record keeps style 0.
    EXPECT_EQ(after->shapes[1].styleIdx, 1) << "the Iowa record takes the new style";
    EXPECT_EQ(after->shapes[0].styleIdx, 0);
    // The temporary file is gone after the reload, and no permanent .asty file is written.
    EXPECT_FALSE(FileExists(res.writtenStyleFile)) << "the loader reads the temporary file once";
    EXPECT_FALSE(FileExists(ChangeFileExt(shp_, ".asty")));
    EXPECT_EQ(before->shapes[1].styleIdx, 0) << "the old layer is left as it was";
}
