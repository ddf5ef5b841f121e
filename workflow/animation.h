#pragma once
// The animation loop: the loaded frames of the current layer play as a loop on the map.
// TAnimation is the one owner of the loop state (bounds, timing, pause, loop clock, current
// frame and fraction, the reference layer, interpolation). It writes Renderer::Animation
// whenever these change and reads time from Renderer::clock (the render clock; tests replace
// it). While the loop plays the renderer computes the frame from the clock on every drawn frame
// (render/render.cpp AnimationStep) and hands every slot its time through hooks.setLayerTime;
// everything else is decided here. Plain logic on the UI thread, no widgets.
//
// How the main window uses it (UI thread):
//   TAnimation& anim = Animation();                       // bound to MainRenderer()
//   anim.Install();                                       // GribServices().setAnimationRange
//   anim.hooks.redraw = [] { MainRenderer().RequestRedraw(); };
//   anim.hooks.selectedHourChanged = [](int frame) { ...time page's hour... };
//   anim.hooks.buttonsChanged = [] { UpdateLoopButtons(); };
//   anim.hooks.queueFrame = [](int layer, int frame) { ...orchestrator QueueFrame... };
//   first/back/play/forward/last: GoFirst(), StepBack(), TogglePlay(), StepForward(), GoLast()
//   "Frame time:":  SetFrameTimeText(text) -> colour of the edit
//   "Custom loop position:":  TrackPosition(0…131)
//   btnCont:  SetContinuous(on)
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "render/render.h"

namespace nimbrel {

inline constexpr int kEndDwellMs = 700;
inline constexpr int kTrackMax = 131;            // "Custom loop position:" runs 0…131
inline constexpr int kMaxFrameTimeMs = 32767;    // the settings keep the frame time in 16 bits
inline constexpr uint32_t kAppliedTextColor = 0x0000FF;  // "Frame time:" accepted (RGB)
inline constexpr uint32_t kRefusedTextColor = 0xFF0000;  // "Frame time:" refused (RGB)

// "Frame time:" text → frame time in ms; empty when the text is not an integer from 1 to 32767
// (0 would make the position a division by zero, a negative time a loop shorter than the dwell).
std::optional<int> ParseFrameTime(const std::string& text);

struct TFrameTimeResult {
    bool applied = false;
    uint32_t color = kRefusedTextColor;
};

class TAnimation {
public:
    // What the loop tells the windows and the orchestration. Every hook may be empty.
    struct Hooks {
        std::function<void()> redraw;                    // the map should draw a frame
        std::function<void(int frame)> selectedHourChanged;  // the time page's hour follows
        std::function<void()> buttonsChanged;            // UpdateLoopButtons
        // A step moved onto `frame` of `layer`: queue it when it is idle (the orchestration
        // decides).
        std::function<void(int layer, int frame)> queueFrame;
    };
    Hooks hooks;

    explicit TAnimation(Renderer& renderer);

    // Installs SetLoopBounds as GribServices().setAnimationRange.
    void Install();

    // ---- state (read-only views)
    int FirstFrame() const { return first_; }
    int LastFrame() const { return last_; }
    int FrameCount() const { return last_ - first_ + 1; }
    int FrameTime() const { return frameTime_; }
    int EndDwell() const { return kEndDwellMs; }
    int64_t LoopLength() const;
    bool Paused() const { return paused_; }
    int64_t LoopClock() const { return loopClock_; }
    // The frame shown and the fraction towards the next one (computed from the clock while
    // playing).
    int CurrentFrame() const;
    double Fraction() const;
    int ReferenceLayer() const;
    bool Interpolation() const { return renderer_.ContinuousAnimation; }
    int StartFrame() const { return startFrame_; }

    // ---- operations
    // The loop runs over frames first…last of the current layer; the current frame is clamped
    // into the loop.
    void SetLoopBounds(int first, int last);
    void Play();
    void Pause();
    // Pause when playing, play otherwise (the single-frame queueing is the orchestration's).
    void TogglePlay();
    void GoFirst();
    void GoLast();
    void StepBack();
    void StepForward();
    // "Custom loop position:" 0…131.
    void TrackPosition(int position);
    // "Frame time:": applied (blue) or refused (red, nothing changed).
    TFrameTimeResult SetFrameTimeText(const std::string& text);
    void SetFrameTime(int ms);
    // btnCont: interpolation between frames on or off.
    void SetContinuous(bool on);
    // The hour a load started from ("Current layer" returns there).
    void SetStartFrame(int frame) { startFrame_ = frame; }
    // Pause and show the start frame again ("Current layer" pressed by the user).
    void PauseAndReturnToStart();
    // Shows (frame, fraction): the current layer fixed at that position, the others following
    // its time; requests a redraw.
    void ShowLoopPosition(int frame, double fraction);

    // True at (or before) the loop's first frame / at the loop's or the layer's last frame.
    bool AtFirst() const;
    bool AtLast() const;

private:
    void WriteRenderer();
    int CurrentLayerFrames() const;
    bool CurrentLayerHasLoaded() const;
    void TakePositionFromClock();
    void Buttons();
    void SelectedHour(int frame);
    void PauseAtStep(int frame, bool queue);

    Renderer& renderer_;
    int first_ = 0, last_ = 0;
    int frameTime_ = 300;
    bool paused_ = true;
    int64_t loopClock_ = 0;  // playing: the start tick; paused: the milliseconds played
    int current_ = 0;
    double fraction_ = 0;
    int startFrame_ = 0;
};

// The process-wide loop of the main window (bound to MainRenderer()).
TAnimation& Animation();

}  // namespace nimbrel
