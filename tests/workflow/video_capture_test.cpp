// Video capture on a fake clock, decoded again through libavformat: MPEG-4 in .mp4 and .avi,
// 30 frames a second of recording time with pauses left out, the picture of each output frame,
// the stamp in the container's metadata, and refused files reported.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "common/files.h"
#include "test_support.h"
#include "video_decode.h"
#include "workflow/video_capture.h"

using namespace nimbrel;
using nimbrel::test::Decode;
using nimbrel::test::Decoded;

namespace {

constexpr int kW = 64, kH = 48;

std::vector<uint32_t> Solid(uint32_t argb) { return std::vector<uint32_t>(size_t(kW) * kH, argb); }

int ColorDiff(uint32_t a, uint32_t b) {
    int d = 0;
    for (int s : {0, 8, 16}) d = std::max(d, std::abs(int((a >> s) & 0xFF) - int((b >> s) & 0xFF)));
    return d;
}

constexpr uint32_t kRed = 0xFFE02020, kGreen = 0xFF20C040, kBlue = 0xFF2040E0, kYellow = 0xFFE0E020;

}  // namespace

// 3 s of clock with a 1 s pause: 2 s of video, 60 frames; what was drawn while paused is not in
// it, and each output frame shows the latest picture drawn by its time.
TEST(VideoCapture, FakeClockWithPauseDecodesAsMpeg4) {
    const std::string dir = test::ScratchDir("video_capture");
    for (const char* name : {"pause.mp4", "pause.avi"}) {
        SCOPED_TRACE(name);
        const std::string path = dir + name;
        TImageStamp stamp;
        stamp.version = ProgramVersionText();
        stamp.entries.push_back({"GFS 0.25", "2024-06-01 12Z", "F000", "", "TMP:2 m above ground", "/data/gfs.f000"});
        stamp.entries.push_back({"GFS 0.25", "2024-06-01 12Z", "F003", "", "TMP:2 m above ground", "/data/gfs.f003"});
        TVideoCapture cap;
        std::string err;
        const int64_t t0 = 100000;
        ASSERT_TRUE(cap.Start(path, kW, kH, 2, &stamp, t0, &err)) << err;
        EXPECT_TRUE(cap.Recording());
        cap.FrameDrawn(Solid(kRed), t0);
        for (int64_t t = 40; t < 500; t += 40) cap.Tick(t0 + t);     // the idle map: red repeats
        cap.FrameDrawn(Solid(kGreen), t0 + 500);
        cap.Pause(t0 + 1000);
        EXPECT_TRUE(cap.Paused());
        cap.FrameDrawn(Solid(kBlue), t0 + 1500);                      // drawn while paused
        cap.Tick(t0 + 1600);
        cap.Resume(t0 + 2000);
        cap.FrameDrawn(Solid(kYellow), t0 + 2200);
        cap.Tick(t0 + 2600);
        EXPECT_EQ(cap.RecordingTime(t0 + 3000), 2000);
        ASSERT_TRUE(cap.Stop(t0 + 3000, &err)) << err;
        EXPECT_FALSE(cap.Recording());
        EXPECT_TRUE(FileExists(path));
        for (const auto& e : std::filesystem::directory_iterator(dir))
            EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();

        Decoded d = Decode(path);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.codec, AV_CODEC_ID_MPEG4);
        EXPECT_EQ(d.width, kW);
        EXPECT_EQ(d.height, kH);
        EXPECT_NEAR(double(d.centre.size()), 60, 1);
        EXPECT_NEAR(d.duration, 2.0, 1.0 / 30 + 1e-6);
        ASSERT_GE(d.centre.size(), 59u);
        // Recording time: red until 0.5 s, green until 1.2 s (the pause left out), then yellow.
        EXPECT_LE(ColorDiff(d.centre[0], kRed), 12);
        EXPECT_LE(ColorDiff(d.centre[14], kRed), 12);
        EXPECT_LE(ColorDiff(d.centre[15], kGreen), 12);
        EXPECT_LE(ColorDiff(d.centre[35], kGreen), 12);
        EXPECT_LE(ColorDiff(d.centre[36], kYellow), 12);
        EXPECT_LE(ColorDiff(d.centre.back(), kYellow), 12) << "the last frame";
        for (uint32_t c : d.centre) EXPECT_GT(ColorDiff(c, kBlue), 40) << "nothing drawn while paused";
        // The stamp: a line per hour.
        EXPECT_NE(d.title.find("GFS 0.25"), std::string::npos) << d.title;
        EXPECT_NE(d.comment.find("F000"), std::string::npos) << d.comment;
        EXPECT_NE(d.comment.find("F003"), std::string::npos) << d.comment;
    }
}

// Files the encoder refuses say why, and nothing is left behind.
TEST(VideoCapture, RefusedOutputsAreReported) {
    const std::string dir = test::ScratchDir("video_refused");
    struct Case {
        std::string path;
        int w, h;
        const char* says;
    } cases[] = {{dir + "missing/dir/v.mp4", kW, kH, "missing/dir/v.mp4"},
                 {dir + "v.mkv", kW, kH, ".mp4 or .avi"},
                 {dir + "odd.mp4", 721, 481, "721x481"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        TVideoCapture cap;
        std::string err;
        EXPECT_FALSE(cap.Start(c.path, c.w, c.h, 4, nullptr, 0, &err));
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_FALSE(cap.Recording());
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}
