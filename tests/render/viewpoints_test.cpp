// The viewpoint records and file, the list operations and the flights to viewpoints.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "common/files.h"
#include "common/paths.h"
#include "render/map_navigation.h"
#include "render/render.h"
#include "render/viewpoints.h"
#include "test_support.h"

using namespace nimbrel;

namespace {
// Bounds the globe rotations in the flight test, where one full turn of XRot is 2π.
constexpr double kPi = 3.14159265358979323846;

// Each test gets its own scratch folder laid out as bin, appdata and common roots, so every
// viewpoint path below resolves inside it.
class ViewpointFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test::ScratchDir("viewpoints");
        SetPaths(ComputePaths(dir_ + "bin/", dir_ + "appdata/", dir_ + "common/"));
        CreateStartupDirectories(Paths());
        // Viewpoints() is one global list, so without this a test would start with the entries the
        // previous test left.
        Viewpoints().clear();
    }
    // Fields go in record order: name, X, Y, Z2D, Z3D. The default Z3D of 164.2 lies within the
    // zoom limits, so the damaged-record cases expect it back unchanged.
    static TCustomViewPoint Vp(const std::string& name, float x, float y, float z2 = 80, float z3 = 164.2f) {
        return {name, x, y, z2, z3};
    }
    static std::vector<uint8_t> FileBytes(const std::string& path) {
        std::vector<uint8_t> b;
        ReadFileBytes(path, b);
        return b;
    }
    std::string dir_;
};
}  // namespace

// The three names cover the edge lengths of the 64-byte name field: empty, exactly 64, and 70,
// which is too long.
TEST_F(ViewpointFiles, RecordLayoutAndRoundTrip) {
    const std::string n64(64, 'a'), n70(70, 'b');
    Viewpoints() = {Vp("", 1, 2), Vp(n64, -97.5f, 35.25f, 12, 163.5f), Vp(n70, 179.9f, -89.9f, 300, 165.25f)};
    // An empty path writes the user's file, the one ViewpointsPath names on the next line.
    ASSERT_TRUE(SaveViewpoints({}, -1));
    const auto bytes = FileBytes(ViewpointsPath());
    // Records have a fixed size and the file has no header, so the length is the record count
    // times kViewPointRecordSize.
    ASSERT_EQ(bytes.size(), 3 * kViewPointRecordSize);
    // Record 2: length byte, name, zero padding, then four singles at 68, 72, 76, 80.
    const uint8_t* rec = bytes.data() + kViewPointRecordSize;
    EXPECT_EQ(rec[0], 64);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec + 1), 64), n64);
    // The length byte and 64 name bytes make 65, so three zero bytes pad the record to offset 68,
    // where the first float starts.
    EXPECT_EQ(rec[65], 0);
    EXPECT_EQ(rec[66], 0);
    EXPECT_EQ(rec[67], 0);
    float f;
    // memcpy avoids an unaligned float read at rec + 68, and it compares the stored bytes in the
    // host's float layout.
    std::memcpy(&f, rec + 68, 4);
    EXPECT_EQ(f, -97.5f);
    // Offset 80 holds Z3D, the last field of the record.
    std::memcpy(&f, rec + 80, 4);
    EXPECT_EQ(f, 163.5f);
    // The 70-character name is cut to 64.
    EXPECT_EQ(bytes[2 * kViewPointRecordSize], 64);

    // Reloading replaces the in-memory list, so everything checked below comes from the file's
    // bytes alone.
    LoadViewpoints(true);
    ASSERT_EQ(Viewpoints().size(), 3u);
    EXPECT_EQ(Viewpoints()[0].name, "");
    EXPECT_EQ(Viewpoints()[1].name, n64);
    // The name is cut at 64 on save, so it comes back as the first 64 characters.
    EXPECT_EQ(Viewpoints()[2].name, n70.substr(0, 64));
    EXPECT_EQ(Viewpoints()[1].X, -97.5f);
    EXPECT_EQ(Viewpoints()[1].Y, 35.25f);
    EXPECT_EQ(Viewpoints()[1].Z2D, 12.0f);
    EXPECT_EQ(Viewpoints()[2].Z3D, 165.25f);
}

