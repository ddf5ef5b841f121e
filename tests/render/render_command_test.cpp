// nimbrel-render without a window: its arguments, the map alone, and loops of a fixture-maker
// file's forecast hours written as a numbered PNG series and as MP4/AVI videos, read back for
// their pixels, stamps and frame counts; a catalogue model's run fetched from the loopback
// model server by byte ranges. Writes "render_command_f003.png" and "render_command_gfs_f003.png".
#include <gtest/gtest.h>

#include <QImage>
#include <QImageReader>

#include <filesystem>

#include "common/files.h"
#include "common/paths.h"
#include "grib/grib.h"
#include "loopback_server.h"
#include "model_run_data.h"
#include "render/image_files.h"
#include "render/tool/render_command.h"
#include "settings/settings.h"
#include "test_pattern.h"
#include "test_support.h"
#include "video_decode.h"
#include "workflow/name_tables.h"

using namespace nimbrel;
using nimbrel::test::ColorDiff;

namespace {

TEST(RenderCommandArguments, HourListsAndNumberedNames) {
    struct HourCase {
        const char* text;
        std::vector<int> hours;
    } hours[] = {
        {"0,3,6", {0, 3, 6}},
        {"0-12/3", {0, 3, 6, 9, 12}},
        {"6,0-3", {0, 1, 2, 3, 6}},
        {"12", {12}},
        {"3,3", {3}},
        {"", {}},
        {"0-6/0", {}},
        {"6-0", {}},
        {"a", {}},
        {"1,,2", {}},
        {"-3", {}},
        {"0-6/2x", {}},
    };
    for (const HourCase& c : hours) {
        std::string why;
        EXPECT_EQ(ParseHourList(c.text, &why), c.hours) << c.text;
        if (c.hours.empty()) {
            EXPECT_FALSE(why.empty()) << c.text;
        }
    }
    struct NameCase {
        const char* pattern;
        int hour;
        const char* name;
    } names[] = {
        {"f_%03d.png", 6, "f_006.png"},
        {"f_%d.png", 120, "f_120.png"},
        {"f_%3d.png", 6, "f_  6.png"},
        {"100%%_%02d.png", 3, "100%_03.png"},
        {"f.png", 3, ""},
        {"f_%d_%d.png", 3, ""},
        {"f_%s.png", 3, ""},
    };
    for (const NameCase& c : names) EXPECT_EQ(NumberedFileName(c.pattern, c.hour), c.name) << c.pattern;
}

// Bad command lines end with 2 and a reason before any GPU or file work.
TEST(RenderCommandArguments, RefusedCommandLines) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--width", "0", "--out", "x.png"}, "--width"},
        {{"--bogus"}, "unknown argument"},
        {{"--globe"}, "--out"},
        {{"--out", "f.png", "--product", "TMP"}, "--file"},
        {{"--out", "f.png", "--file", "a.grib2"}, "--product"},
        {{"--out", "f.png", "--file", "a.grib2", "--product", "TMP", "--hours", "0,3"}, "%d"},
        {{"--out", "f_%d.png", "--file", "a.grib2", "--product", "TMP", "--hours", "x"}, "bad hour"},
        {{"--out", "v.mp4"}, "video needs"},
        {{"--out", "v.mp4", "--file", "a", "--product", "T", "--width", "321"}, "even"},
        {{"--out", "v.mp4", "--file", "a", "--product", "T", "--quality", "40"}, "31"},
        {{"--out", "v.mp4", "--file", "a", "--product", "T", "--frame-ms", "0"}, "--frame-ms"},
        {{"--out", "f.png", "--model", "GFS 0.25 Deg", "--product", "T"}, "--run"},
        {{"--out", "f.png", "--model", "GFS 0.25 Deg", "--run", "20240101", "--product", "T"}, "YYYYMMDDHH"},
        {{"--out", "f.png", "--model", "GFS 0.25 Deg", "--run", "newest", "--product", "T"}, "YYYYMMDDHH"},
        {{"--out", "f.png", "--model", "M", "--file", "a.grib2", "--run", "latest", "--product", "T"}, "exclude"},
        {{"--out", "f.png", "--file", "a.grib2", "--run", "latest", "--product", "T"}, "--run goes with --model"},
        {{"--out", "f.png", "--model", "GFS 0.25 Deg", "--run", "latest"}, "--product"},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_EQ(RunRenderCommand(c.args, &err), 2) << c.args.front();
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
    TRenderCommand cmd;
    std::string why;
    ASSERT_TRUE(ParseRenderCommand({"--out", "f_%03d.png", "--file", "a.grib2", "--product", "TMP", "--hours",
                                    "0-6/3", "--frame-ms", "250", "--quality", "3", "--world-file", "--stamp"},
                                   &cmd, &why))
        << why;
    EXPECT_EQ(cmd.hours, (std::vector<int>{0, 3, 6}));
    EXPECT_EQ(cmd.frameMs, 250);
    EXPECT_EQ(cmd.quality, 3);
    EXPECT_TRUE(cmd.worldFile && cmd.stamp);
    TRenderCommand model;
    ASSERT_TRUE(ParseRenderCommand({"--out", "f_%03d.png", "--model", "GFS 0.25 Deg", "--run", "2024010100", "--product",
                                    "TMP", "--hours", "0,6"},
                                   &model, &why))
        << why;
    EXPECT_EQ(model.model, "GFS 0.25 Deg");
    EXPECT_EQ(model.run, "2024010100");
    EXPECT_EQ(model.hours, (std::vector<int>{0, 6}));
}

