#pragma once
// The housekeeping commands of the settings window, without widgets: the network log, the size
// and clean-up of downloaded data, and settings export and import.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "settings/settings.h"

namespace nimbrel {

// Settings files moved between machines.
inline constexpr const char* kSettingsFileFilter = "Nimbrel Settings Files (*.nfssettings)";
inline constexpr const char* kSettingsFileExtension = ".nfssettings";
inline constexpr const char* kExportSettingsTitle = "Save program settings to file...";
inline constexpr const char* kImportSettingsTitle = "Load program settings from file...";

// Writes the record to path (".nfssettings" is added when the name has no extension).
bool ExportSettingsFile(const TSettingsRec& s, const std::string& path, std::string* written = nullptr);

struct TImportResult {
    bool ok = false;                     // the record was replaced
    std::string message;                 // what to tell the user (empty when all went well)
    std::vector<std::string> badFields;  // fields out of range (they took their defaults)
};
// Reads an exported image into s. A missing, short, long or unreadable file changes nothing
// and says so. Fields out of range take their defaults and are named. The version byte is
// set to the current one, so the next start keeps the imported settings.
TImportResult ImportSettingsFile(const std::string& path, TSettingsRec& s);

// "Check size of downloaded data": the total size below folder in MiB, rounded, + "MB".
std::string DownloadedDataSizeText(const std::string& folder);

// "Manually clear data older than:": removes every sub-folder (below keepDepth levels) whose
// last change is more than `days` days before now, with its contents. Files are never removed
// and symbolic links are neither followed nor removed. Returns how many folders went.
int ClearOldDownloads(const std::string& folder, int keepDepth, int depth, int days,
                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The day count's edit: 2 … 9999, default 100.
inline constexpr int kClearDaysMin = 2, kClearDaysMax = 9999, kClearDaysDefault = 100;

// The network log: its text ("" when there is none) and its removal.
std::string NetworkLogPath();
bool NetworkLogText(std::string& text);
bool ClearNetworkLog();

}  // namespace nimbrel