// Each case writes raw bytes over the user's file and reloads it. The expected names and Z3D
// values show which records survive and how their zoom is repaired.
TEST_F(ViewpointFiles, DamagedRecords) {
    // Encodes one viewpoint into a buffer of exactly one record, giving valid bytes for the cases
    // to damage or join.
    auto record = [](const TCustomViewPoint& v) {
        std::vector<uint8_t> r(kViewPointRecordSize);
        EncodeViewPoint(v, r.data());
        return r;
    };
    struct Case {
        const char* what;
        std::function<std::vector<uint8_t>()> bytes;
        std::vector<std::string> names;
        std::vector<float> z3d;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"truncated last record",
         [&] {
             auto b = record(Vp("one", 1, 1));
             auto c = record(Vp("two", 2, 2));
             // Only 50 bytes of the second record follow the first, so the file ends partway
             // through a record. The loader keeps the whole record and drops the partial tail.
             b.insert(b.end(), c.begin(), c.begin() + 50);
             return b;
         },
         {"one"}, {164.2f}},
        {"length byte past 64",
         [&] {
             auto b = record(Vp(std::string(64, 'x'), 1, 1));
             // 200 is larger than the name field. The expected name shows that no more than 64
             // name bytes are read.
             b[0] = 200;
             return b;
         },
         {std::string(64, 'x')}, {164.2f}},
        {"NaN and infinity refused, the rest kept",
         [&] {
             // NaN goes in X and infinity goes in Z2D, so non-finite values are refused in more
             // than one field. "ok" between them shows that a refused record does not stop the
             // load.
             auto b = record(Vp("nan", nan, 1));
             auto c = record(Vp("ok", 2, 2));
             auto d = record(Vp("inf", 2, 2, inf));
             b.insert(b.end(), c.begin(), c.end());
             b.insert(b.end(), d.begin(), d.end());
             return b;
         },
         {"ok"}, {164.2f}},
        {"zoom outside the limits clamped",
         [&] {
             // 100 and 400 lie below and above the Z3D limits. Both records are kept, with Z3D
             // clamped to kZPosMin and kZPosMax.
             auto b = record(Vp("near", 1, 1, 80, 100));
             auto c = record(Vp("far", 1, 1, 80, 400));
             b.insert(b.end(), c.begin(), c.end());
             return b;
         },
         {"near", "far"}, {float(kZPosMin), float(kZPosMax)}},
        {"empty file", [] { return std::vector<uint8_t>{}; }, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto b = c.bytes();
        // Each case replaces the user's file whole, so one case's bytes never carry over into the
        // next.
        ASSERT_TRUE(WriteFileAtomic(ViewpointsPath(), b.data(), b.size()));
        LoadViewpoints(true);
        std::vector<std::string> names;
        std::vector<float> z;
        for (const auto& v : Viewpoints()) {
            names.push_back(v.name);
            z.push_back(v.Z3D);
        }
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(z, c.z3d);
    }
}

TEST_F(ViewpointFiles, FirstRunReadsTheDefaultListAndCopiesIt) {
    // The shipped list beside the program goes into the data folder when missing.
    std::filesystem::create_directories(ProgramDir());
    // The shipped list is built with EncodeViewPoints, so the installed copy can be compared byte
    // for byte.
    const auto shipped = EncodeViewPoints({Vp("Plains", -98, 38), Vp("Gulf", -90, 27)});
    ASSERT_TRUE(WriteFileAtomic(ProgramDir() + "viewpoints_default.dat", shipped.data(), shipped.size()));
    // Installing copies viewpoints_default.dat from the given folder to DefaultViewpointsPath.
    InstallDefaultViewpoints(ProgramDir());
    EXPECT_EQ(FileBytes(DefaultViewpointsPath()), shipped);
    // No user file exists yet, so loading reads the installed default copy.
    LoadViewpoints(true);
    ASSERT_EQ(Viewpoints().size(), 2u);
    EXPECT_EQ(Viewpoints()[1].name, "Gulf");
    // Once the user's file exists it is read instead.
    Viewpoints() = {Vp("Mine", 1, 1)};
    // Saving with no arguments writes the user's file, and that file wins over the default copy on
    // every later load.
    ASSERT_TRUE(SaveViewpoints());
    LoadViewpoints(true);
    ASSERT_EQ(Viewpoints().size(), 1u);
    EXPECT_EQ(Viewpoints()[0].name, "Mine");
    // A copy already there is not replaced.
    const auto other = EncodeViewPoints({Vp("Other", 0, 0)});
    ASSERT_TRUE(WriteFileAtomic(ProgramDir() + "viewpoints_default.dat", other.data(), other.size()));
    InstallDefaultViewpoints(ProgramDir());
    EXPECT_EQ(FileBytes(DefaultViewpointsPath()), shipped);
}

