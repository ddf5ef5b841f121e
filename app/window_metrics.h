#pragma once
// The main window's arithmetic that needs no window: the output monitor of dual-monitor mode,
// the window's size limits, the download progress display and the memory text. Plain values in,
// plain values out, so each rule is tested on its own.
#include <cstdint>
#include <string>
#include <vector>

namespace nimbrel {

struct TScreenRect {
    int left = 0, top = 0, width = 0, height = 0;
    bool operator==(const TScreenRect&) const = default;
};

// "Output display monitor": 255 ("Default") picks monitor 1 when it is at least as wide as
// monitor 0, else monitor 0; a number past the last monitor picks the last one. -1 when there
// are no monitors.
constexpr int kDefaultOutputMonitor = 255;
int ChooseOutputMonitor(const std::vector<TScreenRect>& screens, int setting);

struct TSize2 {
    int width = 0, height = 0;
    bool operator==(const TSize2&) const = default;
};
constexpr int kMinWindowWidth = 550;
constexpr int kMinWindowHeight = 320;
// What the window may be sized to. maximum {0, 0} means "no limit" (dual-monitor mode).
struct TWindowSizeLimits {
    TSize2 minimum{kMinWindowWidth, kMinWindowHeight};
    TSize2 maximum{0, 0};
};
// window: the window's size now; panel: the drawing panel's client size now; screen: the size
// of the window's screen. With custom on, the panel may grow to customSize, else to the screen:
// the limit is window + limit - panel in each direction (the screen itself when the window is
// smaller than its panel in that direction).
TWindowSizeLimits WindowSizeLimits(TSize2 window, TSize2 panel, TSize2 screen, bool custom, TSize2 customSize,
                                   bool dualMonitorActive);

// The download half of the status bar and the progress gauge.
struct TDownloadProgressInput {
    int64_t httpMax = -1, httpCount = -1;
    int64_t ftpMax = -1, ftpCount = -1;
    bool forceHTTP = false;
    std::string engineStatus = "Ready";
};
struct TDownloadProgressDisplay {
    std::string text;          // appended to the loader status
    int gauge = 100;           // progress gauge position
    bool gaugeText = false;    // the gauge shows its percentage
};
TDownloadProgressDisplay DownloadProgressDisplay(const TDownloadProgressInput& in);

// "123MB" or, when the device reports its free texture memory, "123MB/456MB".
// textureMemoryBytes < 0: not reported.
std::string MemoryStatusText(uint64_t workingSetBytes, int64_t textureMemoryBytes);

}  // namespace nimbrel
