// viewpointmaker: turns the text list of default viewpoints into the record file the viewer
// reads ("viewpoints_default.dat").
//   viewpointmaker <viewpoints_default.txt> <viewpoints_default.dat>
// Lines: name | longitude | latitude | zoom (ZPos); "#" starts a comment line. The flat map's
// zoom (Z2D) follows from ZPos by the same rule as the switch from the globe to the flat map.
#include <cstdio>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/numbers.h"
#include "common/strings.h"
#include "render/viewpoints.h"

using namespace nimbrel;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: viewpointmaker <list.txt> <out.dat>\n");
        return 2;
    }
    std::vector<TCustomViewPoint> list;
    int lineNo = 0;
    for (const std::string& raw : ReadLines(argv[1])) {
        ++lineNo;
        const std::string line = Trim(raw);
        if (line.empty() || line[0] == '#') continue;
        const TExplodeArray f = Explode("|", line);
        if (f.size() != 4) {
            std::fprintf(stderr, "%s:%d: expected name|lon|lat|zoom\n", argv[1], lineNo);
            return 1;
        }
        auto lon = ParseFloat(Trim(f[1])), lat = ParseFloat(Trim(f[2])), z = ParseFloat(Trim(f[3]));
        if (!lon || !lat || !z || Trim(f[0]).empty() || Trim(f[0]).size() > kViewPointNameMax) {
            std::fprintf(stderr, "%s:%d: bad viewpoint\n", argv[1], lineNo);
            return 1;
        }
        TCustomViewPoint v;
        v.name = Trim(f[0]);
        v.X = float(*lon);
        v.Y = float(*lat);
        v.Z3D = float(*z);
        v.Z2D = float((*z - 163.389) / 1.861 * 173.598339434481713 + 0.401660565518287);
        list.push_back(v);
    }
    if (list.empty()) {
        std::fprintf(stderr, "%s: no viewpoints\n", argv[1]);
        return 1;
    }
    const std::vector<uint8_t> bytes = EncodeViewPoints(list);
    if (!WriteFileAtomic(argv[2], bytes.data(), bytes.size())) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
