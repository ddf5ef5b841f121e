// Settings export and import, the downloaded-data size and the clean-up of old download folders.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/files.h"
#include "settings/housekeeping.h"
#include "settings/settings.h"
#include "test_support.h"

using namespace nimbrel;
namespace fs = std::filesystem;

namespace {

// These values differ from the defaults across integers, strings, a long double, floats and a
// packed colour, so a round trip that lost any field type would show.
TSettingsRec Custom() {
    TSettingsRec s;
    s.DisplayWidth = 1600;
    s.TimezoneName = "PST";
    s.DefaultView.X = -97.25;
    s.DefaultView.Y = 35.5;
    s.DefaultView.ZPos = 123.456789012345678L;  // needs the 80-bit field to come back exactly
    s.TileBrightness = 0.125f;
    s.TileHue = -33.75f;
    s.CityLabelBorderColor = MakeD3DColor(190, 1, 2, 3);
    s.PlacefileUserAgent = "field agent";
    s.FrameTime = 750;
    return s;
}

std::vector<uint8_t> Bytes(const std::string& path) {
    std::vector<uint8_t> b;
    ReadFileBytes(path, b);
    return b;
}

}  // namespace

// Export adds the .nfssettings extension to the base name, reports the final path through the
// pointer, and writes exactly one image of kSettingsSize bytes.
TEST(SettingsExport, ExportThenImportRestoresEveryField) {
    const std::string dir = test::ScratchDir("settings_export");
    const TSettingsRec s = Custom();
    std::string written;
    ASSERT_TRUE(ExportSettingsFile(s, dir + "mine", &written));
    EXPECT_EQ(written, dir + "mine.nfssettings");
    EXPECT_EQ(FileSize(written), int64_t(kSettingsSize));
    TSettingsRec back;
    const TImportResult r = ImportSettingsFile(written, back);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_TRUE(r.message.empty());
    // Comparing the serialised images checks every field at once. ZPos and the negative TileHue
    // are then checked directly, because both need exact binary values.
    EXPECT_EQ(SettingsToImage(back), SettingsToImage(s));
    EXPECT_EQ(back.DefaultView.ZPos, s.DefaultView.ZPos);
    EXPECT_EQ(back.TileHue, -33.75f);
}

// Each case gives a file that cannot be imported. The import must fail with a message containing
// "Nothing was changed", keep the target record as it was and leave settings.dat byte for byte the
// same.
TEST(SettingsImport, BadFilesChangeNothingAndSaySo) {
    const std::string dir = test::ScratchDir("settings_import_bad");
    const std::string datPath = dir + "settings.dat";
    const TSettingsRec current = Custom();
    ASSERT_TRUE(SaveSettingsFile(current, datPath));
    const auto datBefore = Bytes(datPath);

    const std::vector<uint8_t> full(SettingsToImage(TSettingsRec{}).begin(), SettingsToImage(TSettingsRec{}).end());
    struct Case {
        const char* label;
        std::function<std::string()> make;  // returns the path to import
    };
    const std::vector<Case> cases = {
        {"missing", [&] { return dir + "none.nfssettings"; }},
        {"1535 bytes",
         [&] {
             // One byte short of kSettingsSize, so the size alone must reject it.
             const std::string p = dir + "short.nfssettings";
             WriteFileAtomic(p, full.data(), kSettingsSize - 1);
             return p;
         }},
        {"1537 bytes",
         [&] {
             // One byte too long: a longer file is refused as well, not read as its first image.
             std::vector<uint8_t> longer = full;
             longer.push_back(0);
             const std::string p = dir + "long.nfssettings";
             WriteFileAtomic(p, longer.data(), longer.size());
             return p;
         }},
        {"unreadable",
         [&] {
             const std::string p = dir + "locked.nfssettings";
             // Mode 0 is set after writing and removes read permission, so opening the file fails
             // for a non-root user.
             WriteFileAtomic(p, full.data(), full.size());
             ::chmod(p.c_str(), 0);
             return p;
         }},
        {"a folder", [&] {
             const std::string p = dir + "folder.nfssettings";
             // A folder under the expected name must fail the same way as a missing file.
             fs::create_directories(p);
             return p;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = c.make();
        // Root ignores permission bits, so this case cannot be made there. The mode is restored
        // first so the scratch folder stays removable.
        if (std::string(c.label) == "unreadable" && FileReadable(path)) {
            ::chmod(path.c_str(), 0644);
            continue;  // running as root: every file is readable
        }
        // The target starts as the current settings, so any partial write into it would show in
        // the image comparison.
        TSettingsRec s = current;
        const TImportResult r = ImportSettingsFile(path, s);
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.message.empty());
        EXPECT_NE(r.message.find("Nothing was changed"), std::string::npos) << r.message;
        EXPECT_EQ(SettingsToImage(s), SettingsToImage(current));
        EXPECT_EQ(Bytes(datPath), datBefore);
        ::chmod(path.c_str(), 0644);
    }
}

// An out-of-range field does not fail the import. It is named in badFields, in image order, and
// reset to its default while the other fields are taken from the file.
TEST(SettingsImport, OutOfRangeFieldsAreNamedAndOtherVersionsAreKept) {
    const std::string dir = test::ScratchDir("settings_import_range");
    SettingsImage img = SettingsToImage(Custom());
    img[131] = 9;    // LineSmoothness 0 … 2
    img[685] = 200;  // CityLabelSize 1 … 80
    const std::string bad = dir + "bad.nfssettings";
    ASSERT_TRUE(WriteFileAtomic(bad, img.data(), img.size()));
    TSettingsRec s;
    TImportResult r = ImportSettingsFile(bad, s);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.badFields, (std::vector<std::string>{"LineSmoothness", "CityLabelSize"}));
    EXPECT_NE(r.message.find("LineSmoothness"), std::string::npos);
    EXPECT_NE(r.message.find("CityLabelSize"), std::string::npos);
    // LineSmoothness falls back to the default, while an in-range field such as TimezoneName still
    // comes from the file.
    EXPECT_EQ(s.LineSmoothness, TSettingsRec{}.LineSmoothness);
    EXPECT_EQ(s.TimezoneName, "PST");

    // A file of another version is imported, stored as the current version and kept by the
    // next start (which resets a default file of any other version).
    SettingsImage v11 = SettingsToImage(Custom());
    // Byte 0 holds the version, so writing 11 there makes the image claim another version.
    v11[0] = 11;
    const std::string old = dir + "old.nfssettings";
    ASSERT_TRUE(WriteFileAtomic(old, v11.data(), v11.size()));
    TSettingsRec imported;
    r = ImportSettingsFile(old, imported);
    ASSERT_TRUE(r.ok);
    // The imported record carries the current version, so the save writes kSettingsVersion at byte
    // 0 and the next start loads it rather than resetting it.
    EXPECT_EQ(imported.SettingsVersion, kSettingsVersion);
    const std::string dat = dir + "settings.dat";
    ASSERT_TRUE(SaveSettingsFile(imported, dat));
    EXPECT_EQ(Bytes(dat)[0], kSettingsVersion);
    TSettingsRec nextStart;
    EXPECT_EQ(LoadSettingsFile(nextStart, "", dat), SettingsLoadResult::Loaded);
    EXPECT_EQ(nextStart.TimezoneName, "PST");
    EXPECT_EQ(nextStart.DisplayWidth, 1600);
}

