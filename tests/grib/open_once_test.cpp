// Opening a local file asks the decoder once to validate it and once to list it, however many
// places ask (the open hook, adding the source, selecting it again): both answers are kept by the
// file's path, size and modification time (listings of files above 2 MB; smaller ones are listed
// each time). With warm decoders the same verdicts and texts come
// from them, and no decoder process is started for either.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>

#include "common/files.h"
#include "common/paths.h"
#include "grib/decoder_pool.h"
#include "grib/grib.h"
#include "grib_test_support.h"

namespace nimbrel {
namespace {

struct OpenCase {
    const char* name;
    bool warm;  // through the program's decoder pool
};
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenOnce : public ::testing::TestWithParam<OpenCase> {
protected:
    void SetUp() override {
        paths_ = test::UseScratchPaths("open-once");
        if (!FileExists(test::BinDir() + "degrib") || !FileExists(test::BinDir() + "fixturemaker"))
            GTEST_SKIP() << "degrib or fixturemaker not built in " << test::BinDir();
        test::ResetAllLayers();
        // Three GFS 0.25 degree messages: above 2 MB, so its listing is kept too.
        file_ = paths_.dataDir + "three.grib2";
        TRunResult r;
        RunCaptureOutput({test::BinDir() + "fixturemaker", "-o", file_, "--grid", "gfs025", "--ref", "2014040112",
                          "--fhours", "0,3,6", "--field", "TMP:2 m above ground"},
                         paths_.dataDir, &r);
        ASSERT_TRUE(r.Ok() && FileSize(file_) > 2097152);
        if (GetParam().warm) EnableDecoderPool(1);
    }
    void TearDown() override {
        EnableDecoderPool(-1);
        test::ResetAllLayers();
    }
    AppPaths paths_;
    std::string file_;
};

TEST_P(OpenOnce, ValidatedAndListedOncePerContents) {
    const int validations = ValidationDecoderRuns(), listings = InventoryDecoderRuns();
    // The open hook, then adding the source: one validation.
    EXPECT_TRUE(ValidateGribFile(file_));
    EXPECT_TRUE(ValidateGribFile(file_));
    EXPECT_EQ(ValidationDecoderRuns() - validations, 1);
    // The product page lists it, and again when the source is selected anew: one listing.
    const TExplodeArray first = ListGribInventory(file_);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(ListGribInventory(file_), first);
    EXPECT_EQ(InventoryDecoderRuns() - listings, 1);
    if (GetParam().warm) {
        EXPECT_EQ(ProgramDecoderPool()->Stats().started, 1) << "one warm decoder answered both";
    }

    // New contents (another modification time): asked again, once each.
    std::filesystem::last_write_time(file_, std::filesystem::last_write_time(file_) + std::chrono::seconds(5));
    EXPECT_TRUE(ValidateGribFile(file_));
    EXPECT_TRUE(ValidateGribFile(file_));
    EXPECT_EQ(ListGribInventory(file_), first);
    EXPECT_EQ(ListGribInventory(file_), first);
    EXPECT_EQ(ValidationDecoderRuns() - validations, 2);
    EXPECT_EQ(InventoryDecoderRuns() - listings, 2);
}

TEST_P(OpenOnce, RefusalsAreJudgedAnewAndReadTheSame) {
    // Not GRIB at all: the decoder refuses it, every time it is asked (a refusal is not kept).
    const std::string junk = paths_.dataDir + "junk.grib2";
    ASSERT_TRUE(WriteFileAtomic(junk, std::string(4000, 'x')));
    const int validations = ValidationDecoderRuns();
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(ValidateGribFile(junk));
        EXPECT_EQ(GribFills[size_t(CurrentLayer.load())].status.text, "Invalid GRIB file. Please contact developer");
    }
    EXPECT_EQ(ValidationDecoderRuns() - validations, 2);
    EXPECT_TRUE(ListGribInventory(junk).empty());
    // Cut inside its only message: refused by its layout, without asking the decoder.
    std::string bytes;
    ASSERT_TRUE(ReadFileText(file_, bytes));
    const std::string cut = paths_.dataDir + "cut.grib2";
    ASSERT_TRUE(WriteFileAtomic(cut, bytes.substr(0, 100)));
    EXPECT_FALSE(ValidateGribFile(cut));
    EXPECT_EQ(ValidationDecoderRuns() - validations, 2);
}

INSTANTIATE_TEST_SUITE_P(Decoders, OpenOnce,
                         ::testing::Values(OpenCase{"runs", false}, OpenCase{"warm", true}),
                         [](const ::testing::TestParamInfo<OpenCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace nimbrel
