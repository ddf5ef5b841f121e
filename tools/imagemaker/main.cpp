// imagemaker <output folder>
// Draws every image the program ships into the output folder (the program folder at build time).
// imagemaker --list prints their names.
#include <QGuiApplication>

#include <cstdio>
#include <string>

#include "images.h"

int main(int argc, char** argv) {
    // QPainter text needs a GUI application; drawing happens off screen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc == 2 && std::string(argv[1]) == "--list") {
        for (const auto& img : nimbrel::images::ShippedImages()) std::printf("%s\n", img.name.c_str());
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: imagemaker <output folder> | --list\n");
        return 2;
    }
    std::string error;
    if (!nimbrel::images::WriteShippedImages(argv[1], error)) {
        std::fprintf(stderr, "imagemaker: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
