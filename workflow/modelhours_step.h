#pragma once
// The forecast-hour step of the time page as decisions without widgets: what to request for
// the selected model, run and run hour (or custom source), what the "Download run to proceed"
// button fetches, and when the time page's "NEXT>" is enabled. The main window carries the
// decisions out through the download engine and the listing parsers of runs.h/modelhours.h.
//
// Flow from model to hours (roots from the network settings: FTPRoot, the mirror host):
//   model chosen   -> PlanModelStep(sel) (catalogue.h): labels, "Download run to proceed",
//                     RequestRunListing(plan.listingUrl, plan.noRefresh, OnProdIdx)
//   OnProdIdx      -> ParseRunListing(listing, {mirror, hasTemplate, runPrefix}),
//                     SelectRunIndex(runs, previous, autoLatest, HasRunTimeHour(tmpl)),
//                     then the forecast-hour step:
//   s2 tick        -> PlanForecastHourStep(in): RequestRunHourListing -> OnProdIdx22:
//                     ParseRunHourListing + SelectRunHourIndex, then the step again;
//                     RequestForecastListing -> OnProdIdx2: ParseForecastListing({listing,
//                     tmpl, plan.runString, plan.url, mirror}); remote sources ->
//                     ProcessRemoteIdx(cache text, path)
//   rebuilt list   -> PreselectWindow before, ReselectInWindow after, DefaultHourIndex when
//                     nothing is selected; clicks -> ApplyHourSelection
//   time page      -> PrefetchInventoryUrls(hours, selected, cached?) for the prefetch worker
//   LOAD (later)   -> ByteRangesText(frame inventory lines, product lines) (byteranges.h)
#include <string>
#include <vector>

namespace nimbrel {

inline constexpr const char* kHoursLabelNormal = "Forecast Hour (multiselect for animation)";
inline constexpr const char* kHoursLabelRetrievingIndex = "Forecast Hour (Retrieving index...)";
inline constexpr const char* kHoursLabelRetrievingFile = "Forecast Hour (Retrieving file...)";
inline constexpr const char* kHoursLabelLoadingFile = "Forecast Hour (Loading from file...)";
inline constexpr const char* kHoursLabelInvalidUrl = "Invalid GRIB Index URL.";
inline constexpr const char* kSelectRunMessage = "Please select a model run time";
inline constexpr const char* kDownloadRunCaption = "Download run to proceed";
inline constexpr const char* kDownloadingCaption = "Downloading...";

struct TServerRoots {
    std::string ftpRoot;      // "ftp://" + server + "/pub/"
    std::string mirrorRoot;   // the HRRR mirror host with scheme, ending in "/"
    std::string downloadDir;  // cache root, ending in "/"
};

struct TTimeStepInput {
    int customMode = 0;            // 0 catalogue model, 1 local file source, 2 remote inventory source
    std::string customPath;
    // Catalogue selection.
    bool categorySelected = false;
    std::string category, model, tmpl;
    bool hrrrMirror = false;
    std::string runDirectoryUrl;   // from the model step
    std::string runPrefix;
    std::vector<std::string> runs;
    int runIndex = -1;
    std::vector<std::string> runHours;
    int runHourIndex = -1;
    bool alwaysRedownload = false; // setting "Always redownload model run indices"
    bool forceRefresh = false;     // a pending "Force Refresh"
};

enum class TTimeStepAction {
    None,                   // nothing to do (no run selected, no template outside "GFS")
    LocalFileHours,         // custom local file: index it (local hours)
    InvalidRemoteUrl,       // custom remote source whose path is not a remote address
    RemoteIdxFromCache,     // build the hours from cacheFile at once (ProcessRemoteIdx)
    RequestRemoteIdx,       // fetch url into cacheFile, then ProcessRemoteIdx
    RequestRunHourListing,  // run-hour listing (completion OnProdIdx22)
    RequestForecastListing, // forecast-file listing (completion OnProdIdx2)
};

struct TTimeStepPlan {
    TTimeStepAction action = TTimeStepAction::None;
    std::string label;             // the hour list's label while the step runs
    std::string url;               // what to request
    bool noRefresh = false;        // keep a cached listing however old
    bool force = false;            // download anew ("Force Refresh")
    bool viaFtp = false;           // remote inventory over the FTP file queue
    std::string cacheFile;         // remote inventory cache file
    std::string runString;         // run string for the forecast listing (date + run hour)
    bool stormSurge = false;       // "Download run to proceed" while the hour list is empty
};

// True for the addresses a remote inventory may have: http://, https:// or ftp://.
bool IsRemoteInventoryAddress(const std::string& path);
// Cache file of a remote inventory: downloadDir + hash(path) + ".idx.dat".
std::string RemoteInventoryCacheFile(const std::string& downloadDir, const std::string& path);

// The forecast-hour step (timer tick). Reads the remote inventory cache's size from disk.
TTimeStepPlan PlanForecastHourStep(const TTimeStepInput& in, const TServerRoots& roots);

// "Download run to proceed".
struct TDownloadRunPlan {
    bool ok = false;
    std::string message;  // shown when not ok (may be empty: nothing to do)
    std::string url;      // the whole-run file
};
TDownloadRunPlan PlanDownloadRun(const TTimeStepInput& in, const TServerRoots& roots);

// The storm-surge run file a loaded layer reads: the URL PlanDownloadRun gave "Download run to
// proceed", named again from what the layer keeps. forecastDirUrl is the run's forecast-file
// directory URL (the layer's currProdIdx2, from PlanForecastHourStep), runString and runHour the
// run's date (YYYYMMDD) and hour (two digits).
//   template rows:  forecastDirUrl + the template's last component, run tokens replaced
//                   ".../etss.20240101/" + "etss.t12z.stormsurge.con2p5km.grib2"
//   older rows without a template: forecastDirUrl + "grib2.mdlsurgegrid." + characters 13-14
//                   of the run entry (the directory's last folder) + "con" or "ala"
//                   ".../surge.x.abcd18z/" + "grib2.mdlsurgegrid.18con"
// Empty when there is no directory, or (older rows) no run entry of 14 characters or more.
std::string SurgeRunFileUrlOfLayer(const std::string& forecastDirUrl, const std::string& tmpl, const std::string& model,
                                   const std::string& runString, const std::string& runHour);

// Whether the run needs a run hour before hours can be listed.
bool RunHourNeeded(const std::string& tmpl);

// "NEXT>" of the time page.
bool TimePageNextEnabled(const TTimeStepInput& in, bool modelPageNextEnabled, bool hourSelected);

}  // namespace nimbrel
