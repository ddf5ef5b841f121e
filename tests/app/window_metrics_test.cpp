// The main window's arithmetic without a window: the output monitor of dual-monitor mode, the
// window size limits, the download progress display and the memory text.
#include <gtest/gtest.h>

#include "app/window_metrics.h"

namespace nimbrel {
namespace {

// One row of the monitor table: setting is a monitor number or kDefaultOutputMonitor, and expected
// is the index ChooseOutputMonitor must return, or -1 when the list is empty.
struct MonitorCase {
    const char* name;
    std::vector<TScreenRect> screens;
    int setting;
    int expected;
};

TEST(OutputMonitor, ChoosesTheMonitorTheSettingAsksFor) {
    // Widths drive the default choice: wide and same are both 1920 wide and narrow is 1280, so
    // rows can set up either a tie or a clear difference.
    const TScreenRect wide{0, 0, 1920, 1080}, narrow{1920, 0, 1280, 1024}, same{1920, 0, 1920, 1080};
    // The rows pin down these rules: by default the wider of the first two monitors wins and a tie
    // goes to monitor 1; a number past the end falls back to the last monitor, so 5 with two
    // monitors gives 1; with one monitor any setting gives 0.
    const MonitorCase cases[] = {
        {"no monitors", {}, kDefaultOutputMonitor, -1},
        {"one monitor, default", {wide}, kDefaultOutputMonitor, 0},
        {"one monitor, number 1 asked for", {wide}, 1, 0},
        {"default with monitor 0 wider", {wide, narrow}, kDefaultOutputMonitor, 0},
        {"default with monitor 1 wider", {narrow, wide}, kDefaultOutputMonitor, 1},
        {"default with equal widths", {wide, same}, kDefaultOutputMonitor, 1},
        {"monitor 0 asked for", {wide, same}, 0, 0},
        {"monitor 1 asked for although narrower", {wide, narrow}, 1, 1},
        {"a number past the last monitor", {wide, narrow}, 5, 1},
        {"three monitors, the third asked for", {wide, narrow, same}, 2, 2},
        {"three monitors, default looks at the first two only", {narrow, narrow, wide}, kDefaultOutputMonitor, 1},
    };
    // The row name follows each failure, so the failing case is named in the output.
    for (const MonitorCase& c : cases) EXPECT_EQ(ChooseOutputMonitor(c.screens, c.setting), c.expected) << c.name;
}

TEST(OutputMonitor, TheOutputWindowCoversTheChosenMonitorExactly) {
    // Placement on a fake screen list: the rectangle of the chosen monitor, whatever its origin.
    const std::vector<TScreenRect> screens = {{0, 0, 2560, 1440}, {-1280, 200, 1280, 1024}};
    // Monitor 1 sits left of monitor 0 at a negative x, and the default still picks monitor 0
    // because 1280 < 2560.
    const int n = ChooseOutputMonitor(screens, kDefaultOutputMonitor);
    ASSERT_EQ(n, 0) << "monitor 1 is narrower";
    // The returned index selects from the same list, so asking for 1 yields that rectangle with
    // its negative origin unchanged.
    EXPECT_EQ(screens[size_t(ChooseOutputMonitor(screens, 1))], (TScreenRect{-1280, 200, 1280, 1024}));
}

// A maximum of 0 x 0 in max stands for no upper limit.
struct LimitCase {
    const char* name;
    TSize2 window, panel, screen;
    bool custom;
    TSize2 customSize;
    bool dual;
    TSize2 max;
};

TEST(WindowSizeLimits, PanelStopsAtTheCustomSizeOrTheScreen) {
    // The window is 200 wider and 150 higher than its drawing panel (side bar, ribbon, bars).
    const TSize2 win{1000, 700}, panel{800, 550}, screen{2560, 1600};
    // Traced numbers: the chrome is 1000 - 800 by 700 - 550, i.e. 200 x 150; a custom 1920 x 1080
    // plus the chrome gives 2120 x 1230; without a custom size, the screen plus the chrome gives
    // 2760 x 1750; a custom 100 x 50 gives 300 x 200, below the minimum, so the maximum becomes
    // 550 x 320.
    const LimitCase cases[] = {
        {"custom 1920 x 1080: the panel reaches exactly 1920 x 1080", win, panel, screen, true, {1920, 1080}, false,
         {2120, 1230}},
        {"no custom size: the panel reaches the screen", win, panel, screen, false, {1920, 1080}, false, {2760, 1750}},
        {"window narrower than its panel: the screen itself", {700, 500}, {800, 550}, screen, true, {1920, 1080}, false,
         {2560, 1600}},
        {"a tiny custom size does not go under the minimum", win, panel, screen, true, {100, 50}, false, {550, 320}},
        {"dual-monitor mode: no maximum", win, panel, screen, true, {1920, 1080}, true, {0, 0}},
    };
    for (const LimitCase& c : cases) {
        const TWindowSizeLimits l = WindowSizeLimits(c.window, c.panel, c.screen, c.custom, c.customSize, c.dual);
        EXPECT_EQ(l.maximum, c.max) << c.name;
        // The minimum is 550 x 320 in every row, dual-monitor mode included.
        EXPECT_EQ(l.minimum, (TSize2{550, 320})) << c.name;
    }
}

TEST(WindowSizeLimits, TheLimitDoesNotDependOnTheCurrentSize) {
    // Dragging the window larger keeps the same limit: the chrome around the panel is constant.
    const TSize2 screen{2560, 1600};
    // Both calls have the same 200 x 150 chrome, so both maxima come to 2120 x 1230.
    const TWindowSizeLimits a = WindowSizeLimits({1000, 700}, {800, 550}, screen, true, {1920, 1080}, false);
    const TWindowSizeLimits b = WindowSizeLimits({1500, 900}, {1300, 750}, screen, true, {1920, 1080}, false);
    EXPECT_EQ(a.maximum, b.maximum);
}

// The expected result for one input: the status-bar text, the gauge position in percent and
// whether the gauge shows its number.
struct ProgressCase {
    const char* name;
    TDownloadProgressInput in;
    std::string text;
    int gauge;
    bool gaugeText;
};

TEST(DownloadProgress, TextAndGaugeForEachTransferState) {
    // A count of -1 means no transfer of that kind; each pair is passed maximum first, then count.
    auto input = [](int64_t hm, int64_t hc, int64_t fm, int64_t fc, bool force, const char* status) {
        TDownloadProgressInput in;
        in.httpMax = hm;
        in.httpCount = hc;
        in.ftpMax = fm;
        in.ftpCount = fc;
        in.forceHTTP = force;
        in.engineStatus = status;
        return in;
    };
    // Traced choices: with no pair, the engine status is shown and the gauge is full; a 0/0 pair
    // shows 0% with no gauge number; 2 of 3 is 66.7%, shown as 67; the HTTP pair gives way to the
    // FTP pair only when the status is empty and HTTP is not forced, so 500 of 1000 shows 50%.
    const ProgressCase cases[] = {
        {"idle", input(-1, -1, -1, -1, false, "Ready"), "   Downloader: Ready", 100, false},
        {"idle with a status text", input(-1, -1, -1, -1, false, "Internet connection error."),
         "   Downloader: Internet connection error.", 100, false},
        {"HTTP 0/0", input(0, 0, -1, -1, false, "Downloading..."), "   Downloader: Downloading (0%)...", 0, false},
        {"HTTP 50/200", input(200, 50, -1, -1, false, "Downloading..."), "   Downloader: Downloading (25%)...", 25, true},
        {"HTTP rounds to the nearest percent", input(3, 2, -1, -1, false, "x"), "   Downloader: Downloading (67%)...", 67,
         true},
        {"HTTP pair without a status text and not forced: FTP pair", input(200, 50, 1000, 500, false, ""),
         "   Downloader: Downloading (50%)...", 50, true},
        {"HTTP forced without a status text", input(200, 50, -1, -1, true, ""), "   Downloader: Downloading (25%)...", 25,
         true},
        {"FTP only", input(-1, -1, 400, 100, false, "Ready (FTP)"), "   Downloader: Downloading (25%)...", 25, true},
        {"FTP 0/0", input(-1, -1, 0, 0, false, "Ready (FTP)"), "   Downloader: Downloading (0%)...", 0, false},
        {"HTTP before FTP", input(100, 100, 400, 100, false, "x"), "   Downloader: Downloading (100%)...", 100, true},
    };
    for (const ProgressCase& c : cases) {
        const TDownloadProgressDisplay d = DownloadProgressDisplay(c.in);
        EXPECT_EQ(d.text, c.text) << c.name;
        EXPECT_EQ(d.gauge, c.gauge) << c.name;
        EXPECT_EQ(d.gaugeText, c.gaugeText) << c.name;
    }
}

TEST(MemoryText, MebibytesWithTextureMemoryWhenTheDeviceReportsIt) {
    // -1 as the second argument leaves the texture part out of the text.
    EXPECT_EQ(MemoryStatusText(uint64_t(123) << 20, -1), "123MB");
    // 1048575 bytes is one byte short of the next MiB, so the value still truncates to 123.
    EXPECT_EQ(MemoryStatusText((uint64_t(123) << 20) + 1048575, -1), "123MB") << "whole MiB, rounded down";
    EXPECT_EQ(MemoryStatusText(uint64_t(50) << 20, int64_t(2048) << 20), "50MB/2048MB");
    // Zero texture memory is still shown; in these cases only -1 hides it.
    EXPECT_EQ(MemoryStatusText(0, 0), "0MB/0MB");
}

}  // namespace
}  // namespace nimbrel
