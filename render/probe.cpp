// The rollover probe read-out and bubble.
#include "render/probe.h"

#include <cmath>

#include "grib/grib.h"
#include "render/datalayer.h"
#include "render/overlays.h"
#include "render/render.h"

namespace nimbrel {

// One readout shared by every caller, made on first use.
TProbeReadout& ProbeReadout() {
    static TProbeReadout probe;
    return probe;
}

namespace {

// The loop position of the current layer as (frame, fraction).
void LoopPosition(const Renderer& r, int* frame, double* fraction) {
    // The hook's current layer takes precedence over the global one.
    const int layer = r.hooks.currentLayer ? r.hooks.currentLayer() : CurrentLayer.load();
    // A position of 3.25 gives frame 3 and fraction 0.25; a negative position gives frame −1,
    // which reads as N/A.
    const double pos = LayerPosition(layer).frameIndex;
    *frame = pos >= 0 ? int(std::floor(pos)) : -1;
    *fraction = pos >= 0 ? pos - std::floor(pos) : 0;
}

}  // namespace

void TProbeReadout::Set(const std::string& v) {
    // Listeners hear only real changes of the text.
    if (v == value_) return;
    value_ = v;
    if (changed) changed(value_);
}

void TProbeReadout::Read(Renderer& r) {
    LoopPosition(r, &frame_, &fraction_);
    lastRead_ = r.clock ? r.clock() : 0;
    // Any non-zero Probe.hit, or no loop frame, gives N/A.
    if (r.Probe.hit != 0 || frame_ < 0) {
        Set("N/A");
        return;
    }
    Set(ValueAtMouse(frame_, r.ContinuousAnimation, fraction_, false, r.Probe.lon, r.Probe.lat));
}

void TProbeReadout::Update(Renderer& r, int x, int y) {
    r.ScreenToGeo(x, y, r.ViewportWidth(), r.ViewportHeight());
    placed_ = true;
    Read(r);
}

void TProbeReadout::RefreshForLoop(Renderer& r) {
    if (!placed_) return;
    int frame;
    double fraction;
    LoopPosition(r, &frame, &fraction);
    // Example: last read at 1000 ms and clock at 1150 ms, so nothing is read until 1200 ms. A
    // missing clock counts as 0.
    if (frame == frame_ && fraction == fraction_) return;
    const int64_t now = r.clock ? r.clock() : 0;
    if (now - lastRead_ < kProbeRefreshMs) return;
    Read(r);
}

void TProbeReadout::PushBubble(const Renderer& r) const {
    if (!placed_ || !HasValue() || !(rollover || keyHeld)) return;
    AddPointSample(value_, 0xFF000032u, 0xFFFFFFD2u, 1, r.Probe.lon, r.Probe.lat);
}

void TProbeReadout::Reset() {
    placed_ = false;
    frame_ = -1;
    Set("N/A");
}

void InstallProbe(Renderer& r) {
    RenderHooks& h = r.hooks;
    // Chains the previous hook after pushing the bubble, so the probe bubble is queued before
    // samples from earlier hooks.
    h.drawPointSamples = [&r, prev = h.drawPointSamples] {
        TProbeReadout& p = ProbeReadout();
        p.RefreshForLoop(r);
        p.PushBubble(r);
        if (prev) prev();
    };
}

}  // namespace nimbrel