// A successful add stores the renderer's camera and saves at once, which is why the file size
// already counts two records.
TEST_F(ViewpointFiles, AddDeleteAndFailedWrites) {
    Renderer r;
    r.MapCamera = InitialCamera();
    r.SetRenderViewport(800, 600);
    // The suggested name counts the list: View #1 when it is empty, View #3 after two entries.
    EXPECT_EQ(NextViewpointName(), "View #1");
    EXPECT_FALSE(AddViewpoint(r, ""));  // an empty answer stores nothing
    EXPECT_TRUE(Viewpoints().empty());
    // An empty name is refused before any save, so no file is created.
    EXPECT_FALSE(std::filesystem::exists(ViewpointsPath()));
    ASSERT_TRUE(AddViewpoint(r, "First"));
    ASSERT_TRUE(AddViewpoint(r, std::string(70, 'n')));
    EXPECT_EQ(NextViewpointName(), "View #3");
    EXPECT_EQ(Viewpoints()[1].name.size(), 64u);
    // The stored values are the map camera's X and ZPos narrowed to float.
    EXPECT_EQ(Viewpoints()[0].X, float(r.MapCamera.X));
    EXPECT_EQ(Viewpoints()[0].Z3D, float(r.MapCamera.ZPos));
    EXPECT_EQ(FileBytes(ViewpointsPath()).size(), 2 * kViewPointRecordSize);

    // Delete rewrites the file without the entry; an index past the list does nothing.
    ASSERT_TRUE(AddViewpoint(r, "Third"));
    // With three entries, valid indices are 0 to 2, so 3 and -1 both return false.
    EXPECT_FALSE(DeleteViewpoint(3));
    EXPECT_FALSE(DeleteViewpoint(-1));
    // Removing index 1 drops the 64-character name, leaving First and Third in the list and in the
    // file.
    ASSERT_TRUE(DeleteViewpoint(1));
    LoadViewpoints(true);
    ASSERT_EQ(Viewpoints().size(), 2u);
    EXPECT_EQ(Viewpoints()[0].name, "First");
    EXPECT_EQ(Viewpoints()[1].name, "Third");

    // A write that fails (the file's place is taken by a folder) changes neither the list nor
    // any file, and says so: a deletion keeps the entry, an addition keeps its entry for the run.
    const std::string blocked = dir_ + "blocked/viewpoints.dat";
    std::filesystem::create_directories(blocked + "/sub");
    // A save to a path taken by a folder must fail without removing that folder or its contents.
    EXPECT_FALSE(SaveViewpoints(blocked, -1));
    EXPECT_TRUE(std::filesystem::is_directory(blocked + "/sub"));
    const auto before = FileBytes(ViewpointsPath());
    // Moving the real file aside and putting a folder in its place makes every later save of the
    // user's file fail.
    std::filesystem::rename(ViewpointsPath(), dir_ + "saved.dat");
    std::filesystem::create_directories(ViewpointsPath() + "/sub");
    // The failed delete keeps the entry in memory as well, so the list still matches the file.
    EXPECT_FALSE(DeleteViewpoint(0));
    ASSERT_EQ(Viewpoints().size(), 2u);
    EXPECT_EQ(Viewpoints()[0].name, "First");
    // The failed add still keeps Fourth in memory, giving three entries, while the file stays
    // untouched.
    EXPECT_FALSE(AddViewpoint(r, "Fourth"));
    EXPECT_EQ(Viewpoints().size(), 3u);
    std::filesystem::remove_all(ViewpointsPath());
    std::filesystem::rename(dir_ + "saved.dat", ViewpointsPath());
    // After the file is restored its bytes equal those taken before, so neither failure reached
    // it.
    EXPECT_EQ(FileBytes(ViewpointsPath()), before);
    // No temporary files are left beside it.
    int files = 0;
    // Only the viewpoints file may remain in the data folder, so the failed saves must have left
    // no temporary file.
    for (auto& e : std::filesystem::directory_iterator(DataDir())) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
}

