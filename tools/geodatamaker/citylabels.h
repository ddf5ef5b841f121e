#pragma once
// "geodata/citylabels.dat" from Natural Earth's populated places (a DBF with the fields name,
// pop_max, latitude, longitude and scalerank; Debian's libmagics++-data ships
// ne_10m_populated_places_simple.dbf).
//
// Every place gets a zoom-threshold record: population = −CityZoomThreshold(scalerank). The
// viewer shows such a label while |population| > (degrees per pixel / f)·625 − 25 (f = 0.65 on
// the map, 0.8 on the globe), so a threshold T shows below (T + 25)·f / 625 degrees per pixel:
// scalerank 0 and 1 (T 275 and 250) already at a whole-world view (0.29°/px on the map),
// scalerank 10 (T 25) from about 0.05°/px on. Places inside the two label regions also get a
// record with their pop_max (when it is known, i.e. not negative) for the population filter.
// Records are sorted by pop_max, largest first (placement keeps the earlier of two overlapping
// labels); names are cut to 39 bytes and keep the DBF's Windows-1252 bytes; no priority marks.
#include <cstdint>
#include <string>
#include <vector>

#include "geo/citylabel_record.h"

namespace nimbrel::geodata {

struct PopulatedPlace {
    std::string name;  // the DBF's bytes
    double lon = 0, lat = 0;
    int64_t popMax = 0;
    int scalerank = 0;
};

// −population of the threshold record: 25·(11 − scalerank), scalerank clamped to 0…10.
int32_t CityZoomThreshold(int scalerank);

// The places of a DBF, in file order. False (and *error) when it cannot be read or lacks a field.
bool ReadPopulatedPlaces(const std::string& dbfPath, std::vector<PopulatedPlace>* out, std::string* error);

// The records of the file, in file order.
std::vector<TCityLabel> MakeCityLabelRecords(const std::vector<PopulatedPlace>& places);

// Reads the DBF and writes the records (through a temporary file renamed over outPath).
bool MakeCityLabels(const std::string& dbfPath, const std::string& outPath, std::string* error);

}  // namespace nimbrel::geodata
