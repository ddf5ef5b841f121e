// Runs, hours and data from a cloud mirror bucket (the loopback server's bucket mode), the
// mirror table, and the Automatic choice between NOMADS and the mirror.
#include <cstdio>
#include <set>

#include "common/strings.h"
#include "net/net_fixture.h"
#include "net/sources.h"
#include "workflow/byteranges.h"
#include "workflow/modelhours.h"
#include "workflow/runs.h"
#include "workflow/sourcechoice.h"

namespace nimbrel::test {
namespace {

constexpr const char* kNomadsHrrr = "/pub/data/nccf/com/hrrr/prod/";
constexpr const char* kBucket = "/noaa-hrrr-bdp-pds/";
constexpr const char* kTemplate = "data/nccf/com/hrrr/prod/hrrr.MODELRUNTIME/conus/hrrr.tMODELHOURz.wrfsfcfFRAMEFORECASTHOUR.grib2";

std::string Day(int y, int m, int d) {
    char b[16];
    std::snprintf(b, sizeof b, "%04d%02d%02d", y, m, d);
    return b;
}

// An inventory of messages of 1000 bytes each, the way the .idx files name them.
std::string Inventory(int messages) {
    static const char* kParams[] = {"TMP:2 m above ground", "DPT:2 m above ground", "UGRD:10 m above ground",
                                    "VGRD:10 m above ground", "REFC:entire atmosphere", "APCP:surface"};
    std::string s;
    for (int i = 0; i < messages; ++i)
        s += std::to_string(i + 1) + ":" + std::to_string(i * 1000) + ":d=2026010506:" + kParams[i % 6] + ":6 hour fcst:\n";
    return s;
}

// Writes a file, making its folders first.
bool Put(const std::string& path, std::string_view data) {
    ForceDirectories(ExtractFileDir(path));
    return WriteFileAtomic(path, data);
}

class BucketSources : public NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        // NOMADS keeps the last two days.
        for (const std::string day : {Day(2026, 1, 12), Day(2026, 1, 13)})
            ASSERT_TRUE(Put(root_ + kNomadsHrrr + "hrrr." + day + "/conus/hrrr.t00z.wrfsfcf00.grib2", "x"));
        // The bucket goes back further: the last days of December and most of January. One
        // day is complete enough to need several pages.
        grib_ = GribShapedBytes(6 * 1000, 1000);
        for (int d = 20; d <= 31; ++d) MakeBucketRun(Day(2025, 12, d), "00", 2);
        for (int d = 1; d <= 13; ++d) MakeBucketRun(Day(2026, 1, d), "00", 2);
        for (const char* hh : {"00", "06", "12"}) MakeBucketRun(Day(2026, 1, 5), hh, 19);
        // Something no run name may be.
        ASSERT_TRUE(Put(root_ + kBucket + "hrrr.20260114$(x)/conus/a", "x"));
        ASSERT_TRUE(server_->Command(std::string("bucket ") + kBucket + " page=10"));
        base_ = server_->Url(kBucket);
        cfg_.mirrorBases = {base_};
        Reconfigure();
        mirrors_ = {{"data/nccf/com/hrrr/prod/", base_}};
    }

    void MakeBucketRun(const std::string& day, const std::string& hh, int hours) {
        for (int f = 0; f < hours; ++f) {
            char name[64];
            std::snprintf(name, sizeof name, "hrrr.t%sz.wrfsfcf%02d.grib2", hh.c_str(), f);
            const std::string dir = root_ + kBucket + "hrrr." + day + "/conus/";
            ASSERT_TRUE(Put(dir + name, grib_));
            ASSERT_TRUE(Put(dir + name + ".idx", Inventory(6)));
            // Another product of the same run shares the folder.
            std::snprintf(name, sizeof name, "hrrr.t%sz.wrfprsf%02d.grib2", hh.c_str(), f);
            ASSERT_TRUE(Put(dir + name, "p"));
        }
    }

    // Fetches a bucket listing and returns its lines.
    std::vector<std::string> BucketNames(const std::vector<std::string>& prefixes) {
        const std::string file = DownloadDir() + "bucket/idx.dat";
        bool done = false;
        engine_->RequestBucketListing(base_, prefixes, file, [&] { done = true; });
        EXPECT_TRUE(WaitFor([&] { return done; }, 10000));
        std::string text;
        ReadFileText(file, text);
        std::vector<std::string> out;
        for (auto& l : SplitLines(text))
            if (!Trim(l).empty()) out.push_back(Trim(l));
        return out;
    }

