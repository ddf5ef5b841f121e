#pragma once
// Helpers of the grib tests: scratch program/data folders, stand-in decoder scripts, metadata
// texts in the decoder's layout, and a clean set of layer slots.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "common/dispatcher.h"
#include "common/files.h"
#include "common/paths.h"
#include "grib/grib.h"
#include "grib/loader.h"
#include "test_support.h"

namespace nimbrel {
inline std::ostream& operator<<(std::ostream& o, const TLayerStatus& s) {
    return o << "{kind " << int(s.kind) << ", \"" << s.text << "\"}";
}
}  // namespace nimbrel

namespace nimbrel::test {

// A fresh scratch folder of its own for the running test (ScratchDir keeps parallel test
// processes apart).
inline std::string TestScratch(const std::string& name) { return ScratchDir(name); }

// Points the program at scratch folders below the build tree; the decoder is degribExe (the
// real tool beside the tests by default).
inline AppPaths UseScratchPaths(const std::string& name, const std::string& degribExe = {}) {
    std::string root = TestScratch(name);
    AppPaths p = ComputePaths(root + "prog/", root + "appdata/", root + "common/");
    p.degribExe = degribExe.empty() ? BinDir() + "degrib" : degribExe;
    CreateStartupDirectories(p);
    ForceDirectories(p.programDir);
    SetPaths(p);
    return p;
}

// A request to load one frame of a file as the custom-source list makes it (no listing first).
inline TFrameLoadRequest FrameRequest(int layer, int frame, const std::string& path, bool advPrt = false,
                                      bool local = false, int msg = 0, int field = -1) {
    TFrameLoadRequest q;
    q.layer = layer;
    q.frame = frame;
    q.path = path;
    q.advPrt = advPrt;
    q.local = local;
    q.fromCustomList = true;
    q.msg = msg;
    q.field = field;
    return q;
}

// Writes an executable /bin/sh script.
inline std::string WriteScript(const std::string& path, const std::string& body) {
    std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
}

// Empties every slot and forgets installed services.
inline void ResetAllLayers() {
    for (int i = 0; i < kLayerCount; ++i) {
        ClearLayer(i);
        GribMetas[i] = TGribMeta{};
        GribFills[i].access = TGribAccessParadigm{};
        GribFills[i].gRect = TFloatRect{};
        GribFills[i].latLon = false;
        GribFills[i].status = {};
        GribFills[i].subordinateFIdx = -1;
    }
    CurrentLayer = 0;
    MasterLayer = 0;
    GribServices() = TGribServices{};
    VectorProbeCell = TGridCell{};
}

// One "LABEL | KEY | VALUE" line per entry, each ended by eol.
struct MetaLine {
    std::string label, key, value;
};
inline std::string MetaText(const std::vector<MetaLine>& lines, const std::string& eol = "\r\n") {
    std::string t;
    for (const auto& l : lines) t += l.label + " |" + l.key + "| " + l.value + eol;
    return t;
}

// The decoder's metadata text of a GFS 0.25-degree 2 m temperature field.
inline std::vector<MetaLine> GfsMetaLines() {
    return {
        {"PDS-S0", " DataType ", "0 (Meteorological products)"},
        {"PDS-S1", " Reference Time ", "04/01/2014 12:00:00 UTC"},
        {"PDS-S4", " Category Sub-Description ", "0 (Temperature [K])"},
        {"PDS-S4", " Output grid, (COMPUTED) english unit is ", "[F]"},
        {"PDS-S4", " Forecast time in hours ", "6.000000"},
        {"GDS", " Number of Points ", "1038240"},
        {"GDS", " Projection Type ", "0 (Latitude/Longitude)"},
        {"GDS", " Shape of Earth ", "sphere"},
        {"GDS", " Nx (Number of points on parallel) ", "1440"},
        {"GDS", " Ny (Number of points on meridian) ", "721"},
        {"GDS", " Lat1 ", "90.000000"},
        {"GDS", " Lon1 ", "0.000000"},
        {"GDS", " u/v vectors relative to ", "easterly/northerly"},
        {"GDS", " Lat2 ", "-90.000000"},
        {"GDS", " Lon2 ", "359.750000"},
        {"GDS", " Dx ", "0.250000 (degrees)"},
        {"GDS", " Dy ", "0.250000 (degrees)"},
        {"Info", " Missing value management ", "0 (No explicit missing value included with data)"},
        {"Info", " Field minimum value ", "-62.340000"},
        {"Info", " Field maximum value ", "118.760000"},
    };
}

// The decoder's metadata text of an HRRR Lambert field with a bitmap.
inline std::vector<MetaLine> HrrrMetaLines() {
    return {
        {"PDS-S1", " Reference Time ", "06/15/2024 18:00:00 UTC"},
        {"PDS-S4", " Output grid, (COMPUTED) english unit is ", "[dB]"},
        {"PDS-S4", " Forecast time in hours ", "1.000000"},
        {"GDS", " Projection Type ", "30 (Lambert Conformal)"},
        {"GDS", " Nx (Number of points on parallel) ", "1799"},
        {"GDS", " Ny (Number of points on meridian) ", "1059"},
        {"GDS", " Lat1 ", "21.138123"},
        {"GDS", " Lon1 ", "237.280472"},
        {"GDS", " Dx ", "3000.000000 (m)"},
        {"GDS", " Dy ", "3000.000000 (m)"},
        {"Info", " Missing value management ", "1 (Primary missing value included with data)"},
        {"Info", " Primary missing value ", "9999.000000"},
        {"Info", " Field minimum value ", "-10.000000"},
        {"Info", " Field maximum value ", "65.500000"},
    };
}

inline std::vector<MetaLine> With(std::vector<MetaLine> lines, const std::string& key, const std::string& value) {
    for (auto& l : lines)
        if (l.key == key) {
            l.value = value;
            return lines;
        }
    lines.push_back({"GDS", key, value});
    return lines;
}

inline std::vector<MetaLine> Without(std::vector<MetaLine> lines, const std::string& key) {
    std::vector<MetaLine> out;
    for (auto& l : lines)
        if (l.key != key) out.push_back(l);
    return out;
}

// Writes floats as a little-endian grid file.
inline void WriteFloats(const std::string& path, const std::vector<float>& v) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * 4));
}

