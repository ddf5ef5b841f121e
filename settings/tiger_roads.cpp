/*
 * Builds the TIGER road features. State and county lookups each scan the FIPS file line by line. A
 * downloader thread appends to a ".part" file and renames it into place only after every check
 * passes. Then come unpacking, listing and deleting of county shapefiles in the TIGER folder. The
 * downloader reports through a done callback posted to the UI thread, and InstallTigerRoads is the
 * step that follows a successful download. Deleting swaps in an emptied copy of the loaded layer
 * instead of editing it in place.
 */
#include "settings/tiger_roads.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common/dispatcher.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/strings.h"
#include "geo/shapefiles.h"
#include "net/transfer.h"
#include "net/zip_extract.h"

namespace nimbrel {

namespace fs = std::filesystem;

const std::vector<std::string>& TigerStateList() {
    // A function-local static, built once on first use and shared by every caller; the placeholder
    // kNoStateEntry comes first so the list can be shown as is.
    static const std::vector<std::string> states = {
        kNoStateEntry, "Alabama", "Alaska", "Arizona", "Arkansas", "California", "Colorado", "Connecticut",
        "Delaware", "District of Columbia", "Florida", "Georgia", "Hawaii", "Idaho", "Illinois", "Indiana", "Iowa",
        "Kansas", "Kentucky", "Louisiana", "Maine", "Maryland", "Massachusetts", "Michigan", "Minnesota",
        "Mississippi", "Missouri", "Montana", "Nebraska", "Nevada", "New Hampshire", "New Jersey", "New Mexico",
        "New York", "North Carolina", "North Dakota", "Ohio", "Oklahoma", "Oregon", "Pennsylvania", "Rhode Island",
        "South Carolina", "South Dakota", "Tennessee", "Texas", "Utah", "Vermont", "Virginia", "Washington",
        "West Virginia", "Wisconsin", "Wyoming"};
    return states;
}

std::string FipsCodesPath() { return ProgramDir() + "indices/fipscodes.dat"; }
std::string TigerFolder() { return DataDir() + "geodata/TIGER/"; }
std::string TigerStylePath() { return TigerFolder() + "TIGERLineRoads2013.asty"; }

std::vector<std::string> TigerCounties(const std::string& fipsPath, const std::string& state) {
    std::vector<std::string> out;
    if (state.empty() || state == kNoStateEntry) return out;
    for (const std::string& line : ReadLines(fipsPath)) {
        // The prefix test is a cheap filter before splitting; the exact compare of field 0 below
        // keeps only lines whose first field is the whole state name.
        if (line.size() <= state.size() || line.rfind(state, 0) != 0) continue;
        auto f = Explode(",", line);
        if (f.size() >= 2 && f[0] == state) out.push_back(f[1]);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string TigerRoadZipName(const std::string& fipsPath, const std::string& state, const std::string& county) {
    for (const std::string& line : ReadLines(fipsPath)) {
        if (line.find(',') == std::string::npos) continue;
        auto f = Explode(",", line);
        // The first matching line wins, and the two FIPS fields are joined with no separator, so
        // state "01" and county "001" give "tl_2013_01001_roads.zip".
        if (f.size() >= 4 && f[0] == state && f[1] == county) return "tl_2013_" + f[2] + f[3] + "_roads.zip";
    }
    return {};
}

// ---------------- the downloader ----------------

TTIGERRoadDownloader::TTIGERRoadDownloader(std::string url, std::string path, Done done, int readTimeoutMs)
    : fURL_(std::move(url)), fPath_(std::move(path)), done_(std::move(done)), readTimeoutMs_(readTimeoutMs),
      control_(std::make_unique<TransferControl>()) {
    Ui();
    // The thread starts last, and thread_ is declared after every other member, so Execute sees
    // fully initialised fields through the captured this.
    thread_ = std::thread([this] { Execute(); });
}

TTIGERRoadDownloader::~TTIGERRoadDownloader() {
    // Aborting before the join makes a running transfer return, so the destructor does not wait
    // for the full read timeout.
    Stop();
    if (thread_.joinable()) thread_.join();
}

void TTIGERRoadDownloader::Stop() { control_->Abort(); }

void TTIGERRoadDownloader::Execute() {
    const std::string part = fPath_ + ".part";
    std::string error;
    bool ok = false;
    ForceDirectories(ExtractFileDir(fPath_));
    // A missing part file can report a negative size, so the count is clamped to 0 and the first
    // request asks for the whole file.
    const int64_t have = std::max<int64_t>(FileSize(part), 0);
    // O_APPEND puts the new bytes after those already fetched.
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot create " + part;
    } else {
        CurlSession session;
        TransferRequest req;
        req.url = fURL_;
        // Asks for everything from the first missing byte, so 1000 bytes on disk give "1000-".
        req.range = have > 0 ? std::to_string(have) + "-" : "";
        req.readTimeoutMs = readTimeoutMs_;
        req.control = control_.get();
        req.anyRedirectHost = true;
        TransferResult r = session.Transfer(req, fd);
        const bool http = !StartsWithNoCase(fURL_, "ftp");
        // A 200 answer to a range request is the whole file, and appending it would duplicate the
        // first bytes, so the part file is emptied and the file fetched again without a range.
        if (r.TransportOk() && http && have > 0 && r.status == 200) {
            // The server sent the whole file: start the part file again with it.
            ::ftruncate(fd, 0);
            ::lseek(fd, 0, SEEK_SET);
            req.range.clear();
            r = session.Transfer(req, fd);
        }
        ::close(fd);
        const int64_t got = std::max<int64_t>(FileSize(part), 0);
        // The checks run in order, and the rename happens only when all of them pass, so fPath_
        // never holds a short or failed download.
        auto check = [&]() -> std::string {
            if (!r.TransportOk()) return r.error.empty() ? "transfer failed" : r.error;
            if (http && (r.status < 200 || r.status > 299)) return "HTTP status " + std::to_string(r.status);
            if (r.contentLength >= 0 && r.bytes != r.contentLength)
                return "received " + std::to_string(r.bytes) + " of " + std::to_string(r.contentLength) + " bytes";
            std::string why;
            // The range is cleared when the server sent the whole file, so the range answer is
            // checked only when a range was really used.
            if (http && !req.range.empty() && !RangeAnswerMatches(req.range, r.status, r.contentRange, r.bytes, &why))
                return why;
            if (got == 0) return "empty file";
            if (::rename(part.c_str(), fPath_.c_str()) != 0) return "cannot rename to " + fPath_;
            return {};
        };
        error = check();
        ok = error.empty();
        // An HTTP error page is not part of the file.
        if (!ok && http && r.status >= 300) {
            // The bytes of the error answer are cut away to restore the earlier progress; if that
            // fails, the part file is deleted and the next fetch starts over.
            if (::truncate(part.c_str(), have) != 0) ::unlink(part.c_str());
        }
    }
    // An aborted transfer reports "stopped" in place of any other error text.
    if (control_->Aborted()) error = "stopped";
    // The callback, flag and text are captured by value, so the posted call still works after this
    // object is destroyed.
    Ui().Post([done = done_, ok, error] {
        if (done) done(ok, error);
    });
    finished_ = true;
}

// ---------------- installing and the county list ----------------

std::string InstallTigerRoads(const std::string& zipPath, std::string* error) {
    if (!FileExists(zipPath)) {
        if (error) *error = "no file " + zipPath;
        return {};
    }
    // The zip is deleted only after it has been extracted.
    if (!ExtractZip(zipPath, TigerFolder(), "", error)) return {};
    ::unlink(zipPath.c_str());
    const std::string shp = ChangeFileExt(zipPath, ".shp");
    if (!FileExists(shp)) {
        if (error) *error = "the archive holds no " + ExtractFileName(shp);
        return {};
    }
    // A layer already loaded for that path is not queued again.
    if (!ShapefileLayers().Find(shp)) QueueShapefileLoad(shp, true);
    return shp;
}

std::vector<std::string> TigerRoadList() {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code form yields no entries instead of throwing when the TIGER folder is missing.
    for (const auto& e : fs::directory_iterator(TigerFolder(), ec))
        if (e.path().extension() == ".shp") out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

void DeleteTigerRoad(const std::string& entry) {
    // A name holding '/' is refused, so removal stays inside the TIGER folder.
    if (entry.empty() || entry.find('/') != std::string::npos) return;
    const std::string stem = ChangeFileExt(entry, "");
    std::error_code ec;
    std::vector<fs::path> doomed;
    // Every file starting with the stem goes, so "tl_2013_01001_roads.shp" takes its .shx, .dbf
    // and other companions; paths are collected first and removed after the scan.
    for (const auto& e : fs::directory_iterator(TigerFolder(), ec))
        if (e.path().filename().string().rfind(stem, 0) == 0) doomed.push_back(e.path());
    for (const auto& p : doomed) fs::remove(p, ec);
    if (ShapefileLayerPtr layer = ShapefileLayers().Find(TigerFolder() + entry)) {
        // The loaded layer is copied, emptied and installed whole, so holders of the old pointer
        // keep valid shapes.
        auto copy = std::make_shared<TMapShapefile>(*layer);
        copy->shapes.clear();
        ShapefileLayers().Install(std::move(copy));
    }
}

}  // namespace nimbrel
