/*
 * Handles mouse, wheel and key navigation for the map renderer. A press records the drag start
 * camera, tilt and clamped ZPos in TNavState, and later moves pan, tilt or zoom relative to those
 * values, not to the live camera. Clicks and zoom steps start a flight by setting the renderer's
 * Fly fields and a start tick, while EndFlight and CancelFlight finish or drop it. The globe
 * changes rotations, and the flat map changes X and Y.
 */
#include "render/map_navigation.h"

#include <cmath>
#include <cstdio>

#include "grib/grib.h"
#include "grib/vectorfield.h"
#include "render/render.h"

namespace nimbrel {

namespace {
// Rounds through float, so stored camera coordinates carry float precision.
double Single(double v) { return static_cast<double>(static_cast<float>(v)); }
}  // namespace

double AdaptiveStep(int step, double span) {
    // Narrow views take smaller steps, wide views larger ones.
    struct Row {
        double below, divide, multiply;
    };
    static constexpr Row kRows[] = {
        {1.4, 3.2, 1}, {2, 2.9, 1}, {2.5, 2.4, 1}, {3, 1.8, 1}, {4, 1.3, 1}, {10, 1, 1},
        {15, 1, 1.2},  {20, 1, 1.8}, {40, 1, 2.5}, {50, 1, 3.5}, {70, 1, 4.5},
    };
    for (const Row& row : kRows) {
        // The first row whose bound exceeds the span applies, dividing when divide is not 1 and
        // otherwise multiplying. With step 120, a span of 2.2 gives 50, a span of 30 gives 300,
        // and a span of 70 or more gives 600.
        if (span < row.below) return row.divide != 1 ? step / row.divide : step * row.multiply;
    }
    return step * 5.0;
}

std::optional<double> ZoomStepZPos(int step, double startZPos, double span, int panelHeight, bool globe3D,
                                   bool adaptive) {
    if (panelHeight <= 0) return std::nullopt;
    double s = step;
    if (adaptive) {
        if (!std::isfinite(span)) return std::nullopt;
        s = AdaptiveStep(step, span);
    }
    const double g = globe3D ? 400 : 950;
    // Squaring drops the sign, so the direction comes from step: zero or negative lowers ZPos. For
    // step 120, not adaptive, a flat map and a panel 600 px tall, q = 14400/600/950 ≈ 0.025.
    const double q = s * s / panelHeight / g;
    if (!std::isfinite(q) || !std::isfinite(startZPos)) return std::nullopt;
    return ClampZPos(step <= 0 ? startZPos - q : startZPos + q);
}

bool ZoomStep(const Renderer& r, const TNavState& st, int step, TCameraFloatPoint& camera, bool adaptive,
              int panelWidth, int panelHeight) {
    // The span is the panel's width in map units. The zoom starts from st.DragStartZPos, so
    // callers must set it first.
    const double span = panelWidth * r.MapScale.x;
    std::optional<double> z = ZoomStepZPos(step, st.DragStartZPos, span, panelHeight, r.Globe3D, adaptive);
    if (!z) return false;
    camera.ZPos = *z;
    return true;
}

void PanBy(Renderer& r, const TNavState& st, int dx, int dy) {
    const double sx = r.MapScale.x, sy = r.MapScale.y;
    if (!std::isfinite(sx) || !std::isfinite(sy)) return;
    if (r.Globe3D) {
        // Offsets are added to the drag start camera, so repeated moves in one drag do not
        // accumulate.
        r.MapCamera.XRot = Single(st.DragStartCamera.XRot + dx * sx);
        r.MapCamera.YRot = Single(st.DragStartCamera.YRot + dy * sy);
    } else {
        r.MapCamera.X = Single(st.DragStartCamera.X + dx * sx);
        r.MapCamera.Y = Single(st.DragStartCamera.Y + dy * sy);
    }
    r.RequestRedraw();
}

bool StartZoomFlight(Renderer& r, TNavState& st, int step, int panelWidth, int panelHeight) {
    // This snapshot must come before ZoomStep, which reads DragStartZPos.
    st.DragStartCamera = r.MapCamera;
    st.DragStartZPos = ClampZPos(r.MapCamera.ZPos);
    TCameraFloatPoint to = r.MapCamera;
    if (!ZoomStep(r, st, step, to, true, panelWidth, panelHeight)) return false;
    r.FlyToCamera = to;
    r.FlyFromCamera = r.MapCamera;
    r.FlyStartTick = r.clock();
    r.FlyDuration = kZoomStepFlyMs;
    r.RequestRedraw();
    return true;
}

double ShorterWayXRot(double target, double live) {
    // A target more than half a turn away from live is shifted by a full turn, so the flight goes
    // the shorter way round.
    if (target - live > kHalfTurnXRot) target -= kFullTurnXRot;
    if (live - target > kHalfTurnXRot) target += kFullTurnXRot;
    return target;
}

bool ZoomToPoint(Renderer& r, TNavState& st, TDragButton button, int panelWidth, int panelHeight) {
    const TProbePosition& p = r.Probe;
    // Starts from the current flight target, so fields not set below keep that target's values.
    TCameraFloatPoint to = r.FlyToCamera;
    if (r.Globe3D) {
        // A globe probe with lon, lat and hit all -1 gives no point to fly to.
        if (p.lon == -1 && p.lat == -1 && p.hit == -1) return false;
        to.XRot = LonToXRot(p.lon);
        to.YRot = LatToYRot(p.lat);
    } else {
        to.X = p.lon;
        to.Y = p.lat;
    }
    // The left button steps with a negative value, which lowers ZPos; other buttons raise it.
    const int step = button == TDragButton::Left ? -kZoomWheelStep : kZoomWheelStep;
    if (!ZoomStep(r, st, step, to, true, panelWidth, panelHeight)) return false;
    r.FlyToCamera = to;
    r.FlyFromCamera = r.MapCamera;
    r.FlyToCamera.XRot = ShorterWayXRot(r.FlyToCamera.XRot, r.MapCamera.XRot);
    r.FlyStartTick = r.clock();
    r.FlyDuration = kZoomToPointFlyMs;
    r.RequestRedraw();
    return true;
}

void EndFlight(Renderer& r) {
    // A start tick of -1 means no flight. Otherwise the camera jumps to the target.
    if (r.FlyStartTick == -1) return;
    r.MapCamera = r.FlyToCamera;
    r.MapCamera.ZPos = ClampZPos(r.MapCamera.ZPos);
    r.FlyStartTick = -1;
}

void CancelFlight(Renderer& r) {
    if (r.FlyStartTick > 0) r.FlyStartTick = -1;
}

int WheelZoomSteps(TNavState& st, int delta) {
    // Any delta of a notch or more gives exactly one step, and multiples still give one. Smaller
    // deltas add up until they reach a notch, and a change of direction discards what had built
    // up.
    const int n = delta / kWheelNotch;  // truncates towards zero
    if (n != 0) {
        st.WheelRemainder = 0;
        return n > 0 ? 1 : -1;
    }
    if (delta == 0) return 0;
    if ((delta > 0) != (st.WheelRemainder > 0) && st.WheelRemainder != 0) st.WheelRemainder = 0;
    st.WheelRemainder += delta;
    if (std::abs(st.WheelRemainder) < kWheelNotch) return 0;
    const int step = st.WheelRemainder > 0 ? 1 : -1;
    st.WheelRemainder = 0;
    return step;
}

int TiltFromDrag(int startTilt, int startY, int y) {
    // Each 2 pixels of vertical drag change the tilt by 1, truncating toward zero. Tilt 10 dragged
    // up 40 px becomes -10 before clamping.
    const int t = startTilt - (startY - y) / 2;
    return t < kTiltMin ? kTiltMin : (t > kTiltMax ? kTiltMax : t);
}

// Mode 2 never zooms on press. Mode 1 alone also zooms when a click is released without moving.
bool PressZooms(int mode, bool secondPress) { return mode != 2 && secondPress; }

bool ReleaseZooms(int mode, bool endsDoubleClick, bool atPressPixel) {
    return mode == 1 && !endsDoubleClick && atPressPixel;
}

bool NavMousePress(Renderer& r, TNavState& st, int mode, TDragButton button, int x, int y, bool secondPress,
                   int w, int h) {
    r.UpdateViewMetrics();
    st.DragButton = button;
    st.DragStartX = x;
    st.DragStartY = y;
    st.DragStartTilt = r.Tilt;
    st.DragStartCamera = r.MapCamera;
    st.DragStartZPos = ClampZPos(r.MapCamera.ZPos);
    // The zoom path returns without setting Dragging, so the following moves do not pan.
    if (PressZooms(mode, secondPress)) {
        r.ScreenToGeo(x, y, w, h);
        return ZoomToPoint(r, st, button, w, h);
    }
    st.Dragging = true;
    return false;
}

TNavMove NavMouseMove(Renderer& r, TNavState& st, int x, int y, bool ctrl, int w, int h) {
    TNavMove m;
    // The probe follows the pointer even when no drag is active.
    r.ScreenToGeo(x, y, w, h);
    if (!st.Dragging) return m;
    CancelFlight(r);
    if (st.DragButton == TDragButton::Left && ctrl) {
        const int t = TiltFromDrag(st.DragStartTilt, st.DragStartY, y);
        m.tiltChanged = t != r.Tilt;
        r.Tilt = t;
    } else if (st.DragButton == TDragButton::Left) {
        PanBy(r, st, st.DragStartX - x, st.DragStartY - y);
    } else if (st.DragButton == TDragButton::Right) {
        // A right drag zooms by the raw pixel distance, without adaptive steps, straight into the
        // live camera.
        ZoomStep(r, st, st.DragStartY - y, r.MapCamera, false, w, h);
    } else {
        return m;
    }
    r.UpdateViewMetrics();
    r.RequestRedraw();
    m.dragged = true;
    return m;
}

TNavRelease NavMouseRelease(Renderer& r, TNavState& st, int mode, TDragButton button, int x, int y,
                            bool endsDoubleClick, int w, int h) {
    TNavRelease out;
    r.UpdateViewMetrics();
    out.atPressPixel = x == st.DragStartX && y == st.DragStartY;
    if (out.atPressPixel && ReleaseZooms(mode, endsDoubleClick, true)) {
        r.ScreenToGeo(x, y, w, h);
        out.zoomed = ZoomToPoint(r, st, button, w, h);
    }
    // Dragging ends on every release, zoomed or not.
    st.Dragging = false;
    return out;
}

bool PlaceCustomVectorPoint(Renderer& r, const TNavRelease& release, int x, int y, int w, int h) {
    // A point is added only for a click released without moving, while vector plotting is on and
    // the vector fill has frames. A globe click must also hit the globe.
    if (!release.atPressPixel || !VectorPlotting || GribFills[kVectors].frames.empty()) return false;
    r.ScreenToGeo(x, y, w, h);
    if (r.Globe3D && r.Probe.hit == -1) return false;
    return AddCustomVectorPoint(r.Probe.lon, r.Probe.lat);
}

void NavKeyPan(Renderer& r, TNavState& st, int dx, int dy) {
    r.UpdateViewMetrics();
    // Resetting the drag start makes each key press pan from the current camera.
    st.DragStartCamera = r.MapCamera;
    PanBy(r, st, dx, dy);
    r.UpdateViewMetrics();
}

void SwitchCameraMode(Renderer& r) {
    // Any flight lands before the mode flips, so it does not continue in the other mode.
    EndFlight(r);
    r.SetGlobe3D(!r.Globe3D);
}

std::string PointerPositionText(const Renderer& r) {
    // Both values -1 give an empty text. Otherwise the output is latitude then longitude, to 3
    // decimals.
    if (r.Probe.lat == -1 && r.Probe.lon == -1) return {};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f %.3f", double(r.Probe.lat), double(r.Probe.lon));
    return buf;
}

}  // namespace nimbrel