// A fixture-maker file `name` in `dir` made with `args`; empty when it could not be made (the
// tool's text then in `log`).
inline std::string MakeFixture(const std::string& dir, const std::string& name, const std::vector<std::string>& args,
                               std::string* log = nullptr) {
    const std::string out = dir + name;
    std::vector<std::string> argv = {BinDir() + "fixturemaker", "-o", out};
    argv.insert(argv.end(), args.begin(), args.end());
    TRunResult r;
    const std::string text = RunCaptureOutput(argv, dir, &r);
    if (log) *log = text;
    return r.Ok() && r.exitCode == 0 && FileSize(out) > 0 ? out : std::string();
}

// The layer shows derived product `type` (one derived entry, selected).
inline void SetDerivedProduct(int layer, int type, const std::string& name) {
    TGribAccessParadigm& a = GribFills[size_t(layer)].access;
    a.derived = true;
    a.derivedProducts = {{"level", "1,2", name, uint8_t(type)}};
    a.lbDP = 0;
    a.lbPStrD = "level: " + name;
}

// Loads frames 0 … frames − 1 of a layer (an hour apart), each from `path`, through the loader
// and waits for each to be installed.
inline ::testing::AssertionResult LoadLayerFrames(ManualDispatcher& ui, int layer, const std::string& path, int frames = 1) {
    std::vector<TDateTime> times;
    for (int i = 0; i < frames; ++i) times.push_back(45000 + i / 24.0);
    LoaderOptions().selectedTimes = [times](int) { return times; };
    for (int f = 0; f < frames; ++f) {
        if (!RequestFrameLoad(FrameRequest(layer, f, path))) return ::testing::AssertionFailure() << "no load started";
        if (!ui.RunUntil([] { return ActiveLoader == nullptr; }, std::chrono::seconds(180)))
            return ::testing::AssertionFailure() << "the load did not end";
        const TGribFill& fill = GribFills[size_t(layer)];
        if (!fill.frames[size_t(f)].dSafe) return ::testing::AssertionFailure() << "frame " << f << ": " << fill.status.text;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace nimbrel::test
