// The animation loop: positions on the clock, frame-time texts, steps, the track bar and
// pause/play, with a fake render clock and a layer of plain frames (no window, no device).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grib/grib.h"
#include "render/render.h"
#include "settings/settings.h"
#include "workflow/animation.h"

namespace nimbrel {
namespace {

class AnimationTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int k = 0; k < kLayerCount; ++k) ClearLayer(k);
        CurrentLayer.store(0);
        MasterLayer.store(0);
        savedFrameTime_ = Settings.FrameTime;
        Settings.FrameTime = 300;
        renderer_.clock = [this] { return now_; };
        anim_.hooks.queueFrame = [this](int layer, int frame) { queued_.push_back({layer, frame}); };
        anim_.hooks.selectedHourChanged = [this](int frame) { hour_ = frame; };
    }
    void TearDown() override {
        for (int k = 0; k < kLayerCount; ++k) ClearLayer(k);
        Settings.FrameTime = savedFrameTime_;
    }
    // n hourly frames in slot 0; frames loadedFirst…loadedLast are loaded.
    void MakeLayer(int n, int loadedFirst, int loadedLast) {
        std::vector<TDateTime> times;
        for (int i = 0; i < n; ++i) times.push_back(46000 + i / 24.0);
        RebuildFrames(0, times);
        for (int i = loadedFirst; i <= loadedLast; ++i) GribFills[0].frames[size_t(i)].dSafe = true;
        anim_.SetLoopBounds(loadedFirst, loadedLast);
    }

    Renderer renderer_;
    TAnimation anim_{renderer_};
    int64_t now_ = 10000;
    int16_t savedFrameTime_ = 300;
    std::vector<std::pair<int, int>> queued_;
    int hour_ = -1;
};

TEST_F(AnimationTest, PositionsOnTheClock) {
    // 300 ms per frame and five frames: loop length 2200; the last frame shows 1200…2200.
    MakeLayer(5, 0, 4);
    ASSERT_EQ(anim_.LoopLength(), 2200);
    const int64_t start = now_;
    anim_.Play();
    EXPECT_FALSE(renderer_.Animation.paused);
    EXPECT_EQ(renderer_.Animation.loopStart, start);
    EXPECT_EQ(renderer_.Animation.loopLength, 2200);
    struct {
        int64_t t;
        int frame;
        double fraction;
    } cases[] = {{0, 0, 0},         {150, 0, 0.5}, {299, 0, 299.0 / 300}, {300, 1, 0},
                 {1199, 3, 299.0 / 300}, {1200, 4, 0},  {2199, 4, 0},          {2200, 0, 0}};
    for (auto c : cases) {
        now_ = start + c.t;
        EXPECT_EQ(anim_.CurrentFrame(), c.frame) << c.t;
        EXPECT_NEAR(anim_.Fraction(), c.fraction, 1e-9) << c.t;
    }
}

TEST_F(AnimationTest, FrameTimeTexts) {
    MakeLayer(5, 0, 4);
    struct {
        const char* text;
        bool applied;
        int64_t loopLength;  // afterwards (each case starts from 300 ms)
    } cases[] = {{"300", true, 2200},  {"1", true, 705},     {"0", false, 2200},     {"-5", false, 2200},
                 {"40000", false, 2200}, {"32768", false, 2200}, {"32767", true, 32767LL * 5 + 700},
                 {"abc", false, 2200},  {"", false, 2200},   {"3x", false, 2200}};
    for (auto c : cases) {
        anim_.SetFrameTime(300);
        TFrameTimeResult r = anim_.SetFrameTimeText(c.text);
        EXPECT_EQ(r.applied, c.applied) << c.text;
        EXPECT_EQ(r.color, c.applied ? kAppliedTextColor : kRefusedTextColor) << c.text;
        EXPECT_EQ(anim_.LoopLength(), c.loopLength) << c.text;
        EXPECT_EQ(renderer_.Animation.loopLength, c.loopLength) << c.text;
        EXPECT_GT(renderer_.Animation.loopLength, renderer_.Animation.endDwell) << c.text;
        EXPECT_EQ(Settings.FrameTime, c.applied ? int16_t(std::stoi(c.text)) : 300) << c.text;
    }
    // 48 frames at the longest frame time do not overflow.
    MakeLayer(48, 0, 47);
    anim_.SetFrameTime(kMaxFrameTimeMs);
    EXPECT_EQ(anim_.LoopLength(), 32767LL * 48 + 700);
}

