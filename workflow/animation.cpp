// The animation loop (see the header).
#include "workflow/animation.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "common/numbers.h"
#include "common/strings.h"
#include "grib/grib.h"
#include "settings/settings.h"

namespace nimbrel {

std::optional<int> ParseFrameTime(const std::string& text) {
    const std::string t = Trim(text);
    if (t.empty()) return std::nullopt;
    for (size_t i = 0; i < t.size(); ++i)
        if (!(std::isdigit(static_cast<unsigned char>(t[i])) || (i == 0 && (t[i] == '-' || t[i] == '+')))) return std::nullopt;
    std::optional<int64_t> v = ParseInt(t);
    if (!v || *v < 1 || *v > kMaxFrameTimeMs) return std::nullopt;
    return int(*v);
}

TAnimation::TAnimation(Renderer& renderer) : renderer_(renderer) { WriteRenderer(); }

void TAnimation::Install() {
    if (Settings.FrameTime >= 1) frameTime_ = Settings.FrameTime;
    GribServices().setAnimationRange = [this](int first, int last) { SetLoopBounds(first, last); };
    WriteRenderer();
}

int64_t TAnimation::LoopLength() const { return int64_t(frameTime_) * int64_t(FrameCount()) + kEndDwellMs; }

int TAnimation::ReferenceLayer() const { return MasterLayer.load(std::memory_order_acquire); }

int TAnimation::CurrentFrame() const {
    if (paused_) return current_;
    return AnimationStep(renderer_.clock(), renderer_.Animation).frame;
}

double TAnimation::Fraction() const {
    if (paused_) return fraction_;
    return AnimationStep(renderer_.clock(), renderer_.Animation).fraction;
}

void TAnimation::WriteRenderer() {
    AnimationState& a = renderer_.Animation;
    a.paused = paused_;
    a.loopStart = paused_ ? 0 : loopClock_;
    a.loopLength = LoopLength();
    a.endDwell = kEndDwellMs;
    a.firstFrame = first_;
    a.lastFrame = last_;
}

int TAnimation::CurrentLayerFrames() const {
    const int g = CurrentLayer.load(std::memory_order_acquire);
    if (g < 0 || g >= kLayerCount) return 0;
    return int(GribFills[size_t(g)].frames.size());
}

bool TAnimation::CurrentLayerHasLoaded() const {
    return CountActiveFrames(CurrentLayer.load(std::memory_order_acquire), true) > 0;
}

void TAnimation::TakePositionFromClock() {
    if (paused_) return;
    const AnimationPosition p = AnimationStep(renderer_.clock(), renderer_.Animation);
    current_ = p.frame;
    fraction_ = p.fraction;
}

void TAnimation::Buttons() {
    if (hooks.buttonsChanged) hooks.buttonsChanged();
}

void TAnimation::SelectedHour(int frame) {
    if (hooks.selectedHourChanged) hooks.selectedHourChanged(frame);
}

void TAnimation::ShowLoopPosition(int frame, double fraction) {
    current_ = frame;
    fraction_ = fraction;
    const int g = CurrentLayer.load(std::memory_order_acquire);
    const double t = frame + fraction;
    if (g >= 0 && g < kLayerCount) FollowMasterTime(g, true, t);
    for (int k = 0; k < kLayerCount; ++k)
        if (k != g) FollowMasterTime(k, false, 0);
    renderer_.RequestRedraw();
    if (hooks.redraw) hooks.redraw();
}

void TAnimation::SetLoopBounds(int first, int last) {
    first = std::max(first, 0);
    last = std::max(last, first);
    first_ = first;
    last_ = last;
    const int g = CurrentLayer.load(std::memory_order_acquire);
    if (CurrentLayerHasLoaded()) MasterLayer.store(g, std::memory_order_release);
    if (paused_) {
        // The shown frame stays inside the loop (and so inside the layer's frames).
        if (current_ < first_ || current_ > last_) fraction_ = 0;
        current_ = std::clamp(current_, first_, last_);
        if (current_ == last_) fraction_ = 0;
        loopClock_ = std::clamp<int64_t>(loopClock_, 0, LoopLength() - 1);
    }
    WriteRenderer();
    if (paused_ && CurrentLayerHasLoaded()) ShowLoopPosition(current_, fraction_);
    Buttons();
}

void TAnimation::Play() {
    if (!paused_) return;
    loopClock_ = renderer_.clock() - loopClock_;
    paused_ = false;
    WriteRenderer();
    renderer_.RequestRedraw();
    Buttons();
}

void TAnimation::Pause() {
    if (paused_) return;
    TakePositionFromClock();
    loopClock_ = renderer_.clock() - loopClock_;
    paused_ = true;
    WriteRenderer();
    SelectedHour(current_);
    ShowLoopPosition(current_, fraction_);
    Buttons();
}

void TAnimation::TogglePlay() {
    if (paused_) Play();
    else Pause();
}

// Paused on (frame, fraction): play resumes from there.
namespace {
int64_t PlayedMsAt(int frame, double fraction, int first, int last, int frameTime) {
    if (frame < first) return 0;
    if (frame > last) frame = last, fraction = 0;
    return int64_t(std::llround((frame - first + fraction) * frameTime));
}
}  // namespace

void TAnimation::GoFirst() {
    if (!CurrentLayerHasLoaded()) return;
    paused_ = true;
    loopClock_ = 0;
    WriteRenderer();
    SelectedHour(first_);
    ShowLoopPosition(first_, 0);
    Buttons();
}

void TAnimation::GoLast() {
    if (!CurrentLayerHasLoaded()) return;
    paused_ = true;
    loopClock_ = PlayedMsAt(last_, 0, first_, last_, frameTime_);
    WriteRenderer();
    SelectedHour(last_);
    ShowLoopPosition(last_, 0);
    Buttons();
}

// A step ends paused on `frame`, which the current layer loads when `queue` says so.
void TAnimation::PauseAtStep(int frame, bool queue) {
    paused_ = true;
    loopClock_ = PlayedMsAt(frame, 0, first_, last_, frameTime_);
    WriteRenderer();
    SelectedHour(frame);
    ShowLoopPosition(frame, 0);
    if (queue && hooks.queueFrame) hooks.queueFrame(CurrentLayer.load(std::memory_order_acquire), frame);
    Buttons();
}

void TAnimation::StepBack() {
    TakePositionFromClock();
    const bool wasPaused = paused_;
    const int n = CurrentLayerFrames();
    int frame = current_;
    bool queued = false;
    if (frame > 0 && frame < n && CurrentLayerHasLoaded()) {
        --frame;
        queued = true;
    } else if (wasPaused) {
        frame = last_;
    }
    PauseAtStep(std::max(frame, 0), queued);
}

void TAnimation::StepForward() {
    TakePositionFromClock();
    const bool wasPaused = paused_;
    const int n = CurrentLayerFrames();
    int frame = current_;
    bool queued = false;
    if (frame < n - 1 && CurrentLayerHasLoaded()) {
        ++frame;
        queued = true;
    } else if (wasPaused) {
        frame = first_;
    }
    PauseAtStep(std::clamp(frame, 0, std::max(n - 1, 0)), queued);
}

void TAnimation::TrackPosition(int position) {
    if (!CurrentLayerHasLoaded()) return;
    position = std::clamp(position, 0, kTrackMax);
    const double x = first_ + double(last_ - first_) * position / kTrackMax;
    const int frame = int(std::trunc(x));
    const double fraction = frame >= last_ ? 0 : x - frame;
    paused_ = true;
    loopClock_ = PlayedMsAt(frame, fraction, first_, last_, frameTime_);
    WriteRenderer();
    SelectedHour(frame);
    ShowLoopPosition(frame, fraction);
    Buttons();
}

TFrameTimeResult TAnimation::SetFrameTimeText(const std::string& text) {
    TFrameTimeResult r;
    std::optional<int> ms = ParseFrameTime(text);
    if (!ms) return r;
    SetFrameTime(*ms);
    r.applied = true;
    r.color = kAppliedTextColor;
    return r;
}

void TAnimation::SetFrameTime(int ms) {
    ms = std::clamp(ms, 1, kMaxFrameTimeMs);
    if (!paused_) {
        // The loop goes on from the same position at the new pace.
        const int64_t now = renderer_.clock();
        const int64_t oldLength = LoopLength();
        int64_t played = (now - loopClock_) % oldLength;
        if (played < 0) played += oldLength;
        const double share = double(played) / double(oldLength);
        frameTime_ = ms;
        loopClock_ = now - int64_t(share * double(LoopLength()));
    } else {
        const double share = double(loopClock_) / double(LoopLength());
        frameTime_ = ms;
        loopClock_ = int64_t(share * double(LoopLength()));
    }
    Settings.FrameTime = int16_t(ms);
    WriteRenderer();
}

void TAnimation::SetContinuous(bool on) {
    renderer_.ContinuousAnimation = on;
    renderer_.RequestRedraw();
    if (hooks.redraw) hooks.redraw();
}

void TAnimation::PauseAndReturnToStart() {
    if (!paused_) {
        TakePositionFromClock();
        paused_ = true;
    }
    const int frame = std::max(startFrame_, 0);
    loopClock_ = PlayedMsAt(frame, 0, first_, last_, frameTime_);
    WriteRenderer();
    SelectedHour(frame);
    ShowLoopPosition(frame, 0);
    Buttons();
}

bool TAnimation::AtFirst() const { return CurrentFrame() <= first_; }

bool TAnimation::AtLast() const {
    const int f = CurrentFrame();
    return f >= last_ || f >= CurrentLayerFrames() - 1;
}

TAnimation& Animation() {
    static TAnimation* a = new TAnimation(MainRenderer());
    return *a;
}

}  // namespace nimbrel
