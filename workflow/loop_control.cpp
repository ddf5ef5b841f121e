// The loop tool bar's commands (see the header).
#include "workflow/loop_control.h"

#include "grib/grib.h"

namespace nimbrel {

namespace {
int Current() { return CurrentLayer.load(std::memory_order_acquire); }
}  // namespace

TLoopControl::TLoopControl(TAnimation& animation, TLoadOrchestrator& orchestrator)
    : anim_(animation), orch_(orchestrator) {}

void TLoopControl::Wire() {
    anim_.Install();
    TLoadOrchestrator* orch = &orch_;
    anim_.hooks.queueFrame = [orch](int layer, int frame) { orch->QueueFrame(layer, frame); };
    TAnimation* anim = &anim_;
    TLoadHooks& h = orch_.Hooks();
    h.playAnimation = [anim] { anim->Play(); };
    h.pauseAnimation = [anim](bool returnToStart) {
        if (returnToStart) anim->PauseAndReturnToStart();
        else anim->Pause();
    };
    h.animationStart = [anim](int frame) { anim->SetStartFrame(frame); };
    auto prevLayer = h.currentLayerChanged;
    h.currentLayerChanged = [anim, prevLayer](int layer) {
        if (prevLayer) prevLayer(layer);
        // The new current layer's loaded block becomes the loop (and, with loaded frames, the
        // reference layer); the buttons follow.
        UpdateFrameRange(layer);
        if (anim->hooks.buttonsChanged) anim->hooks.buttonsChanged();
    };
}

bool TLoopControl::Steppable() const { return orch_.Steppable(Current()); }

void TLoopControl::First() {
    if (Steppable()) anim_.GoFirst();
}

void TLoopControl::Back() {
    if (Steppable()) anim_.StepBack();
}

void TLoopControl::Forward() {
    if (Steppable()) anim_.StepForward();
}

void TLoopControl::Last() {
    if (Steppable()) anim_.GoLast();
}

void TLoopControl::PlayPause() {
    if (!Steppable()) return;
    if (orch_.QueueFramesForPlay(Current(), anim_.CurrentFrame())) {
        anim_.Play();
        return;
    }
    anim_.TogglePlay();
}

void TLoopControl::Track(int position) { anim_.TrackPosition(position); }

TLoopControl& LoopControl() {
    static TLoopControl* c = new TLoopControl(Animation(), LoadOrchestrator());
    return *c;
}

}  // namespace nimbrel
