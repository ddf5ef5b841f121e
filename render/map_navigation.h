#pragma once
// The camera arithmetic of map interaction: panning, zoom steps, zooming towards a point,
// the wheel, the tilt drag and the click-zoom rules. No widgets here; the drawing panel's
// handlers (app/map_interaction.h) feed events in and start the frames.
#include <cstdint>
#include <optional>
#include <string>

#include "common/types.h"

namespace nimbrel {

class Renderer;

constexpr double kHalfTurnXRot = 471.2388980384689858;  // 150π: half a turn of XRot
constexpr double kFullTurnXRot = 942.4777960769379716;  // 300π: a whole turn of XRot
constexpr int kZoomButtonStep = 30;   // "Zoom+" / "Zoom -"
constexpr int kZoomWheelStep = 35;    // wheel, keys, click zoom
constexpr int kZoomStepFlyMs = 150;
constexpr int kZoomToPointFlyMs = 350;
constexpr int kKeyPanX = 40, kKeyPanY = 50;
constexpr int kTiltMin = -50, kTiltMax = 50;
constexpr int kWheelNotch = 120;

enum class TDragButton : int { None = 0, Left, Right, Middle };

// The interaction state of the drawing panel (one per panel).
struct TNavState {
    TDragButton DragButton = TDragButton::None;
    int DragStartX = 0, DragStartY = 0;
    TCameraFloatPoint DragStartCamera;
    double DragStartZPos = 0;
    int DragStartTilt = 0;
    bool Dragging = false;
    // Wheel deltas below a notch, added up until they make one (touchpads, fine wheels).
    int WheelRemainder = 0;
};

// The step the adaptive zoom takes for a view `spanDeg` degrees wide.
double AdaptiveStep(int step, double spanDeg);
// The new ZPos of a zoom step of `step` measured from `startZPos`. g = 400 in 3D, 950 in 2D.
// Nothing when the panel has no height (a minimised window) or the numbers are not finite.
std::optional<double> ZoomStepZPos(int step, double startZPos, double spanDeg, int panelHeight,
                                   bool globe3D, bool adaptive);

// Applies a zoom step to `camera` from st.DragStartZPos; false (camera untouched) when no
// step is possible. Panel size: the drawing panel's pixels.
bool ZoomStep(const Renderer& r, const TNavState& st, int step, TCameraFloatPoint& camera, bool adaptive,
              int panelWidth, int panelHeight);
// Moves the camera by pixel offsets from st.DragStartCamera (2D: X/Y, 3D: XRot/YRot).
void PanBy(Renderer& r, const TNavState& st, int dx, int dy);
// The button, wheel and key zoom: remembers the camera, flies 150 ms to the stepped zoom.
bool StartZoomFlight(Renderer& r, TNavState& st, int step, int panelWidth, int panelHeight);
// Flies 350 ms towards the probe position (left: in, others: out); nothing when the pointer
// is off the globe. Call ScreenToGeo first.
bool ZoomToPoint(Renderer& r, TNavState& st, TDragButton button, int panelWidth, int panelHeight);
// The target XRot the shorter way round from `liveXRot`.
double ShorterWayXRot(double targetXRot, double liveXRot);
// Ends a flight at once at its target (a mode switch must not inherit it).
void EndFlight(Renderer& r);
// A drag movement cancels a flight in progress.
void CancelFlight(Renderer& r);

// Zoom steps asked by a wheel delta: −1 (out), 0 or +1 (in). Whole notches count at once
// (one step however many); smaller deltas are added up until they make a notch, and a turn
// the other way starts the sum again.
int WheelZoomSteps(TNavState& st, int delta);
// The tilt slider during a Ctrl-drag.
int TiltFromDrag(int startTilt, int startY, int y);

// Click zoom (mode 0 double-click, 1 click, 2 disabled).
bool PressZooms(int clickZoomMode, bool secondPressOfDoubleClick);
bool ReleaseZooms(int clickZoomMode, bool releaseEndsDoubleClick, bool atPressPixel);

// The drawing panel's mouse steps, on the renderer's camera (the app translates its events).
// Press: remembers the state; a second press of a double click zooms to the point (true).
bool NavMousePress(Renderer& r, TNavState& st, int clickZoomMode, TDragButton button, int x, int y,
                   bool secondPressOfDoubleClick, int panelWidth, int panelHeight);
struct TNavMove {
    bool dragged = false;       // the camera or the tilt changed: metrics, mapping timer
    bool tiltChanged = false;   // r.Tilt holds the slider's new position
};
// Movement: ScreenToGeo for the pointer, then while dragging pan (left), tilt (left + Ctrl)
// or zoom (right) relative to the press; any drag cancels a flight.
TNavMove NavMouseMove(Renderer& r, TNavState& st, int x, int y, bool ctrl, int panelWidth, int panelHeight);
struct TNavRelease {
    bool atPressPixel = false;  // a click: custom vector points are placed then
    bool zoomed = false;
};
TNavRelease NavMouseRelease(Renderer& r, TNavState& st, int clickZoomMode, TDragButton button, int x, int y,
                            bool releaseEndsDoubleClick, int panelWidth, int panelHeight);
// "Plot custom": after a click (a release at the press pixel) a custom vector point at the
// clicked place, when plotting is on and slot 2 holds frames; nothing off the globe or off the
// vector grid. True when a point was added.
bool PlaceCustomVectorPoint(Renderer& r, const TNavRelease& release, int x, int y, int panelWidth, int panelHeight);
// An arrow key: pan by (dx, dy) pixels from the present camera.
void NavKeyPan(Renderer& r, TNavState& st, int dx, int dy);

// The view-mode switch: ends a flight, converts the camera (Renderer::SetGlobe3D) and resets
// the tilt in 2D.
void SwitchCameraMode(Renderer& r);

// The pointer read-out of the status bar: "lat lon" with three decimals, empty off the map.
std::string PointerPositionText(const Renderer& r);

}  // namespace nimbrel