TEST(RenderCommand, WritesPngOfTheRequestedView) {
    std::string dir = nimbrel::test::ScratchDir("render_command");
    std::string err;
    int rc = RunRenderCommand({"--out", dir + "g.png", "--width", "320", "--height", "200",
                               "--globe", "--lon", "10", "--lat", "45", "--background", "102030"},
                              &err, [](Renderer& r) { test::InstallPattern(r); r.options.backgroundColor = 0x102030; });
    if (rc == 1 && err.find("EGL") != std::string::npos) GTEST_SKIP() << err;
    ASSERT_EQ(rc, 0) << err;
    QImage img(QString::fromStdString(dir + "g.png"));
    ASSERT_EQ(img.width(), 320);
    EXPECT_LE(ColorDiff(img.pixel(1, 1), 0x102030), 1);
    EXPECT_LE(ColorDiff(img.pixel(160, 100), test::kGlobeColor), 1) << "globe at the centre";
    // A folder that does not exist: exit 1 with the reason.
    rc = RunRenderCommand({"--out", dir + "no/such/dir/g.png", "--width", "64", "--height", "64"}, &err);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(err.find("no/such/dir/g.png"), std::string::npos) << err;
}

// A fixture-maker GFS 1° file of five hours (2 m temperature changing with the hour), loaded
// through the same loads as the viewer's.
class RenderCommandLoop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!FileExists(test::BinDir() + "degrib") || !FileExists(test::BinDir() + "fixturemaker"))
            GTEST_SKIP() << "degrib or fixturemaker not built in " << test::BinDir();
        dir_ = test::ScratchDir(std::string("render-command-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        AppPaths p = ComputePaths(test::BinDir(), dir_ + "appdata/", dir_ + "common/");
        CreateStartupDirectories(p);
        SetPaths(p);
        ResetSettings();
        NameTables::Global().Load(ProgramDir());
        file_ = dir_ + "five-hours.grib2";
        TRunResult r;
        RunCaptureOutput({test::BinDir() + "fixturemaker", "-o", file_, "--grid", "gfs1", "--ref", "2014040112",
                          "--fhours", "0,3,6,9,12", "--field", "TMP:2 m above ground", "--field", "HGT:500 mb"},
                         dir_, &r);
        ASSERT_TRUE(r.Ok() && FileExists(file_));
    }
    // Runs the command on the file; skips when there is no headless GL.
    int Run(std::vector<std::string> args, std::string* err) {
        args.insert(args.end(), {"--file", file_, "--width", "320", "--height", "180", "--no-stars"});
        int rc = RunRenderCommand(args, err);
        if (rc == 1 && err->find("EGL") != std::string::npos) noGl_ = true;
        return rc;
    }
    static std::string Text(const QImage& img, const char* key) { return img.text(key).toStdString(); }

    std::string dir_, file_;
    bool noGl_ = false;
};

