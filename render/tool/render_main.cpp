// nimbrel-render: draws the map headless (EGL surfaceless, no X server) into pictures or a video.
#include <QGuiApplication>

#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "common/paths.h"
#include "render/tool/render_command.h"
#include "settings/settings.h"
#include "workflow/name_tables.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::puts(
            "Usage: nimbrel-render --out FILE.png [view options]\n"
            "       nimbrel-render --file PATH --product TEXT --hours 0,3,6|0-48/3\n"
            "                      --out f_%03d.png|loop.mp4|loop.avi [--frame-ms N]\n"
            "                      [--quality 1-31] [--world-file] [--stamp] [view options]\n"
            "       nimbrel-render --model NAME --run YYYYMMDDHH|latest --product TEXT\n"
            "                      --hours 0,3,6|0-48/3\n"
            "                      --out f_%03d.png|loop.mp4|loop.avi [--frame-ms N]\n"
            "                      [--quality 1-31] [--world-file] [--stamp] [view options]\n"
            "View options: --width N --height N --globe --lon D --lat D --zpos Z\n"
            "              --no-stars --background RRGGBB");
        return args.empty() ? 2 : 0;
    }
    // Fonts (legend, timestamps, the stamp line) need the application object; no display is used.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    using namespace nimbrel;
    // The viewer's folders and settings: palettes, tables and shaders beside the program.
    AppPaths paths = ComputePaths(ExecutableDir());
    CreateStartupDirectories(paths);
    SetPaths(paths);
    LoadSettings();
    LoadRemoteHosts();
    NameTables::Global().Load(ProgramDir());
    std::string err;
    int rc = RunRenderCommand(args, &err);
    if (rc != 0) std::fprintf(stderr, "nimbrel-render: %s\n", err.c_str());
    return rc;
}
