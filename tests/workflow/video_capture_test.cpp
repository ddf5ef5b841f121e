// Video capture on a fake clock, decoded again through libavformat: MPEG-4 in .mp4 and .avi,
// 30 frames a second of recording time with pauses left out, the picture of each output frame,
// the stamp in the container's metadata, and refused files reported.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <filesystem>

#include "common/files.h"
#include "test_support.h"
#include "workflow/video_capture.h"

using namespace nimbrel;

namespace {

constexpr int kW = 64, kH = 48;

std::vector<uint32_t> Solid(uint32_t argb) { return std::vector<uint32_t>(size_t(kW) * kH, argb); }

struct Decoded {
    bool ok = false;
    std::string error;
    AVCodecID codec = AV_CODEC_ID_NONE;
    int width = 0, height = 0;
    double duration = 0;                // seconds, from the container
    std::vector<uint32_t> centre;       // ARGB of each decoded frame's centre pixel
    std::string title, comment;
};

Decoded Decode(const std::string& path) {
    Decoded d;
    AVFormatContext* fc = nullptr;
    if (avformat_open_input(&fc, path.c_str(), nullptr, nullptr) < 0) {
        d.error = "cannot open " + path;
        return d;
    }
    avformat_find_stream_info(fc, nullptr);
    int si = av_find_best_stream(fc, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (si < 0) {
        d.error = "no video stream";
        avformat_close_input(&fc);
        return d;
    }
    AVStream* st = fc->streams[si];
    d.codec = st->codecpar->codec_id;
    d.width = st->codecpar->width;
    d.height = st->codecpar->height;
    if (fc->duration > 0) d.duration = fc->duration / double(AV_TIME_BASE);
    if (auto* e = av_dict_get(fc->metadata, "title", nullptr, 0)) d.title = e->value;
    if (auto* e = av_dict_get(fc->metadata, "comment", nullptr, 0)) d.comment = e->value;
    const AVCodec* codec = avcodec_find_decoder(d.codec);
    AVCodecContext* cc = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(cc, st->codecpar);
    avcodec_open2(cc, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* fr = av_frame_alloc();
    SwsContext* sws = nullptr;
    std::vector<uint32_t> rgb(size_t(d.width) * d.height);
    auto take = [&] {
        while (avcodec_receive_frame(cc, fr) == 0) {
            sws = sws_getCachedContext(sws, fr->width, fr->height, AVPixelFormat(fr->format), d.width,
                                       d.height, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
            uint8_t* dst[1] = {reinterpret_cast<uint8_t*>(rgb.data())};
            int stride[1] = {d.width * 4};
            sws_scale(sws, fr->data, fr->linesize, 0, fr->height, dst, stride);
            d.centre.push_back(rgb[size_t(d.height / 2) * d.width + d.width / 2]);
        }
    };
    while (av_read_frame(fc, pkt) >= 0) {
        if (pkt->stream_index == si) {
            avcodec_send_packet(cc, pkt);
            take();
        }
        av_packet_unref(pkt);
    }
    avcodec_send_packet(cc, nullptr);
    take();
    sws_freeContext(sws);
    av_frame_free(&fr);
    av_packet_free(&pkt);
    avcodec_free_context(&cc);
    avformat_close_input(&fc);
    d.ok = true;
    return d;
}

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
