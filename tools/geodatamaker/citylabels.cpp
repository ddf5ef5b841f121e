/*
 * Reads populated-place records from a DBF table with shapelib and turns each one into one or two
 * city-label records, ordered by descending maximum population. The records are encoded into
 * fixed-size byte blocks and written out. ReadPopulatedPlaces fills PopulatedPlace values,
 * MakeCityLabelRecords sorts and expands them, and MakeCityLabels chains the two with encoding and
 * an atomic write. No state is shared between calls.
 */
#include "tools/geodatamaker/citylabels.h"

#include <shapefil.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "common/files.h"

namespace nimbrel::geodata {

namespace {

bool Fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

struct DbfCloser {
    void operator()(DBFInfo* h) const { if (h) DBFClose(h); }
};

}  // namespace

// Clamping keeps the result in 25…275: scalerank 0 gives 25·11 = 275, scalerank 10 or higher gives
// 25, and a negative rank counts as 0.
int32_t CityZoomThreshold(int scalerank) { return 25 * (11 - std::clamp(scalerank, 0, 10)); }

bool ReadPopulatedPlaces(const std::string& dbfPath, std::vector<PopulatedPlace>* out, std::string* error) {
    std::unique_ptr<DBFInfo, DbfCloser> dbf(DBFOpen(dbfPath.c_str(), "rb"));
    if (!dbf) return Fail(error, "cannot read " + dbfPath);
    const int name = DBFGetFieldIndex(dbf.get(), "name"), pop = DBFGetFieldIndex(dbf.get(), "pop_max"),
              lat = DBFGetFieldIndex(dbf.get(), "latitude"), lon = DBFGetFieldIndex(dbf.get(), "longitude"),
              rank = DBFGetFieldIndex(dbf.get(), "scalerank");
    // All five fields are checked before out is cleared, so on this failure out keeps its previous
    // contents.
    if (name < 0 || pop < 0 || lat < 0 || lon < 0 || rank < 0)
        return Fail(error, dbfPath + " lacks one of the fields name, pop_max, latitude, longitude, scalerank");
    out->clear();
    const int n = DBFGetRecordCount(dbf.get());
    for (int i = 0; i < n; ++i) {
        if (DBFIsRecordDeleted(dbf.get(), i)) continue;
        PopulatedPlace p;
        const char* s = DBFReadStringAttribute(dbf.get(), i, name);
        // A null string read yields an empty name, and the trailing spaces of the fixed-width DBF
        // field are stripped.
        p.name = s ? s : "";
        while (!p.name.empty() && p.name.back() == ' ') p.name.pop_back();
        p.lon = DBFReadDoubleAttribute(dbf.get(), i, lon);
        p.lat = DBFReadDoubleAttribute(dbf.get(), i, lat);
        // pop_max is read as a double and truncated toward zero, so a negative value stays
        // negative and later marks the population as unknown.
        p.popMax = int64_t(DBFReadDoubleAttribute(dbf.get(), i, pop));
        p.scalerank = DBFReadIntegerAttribute(dbf.get(), i, rank);
        out->push_back(std::move(p));
    }
    return true;
}

std::vector<TCityLabel> MakeCityLabelRecords(const std::vector<PopulatedPlace>& places) {
    std::vector<const PopulatedPlace*> order;
    for (const PopulatedPlace& p : places) order.push_back(&p);
    // Sorting pointers into places leaves places with equal popMax in file order, and places must
    // outlive the sort.
    std::stable_sort(order.begin(), order.end(),
                     [](const PopulatedPlace* a, const PopulatedPlace* b) { return a->popMax > b->popMax; });
    std::vector<TCityLabel> out;
    for (const PopulatedPlace* p : order) {
        const float lon = float(p->lon), lat = float(p->lat);
        // Values above INT32_MAX saturate instead of wrapping, e.g. 3,000,000,000 becomes
        // 2,147,483,647.
        if (p->popMax >= 0 && InLabelRegion(p->lon, p->lat))
            out.push_back(MakeCityLabel(p->name, lon, lat, int32_t(std::min<int64_t>(p->popMax, INT32_MAX))));
        // Every place gets this record, even when the population record was skipped; scalerank 3
        // gives population −200.
        out.push_back(MakeCityLabel(p->name, lon, lat, -CityZoomThreshold(p->scalerank)));
    }
    return out;
}

bool MakeCityLabels(const std::string& dbfPath, const std::string& outPath, std::string* error) {
    std::vector<PopulatedPlace> places;
    if (!ReadPopulatedPlaces(dbfPath, &places, error)) return false;
    const std::vector<TCityLabel> records = MakeCityLabelRecords(places);
    std::vector<uint8_t> bytes(records.size() * kCityLabelRecordSize);
    for (size_t i = 0; i < records.size(); ++i) EncodeCityLabel(records[i], bytes.data() + i * kCityLabelRecordSize);
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::path(outPath).parent_path();
    // A failure here is swallowed into ec, and a missing directory then shows up as the write
    // failure below.
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (!WriteFileAtomic(outPath, bytes.data(), bytes.size())) return Fail(error, "cannot write " + outPath);
    return true;
}

}  // namespace nimbrel::geodata
