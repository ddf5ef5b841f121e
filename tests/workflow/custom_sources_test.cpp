// Custom data sources: the 323-byte records of "custom_sources.dat", temporary sources, refusals
// and the list's display and selection.
#include <gtest/gtest.h>

#include <cstring>

#include "product_test_support.h"
#include "workflow/custom_sources.h"

namespace nimbrel {
namespace {

// Reads a whole file into a vector so the tests can compare saved sizes and saved contents.
std::vector<uint8_t> FileBytes(const std::string& path) {
    std::vector<uint8_t> b;
    ReadFileBytes(path, b);
    return b;
}

// Each record is laid out as follows: byte 0 holds the name length, bytes 1 to 64 hold the name,
// byte 65 holds the path length, bytes 66 to 320 hold the path, byte 321 is the temp flag and byte
// 322 is the remote flag. That gives 1+64+1+255+1+1 = 323 bytes.
TEST(CustomSourceRecord, LayoutOf323Bytes) {
    uint8_t rec[kCustomSourceRecSize];
    // The record is prefilled with 0xEE so the zero check at byte 8 shows the encoder clears the
    // unused part of the name field instead of leaving the old bytes.
    std::memset(rec, 0xEE, sizeof rec);
    EncodeCustomSource({"My HRRR", "/data/hrrr.grib2", true, false}, rec);
    EXPECT_EQ(rec[0], 7);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rec + 1), 7), "My HRRR");
    EXPECT_EQ(rec[8], 0);  // the rest of the name field is zero
    EXPECT_EQ(rec[65], 16);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rec + 66), 16), "/data/hrrr.grib2");
    EXPECT_EQ(rec[321], 1);
    EXPECT_EQ(rec[322], 0);
    TCustomDataSourceRec back = DecodeCustomSource(rec);
    EXPECT_EQ(back.name, "My HRRR");
    EXPECT_EQ(back.path, "/data/hrrr.grib2");
    EXPECT_TRUE(back.temp);
    EXPECT_FALSE(back.remote);
}

// A name length of 255 is cut to the 64-byte name field. A path length of 255 is exactly its
// field, so decoding never reads past the record.
TEST(CustomSourceRecord, HostileLengthsAreClamped) {
    uint8_t rec[kCustomSourceRecSize] = {};
    rec[0] = 255;   // name claims more than its 64 characters
    rec[65] = 255;  // path at its maximum
    std::memset(rec + 1, 'n', 64);
    std::memset(rec + 66, 'p', 255);
    TCustomDataSourceRec r = DecodeCustomSource(rec);
    EXPECT_EQ(r.name, std::string(64, 'n'));
    EXPECT_EQ(r.path, std::string(255, 'p'));
}

// Add saves the file at once, but only permanent sources are written. Two of the three added
// sources are permanent, so the file holds 2 × 323 = 646 bytes.
TEST(CustomSourceList, SavesOnlyPermanentSourcesAndKeepsTemporaryOnReload) {
    const std::string dir = test::ScratchDir("custom_sources");
    const std::string file = dir + "custom_sources.dat";
    CustomSourceList list(file);
    // Load returns false and leaves the list as it is when the file does not exist.
    EXPECT_FALSE(list.Load());  // no file yet: nothing changes
    EXPECT_EQ(list.Add({"", "/a/one.grib2", false, false}), CustomSourceList::AddResult::Added);
    EXPECT_EQ(list.Add({"temp", "/a/two.grib2", true, false}), CustomSourceList::AddResult::Added);
    EXPECT_EQ(list.Add({"remote", "https://example.invalid/x.idx", false, true}), CustomSourceList::AddResult::Added);
    EXPECT_EQ(FileBytes(file).size(), 2 * kCustomSourceRecSize);
    EXPECT_EQ(list.Selected(), 2);  // a new entry is selected

    // a reload within the same run keeps the temporary source, after the file's records
    ASSERT_TRUE(list.Load());
    // After a reload, the file's records come first in file order, and the temporary source is
    // appended after them.
    ASSERT_EQ(list.Sources().size(), 3u);
    EXPECT_EQ(list.Sources()[0].path, "/a/one.grib2");
    EXPECT_EQ(list.Sources()[1].path, "https://example.invalid/x.idx");
    EXPECT_TRUE(list.Sources()[1].remote);
    EXPECT_EQ(list.Sources()[2].name, "temp");
    // The selection follows the entry rather than the index. It was index 2 before the reload and
    // is index 1 after, and either way the selected entry's text is "remote".
    EXPECT_EQ(list.DisplayTexts()[list.Selected()], "remote");  // the selected entry by its text

    // the next start has only the saved ones
    CustomSourceList next(file);
    ASSERT_TRUE(next.Load());
    ASSERT_EQ(next.Sources().size(), 2u);
    // A fresh list with no selection selects its last entry on Load.
    EXPECT_EQ(next.Selected(), 1);  // nothing was selected: the last entry
    // CustomSourceMode gives 1 for the local path and 2 for the remote source.
    EXPECT_EQ(CustomSourceMode(next.Sources()[0]), 1);
    EXPECT_EQ(CustomSourceMode(next.Sources()[1]), 2);
}

