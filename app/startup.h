#pragma once
// Start-up pieces of the viewer that need no window: the command line, the start-up folders,
// opening a data path, and the one-shot internet connection test. Testable without Qt.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/paths.h"
#include "net/download.h"
#include "net/net_settings.h"
#include "settings/settings.h"

namespace nimbrel {

// ---- command line ---------------------------------------------------------------------------
struct CommandLine {
    std::vector<std::string> files;  // every other argument: a path to open, in order
    bool help = false;               // "--help" / "-h"
    bool version = false;            // "--version"
    bool offline = false;            // "--offline": skip the start-up internet test
    int quitAfterShowMs = -1;        // "--quit-after-show[=MS]": close the main window MS ms after it is shown
    std::string error;               // an unknown option
};

// Arguments without the program name. "--" ends the options: what follows are files.
CommandLine ParseCommandLine(const std::vector<std::string>& args);
std::string HelpText(const std::string& programName);

// ---- folders --------------------------------------------------------------------------------
// Computes the paths for the program folder, creates BackgroundCacheDir (with parents), then
// "Nimbrel/", DataDir and DownloadDir when missing, and installs them (SetPaths).
// False when a folder could not be created.
bool PrepareStartupPaths(const std::string& programDir);

// ---- network ------------------------------------------------------------------------------
// Hands the process-wide settings to the process-wide download engine (start-up, and after the
// settings change).
void ApplyNetworkSettings();

// ---- OpenDataPath ---------------------------------------------------------------------------
// What the custom data sources, the decoder and the windows provide. A hook that is not set
// is a step that does nothing yet.
struct DataPathHooks {
    // True when a custom data source's (trimmed) path equals the (trimmed) path.
    std::function<bool(const std::string& path)> isCustomSource;
    // The decoder's validity check; on failure it stores its message in the current layer's
    // status itself. Unset: every existing file counts as valid.
    std::function<bool(const std::string& path)> validate;
    // Opens the custom data source window with the path filled in.
    std::function<void(const std::string& path)> offerAsCustomSource;
    // Shows the "Load Custom.." page and selects the first entry whose text equals fileName.
    std::function<void(const std::string& fileName)> selectCustomSource;
    // A modal message with a fixed text.
    std::function<void(const std::string& text)> showMessage;
};

enum class OpenDataPathResult { Missing, TooLong, Invalid, Offered, SelectedExisting };

// Opens a file named on the command line, dropped on the window or chosen with "GRIB File...".
// A path where no file exists is ignored silently. Afterwards the program folder is made the
// current folder again.
OpenDataPathResult OpenDataPathWith(const std::string& path, const DataPathHooks& hooks);

// ---- internet test --------------------------------------------------------------------------
// One TCP connection attempt to host (an optional ":port", else port 80) with a time limit, on
// its own thread. The result goes to onDone through the UI dispatcher. Stop() cancels a
// pending name lookup or connection and joins the thread promptly; the destructor stops too.
class THTTPTestThread {
public:
    THTTPTestThread(std::string hostAndPort, int timeoutMs, std::function<void(bool connected)> onDone);
    ~THTTPTestThread();
    THTTPTestThread(const THTTPTestThread&) = delete;
    THTTPTestThread& operator=(const THTTPTestThread&) = delete;
    void Stop();
    bool Finished() const { return finished_.load(std::memory_order_acquire); }

    // The attempt itself (blocking, polls stop): true when the connection was made.
    static bool TryConnect(const std::string& hostAndPort, int timeoutMs, const std::atomic<bool>& stop);

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

inline constexpr const char* kNoInternetMessage =
    "Nimbrel could not connect to the internet. Please ensure that a firewall is not blocking internet access.";
inline constexpr const char* kSourcePathTooLongMessage = "Source path exceeds maximum length of 255 characters";
inline constexpr const char* kDualMonitorErrorMessage = "Dual monitor mode error: only one system monitor connected";

}  // namespace nimbrel
