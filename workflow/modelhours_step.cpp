#include "workflow/modelhours_step.h"

#include "common/files.h"
#include "common/strings.h"
#include "workflow/catalogue.h"
#include "workflow/runs.h"

namespace nimbrel {

namespace {

bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

bool Has(const std::vector<std::string>& list, int i) { return i >= 0 && static_cast<size_t>(i) < list.size(); }

bool IsLast(const std::vector<std::string>& list, int i) { return i == static_cast<int>(list.size()) - 1; }

}  // namespace

bool IsRemoteInventoryAddress(const std::string& path) {
    const std::string p = Trim(path);
    return StartsWithNoCase(p, "http://") || StartsWithNoCase(p, "https://") || StartsWithNoCase(p, "ftp://");
}

std::string RemoteInventoryCacheFile(const std::string& downloadDir, const std::string& path) {
    return downloadDir + Fnv1aText(path) + ".idx.dat";
}

bool RunHourNeeded(const std::string& tmpl) {
    return HasSeparateRunHour(tmpl) || (HasRunTimeHour(tmpl) && Contains(tmpl, "navgem"));
}

TTimeStepPlan PlanForecastHourStep(const TTimeStepInput& in, const TServerRoots& roots) {
    TTimeStepPlan p;
    p.force = in.forceRefresh;

    if (in.customMode == 1) {
        p.action = TTimeStepAction::LocalFileHours;
        p.label = kHoursLabelRetrievingIndex;
        return p;
    }
    if (in.customMode == 2) {
        p.label = kHoursLabelRetrievingIndex;
        // A local file, or any address other than a web or FTP one, is not a remote inventory
        // (a "file:" address would otherwise read local files through the download engine).
        if (FileExists(in.customPath) || !IsRemoteInventoryAddress(in.customPath)) {
            p.action = TTimeStepAction::InvalidRemoteUrl;
            p.label = kHoursLabelInvalidUrl;
            return p;
        }
        p.cacheFile = RemoteInventoryCacheFile(roots.downloadDir, in.customPath);
        p.url = Trim(in.customPath);
        p.viaFtp = StartsWithNoCase(p.url, "ftp://");
        p.action = !in.forceRefresh && FileSize(p.cacheFile) > 0 ? TTimeStepAction::RemoteIdxFromCache
                                                                  : TTimeStepAction::RequestRemoteIdx;
        return p;
    }

    if (!Has(in.runs, in.runIndex) || !in.categorySelected) return p;
    p.label = kHoursLabelRetrievingIndex;
    const std::string& entry = in.runs[static_cast<size_t>(in.runIndex)];
    const std::string runString = RunStringOf(entry, in.runPrefix);
    const std::string& t = in.tmpl;
    const bool runIsLast = IsLast(in.runs, in.runIndex);

    if (t.empty()) {
        if (in.category != kCategoryGFS) {
            p.label.clear();
            return p;
        }
        p.action = TTimeStepAction::RequestForecastListing;
        p.url = in.runDirectoryUrl + entry + (Contains(in.model, kModelHalfDegree) ? "/master/" : "/");
        p.runString = runString;
        p.stormSurge = Contains(in.model, kModelAlaska) || Contains(in.model, kModelContinental);
        return p;
    }

    p.stormSurge = IsStormSurgeGrid(in.category, in.model);
    if (in.hrrrMirror) {
        const std::string trimmed = Trim(entry);
        const std::string part = ForecastDirectoryPart(t);
        p.action = TTimeStepAction::RequestForecastListing;
        p.url = roots.mirrorRoot + ReplaceAll(part, kTokRunTimeHour, trimmed) + (part.empty() ? "" : "/");
        p.runString = trimmed;
        return p;
    }
    if (HasRunTimeHour(t) && !Contains(t, "navgem")) {
        p.action = TTimeStepAction::RequestForecastListing;
        p.url = ForecastDirectoryUrl(roots.ftpRoot, t, runString, "");
        p.runString = runString;
        return p;
    }
    const bool hourSelected = Has(in.runHours, in.runHourIndex);
    if (RunHourNeeded(t) && !hourSelected) {
        p.action = TTimeStepAction::RequestRunHourListing;
        p.url = RunHourDirectoryUrl(roots.ftpRoot, t, runString);
        p.noRefresh = !in.alwaysRedownload && !runIsLast;
        return p;
    }
    const std::string runHour = hourSelected ? in.runHours[static_cast<size_t>(in.runHourIndex)] : std::string();
    // The date is put in first and the hour after it, so a "navgem" run folder naming both
    // gets date and hour.
    const std::string part = ForecastDirectoryPart(t);
    const std::string dir = part.empty() ? std::string() : part + "/";
    p.action = TTimeStepAction::RequestForecastListing;
    p.url = roots.ftpRoot + ReplaceAll(ReplaceAll(dir, kTokRunTime, runString), kTokRunHour, runHour);
    p.runString = runString + runHour;
    const bool hourIsLast = IsLast(in.runHours, in.runHourIndex);
    p.noRefresh = !in.alwaysRedownload && (!hourIsLast || !runIsLast);
    return p;
}

TDownloadRunPlan PlanDownloadRun(const TTimeStepInput& in, const TServerRoots& roots) {
    TDownloadRunPlan p;
    if (!Has(in.runs, in.runIndex)) {
        p.message = kSelectRunMessage;
        return p;
    }
    const std::string& entry = in.runs[static_cast<size_t>(in.runIndex)];
    const std::string runString = RunStringOf(entry, in.runPrefix);
    const bool hourSelected = Has(in.runHours, in.runHourIndex);
    const std::string runHour = hourSelected ? in.runHours[static_cast<size_t>(in.runHourIndex)] : std::string();

    if (IsWholeRunTemplate(in.tmpl)) {
        if (!hourSelected) return p;  // a run hour is needed first
        p.ok = true;
        p.url = WholeRunFileUrl(roots.ftpRoot, in.tmpl, entry, runHour);
        return p;
    }
    if (!IsStormSurgeGrid(in.category, in.model)) return p;
    if (!in.tmpl.empty()) {
        // Current storm-surge runs are single files named by the template.
        if (RunHourNeeded(in.tmpl) && !hourSelected) return p;
        p.ok = true;
        p.url = ForecastDirectoryUrl(roots.ftpRoot, in.tmpl, runString, runHour) +
                ReplaceRunTokens(LastPathComponent(in.tmpl), runString, runHour);
        return p;
    }
    // Older storm-surge layout: one grid file per run in the run's folder, named by the run hour
    // (characters 13-14 of the run entry).
    if (entry.size() < 14) return p;
    p.ok = true;
    p.url = in.runDirectoryUrl + entry + "/" + "grib2.mdlsurgegrid." + entry.substr(12, 2) +
            (Contains(in.model, kModelContinental) ? "con" : "ala");
    return p;
}

std::string SurgeRunFileUrlOfLayer(const std::string& forecastDirUrl, const std::string& tmpl, const std::string& model,
                                   const std::string& runString, const std::string& runHour) {
    if (forecastDirUrl.empty()) return {};
    const std::string dir = IncludeTrailingSlash(forecastDirUrl);
    if (!tmpl.empty()) return dir + ReplaceRunTokens(LastPathComponent(tmpl), runString, runHour);
    const std::string entry = LastPathComponent(dir.substr(0, dir.size() - 1));
    if (entry.size() < 14) return {};
    return dir + "grib2.mdlsurgegrid." + entry.substr(12, 2) + (Contains(model, kModelContinental) ? "con" : "ala");
}

bool TimePageNextEnabled(const TTimeStepInput& in, bool modelPageNextEnabled, bool hourSelected) {
    if (in.customMode != 0) return hourSelected;
    if (!modelPageNextEnabled || !Has(in.runs, in.runIndex) || !hourSelected) return false;
    if (in.category == kCategoryGFS || in.category == kCategoryHRRRMirror)
        return Has(in.runHours, in.runHourIndex) || !RunHourNeeded(in.tmpl);
    return true;
}

}  // namespace nimbrel