// A record saved with its temp byte set is loaded as permanent, with temp cleared. That is why the
// next rewrite of the file still saves it.
TEST(CustomSourceList, FileRecordsMarkedTemporaryStaySavedAndAreListedOnce) {
    const std::string file = test::ScratchDir("custom_temp_byte") + "custom_sources.dat";
    std::vector<uint8_t> bytes(kCustomSourceRecSize * 2, 0);
    EncodeCustomSource({"first", "/x/1.grib2", false, false}, bytes.data());
    EncodeCustomSource({"marked", "/x/2.grib2", true, false}, bytes.data() + kCustomSourceRecSize);
    ASSERT_TRUE(WriteFileAtomic(file, bytes.data(), bytes.size()));

    CustomSourceList list(file);
    ASSERT_TRUE(list.Load());
    // Loading twice replaces the entries instead of appending them again.
    ASSERT_TRUE(list.Load());  // a reload lists each record of the file once
    ASSERT_EQ(list.Sources().size(), 2u);
    EXPECT_FALSE(list.Sources()[1].temp);

    // removing the other source keeps the marked one in the file
    ASSERT_TRUE(list.Remove(0));
    CustomSourceList next(file);
    ASSERT_TRUE(next.Load());
    ASSERT_EQ(next.Sources().size(), 1u);
    EXPECT_EQ(next.Sources()[0].path, "/x/2.grib2");
}

// The file is 2 × 323 + 100 = 746 bytes long. The trailing 100 bytes cannot form a full record, so
// they are ignored.
TEST(CustomSourceList, PartialRecordIsDropped) {
    const std::string file = test::ScratchDir("custom_partial") + "custom_sources.dat";
    std::vector<uint8_t> bytes(kCustomSourceRecSize * 2 + 100, 0);
    EncodeCustomSource({"first", "/x/1.grib2", false, false}, bytes.data());
    EncodeCustomSource({"second", "/x/2.grib2", false, false}, bytes.data() + kCustomSourceRecSize);
    // The tail is given a nonzero name length so it looks like the start of a record and is still
    // dropped.
    bytes[2 * kCustomSourceRecSize] = 5;
    ASSERT_TRUE(WriteFileAtomic(file, bytes.data(), bytes.size()));
    CustomSourceList list(file);
    ASSERT_TRUE(list.Load());
    ASSERT_EQ(list.Sources().size(), 2u);
    EXPECT_EQ(list.Sources()[1].name, "second");
}

