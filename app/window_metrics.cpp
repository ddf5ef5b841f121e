/*
 * Turns plain inputs into main-window values that need no window: which monitor gets the
 * dual-monitor output, the window's size limits, the downloader's status text and gauge, and the
 * memory text. Each function stands alone and shares no state, so each can be called and tested in
 * any order.
 */
#include "app/window_metrics.h"

#include <algorithm>
#include <cmath>

namespace nimbrel {

int ChooseOutputMonitor(const std::vector<TScreenRect>& screens, int setting) {
    const int n = int(screens.size());
    if (n == 0) return -1;
    // Any negative setting is treated like Default.
    if (setting == kDefaultOutputMonitor || setting < 0) {
        if (n < 2) return 0;
        // Only the first two monitors are compared, and a tie goes to monitor 1. For example,
        // widths 1920 and 1920 give 1, and widths 2560 and 1920 give 0.
        return screens[1].width >= screens[0].width ? 1 : 0;
    }
    return std::min(setting, n - 1);
}

TWindowSizeLimits WindowSizeLimits(TSize2 window, TSize2 panel, TSize2 screen, bool custom, TSize2 customSize,
                                   bool dualMonitorActive) {
    TWindowSizeLimits l;
    // Returns before any limit is computed, so the minimum stays at 550 × 320.
    if (dualMonitorActive) return l;
    const TSize2 limit = custom ? customSize : screen;
    // The window's frame (window minus panel) is added to the panel's limit. For example, window
    // 1000, panel 900 and limit 1920 give 1000 + 1920 − 900 = 2020.
    auto track = [](int win, int pan, int lim, int scr) { return win < pan ? scr : win + lim - pan; };
    // The maximum is never below the minimum.
    l.maximum.width = std::max(l.minimum.width, track(window.width, panel.width, limit.width, screen.width));
    l.maximum.height = std::max(l.minimum.height, track(window.height, panel.height, limit.height, screen.height));
    return l;
}

TDownloadProgressDisplay DownloadProgressDisplay(const TDownloadProgressInput& in) {
    TDownloadProgressDisplay d;
    // HTTP counters are used when set and either forced or the engine reports a status. FTP is
    // used only when HTTP is not.
    const bool http = in.httpMax != -1 && (in.forceHTTP || !in.engineStatus.empty());
    const bool ftp = !http && in.ftpMax != -1;
    if (!http && !ftp) {
        d.text = "   Downloader: " + in.engineStatus;
        d.gauge = 100;
        d.gaugeText = false;
        return d;
    }
    const int64_t max = http ? in.httpMax : in.ftpMax;
    const int64_t cur = http ? in.httpCount : in.ftpCount;
    // Both counts zero gives 0% with the gauge text left off.
    if (max == 0 && cur == 0) {
        d.gauge = 0;
        d.text = "   Downloader: Downloading (0%)...";
        return d;
    }
    const double ratio = max != 0 ? double(cur) / double(max) : 0.0;
    // A zero maximum gives 0%, and the clamp stops an over-count at 100%. For example, 3 of 8 is
    // 0.375, which rounds to 38.
    const int pct = int(std::lround(std::clamp(ratio, 0.0, 1.0) * 100.0));
    d.gauge = pct;
    d.gaugeText = true;
    d.text = "   Downloader: Downloading (" + std::to_string(pct) + "%)...";
    return d;
}

std::string MemoryStatusText(uint64_t workingSetBytes, int64_t textureMemoryBytes) {
    // The shift truncates to whole MiB, so 1,572,864 bytes shows as "1MB".
    std::string s = std::to_string(workingSetBytes >> 20) + "MB";
    if (textureMemoryBytes >= 0) s += "/" + std::to_string(uint64_t(textureMemoryBytes) >> 20) + "MB";
    return s;
}

}  // namespace nimbrel