TEST_F(RenderCommandLoop, PngSeriesOfThreeHoursCarriesFieldAndStamp) {
    std::string err;
    int rc = Run({"--product", "2 m above ground temperature", "--hours", "0-6/3", "--out", dir_ + "f_%03d.png",
                  "--world-file"},
                 &err);
    if (noGl_) GTEST_SKIP() << err;
    ASSERT_EQ(rc, 0) << err;
    QImage img[3];
    const char* names[] = {"f_000.png", "f_003.png", "f_006.png"};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(names[k]);
        img[k] = QImage(QString::fromStdString(dir_ + names[k]));
        ASSERT_EQ(img[k].width(), 320);
        ASSERT_EQ(img[k].height(), 180);
        EXPECT_TRUE(FileExists(WorldFileName(dir_ + names[k]))) << "world file";
        EXPECT_EQ(Text(img[k], "Nimbrel.Run"), "2014-04-01 12Z");
        EXPECT_EQ(Text(img[k], "Nimbrel.ForecastHour"), std::string("F00") + char('0' + 3 * k));
        EXPECT_EQ(Text(img[k], "Nimbrel.Source"), file_) << "the local file, not a folder";
        EXPECT_NE(Text(img[k], "Nimbrel.Product").find("2-HTGL"), std::string::npos) << Text(img[k], "Nimbrel.Product");
        EXPECT_NE(Text(img[k], "Software").find("Nimbrel Fieldscope"), std::string::npos);
    }
    EXPECT_FALSE(FileExists(dir_ + "f_009.png")) << "only the hours asked for";
    // The field covers the view's centre in every frame (not the black background), and it
    // changes with the hour: the frames differ in many pixels.
    int changed = 0;
    for (int y = 0; y < 180; y += 4)
        for (int x = 0; x < 320; x += 4) changed += ColorDiff(img[0].pixel(x, y), img[2].pixel(x, y)) > 4;
    for (const QImage& i : img) EXPECT_GT(ColorDiff(i.pixel(160, 90), 0x000000), 20) << "field drawn at the centre";
    EXPECT_GT(changed, 200) << "hour 6 differs from hour 0";
    img[1].save(QString::fromStdString(std::string(NIMBREL_TEST_TMP) + "/render_command_f003.png"));

    // One hour alone, with and without the stamp drawn: the same picture except the dark band
    // at the bottom-left.
    rc = Run({"--product", "2 m above ground temperature", "--hours", "3", "--out", dir_ + "s.png", "--stamp"}, &err);
    ASSERT_EQ(rc, 0) << err;
    rc = Run({"--product", "2 m above ground temperature", "--hours", "3", "--out", dir_ + "plain.png"}, &err);
    ASSERT_EQ(rc, 0) << err;
    QImage s(QString::fromStdString(dir_ + "s.png"));
    img[1] = QImage(QString::fromStdString(dir_ + "plain.png"));
    ASSERT_EQ(s.size(), img[1].size());
    int same = 0, total = 0;
    for (int y = 0; y < 150; y += 3)
        for (int x = 0; x < 320; x += 3, ++total) same += ColorDiff(s.pixel(x, y), img[1].pixel(x, y)) <= 1;
    EXPECT_EQ(same, total) << "above the stamp line the picture is the same";
    // The line's text (light on a dark band) in the bottom rows.
    int text = 0;
    for (int y = 165; y < 180; ++y)
        for (int x = 0; x < 200; ++x) text += ColorDiff(s.pixel(x, y), img[1].pixel(x, y)) > 40;
    EXPECT_GT(text, 150) << "the stamp's line at the bottom-left";
}

TEST_F(RenderCommandLoop, VideoOfFiveHoursDecodesAsMpeg4) {
    // The same hours as pictures: each video frame shows its hour's picture.
    std::string err;
    int rc = Run({"--product", "2 m above ground temperature", "--hours", "0-12/3", "--out", dir_ + "h%02d.png"}, &err);
    if (noGl_) GTEST_SKIP() << err;
    ASSERT_EQ(rc, 0) << err;
    const QImage first(QString::fromStdString(dir_ + "h00.png")), last(QString::fromStdString(dir_ + "h12.png"));
    ASSERT_FALSE(first.isNull() || last.isNull());
    for (const char* name : {"loop.mp4", "loop.avi"}) {
        SCOPED_TRACE(name);
        rc = Run({"--product", "2 m above ground temperature", "--hours", "0-12/3", "--frame-ms", "300",
                      "--quality", "2", "--out", dir_ + name},
                     &err);
        ASSERT_EQ(rc, 0) << err;
        test::Decoded d = test::Decode(dir_ + name);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.codec, AV_CODEC_ID_MPEG4);
        EXPECT_EQ(d.width, 320);
        EXPECT_EQ(d.height, 180);
        EXPECT_NEAR(double(d.centre.size()), 45, 1) << "5 hours x 300 ms at 30 frames a second";
        EXPECT_NEAR(d.duration, 1.5, 1.0 / 30 + 1e-6);
        for (const char* hour : {"F000", "F003", "F006", "F009", "F012"})
            EXPECT_NE(d.comment.find(hour), std::string::npos) << d.comment;
        ASSERT_GE(d.centre.size(), 44u);
        // Hour 0 fills the first 9 frames (300 ms), hour 12 the last 9.
        EXPECT_LE(ColorDiff(d.centre.front(), first.pixel(160, 90)), 12);
        EXPECT_LE(ColorDiff(d.centre[8], first.pixel(160, 90)), 12);
        EXPECT_LE(ColorDiff(d.centre[d.centre.size() - 9], last.pixel(160, 90)), 12);
        EXPECT_LE(ColorDiff(d.centre.back(), last.pixel(160, 90)), 12);
    }
}

