#pragma once
// nimbrel-render: the map drawn without a window (EGL surfaceless), one view or a loop of
// forecast hours of a GRIB product, written as a PNG, a numbered picture series or a video.
//
//   nimbrel-render --out FILE.png [view options]                       the map alone
//   nimbrel-render --file PATH --product TEXT --hours 0,3,6|0-48/3
//                  --out f_%03d.png|loop.mp4|loop.avi
//                  [--frame-ms N] [--quality Q] [--world-file] [--stamp] [view options]
//   nimbrel-render --model NAME --run YYYYMMDDHH|latest --product TEXT --hours ...
//                  --out f_%03d.png|loop.mp4|loop.avi
//                  [--frame-ms N] [--quality Q] [--world-file] [--stamp] [view options]
//   view options: --width N --height N --globe --lon D --lat D --zpos Z --no-stars
//                 --background RRGGBB
//
// The product is found in the file's inventory as the product page's search finds it, loaded
// frame by frame through the load orchestration (the UI thread is a manual queue driven here),
// and each hour is drawn through the export's off-screen path (RenderImagePixels) after the
// loop has been stepped onto it. A picture series names each file by the forecast hour
// ("%03d" → 006); a video holds every hour for --frame-ms at 30 frames a second. Every file
// carries the provenance stamp; --stamp also draws it on the picture.
//
// A catalogue model (--model, the text of its row) is found the way the data pages find it:
// the run listing from the servers of servers.dat (RemoteHosts), the run (latest: the newest
// listed, its newest run hour), the forecast-file listing, the first chosen hour's inventory
// for the product, and the frames fetched by byte ranges as the viewer's LOAD fetches them.
//
// The process must have its folders set (SetPaths), the settings and, for --model, the server
// names (LoadRemoteHosts) read before the call.
#include <functional>
#include <string>
#include <vector>

#include "render/render.h"

namespace nimbrel {

// The parsed command line.
struct TRenderCommand {
    std::string out;
    std::string file;                 // --file
    std::string model;                // --model (catalogue row text)
    std::string run;                  // --run: "YYYYMMDDHH" or "latest"
    std::string product;              // --product (search text)
    std::vector<int> hours;           // --hours, ascending, no repeats
    int frameMs = 300;                // --frame-ms
    int quality = -1;                 // --quality 1…31 (-1: the capture setting)
    bool worldFile = false, stamp = false;
    int width = 1280, height = 720;
    bool globe = false, stars = true;
    double lon = -50, lat = 15, zpos = 0;
    bool zposGiven = false;
    uint32_t background = 0x000000;
};

// "0,3,6" or "0-48/3" (a range with an optional step) or both joined by commas; empty (with the
// reason) when the text is not such a list.
std::vector<int> ParseHourList(const std::string& text, std::string* why);
// The output name of forecast hour h: the one printf-style "%d" field of `pattern` ("%03d",
// "%d") filled in; empty when the pattern has no such field or more than one.
std::string NumberedFileName(const std::string& pattern, int hour);
// Parses the arguments; false with the reason.
bool ParseRenderCommand(const std::vector<std::string>& args, TRenderCommand* cmd, std::string* why);

// Runs the command. Returns the exit code: 0 success, 1 rendering, loading or writing failed
// (the reason in *err), 2 bad arguments. `setup` (optional) installs extra hooks before the
// renderer starts.
int RunRenderCommand(const std::vector<std::string>& args, std::string* err,
                     const std::function<void(Renderer&)>& setup = {});

}  // namespace nimbrel