// A refused Add changes neither the list nor the saved file, and it puts its reason in the
// message.
TEST(CustomSourceList, RefusesDuplicateAndOverLongPaths) {
    const std::string file = test::ScratchDir("custom_refuse") + "custom_sources.dat";
    CustomSourceList list(file);
    std::string msg;
    ASSERT_EQ(list.Add({"", "/data/f.grib2", false, false}, &msg), CustomSourceList::AddResult::Added);
    // A successful Add leaves the message empty.
    EXPECT_EQ(msg, "");
    const auto before = FileBytes(file);

    struct Case {
        std::string path;
        bool temp;
        CustomSourceList::AddResult result;
        const char* message;
    };
    // Paths are compared after trimming blanks, and the temp flag does not matter for duplicates.
    // "/" plus 255 characters is 256, one over the limit.
    const Case cases[] = {
        {"  /data/f.grib2 ", false, CustomSourceList::AddResult::Duplicate,
         "This data source has already been loaded into the list."},
        {"/data/f.grib2", true, CustomSourceList::AddResult::Duplicate,
         "This data source has already been loaded into the list."},
        {"/" + std::string(255, 'x'), false, CustomSourceList::AddResult::TooLong,
         "Source path exceeds maximum length of 255 characters"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(list.Add({"n", c.path, c.temp, false}, &msg), c.result) << c.path;
        EXPECT_EQ(msg, c.message);
    }
    EXPECT_EQ(list.Sources().size(), 1u);
    EXPECT_EQ(FileBytes(file), before);
    // 255 characters fit; blanks around a path do not count
    EXPECT_EQ(list.Add({"", "  /" + std::string(254, 'y') + "  ", false, false}), CustomSourceList::AddResult::Added);
    EXPECT_EQ(list.Sources().back().path.size(), 255u);
    // IndexOfPath trims its argument the same way and returns -1 when no entry matches.
    EXPECT_EQ(list.IndexOfPath(" /data/f.grib2"), 0);
    EXPECT_EQ(list.IndexOfPath("/data/g.grib2"), -1);

    // A remote index entry counts only when it holds non-blank text, and remote URLs are limited
    // to 255 characters.
    EXPECT_FALSE(RemoteIndexOkEnabled("  \t "));
    EXPECT_TRUE(RemoteIndexOkEnabled(" https://host.invalid/x.idx "));
    EXPECT_FALSE(RemoteUrlTooLong(std::string(255, 'u')));
    EXPECT_TRUE(RemoteUrlTooLong(std::string(256, 'u')));
}

// The name is cut to 64 characters when it is added, so the saved record holds the same 64
// characters.
TEST(CustomSourceList, NamesAreCutTo64Characters) {
    CustomSourceList list(test::ScratchDir("custom_name") + "custom_sources.dat");
    list.Add({std::string(80, 'N'), "/p.grib2", false, false});
    EXPECT_EQ(list.Sources()[0].name.size(), 64u);
    CustomSourceList again(list.FilePath());
    ASSERT_TRUE(again.Load());
    EXPECT_EQ(again.Sources()[0].name, std::string(64, 'N'));
}

// The display text is the trimmed name when the name is not blank. Otherwise it is the part of the
// path after its last '/' or '\\', or the whole path when the path has no separator.
TEST(CustomSourceList, DisplayTexts) {
    const std::pair<TCustomDataSourceRec, const char*> cases[] = {
        {{"  Named  ", "/x/y.grib2", false, false}, "Named"},
        {{"", "/home/me/data/gfs.t00z.pgrb2.0p25.f000", false, false}, "gfs.t00z.pgrb2.0p25.f000"},
        {{"   ", "C:\\data\\hrrr.grib2", false, false}, "hrrr.grib2"},
        {{"", "https://host.invalid/a/b/rap.t00z.awp130pgrbf00.grib2.idx", false, true},
         "rap.t00z.awp130pgrbf00.grib2.idx"},
        {{"", "plainname.grib2", false, false}, "plainname.grib2"},
    };
    for (const auto& [rec, text] : cases) EXPECT_EQ(CustomSourceDisplayText(rec), text) << rec.path;
    // only the last 64 characters of a long path are considered
    std::string longName(70, 'z');
    // The path is 71 characters long. Only its last 64 are looked at, so the leading '/' drops out
    // and all 64 'z' remain.
    EXPECT_EQ(CustomSourceDisplayText({"", "/" + longName, false, false}), std::string(64, 'z'));
}

// Removing the selected entry selects the last remaining one. Once the list is empty, the
// selection is -1, the actions are off, Remove returns false and the file is rewritten empty.
TEST(CustomSourceList, RemovingTheOnlySourceDisablesTheActions) {
    CustomSourceList list(test::ScratchDir("custom_remove") + "custom_sources.dat");
    list.Add({"a", "/a.grib2", false, false});
    list.Add({"b", "/b.grib2", false, false});
    list.Select(0);
    EXPECT_TRUE(list.ActionsEnabled());
    ASSERT_TRUE(list.Remove(0));
    // With two entries, removing index 0 leaves the other one at index 0.
    EXPECT_EQ(list.Selected(), 0);  // the remaining (last) entry
    ASSERT_TRUE(list.Remove(list.Selected()));
    EXPECT_EQ(list.Selected(), -1);
    EXPECT_FALSE(list.ActionsEnabled());
    EXPECT_FALSE(list.Remove(0));
    EXPECT_EQ(FileBytes(list.FilePath()).size(), 0u);
}

}  // namespace
}  // namespace nimbrel