// A product not in the file, hours not in it, an unwritable output: exit 1 with the reason.
TEST_F(RenderCommandLoop, FailuresEndWithTheReason) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--product", "no such product anywhere", "--hours", "0", "--out", dir_ + "a.png"}, "product not found"},
        {{"--product", "2 m above ground temperature", "--hours", "48", "--out", dir_ + "b.png"}, "none of the hours"},
        {{"--product", "2 m above ground temperature", "--hours", "0", "--out", dir_ + "no/dir/c.png"}, "no/dir/c.png"},
        {{"--product", "2 m above ground temperature", "--hours", "0,3", "--out", dir_ + "no/dir/v.mp4"}, "no/dir/v.mp4"},
    };
    for (const Case& c : cases) {
        std::string err;
        int rc = Run(c.args, &err);
        if (noGl_) GTEST_SKIP() << err;
        EXPECT_EQ(rc, 1) << c.says;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
    std::string err;
    EXPECT_EQ(RunRenderCommand({"--file", dir_ + "missing.grib2", "--product", "x", "--hours", "0", "--out", dir_ + "m.png"}, &err), 1);
    EXPECT_NE(err.find("missing.grib2"), std::string::npos) << err;
}

// The loopback model server's GFS-like run (GFS 0.25 Deg, 2024-01-01 00Z, hours 0, 3, 6) named
// by the catalogue row, with servers.dat's hosts pointed at the server.
class RenderCommandCatalogue : public RenderCommandLoop {
protected:
    void SetUp() override {
        RenderCommandLoop::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const test::ModelRunSet& runs = test::ModelRuns();
        ASSERT_TRUE(runs.ok) << runs.error;
        server_ = std::make_unique<test::LoopbackServer>(runs.root);
        ASSERT_TRUE(server_->Start()) << server_->Error();
        ASSERT_TRUE(server_->ClearLog());
        RemoteHosts.FTPServer = server_->HttpHost();
        RemoteHosts.NOMADSServer = server_->HttpHost();
        RemoteHosts.NOMADSScheme = "http";
        Settings.ForceHTTP = true;
        Settings.IndicesViaHTTP = true;
    }
    void TearDown() override {
        server_.reset();
        RemoteHosts = TRemoteHosts{};
        ResetSettings();
    }
    int RunModel(std::vector<std::string> args, std::string* err) {
        args.insert(args.end(), {"--width", "320", "--height", "180", "--no-stars"});
        int rc = RunRenderCommand(args, err);
        if (rc == 1 && err->find("EGL") != std::string::npos) noGl_ = true;
        return rc;
    }
    // The byte range of the 2 m temperature message in the hour file, from its inventory.
    static std::string TemperatureRange(const test::ModelRun& run, size_t hour) {
        int64_t start = -1, end = -1;
        std::vector<int64_t> offsets;
        for (const std::string& line : ReadLines(run.LocalFile(hour) + ".idx")) {
            TExplodeArray f = Explode(":", line);
            if (f.size() < 5) continue;
            offsets.push_back(std::stoll(f[1]));
            if (f[3] == "TMP" && f[4] == "2 m above ground") start = offsets.back();
        }
        for (int64_t o : offsets)
            if (o > start && (end < 0 || o - 1 < end)) end = o - 1;
        return std::to_string(start) + "-" + (end < 0 ? "" : std::to_string(end));
    }

    std::unique_ptr<test::LoopbackServer> server_;
};

