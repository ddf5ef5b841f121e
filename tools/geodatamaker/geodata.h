#pragma once
// Builds the program's base geographic layers from registry packages: Natural Earth shapefiles
// (Debian's libmagics++-data) and the Census counties of npm's us-atlas (TopoJSON).
#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace nimbrel::geodata {

using Point = std::array<double, 2>;  // lon, lat
using Ring = std::vector<Point>;      // closed: last point = first point

struct Feature {
    std::string id;
    std::map<std::string, std::string> properties;
    std::vector<Ring> rings;  // every ring of every polygon of the feature
};

// Polygons and multipolygons of one object of a TopoJSON topology: quantized delta-coded
// arcs, reversed arcs (~i), each joint written once. False (and *error) on malformed input.
bool ReadTopoJsonPolygons(const std::string& json, const std::string& object, std::vector<Feature>* out,
                          std::string* error);

// A polygon shapefile (rings rewound to the shapefile's order) with text fields.
bool WritePolygonShapefile(const std::string& path, const std::vector<Feature>& features,
                           const std::vector<std::string>& fields, std::string* error);

// The rings of a land layer as polylines, without the segments that lie on the ±180°
// meridians or on −90° (where the land polygons are cut, not coast).
bool CoastlineFromLand(const std::string& landShp, const std::string& outShp, std::string* error);

// A copy of the records for which keep(attributes) holds, with only the named DBF fields; with
// simplify > 0 line and ring vertices closer than that (degrees, Douglas–Peucker) are dropped.
using Attributes = std::map<std::string, std::string>;
bool CopyFiltered(const std::string& inShp, const std::string& outShp,
                  const std::function<bool(const Attributes&, const std::array<double, 4>& bounds)>& keep,
                  const std::vector<std::string>& fields, double simplify, std::string* error);

// The whole set of layers: magicsDir holds Natural Earth's 10m/ and 50m/ folders; countiesJson
// is us-atlas's counties-10m.json (skipped when empty); stylesDir holds the ".asty" files.
// Writes below outDir ("50m/", "10m/", "UScounties/"). Returns false on the first failure.
bool MakeGeodata(const std::string& magicsDir, const std::string& countiesJson, const std::string& stylesDir,
                 const std::string& outDir, std::string* error);

// The county list of the county road downloads: one line per county of the 50 states and the
// District of Columbia, "state name,county name,state FIPS,county FIPS", sorted by state and
// county, from us-atlas's counties-10m.json.
bool FipsCodeLines(const std::string& countiesJson, std::vector<std::string>* lines, std::string* error);

}  // namespace nimbrel::geodata