TEST_F(AnimationTest, StepsAtTheEnds) {
    // Eight frames, 2…5 loaded (loop 2…5), or five frames all loaded (loop = the layer).
    struct {
        const char* name;
        int n, first, last;
        bool playing;
        int64_t at;   // playing: ms into the loop; paused: the frame shown
        bool forward;
        int frame;    // afterwards
        int queued;   // frame handed to queueFrame, -1 none
    } cases[] = {
        {"paused loop end forward onto an idle hour", 8, 2, 5, false, 5, true, 6, 6},
        {"paused layer end forward wraps to the loop's first", 8, 2, 5, false, 7, true, 2, -1},
        {"playing in the dwell forward", 8, 2, 5, true, 1300, true, 6, 6},
        {"playing at the layer's last frame forward holds it", 5, 0, 4, true, 1300, true, 4, -1},
        {"paused at frame 0 back wraps to the loop's last", 8, 2, 5, false, 0, false, 5, -1},
        {"paused at the loop's first back onto an idle hour", 8, 2, 5, false, 2, false, 1, 1},
        {"playing at the loop's first back", 8, 2, 5, true, 10, false, 1, 1},
        {"playing at frame 0 back stays", 5, 0, 4, true, 10, false, 0, -1},
        {"paused inside forward", 5, 0, 4, false, 2, true, 3, 3},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        queued_.clear();
        anim_.Pause();
        MakeLayer(c.n, c.first, c.last);
        if (c.playing) {
            anim_.GoFirst();
            anim_.Play();
            now_ += c.at;
        } else {
            anim_.ShowLoopPosition(int(c.at), 0);
        }
        if (c.forward) anim_.StepForward();
        else anim_.StepBack();
        EXPECT_TRUE(anim_.Paused());
        EXPECT_TRUE(renderer_.Animation.paused);
        EXPECT_EQ(anim_.CurrentFrame(), c.frame);
        EXPECT_EQ(hour_, c.frame);
        EXPECT_DOUBLE_EQ(GribFills[0].subordinateFIdx, c.frame);
        if (c.queued >= 0) EXPECT_EQ(queued_, (std::vector<std::pair<int, int>>{{0, c.queued}}));
        else EXPECT_TRUE(queued_.empty());
    }
}

TEST_F(AnimationTest, TrackPositions) {
    MakeLayer(8, 2, 6);
    anim_.Play();
    struct {
        int position;
        int frame;
        double fraction;
    } cases[] = {{0, 2, 0}, {65, 3, 4.0 * 65 / 131 - 1}, {131, 6, 0}};
    for (auto c : cases) {
        anim_.TrackPosition(c.position);
        EXPECT_TRUE(anim_.Paused()) << c.position;
        EXPECT_EQ(anim_.CurrentFrame(), c.frame) << c.position;
        EXPECT_NEAR(anim_.Fraction(), c.fraction, 1e-9) << c.position;
        EXPECT_NEAR(GribFills[0].subordinateFIdx, c.frame + c.fraction, 1e-9) << c.position;
    }
    EXPECT_NEAR(4.0 * 65 / 131 - 1, 0.98, 0.01);
    // Without loaded frames the track bar does nothing.
    for (auto& f : GribFills[0].frames) f.dSafe = false;
    anim_.TrackPosition(0);
    EXPECT_EQ(anim_.CurrentFrame(), 6);
}

TEST_F(AnimationTest, PlayResumesWherePauseStopped) {
    MakeLayer(5, 0, 4);
    const int64_t start = now_;
    anim_.Play();
    now_ = start + 700;  // frame 2, a third of the way to frame 3
    anim_.Pause();
    EXPECT_EQ(anim_.LoopClock(), 700);
    EXPECT_EQ(anim_.CurrentFrame(), 2);
    EXPECT_EQ(hour_, 2);
    const double held = GribFills[0].subordinateFIdx;
    EXPECT_NEAR(held, 2 + 1.0 / 3, 1e-9);
    now_ += 5000;
    EXPECT_EQ(anim_.CurrentFrame(), 2);
    EXPECT_NEAR(anim_.Fraction(), 1.0 / 3, 1e-9);
    anim_.Play();
    EXPECT_EQ(renderer_.Animation.loopStart, start + 5000);
    EXPECT_NEAR(anim_.CurrentFrame() + anim_.Fraction(), 2 + 1.0 / 3, 1e-9);
    now_ += 100;
    EXPECT_NEAR(anim_.CurrentFrame() + anim_.Fraction(), 2 + 2.0 / 3, 1e-9);
}

TEST_F(AnimationTest, LoopBoundsClampTheShownFrameAndFollowingLayers) {
    MakeLayer(8, 0, 6);
    anim_.GoLast();
    EXPECT_EQ(anim_.CurrentFrame(), 6);
    // The layer shrinks to frames 0…2: the shown frame moves into the loop.
    anim_.SetLoopBounds(0, 2);
    EXPECT_EQ(anim_.CurrentFrame(), 2);
    EXPECT_DOUBLE_EQ(GribFills[0].subordinateFIdx, 2);
    EXPECT_EQ(renderer_.Animation.lastFrame, 2);
    EXPECT_EQ(anim_.LoopLength(), 3 * 300 + 700);
    // A second layer with the same hours follows the current layer's time.
    std::vector<TDateTime> times;
    for (int i = 0; i < 8; ++i) times.push_back(46000 + i / 24.0);
    RebuildFrames(1, times);
    anim_.ShowLoopPosition(1, 0.5);
    EXPECT_DOUBLE_EQ(GribFills[1].subordinateFIdx, 1.5);
    EXPECT_EQ(MasterLayer.load(), 0);
}

}  // namespace
}  // namespace nimbrel