TEST_F(RenderCommandCatalogue, PngSeriesOfThreeHoursFromTheModelServer) {
    const test::ModelRun& run = test::ModelRuns().gfs;
    std::string err;
    int rc = RunModel({"--model", "GFS 0.25 Deg", "--run", "2024010100", "--product", "2 m above ground temperature",
                       "--hours", "0-6/3", "--out", dir_ + "g_%03d.png"},
                      &err);
    if (noGl_) GTEST_SKIP() << err;
    ASSERT_EQ(rc, 0) << err;
    QImage img[3];
    for (size_t k = 0; k < 3; ++k) {
        const std::string name = NumberedFileName("g_%03d.png", run.hours[k]);
        SCOPED_TRACE(name);
        img[k] = QImage(QString::fromStdString(dir_ + name));
        ASSERT_EQ(img[k].width(), 320);
        ASSERT_EQ(img[k].height(), 180);
        EXPECT_EQ(Text(img[k], "Nimbrel.Model"), "GFS 0.25 Deg");
        EXPECT_EQ(Text(img[k], "Nimbrel.Run"), "2024-01-01 00Z");
        char hour[8];
        std::snprintf(hour, sizeof hour, "F%03d", run.hours[k]);
        EXPECT_EQ(Text(img[k], "Nimbrel.ForecastHour"), hour);
        // The server's file and the bytes of the one message read from it.
        const std::string source = Text(img[k], "Nimbrel.Source");
        EXPECT_NE(source.find(server_->HttpHost()), std::string::npos) << source;
        const std::string tail = run.files[k] + " bytes " + TemperatureRange(run, k);
        EXPECT_TRUE(source.size() >= tail.size() && source.compare(source.size() - tail.size(), tail.size(), tail) == 0)
            << source << " does not end with " << tail;
        EXPECT_EQ(Text(img[k], "Nimbrel.Product"), "2 m above ground: TEMPERATURE");
        // Fetched as the viewer's LOAD fetches it: the inventory, then one Range request.
        auto data = server_->RequestsFor(run.files[k], "GET");
        ASSERT_EQ(data.size(), 1u) << "one ranged request per hour, never the whole file";
        EXPECT_EQ(data[0].range, "bytes=" + TemperatureRange(run, k));
        EXPECT_EQ(data[0].status, 206);
    }
    // The field covers the centre and changes with the hour.
    int changed = 0;
    for (int y = 0; y < 180; y += 4)
        for (int x = 0; x < 320; x += 4) changed += ColorDiff(img[0].pixel(x, y), img[2].pixel(x, y)) > 4;
    for (const QImage& i : img) EXPECT_GT(ColorDiff(i.pixel(160, 90), 0x000000), 20) << "field drawn at the centre";
    EXPECT_GT(changed, 200) << "hour 6 differs from hour 0";
    img[1].save(QString::fromStdString(std::string(NIMBREL_TEST_TMP) + "/render_command_gfs_f003.png"));

    // "latest" is the newest run listed (the server's only one) and its newest run hour: the
    // same pictures.
    rc = RunModel({"--model", "GFS 0.25 Deg", "--run", "latest", "--product", "2 m above ground temperature", "--hours",
                   "0-6/3", "--out", dir_ + "latest_%03d.png"},
                  &err);
    ASSERT_EQ(rc, 0) << err;
    for (size_t k = 0; k < 3; ++k) {
        const std::string name = NumberedFileName("latest_%03d.png", run.hours[k]);
        SCOPED_TRACE(name);
        QImage latest(QString::fromStdString(dir_ + name));
        ASSERT_EQ(latest.size(), img[k].size());
        int same = 0, total = 0;
        for (int y = 0; y < 180; y += 3)
            for (int x = 0; x < 320; x += 3, ++total) same += ColorDiff(latest.pixel(x, y), img[k].pixel(x, y)) <= 1;
        EXPECT_EQ(same, total);
        EXPECT_EQ(Text(latest, "Nimbrel.Run"), "2024-01-01 00Z");
    }
}

// A model, run, run hour, hour or product the server does not have: exit 1 with the reason.
TEST_F(RenderCommandCatalogue, WhatTheServerDoesNotHaveEndsWithTheReason) {
    const std::string t2m = "2 m above ground temperature";
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--model", "No Such Model", "--run", "latest", "--product", t2m}, "model not found in the catalogue: No Such Model"},
        {{"--model", "GFS 0.25 Deg", "--run", "2023123100", "--product", t2m}, "run not found: 2023123100"},
        {{"--model", "GFS 0.25 Deg", "--run", "2024010112", "--product", t2m}, "run not found: 2024010112"},
        {{"--model", "GFS 0.25 Deg", "--run", "latest", "--product", t2m, "--hours", "48"}, "none of the hours"},
        {{"--model", "GFS 0.25 Deg", "--run", "latest", "--product", "no such product anywhere"}, "product not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> args = c.args;
        if (std::find(args.begin(), args.end(), "--hours") == args.end()) args.insert(args.end(), {"--hours", "0"});
        args.insert(args.end(), {"--out", dir_ + "x.png"});
        std::string err;
        int rc = RunModel(args, &err);
        if (noGl_) GTEST_SKIP() << err;
        EXPECT_EQ(rc, 1);
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
    EXPECT_FALSE(FileExists(dir_ + "x.png"));
}

}  // namespace
