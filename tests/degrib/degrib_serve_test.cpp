// The decoder's serve mode gives the command line's texts, files and grid values byte for byte,
// for every grid kind, GRIB1 included, and for the error cases.
#include <gtest/gtest.h>

#include <filesystem>

#include "degrib_test_util.h"
#include "serve_client.h"

namespace nimbrel::test {
namespace {

// A GRIB1 temperature on the 1-degree global grid, made from ecCodes' sample.
std::string Grib1Fixture() {
    const std::string path = DegribScratch() + "serve_g1.grb";
    codes_handle* h = codes_grib_handle_new_from_samples(nullptr, "GRIB1");
    EXPECT_NE(h, nullptr);
    if (!h) return path;
    codes_set_long(h, "centre", 7);
    codes_set_long(h, "table2Version", 2);
    codes_set_long(h, "indicatorOfParameter", 11);
    codes_set_long(h, "indicatorOfTypeOfLevel", 100);
    codes_set_long(h, "level", 500);
    codes_set_long(h, "dataDate", 20140401);
    codes_set_long(h, "dataTime", 1200);
    codes_set_long(h, "P1", 6);
    codes_set_long(h, "Ni", 36);
    codes_set_long(h, "Nj", 19);
    codes_set_double(h, "latitudeOfFirstGridPointInDegrees", 90);
    codes_set_double(h, "longitudeOfFirstGridPointInDegrees", 0);
    codes_set_double(h, "latitudeOfLastGridPointInDegrees", -90);
    codes_set_double(h, "longitudeOfLastGridPointInDegrees", 350);
    codes_set_double(h, "iDirectionIncrementInDegrees", 10);
    codes_set_double(h, "jDirectionIncrementInDegrees", 10);
    std::vector<double> v(36 * 19);
    for (size_t k = 0; k < v.size(); ++k) v[k] = 250 + double(k % 37) * 0.5;
    codes_set_double_array(h, "values", v.data(), v.size());
    const void* msg = nullptr;
    size_t size = 0;
    codes_get_message(h, &msg, &size);
    WriteAll(path, std::string(static_cast<const char*>(msg), size));
    codes_handle_delete(h);
    return path;
}

struct Fixture {
    const char* name;
    std::function<std::string()> make;
};

std::vector<Fixture> Fixtures() {
    auto grid = [](const char* file, std::vector<std::string> args) {
        return [file, args] { return MakeFixture(file, args); };
    };
    std::vector<Fixture> out = {
        {"GFS 0.25 complex", grid("serve_gfs025.grib2", {"--grid", "gfs025", "--field", "TMP:2m:complex", "--field",
                                                         "HGT:500 mb:complex", "--uv", "10 m above ground"})},
        {"HRRR Lambert", grid("serve_hrrr.grib2", {"--grid", "hrrr", "--field", "TMP:2m:complex", "--bitmap"})},
        {"polar", grid("serve_polar.grib2", {"--grid", "polar", "--field", "TMP:2m", "--field", "RH:2m"})},
        {"Mercator", grid("serve_mercator.grib2", {"--grid", "mercator", "--field", "TMP:2m:complex"})},
        {"GRIB1", Grib1Fixture},
    };
    const std::string real = FixturesDir();
    if (!real.empty()) {
        for (const char* f : {"grib/gfs.complex.grib2", "grib/subset_20201214_hrrr.t00z.wrfsfcf12.grib2",
                              "grib/gfs.t12z.pgrb2.1p00.f000.grib2", "grib/eta.grb"}) {
            const std::string path = real + f;
            out.push_back({f, [path] { return path; }});
        }
    }
    return out;
}

// Runs one command both ways: the printed text and the files it names must be equal.
void ExpectSame(ServeClient& serve, const std::vector<std::string>& args, const std::vector<std::string>& files) {
    SCOPED_TRACE(::testing::PrintToString(args));
    for (const auto& f : files) std::filesystem::remove(f);
    ToolResult cli = Degrib(args);
    std::vector<std::string> cliFiles;
    for (const auto& f : files) {
        cliFiles.push_back(std::filesystem::exists(f) ? ReadAll(f) : "<none>");
        std::filesystem::remove(f);
    }
    degrib::serve::Reply reply;
    ASSERT_TRUE(serve.Ask(args, &reply));
    ASSERT_NE(reply.Part("out"), nullptr);
    EXPECT_EQ(*reply.Part("out"), cli.output);
    EXPECT_EQ(reply.status, cli.exitCode);
    for (size_t k = 0; k < files.size(); ++k) {
        const std::string got = std::filesystem::exists(files[k]) ? ReadAll(files[k]) : "<none>";
        EXPECT_TRUE(got == cliFiles[k]) << files[k] << ": " << got.size() << " bytes against " << cliFiles[k].size();
    }
}

TEST(DegribServe, AnswersEveryCommandAsTheCommandLineDoes) {
    ServeClient serve(DegribExePath());
    ASSERT_TRUE(serve.Ok());
    const std::string s = DegribScratch();
    const std::string meta = s + "serve_meta.txt", dat = s + "serve_data.dat", ind = s + "serve_data.ind";
    for (const Fixture& fx : Fixtures()) {
        SCOPED_TRACE(fx.name);
        const std::string file = fx.make();
        ExpectSame(serve, {file, "-I"}, {});
        ExpectSame(serve, {file, "-C", "-msg", "1", "-Met", "-Interp", "1", "-out", meta}, {meta});
        ExpectSame(serve, {file, "-Data", "-out", dat, "-Index", ind, "-msg", "0"}, {dat, ind});
        ExpectSame(serve, {file, "-Data", "-out", dat, "-Index", ind, "-msg", "1"}, {dat, ind});
        ExpectSame(serve, {file, "-P", "-pnt", "2,3", "-Interp", "bilinear", "-nLabel", "-cells", "true", "-pntStyle", "1"},
                   {});
    }
}

// One frame request: the -Met text of message 1 and the -Data grid of every field, as the two
// command lines write them.
TEST(DegribServe, FrameRequestGivesTheMetadataAndValuesOfBothCommandLines) {
    ServeClient serve(DegribExePath());
    ASSERT_TRUE(serve.Ok());
    const std::string s = DegribScratch();
    const std::string meta = s + "frame_meta.txt", dat = s + "frame_data.dat", ind = s + "frame_data.ind";
    for (const Fixture& fx : Fixtures()) {
        SCOPED_TRACE(fx.name);
        const std::string file = fx.make();
        ASSERT_EQ(Degrib({file, "-C", "-msg", "1", "-Met", "-Interp", "1", "-out", meta}).exitCode, 0);
        ASSERT_EQ(Degrib({file, "-Data", "-out", dat, "-Index", ind, "-msg", "0"}).exitCode, 0);
        degrib::serve::Reply reply;
        ASSERT_TRUE(serve.Ask({file, "-Frame", "-msg", "0"}, &reply));
        EXPECT_EQ(reply.status, 0) << *reply.Part("out");
        ASSERT_NE(reply.Part("meta"), nullptr);
        ASSERT_NE(reply.Part("values"), nullptr);
        EXPECT_EQ(*reply.Part("meta"), ReadAll(meta));
        EXPECT_TRUE(*reply.Part("values") == ReadAll(dat)) << reply.Part("values")->size() << " bytes";
        // Values alone, of one message (a component of a derived product).
        ASSERT_EQ(Degrib({file, "-Data", "-out", dat, "-Index", ind, "-msg", "1"}).exitCode, 0);
        ASSERT_TRUE(serve.Ask({file, "-Frame", "-msg", "1", "-nMet"}, &reply));
        EXPECT_EQ(reply.status, 0);
        EXPECT_EQ(reply.Part("meta"), nullptr);
        ASSERT_NE(reply.Part("values"), nullptr);
        EXPECT_TRUE(*reply.Part("values") == ReadAll(dat));
    }
}

// Errors come back as the command line prints them, and the decoder keeps serving.
TEST(DegribServe, ErrorsAreTheCommandLinesAndTheDecoderGoesOn) {
    ServeClient serve(DegribExePath());
    ASSERT_TRUE(serve.Ok());
    const std::string s = DegribScratch();
    const std::string empty = s + "serve_empty.grib2", junk = s + "serve_junk.grib2";
    WriteAll(empty, "");
    WriteAll(junk, "this is not a GRIB file at all, just text");
    const std::string good = MakeFixture("serve_polar.grib2", {"--grid", "polar", "--field", "TMP:2m", "--field", "RH:2m"});
    const std::string cut = s + "serve_cut.grib2";
    std::string bytes = ReadAll(good);
    WriteAll(cut, bytes.substr(0, bytes.size() - 100));
    const std::string meta = s + "serve_err.txt";
    ExpectSame(serve, {empty, "-C", "-msg", "1", "-Met", "-out", meta}, {meta});
    ExpectSame(serve, {junk, "-I"}, {});
    ExpectSame(serve, {cut, "-I"}, {});
    ExpectSame(serve, {good, "-C", "-msg", "9", "-out", meta}, {meta});
    ExpectSame(serve, {good, "-msg", "x", "-C"}, {});
    ExpectSame(serve, {"-V"}, {});
    // A frame of a file without GRIB has neither part.
    degrib::serve::Reply reply;
    ASSERT_TRUE(serve.Ask({junk, "-Frame", "-msg", "0"}, &reply));
    EXPECT_NE(reply.status, 0);
    EXPECT_EQ(reply.Part("meta"), nullptr);
    EXPECT_EQ(reply.Part("values"), nullptr);
    EXPECT_NE(reply.Part("out")->find("ERROR"), std::string::npos);
    ExpectSame(serve, {good, "-I"}, {});
}

}  // namespace
}  // namespace nimbrel::test