// Export writes the list in the record format to any path. Import with false appends after the
// current entries, and with true replaces them.
TEST_F(ViewpointFiles, ExportAndBothImports) {
    Viewpoints() = {Vp("A", 1, 1), Vp("B", 2, 2)};
    const std::string out = dir_ + "export.dat";
    ASSERT_TRUE(ExportViewpoints(out));
    EXPECT_EQ(FileBytes(out).size(), 2 * kViewPointRecordSize);
    Viewpoints() = {Vp("C", 3, 3)};
    ASSERT_TRUE(ImportViewpoints(out, false));
    auto names = [] {
        std::string s;
        for (auto& v : Viewpoints()) s += v.name;
        return s;
    };
    // C comes first, then A and B: appended records follow the existing list in file order.
    EXPECT_EQ(names(), "CAB");
    ASSERT_TRUE(ImportViewpoints(out, true));
    EXPECT_EQ(names(), "AB");
    // Both save the user's file.
    LoadViewpoints(true);
    EXPECT_EQ(names(), "AB");
    // A file that is not there imports nothing (not the default list).
    EXPECT_FALSE(ImportViewpoints(dir_ + "missing.dat", true));
    EXPECT_EQ(names(), "AB");
}

// The clock returns a fixed tick, so FlyStartTick can be compared exactly. Index 0 flies to the
// view passed as def, and index 1 flies to the first stored viewpoint.
TEST_F(ViewpointFiles, FlightsToViewpoints) {
    Renderer r;
    int64_t now = 5000;
    r.clock = [&] { return now; };
    r.MapCamera = InitialCamera();
    r.SetRenderViewport(800, 600);
    TCameraFloatPoint def;
    def.X = -72;
    def.Y = 40;
    def.Z = 80;
    def.XRot = LonToXRot(-72);
    def.YRot = LatToYRot(40);
    // ZPos of the default view. The 2D flight to index 0 expects a target 0.59 below this value.
    def.ZPos = 164.262;
    Viewpoints() = {Vp("Stored in 2D", -97.5f, 35.25f, 40, 163.9f)};

    // A view stored in 2D recalled in 3D turns the globe to it and takes its ZPos.
    r.Globe3D = true;
    // 500 is copied to FlyDuration, and the start tick is the clock's value at the call.
    ASSERT_TRUE(FlyToViewpoint(r, 1, 500, def));
    EXPECT_EQ(r.FlyDuration, 500);
    EXPECT_EQ(r.FlyStartTick, 5000);
    EXPECT_DOUBLE_EQ(r.FlyToCamera.XRot, LonToXRot(-97.5));
    EXPECT_DOUBLE_EQ(r.FlyToCamera.YRot, LatToYRot(35.25));
    EXPECT_NEAR(r.FlyToCamera.ZPos, 163.9, 1e-5);
    // Jumping the camera to the target checks that the turned globe centres on the stored
    // longitude and latitude.
    r.MapCamera = r.FlyToCamera;
    EXPECT_NEAR(r.ViewCenter().X, -97.5, 1e-3);
    EXPECT_NEAR(r.ViewCenter().Y, 35.25, 1e-3);

    // 2D: centre and Z; the default view's zoom is 0.59 closer.
    r.Globe3D = false;
    // Setting FlyStartTick to -1 lets the refused calls below be seen to leave it alone.
    r.FlyStartTick = -1;
    ASSERT_TRUE(FlyToViewpoint(r, 1, 500, def));
    EXPECT_FLOAT_EQ(r.FlyToCamera.X, -97.5f);
    EXPECT_FLOAT_EQ(r.FlyToCamera.Z, 40);
    ASSERT_TRUE(FlyToViewpoint(r, 0, 1000, def));
    EXPECT_EQ(r.FlyToCamera.X, -72);
    EXPECT_NEAR(r.FlyToCamera.ZPos, 164.262 - 0.59, 1e-9);

    // An index past the list does nothing.
    r.FlyStartTick = -1;
    const TCameraFloatPoint before = r.FlyToCamera;
    EXPECT_FALSE(FlyToViewpoint(r, 2, 500, def));
    EXPECT_FALSE(FlyToViewpoint(r, -1, 500, def));
    EXPECT_EQ(r.FlyStartTick, -1);
    EXPECT_EQ(r.FlyToCamera.X, before.X);

    // A globe turned several times normalises first, then takes the shorter way.
    r.Globe3D = true;
    // This adds 300 full turns to XRot. After normalising, both the start rotation and the
    // distance to the target must stay within 150π.
    r.MapCamera.XRot = LonToXRot(-97.5) + 2 * 300 * kPi;
    r.MapCamera.YRot = LatToYRot(35.25);
    ASSERT_TRUE(FlyToViewpoint(r, 1, 500, def));
    EXPECT_LE(std::fabs(r.FlyFromCamera.XRot), 150 * kPi + 1e-6);
    EXPECT_LE(std::fabs(r.FlyToCamera.XRot - r.FlyFromCamera.XRot), 150 * kPi);
}