    std::vector<LoopbackServer::Request> Listings() const {
        std::vector<LoopbackServer::Request> out;
        for (auto& r : server_->RequestsFor(kBucket, "GET")) out.push_back(r);
        return out;
    }

    std::string base_;
    std::vector<TSourceMirror> mirrors_;
};

TEST_F(BucketSources, RunsComeFromNarrowPrefixesAcrossPages) {
    TRunListingStyle style;
    style.runPrefix = "hrrr.";
    const auto prefixes = BucketRunPrefixes("", "hrrr.", 2026, 1, 2);
    ASSERT_EQ(prefixes, (std::vector<std::string>{"hrrr.202601", "hrrr.202512"}));
    std::string listing;
    for (auto& n : BucketNames(prefixes)) listing += n + "\r\n";
    const auto runs = ParseRunListing(listing, style);
    ASSERT_EQ(runs.size(), 25u);
    EXPECT_EQ(runs.front(), "hrrr." + Day(2025, 12, 20));
    EXPECT_EQ(runs.back(), "hrrr." + Day(2026, 1, 13));
    // 13 + 12 folders at 10 a page: two pages each month, the second continuing the first.
    auto reqs = Listings();
    ASSERT_EQ(reqs.size(), 4u);
    int continued = 0;
    for (auto& r : reqs) {
        EXPECT_NE(r.query.find("list-type=2"), std::string::npos) << r.query;
        EXPECT_NE(r.query.find("prefix=hrrr.20"), std::string::npos) << "never the whole bucket: " << r.query;
        continued += r.query.find("continuation-token=") != std::string::npos;
    }
    EXPECT_EQ(continued, 2);
    EXPECT_EQ(listing.find("$"), std::string::npos) << "a name that is not plain is dropped";
}

TEST_F(BucketSources, HoursOfAPaginatedDayReadOnlyThatRunHour) {
    // The day holds 3 run hours x 19 hours x 3 objects; the listing asks for one run hour's
    // surface files only.
    const std::string rel = ReplaceAll(ReplaceAll(kTemplate, "MODELRUNTIME", Day(2026, 1, 5)), "MODELHOUR", "06");
    const std::string prefix = BucketFilePrefix(mirrors_[0], rel);
    EXPECT_EQ(prefix, "hrrr.20260105/conus/hrrr.t06z.wrfsfcf");
    std::string listing;
    for (auto& n : BucketNames({prefix})) listing += n + "\r\n";
    EXPECT_EQ(Listings().size(), 4u) << "38 names at 10 a page";

    TForecastListingInput in;
    in.listing = listing;
    in.tmpl = kTemplate;
    in.runString = Day(2026, 1, 5) + "06";
    in.listingUrl = MirrorURL(mirrors_[0], rel.substr(0, rel.rfind('/') + 1));
    const auto hours = ParseForecastListing(in);
    ASSERT_EQ(hours.size(), 19u);
    EXPECT_EQ(hours[0].hr, 0);
    EXPECT_EQ(hours[18].hr, 18);
    EXPECT_EQ(hours[7].fName, base_ + "hrrr.20260105/conus/hrrr.t06z.wrfsfcf07.grib2");
}

