#pragma once
// Polygon or arc shapefiles written with shapelib for the tests, with a .dbf of NAME and KIND.
#include <gtest/gtest.h>
#include <shapefil.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace nimbrel::test {

struct Record {
    std::vector<std::pair<double, double>> points;  // one part
    std::string name, kind;
};

// A polygon (or arc) shapefile; with a .dbf of NAME and KIND unless withDbf is false.
inline void WriteShapefile(const std::string& path, const std::vector<Record>& recs, bool withDbf = true,
                    int type = SHPT_POLYGON) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    SHPHandle shp = SHPCreate(path.c_str(), type);
    ASSERT_NE(shp, nullptr) << path;
    DBFHandle dbf = withDbf ? DBFCreate(path.c_str()) : nullptr;
    if (dbf) {
        DBFAddField(dbf, "NAME", FTString, 32, 0);
        DBFAddField(dbf, "KIND", FTString, 16, 0);
    }
    for (size_t i = 0; i < recs.size(); ++i) {
        std::vector<double> x, y;
        for (auto [a, b] : recs[i].points) {
            x.push_back(a);
            y.push_back(b);
        }
        SHPObject* o = SHPCreateSimpleObject(type, int(x.size()), x.data(), y.data(), nullptr);
        SHPWriteObject(shp, -1, o);
        SHPDestroyObject(o);
        if (dbf) {
            DBFWriteStringAttribute(dbf, int(i), 0, recs[i].name.c_str());
            DBFWriteStringAttribute(dbf, int(i), 1, recs[i].kind.c_str());
        }
    }
    SHPClose(shp);
    if (dbf) DBFClose(dbf);
}

}  // namespace nimbrel::test
