// Unpacking downloaded archives: plain archives land whole; hostile ones are refused before
// anything is written, and nothing appears outside the target folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/files.h"
#include "net/zip_extract.h"
#include "test_support.h"
#include "zip_maker.h"

namespace nimbrel::test {
namespace {

namespace fs = std::filesystem;

// Lists every non-directory entry relative to dir, sorted for comparison. The error_code turns a
// missing folder into an empty list, which the failure tests rely on.
std::vector<std::string> AllFiles(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(dir, ec))
        if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ZipExtract, PlainArchiveLandsWholeWithFoldersAndPrefix) {
    const std::string dir = ScratchDir("zip_plain");
    const std::string zip = dir + "layer.zip";
    // "docs/" is a directory entry with no data; the 100000-byte entry checks that a larger body
    // arrives intact.
    ASSERT_TRUE(MakeZip(zip, {{"ne_10m_x.shp", "SHP"}, {"ne_10m_x.dbf", std::string(100000, 'd')},
                              {"docs/", ""}, {"docs/readme.txt", "hello"}, {"other.shp", "O"}}));
    std::vector<std::string> written;
    std::string why;
    // An empty prefix takes every entry. written receives one path per file, so the directory
    // entry adds none and the count is 4.
    ASSERT_TRUE(ExtractZip(zip, dir + "out", "", &why, {}, &written)) << why;
    EXPECT_EQ(AllFiles(dir + "out"),
              (std::vector<std::string>{"docs/readme.txt", "ne_10m_x.dbf", "ne_10m_x.shp", "other.shp"}));
    std::string text;
    ASSERT_TRUE(ReadFileText(dir + "out/ne_10m_x.dbf", text));
    EXPECT_EQ(text, std::string(100000, 'd'));
    EXPECT_EQ(written.size(), 4u);

    // Only the entries named by the prefix.
    ASSERT_TRUE(ExtractZip(zip, dir + "only", "ne_10m_x", &why)) << why;
    // other.shp and docs/readme.txt do not match the prefix and are skipped.
    EXPECT_EQ(AllFiles(dir + "only"), (std::vector<std::string>{"ne_10m_x.dbf", "ne_10m_x.shp"}));
}

struct Hostile {
    const char* label;
    std::vector<ZipEntrySpec> entries;
    ZipLimits limits;
};

TEST(ZipExtract, HostileArchivesAreRefusedBeforeAnythingIsWritten) {
    ZipLimits tight;
    // A 1 MiB total cap against 8 MiB of zeros.
    tight.maxTotalBytes = 1 << 20;
    ZipLimits fewEntries;
    fewEntries.maxEntries = 3;
    const std::vector<Hostile> cases = {
        {"parent", {{"good.shp", "G"}, {"../x", "evil"}}, {}},
        {"absolute", {{"good.shp", "G"}, {"/abs", "evil"}}, {}},
        {"inner parent", {{"good.shp", "G"}, {"a/../../b", "evil"}}, {}},
        {"backslash", {{"good.shp", "G"}, {"..\\x", "evil"}}, {}},
        {"control char", {{"good.shp", "G"}, {"a\x01.shp", "evil"}}, {}},
        {"symlink", {{"good.shp", "G"}, {"link", "/etc/passwd", true}}, {}},
        {"size bomb", {{"good.shp", "G"}, {"zeros.dbf", std::string(8 << 20, '\0')}}, tight},
        {"entry cap", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}, fewEntries},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The case's index in the vector names a scratch folder of its own.
        const std::string base = ScratchDir(std::string("zip_hostile_") + std::to_string(&c - cases.data()));
        const std::string zip = base + "in.zip";
        ASSERT_TRUE(MakeZip(zip, c.entries));
        // The target lies two levels below base, so an entry that escapes it would show up in the
        // listing of base.
        const std::string target = base + "geodata/10m/";
        ForceDirectories(target);
        std::string why;
        EXPECT_FALSE(ExtractZip(zip, target, "", &why, c.limits));
        EXPECT_FALSE(why.empty());
        EXPECT_TRUE(AllFiles(target).empty()) << "written: " << AllFiles(target).size();
        // Nothing beside or above the target either (files only are listed).
        EXPECT_EQ(AllFiles(base), (std::vector<std::string>{"in.zip"}));
    }
}

TEST(ZipExtract, NotAnArchiveAndMissingFileFail) {
    const std::string dir = ScratchDir("zip_bad");
    // Begins like an archive entry but is not a readable archive.
    ASSERT_TRUE(WriteFileAtomic(dir + "junk.zip", std::string("PK\x03\x04 this is not a zip")));
    std::string why;
    EXPECT_FALSE(ExtractZip(dir + "junk.zip", dir + "out", "", &why));
    EXPECT_FALSE(ExtractZip(dir + "missing.zip", dir + "out", "", &why));
    EXPECT_FALSE(why.empty());
    // "out" was never created, so the listing is empty.
    EXPECT_TRUE(AllFiles(dir + "out").empty());
}

TEST(ZipExtract, EntryNameRules) {
    struct Row { const char* name; bool ok; };
    for (const Row& r : {Row{"a.shp", true}, Row{"dir/a.shp", true}, Row{"..", false}, Row{"a/..", false},
                         Row{"./a", false}, Row{"/a", false}, Row{"C:a", false}, Row{"a\\b", false},
                         Row{"a\tb", false}, Row{"", false}, Row{"a..b.shp", true}})
        EXPECT_EQ(ZipEntryNameProblem(r.name).empty(), r.ok) << r.name;
}

}  // namespace
}  // namespace nimbrel::test
