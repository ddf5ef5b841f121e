#pragma once
// Street-level roads of single US counties (TIGER/Line 2013): the state and county lists from
// "indices/fipscodes.dat" (state name, county name, state FIPS, county FIPS per line), the
// county road download (resumed, through a ".part" file renamed only when whole), unpacking
// into DataDir + "geodata/TIGER/" and the list of loaded counties.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel {

class TransferControl;

// "US State..." followed by the 50 states and "District of Columbia", alphabetically.
const std::vector<std::string>& TigerStateList();
inline constexpr const char* kNoStateEntry = "US State...";
inline constexpr const char* kNoCountyEntry = "County...";

std::string FipsCodesPath();   // ProgramDir() + "indices/fipscodes.dat"
std::string TigerFolder();     // DataDir() + "geodata/TIGER/"
std::string TigerStylePath();  // TigerFolder() + "TIGERLineRoads2013.asty"

// The sorted counties of a state (empty when the file is missing).
std::vector<std::string> TigerCounties(const std::string& fipsPath, const std::string& state);
// "tl_2013_" + state FIPS + county FIPS + "_roads.zip" ("" when the county is not listed).
std::string TigerRoadZipName(const std::string& fipsPath, const std::string& state, const std::string& county);
// The server path of the road files, below the TIGER base address.
inline constexpr const char* kTigerRoadsDir = "geo/tiger/TIGER2013/ROADS/";

// Fetches one county's zip on its own thread; the result reaches the UI thread through
// Ui().Post. Partial data stay in path + ".part" and the next fetch continues from there.
class TTIGERRoadDownloader {
public:
    // ok: path holds the whole zip; otherwise error says why.
    using Done = std::function<void(bool ok, const std::string& error)>;
    TTIGERRoadDownloader(std::string url, std::string path, Done done, int readTimeoutMs = 12000);
    ~TTIGERRoadDownloader();  // stops and joins
    void Stop();
    bool Finished() const { return finished_.load(); }

private:
    void Execute();
    std::string fURL_, fPath_;
    Done done_;
    int readTimeoutMs_;
    std::unique_ptr<TransferControl> control_;
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

// Unpacks a fetched county zip into the TIGER folder, deletes it and queues its shapefile for
// loading (unless a layer of that path is loaded). Returns the .shp path, "" on failure.
std::string InstallTigerRoads(const std::string& zipPath, std::string* error = nullptr);
// The names of the loaded counties' shapefiles ("tl_2013_….shp"), sorted.
std::vector<std::string> TigerRoadList();
// "Delete selected": removes the files of the entry; its layer loses its shapes.
void DeleteTigerRoad(const std::string& entry);

}  // namespace nimbrel
