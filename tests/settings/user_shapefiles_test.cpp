// The user's shapefile list: adding checks the file with shapelib, the list keeps the paths in
// shapefiles.dat, removing takes the layer's shapes away.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/dispatcher.h"
#include "common/files.h"
#include "common/paths.h"
#include "geo/shapefile_maker.h"
#include "geo/shapefiles.h"
#include "settings/user_shapefiles.h"
#include "test_support.h"

using namespace nimbrel;
namespace fs = std::filesystem;

TEST(UserShapefiles, AddListRemove) {
    const std::string root = test::ScratchDir("user_shapefiles");
    SetPaths(ComputePaths(root + "program/", root + "user/", root + "all/"));
    fs::create_directories(DataDir());
    ShapefileLayers().Clear();
    ManualDispatcher ui;
    SetUiDispatcher(&ui);
    UserShapefiles.clear();

    const std::string shp = root + "a/rather/long/folder/name/for/my_own_layer.shp";
    test::WriteShapefile(shp, {{{{0, 0}, {1, 0}, {1, 1}, {0, 0}}, "x", "y"}});
    const std::string fake = root + "fake.shp";
    ASSERT_TRUE(WriteFileAtomic(fake, std::string("not a shapefile at all")));

    struct Case { std::string path; TAddShapefileResult want; };
    const std::vector<Case> cases = {{root + "missing.shp", TAddShapefileResult::Missing},
                                     {"", TAddShapefileResult::Missing},
                                     {fake, TAddShapefileResult::NotAShapefile},
                                     {shp, TAddShapefileResult::Added}};
    for (const auto& c : cases) EXPECT_EQ(AddUserShapefile(c.path), c.want) << c.path;
    EXPECT_EQ(UserShapefiles, std::vector<std::string>{shp});
    EXPECT_EQ(ReadLines(UserShapefilesPath()), std::vector<std::string>{shp});
    EXPECT_EQ(UserShapefileListText(shp), shp.substr(shp.size() - 30));
    EXPECT_EQ(UserShapefileListText("short.shp"), "short.shp");
    ASSERT_TRUE(ui.RunUntil([&] { return ShapefileLayers().Find(shp) && !ShapefileLoaderBusy(); },
                            std::chrono::milliseconds(5000)));
    EXPECT_EQ(ShapefileLayers().Find(shp)->shapes.size(), 1u);

    UserShapefiles.clear();
    LoadUserShapefiles();
    EXPECT_EQ(UserShapefiles, std::vector<std::string>{shp}) << "read back at the next start";

    ASSERT_TRUE(RemoveUserShapefile(0));
    EXPECT_TRUE(UserShapefiles.empty());
    EXPECT_TRUE(ReadLines(UserShapefilesPath()).empty());
    EXPECT_TRUE(ShapefileLayers().Find(shp)->shapes.empty());
    EXPECT_FALSE(RemoveUserShapefile(0));
    StopShapefileLoader();
    ui.RunPending();
    SetUiDispatcher(nullptr);
}