TEST_F(BucketSources, AutomaticTakesOlderRunsFromTheMirrorAndFetchesExactlyTheChosenRanges) {
    // NOMADS's run directory listing.
    bool listed = false;
    const std::string nomadsDir = server_->Url(kNomadsHrrr);
    engine_->RequestRunListing(nomadsDir, false, [&] { listed = true; });
    ASSERT_TRUE(WaitFor([&] { return listed; }));
    std::string nomadsListing;
    ASSERT_TRUE(ReadFileText(engine_->ListingFile(), nomadsListing));
    TRunListingStyle style;
    style.runPrefix = "hrrr.";
    const auto nomadsRuns = ParseRunListing(nomadsListing, style);
    ASSERT_EQ(nomadsRuns.size(), 2u);
    std::string mirrorListing;
    for (auto& n : BucketNames(BucketRunPrefixes("", "hrrr.", 2026, 1, 2))) mirrorListing += n + "\r\n";
    const auto mirrorRuns = ParseRunListing(mirrorListing, style);

    const auto automatic = CombineRunLists(nomadsRuns, mirrorRuns, TSourceChoice::Automatic);
    ASSERT_EQ(automatic.size(), 25u);
    std::map<std::string, bool> fromMirror;
    for (auto& c : automatic) fromMirror[c.run] = c.fromMirror;
    EXPECT_TRUE(fromMirror["hrrr." + Day(2026, 1, 5)]) << "older than NOMADS keeps";
    EXPECT_FALSE(fromMirror["hrrr." + Day(2026, 1, 13)]) << "the newest runs come from NOMADS";
    EXPECT_EQ(CombineRunLists(nomadsRuns, mirrorRuns, TSourceChoice::Nomads).size(), 2u);
    for (auto& c : CombineRunLists(nomadsRuns, mirrorRuns, TSourceChoice::Mirror)) EXPECT_TRUE(c.fromMirror);

    // LOAD of two products of hour 3 of the mirror's run: the inventory, then exactly the
    // messages' bytes.
    const std::string rel = ReplaceAll(
        ReplaceAll(ReplaceAll(kTemplate, "MODELRUNTIME", Day(2026, 1, 5)), "MODELHOUR", "06"), "FRAMEFORECASTHOUR", "03");
    const TSourceMirror* m = MirrorForPath(mirrors_, rel);
    ASSERT_NE(m, nullptr);
    const std::string url = MirrorURL(*m, rel);
    ASSERT_TRUE(server_->ClearLog());
    std::string idxFile;
    bool gotIdx = false;
    engine_->RequestDownload(IdxURLFor(url), "", &idxFile, [&] { gotIdx = true; }, false, true);
    ASSERT_TRUE(WaitFor([&] { return gotIdx; }));
    std::string inv;
    ASSERT_TRUE(ReadFileText(idxFile, inv));
    std::vector<std::string> lines;
    for (auto& l : SplitLines(inv))
        if (!Trim(l).empty()) lines.push_back(l);
    auto ranges = ByteRangesText(lines, {1, 2});  // DPT and UGRD, neighbours in the file
    ASSERT_TRUE(ranges.has_value());
    EXPECT_EQ(*ranges, "1000-1999|2000-2999");
    std::string out;
    bool loaded = false;
    engine_->RequestDownload(url, *ranges, &out, [&] { loaded = true; }, false, false);
    ASSERT_TRUE(WaitFor([&] { return loaded; }));
    auto files = Explode("|", out);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(ReadAll(files[0]), grib_.substr(1000, 1000));
    EXPECT_EQ(ReadAll(files[1]), grib_.substr(2000, 1000));
    // One request for both neighbours, no byte more.
    const std::string path = std::string(kBucket) + "hrrr.20260105/conus/hrrr.t06z.wrfsfcf03.grib2";
    auto reqs = server_->RequestsFor(path, "GET");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].range, "bytes=1000-2999");
    EXPECT_EQ(reqs[0].status, 206);
}

TEST_F(BucketSources, OnlyConfiguredSourcesAreListed) {
    bool done = false;
    // A bucket that is not in the table: refused at once, nothing asked.
    engine_->RequestBucketListing(server_->Url("/other-bucket/"), {"hrrr."}, DownloadDir() + "x/idx.dat",
                                  [&] { done = true; });
    EXPECT_TRUE(done);
    EXPECT_FALSE(FileExists(DownloadDir() + "x/idx.dat"));
    // A run listing of an unknown address is not even started; a mirror's is.
    done = false;
    engine_->RequestRunListing(server_->Url("/elsewhere/runs/"), false, [&] { done = true; });
    Pump(300);
    EXPECT_FALSE(done);
    engine_->RequestRunListing(base_ + "hrrr.20260105/conus/", false, [&] { done = true; });
    EXPECT_TRUE(WaitFor([&] { return done; }));
    EXPECT_TRUE(server_->RequestsFor("/elsewhere/runs/").empty());
}

