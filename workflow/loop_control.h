#pragma once
// The loop tool bar's commands (first, back, play/pause, forward, last, the track bar): the
// animation loop (workflow/animation.h) together with the load orchestration
// (workflow/load_orchestration.h), which fetches hours a step or play moves onto. Plain logic
// on the UI thread; the head bar's buttons call these.
//
//   TLoopControl& loop = LoopControl();   // Animation() with LoadOrchestrator()
//   loop.Wire();                          // once: the orchestration's animation hooks, the step
//                                         // queueing and the loader's followed frame
//   ToolButton1 → loop.First(); ToolButton4 → loop.Back(); ToolButton8 → loop.PlayPause();
//   ToolButton6 → loop.Forward(); ToolButton7 → loop.Last(); sTrackBar2 → loop.Track(pos)
#include "workflow/animation.h"
#include "workflow/load_orchestration.h"

namespace nimbrel {

class TLoopControl {
public:
    TLoopControl(TAnimation& animation, TLoadOrchestrator& orchestrator);

    // Installs the orchestration's playAnimation / pauseAnimation / animationStart, chains
    // currentLayerChanged (a hook already there runs first), and installs the step queueing and
    // GribServices().setAnimationRange. Call after the windows set their own hooks.
    void Wire();

    // The buttons do nothing for a current layer whose product cannot be stepped.
    bool Steppable() const;
    void First();
    void Back();
    void PlayPause();
    void Forward();
    void Last();
    void Track(int position);

    TAnimation& Anim() { return anim_; }

private:
    TAnimation& anim_;
    TLoadOrchestrator& orch_;
};

TLoopControl& LoopControl();

}  // namespace nimbrel
