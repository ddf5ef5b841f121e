#pragma once
// The rollover probe: the value of the current layer under the pointer (the main window's
// read-out pVal) and its bubble on the map. Plain logic on the renderer; UI thread only.
#include <cstdint>
#include <functional>
#include <string>

namespace nimbrel {

class Renderer;

class TProbeReadout {
public:
    // The read-out: "N/A" when nothing is under the pointer.
    const std::string& Value() const { return value_; }
    bool HasValue() const { return value_ != "N/A"; }
    // "Rollover Probe" checked, and the P key held (either shows the bubble).
    bool rollover = true;
    bool keyHeld = false;
    // Called whenever the read-out text changes (the app shows it in pVal).
    std::function<void(const std::string&)> changed;

    // A pointer move to (x, y) of the drawing panel: its geographic place (Renderer::Probe),
    // then the value there at the loop's frame and fraction.
    void Update(Renderer& r, int x, int y);
    // The loop moved under a still pointer: the value is read again at the same place when the
    // frame or the fraction changed, at most every 200 ms (render clock).
    void RefreshForLoop(Renderer& r);
    // Pushes the probe bubble (fontIdx 1, bubble (0, 0, 50), text (255, 255, 210)) at the
    // probe position when there is a value and the bubble is wanted.
    void PushBubble(const Renderer& r) const;
    // Forgets the pointer (it left the panel).
    void Reset();

private:
    void Read(Renderer& r);
    void Set(const std::string& v);
    std::string value_ = "N/A";
    bool placed_ = false;
    int frame_ = -1;
    double fraction_ = 0;
    int64_t lastRead_ = 0;
};
TProbeReadout& ProbeReadout();

constexpr int kProbeRefreshMs = 200;

// Hooks the probe into a renderer's frame: the loop refresh and the bubble, before the point
// samples are drawn.
void InstallProbe(Renderer& r);

}  // namespace nimbrel