TEST(SourceMirrors, TableParsesDefaultsAndPicksTheLongestPrefix) {
    const auto defaults = DefaultSourceMirrors();
    ASSERT_FALSE(defaults.empty());
    for (const auto& m : defaults) {
        EXPECT_TRUE(StartsWithNoCase(m.base, "https://")) << m.base;
        EXPECT_NE(m.base.find(".s3.amazonaws.com/"), std::string::npos) << m.base;
    }
    EXPECT_EQ(ParseSourceMirrors(FormatSourceMirrors(defaults)).size(), defaults.size());
    const auto t = ParseSourceMirrors(
        "# comment\n"
        "data/nccf/com/gfs/prod/|https://gfs.example/\n"
        "data/nccf/com/gfs/prod/gfs.special|https://special.example\n"  // slash added
        "../etc/|https://bad.example/\n"                                 // not a plain prefix
        "data/x/|file:///etc/\n"                                         // not http(s)
        "no bar here\n");
    ASSERT_EQ(t.size(), 2u);
    const std::string rel = "data/nccf/com/gfs/prod/gfs.20260105/06/atmos/gfs.t06z.pgrb2.0p25.f003";
    const TSourceMirror* m = MirrorForPath(t, rel);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(MirrorURL(*m, rel), "https://gfs.example/gfs.20260105/06/atmos/gfs.t06z.pgrb2.0p25.f003");
    EXPECT_EQ(MirrorForPath(t, "data/nccf/com/etss/prod/x"), nullptr);
    // The file is written with the defaults when missing, and read back as edited.
    const std::string dir = ScratchDir("source_mirrors");
    EXPECT_EQ(LoadSourceMirrors(dir + "sources.dat").size(), defaults.size());
    ASSERT_TRUE(FileExists(dir + "sources.dat"));
    ASSERT_TRUE(WriteFileAtomic(dir + "sources.dat", "data/a/|http://127.0.0.1:9/a/\n"));
    EXPECT_EQ(LoadSourceMirrors(dir + "sources.dat").size(), 1u);
}

TEST(SourceMirrors, SourceChoiceIsKeptAsAPlainWord) {
    for (TSourceChoice c : {TSourceChoice::Nomads, TSourceChoice::Mirror, TSourceChoice::Automatic})
        EXPECT_EQ(SourceChoiceFromKey(SourceChoiceKey(c)), c) << SourceChoiceKey(c);
    EXPECT_EQ(SourceChoiceKey(TSourceChoice::Automatic), "automatic");
    for (const char* bad : {"", "Automatic", "cloud", "mirror "}) EXPECT_EQ(SourceChoiceFromKey(bad), TSourceChoice::Nomads) << bad;
}

TEST(SourceMirrors, BucketNamesMustBePlain) {
    struct Case {
        const char* key;
        bool plain;
    } cases[] = {
        {"hrrr.20260105/", true}, {"hrrr.20260105/conus/hrrr.t06z.wrfsfcf03.grib2", true}, {"gfs_1-2.x", true},
        {"", false}, {"../x", false}, {"a/../b", false}, {"a//b", false}, {"/a", false}, {"a b", false},
        {"a?b", false}, {"a%2e", false}, {"a\\b", false}, {"./a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsPlainKey(c.key), c.plain) << c.key;
}

TEST(SourceMirrors, BucketListingPagesParse) {
    const auto page = ParseBucketListing(
        "<?xml version=\"1.0\"?><ListBucketResult><Name>b</Name><IsTruncated>true</IsTruncated>"
        "<NextContinuationToken>abc&amp;1</NextContinuationToken>"
        "<Contents><Key>x/a.grib2</Key><Size>3</Size></Contents><Contents><Key>x/a.grib2.idx</Key></Contents>"
        "<CommonPrefixes><Prefix>x/sub/</Prefix></CommonPrefixes></ListBucketResult>");
    EXPECT_TRUE(page.ok);
    EXPECT_TRUE(page.truncated);
    EXPECT_EQ(page.nextToken, "abc&1");
    EXPECT_EQ(page.keys, (std::vector<std::string>{"x/a.grib2", "x/a.grib2.idx"}));
    EXPECT_EQ(page.prefixes, (std::vector<std::string>{"x/sub/"}));
    EXPECT_FALSE(ParseBucketListing("<html>Access denied</html>").ok);
    EXPECT_EQ(BucketListURL("https://b.example/", "hrrr.2026", "t+/="),
              "https://b.example/?list-type=2&prefix=hrrr.2026&delimiter=%2F&continuation-token=t%2B%2F%3D");
}

}  // namespace
}  // namespace nimbrel::test