namespace {
// Sets both access and modification time to the given number of days ago. AT_SYMLINK_NOFOLLOW
// dates a link itself, not its target, which the link case relies on.
void Age(const std::string& path, int days) {
    const auto t = std::chrono::system_clock::now() - std::chrono::hours(24 * days);
    const time_t secs = std::chrono::system_clock::to_time_t(t);
    struct timespec ts[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}
}  // namespace

// The expectations show that folders more than six levels below the download folder and older than
// 100 days are removed with their contents. Files, links, recent folders and shallower folders are
// kept.
TEST(ClearOldDownloads, DeepOldFoldersGoFilesAndLinksStay) {
    const std::string dir = test::ScratchDir("clear_downloads");
    const std::string dl = dir + "download/";
    // Seven levels below the download folder, 101 days old, with contents.
    std::string deep = dl;
    // The loop leaves deep ending at l7, seven levels below the download folder.
    for (int i = 1; i <= 7; ++i) deep += "l" + std::to_string(i) + "/";
    fs::create_directories(deep + "inner");
    ASSERT_TRUE(WriteFileAtomic(deep + "inner/data.grb", std::string("x")));
    // An old file directly below a shallow folder, and an old shallow folder (kept: too shallow).
    ASSERT_TRUE(WriteFileAtomic(dl + "l1/old.grb", std::string("y")));
    fs::create_directories(dl + "shallow");
    // A link to a folder outside, old: never followed, never removed.
    const std::string outside = dir + "outside/";
    fs::create_directories(outside + "keep");
    ASSERT_TRUE(WriteFileAtomic(outside + "keep/precious.txt", std::string("z")));
    // The link sits seven levels deep, where an old folder would be removed. It must survive as a
    // link, and the files of its target must remain.
    fs::create_directory_symlink(outside, dl + "l1/l2/l3/l4/l5/l6/link");
    // A recent deep folder stays.
    fs::create_directories(dl + "l1/l2/l3/l4/l5/l6/recent");

    // Ages last: creating entries changes their folders' times.
    Age(deep + "inner/data.grb", 101);
    Age(deep + "inner", 101);
    Age(deep, 101);
    Age(dl + "l1/old.grb", 300);
    Age(dl + "shallow", 300);
    Age(dl + "l1/l2/l3/l4/l5/l6/link", 300);
    Age(outside + "keep", 300);

    // The result is 1: the l7 folder counts once, and the inner folder and file go with it without
    // adding to the count.
    EXPECT_EQ(ClearOldDownloads(dl, 6, 0, 100), 1);
    EXPECT_FALSE(fs::exists(deep));
    // l6 is only six levels deep, so it stays even though its child l7 was removed.
    EXPECT_TRUE(fs::exists(dl + "l1/l2/l3/l4/l5/l6"));
    EXPECT_TRUE(fs::exists(dl + "l1/l2/l3/l4/l5/l6/recent"));
    EXPECT_TRUE(fs::exists(dl + "l1/old.grb"));
    EXPECT_TRUE(fs::exists(dl + "shallow"));
    EXPECT_TRUE(fs::is_symlink(dl + "l1/l2/l3/l4/l5/l6/link"));
    EXPECT_TRUE(fs::exists(outside + "keep/precious.txt"));

    // The size of what is left, in whole MiB.
    ASSERT_TRUE(WriteFileAtomic(dl + "big.bin", std::string(3 * 1024 * 1024 + 600 * 1024, 'b')));
    EXPECT_EQ(DownloadedDataSizeText(dl), "4MB");
}
