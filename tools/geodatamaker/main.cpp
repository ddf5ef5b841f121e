// geodatamaker: writes the program's base geographic layers (geodata/) from Natural Earth
// shapefiles and us-atlas counties, and the city label table.
//   geodatamaker --natural-earth DIR --counties FILE --styles DIR --out DIR [--fips FILE]
//   geodatamaker citylabels --places ne_10m_populated_places_simple.dbf --out FILE
// --fips also writes the county list of the county road downloads (needs --counties).
#include <cstdio>
#include <fstream>
#include <string>

#include "tools/geodatamaker/citylabels.h"
#include "tools/geodatamaker/geodata.h"

namespace {

int CityLabelsCommand(int argc, char** argv) {
    std::string places, out;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--places") places = v;
        else if (k == "--out") out = v;
        else {
            std::fprintf(stderr, "geodatamaker citylabels: unknown option %s\n", k.c_str());
            return 2;
        }
    }
    if (places.empty() || out.empty()) {
        std::fprintf(stderr, "usage: geodatamaker citylabels --places FILE.dbf --out FILE\n");
        return 2;
    }
    std::string error;
    if (!nimbrel::geodata::MakeCityLabels(places, out, &error)) {
        std::fprintf(stderr, "geodatamaker citylabels: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "citylabels") return CityLabelsCommand(argc, argv);
    std::string ne, counties, styles, out, fips;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--natural-earth") ne = v;
        else if (k == "--counties") counties = v;
        else if (k == "--styles") styles = v;
        else if (k == "--out") out = v;
        else if (k == "--fips") fips = v;
        else {
            std::fprintf(stderr, "geodatamaker: unknown option %s\n", k.c_str());
            return 2;
        }
    }
    if (ne.empty() || out.empty()) {
        std::fprintf(stderr, "usage: geodatamaker --natural-earth DIR [--counties FILE] [--styles DIR] --out DIR\n");
        return 2;
    }
    std::string error;
    if (!nimbrel::geodata::MakeGeodata(ne, counties, styles, out, &error)) {
        std::fprintf(stderr, "geodatamaker: %s\n", error.c_str());
        return 1;
    }
    if (!fips.empty() && !counties.empty()) {
        std::vector<std::string> lines;
        if (!nimbrel::geodata::FipsCodeLines(counties, &lines, &error)) {
            std::fprintf(stderr, "geodatamaker: %s\n", error.c_str());
            return 1;
        }
        const std::string temp = fips + ".tmp";
        {
            std::ofstream f(temp, std::ios::binary | std::ios::trunc);
            for (const auto& l : lines) f << l << "\r\n";
            if (!f) {
                std::fprintf(stderr, "geodatamaker: cannot write %s\n", temp.c_str());
                return 1;
            }
        }
        if (std::rename(temp.c_str(), fips.c_str()) != 0) {
            std::fprintf(stderr, "geodatamaker: cannot write %s\n", fips.c_str());
            return 1;
        }
    }
    return 0;
}
