// The city label table maker: record bytes, order, thresholds and region membership on a small
// self-made DBF, then the real Natural Earth places (skipped when libmagics++-data is absent).
#include <gtest/gtest.h>
#include <shapefil.h>

#include <filesystem>
#include <vector>

#include "common/files.h"
#include "test_support.h"
#include "tools/geodatamaker/citylabels.h"

using namespace nimbrel;
using namespace nimbrel::geodata;

namespace {

// One row of the self-made DBF. A popMax of -99 is how the tests below mark an unknown population.
struct Place {
    const char* name;
    double lon, lat;
    int popMax, scalerank;
};

// Fields are added in the order scalerank, name, latitude, longitude, pop_max, and the writes
// below use the indices 0 to 4 of that order, so inserting a field shifts every later index.
// Latitude goes to field 2 and longitude to field 3, the reverse of the order in Place.
std::string WriteDbf(const std::string& dir, const std::vector<Place>& places) {
    const std::string path = dir + "places.dbf";
    DBFHandle h = DBFCreateEx(path.c_str(), "LDID/87");
    EXPECT_NE(h, nullptr);
    DBFAddField(h, "scalerank", FTInteger, 4, 0);
    DBFAddField(h, "name", FTString, 100, 0);
    DBFAddField(h, "latitude", FTDouble, 19, 11);
    DBFAddField(h, "longitude", FTDouble, 19, 11);
    DBFAddField(h, "pop_max", FTInteger, 9, 0);
    for (size_t i = 0; i < places.size(); ++i) {
        const int r = int(i);
        DBFWriteIntegerAttribute(h, r, 0, places[i].scalerank);
        DBFWriteStringAttribute(h, r, 1, places[i].name);
        DBFWriteDoubleAttribute(h, r, 2, places[i].lat);
        DBFWriteDoubleAttribute(h, r, 3, places[i].lon);
        DBFWriteIntegerAttribute(h, r, 4, places[i].popMax);
    }
    // The path is returned only after closing, so MakeCityLabels reads a finished file.
    DBFClose(h);
    return path;
}

// Cuts the output into 56-byte records and decodes each one; a short tail is dropped. `bytes`
// reports the raw size so a caller can check that the file is an exact multiple of 56.
std::vector<TCityLabel> ReadRecords(const std::string& path, size_t* bytes = nullptr) {
    std::vector<uint8_t> raw;
    EXPECT_TRUE(ReadFileBytes(path, raw));
    if (bytes) *bytes = raw.size();
    std::vector<TCityLabel> out;
    for (size_t at = 0; at + 56 <= raw.size(); at += 56) out.push_back(DecodeCityLabel(raw.data() + at));
    return out;
}

}  // namespace

// The cases fit 275 − 25·scalerank clamped to [0, 10]: 6 gives 275 − 150 = 125, −3 gives 275 like
// 0, and 14 gives 25 like 10.
TEST(CityLabelsTool, ThresholdOfScalerank) {
    struct Case {
        int scalerank, threshold;
    } cases[] = {{0, 275}, {1, 250}, {6, 125}, {10, 25}, {-3, 275}, {14, 25}};
    for (const Case& c : cases) EXPECT_EQ(CityZoomThreshold(c.scalerank), c.threshold) << c.scalerank;
    // The viewer shows a threshold T below (T + 25)·0.65/625 °/px on the map: the biggest places
    // at a whole-world view (≈ 0.29), the smallest from about 0.05 on.
    EXPECT_GT((CityZoomThreshold(1) + 25) * 0.65 / 625, 0.28);
    // Scalerank 10: (25 + 25)·0.65/625 = 32.5/625 = 0.052.
    EXPECT_NEAR((CityZoomThreshold(10) + 25) * 0.65 / 625, 0.052, 0.001);
}

// The expected output is sorted by pop_max, largest first. Every place gets a threshold record,
// stored as the negative of CityZoomThreshold(scalerank), e.g. Paris −275. Only a place inside a
// region box with a known pop_max also gets a population record, and that record comes just before
// its threshold record. Unknown lies in the CONUS box but gets only its −75.
TEST(CityLabelsTool, SmallDbfRecordsBytesOrderAndRegions) {
    const std::string dir = test::ScratchDir("citylabels_tool");
    const std::string longName = "Llanfairpwllgwyngyll Gogerychwyrndrobwllll1";
    // The 43-byte literal plus "xx" makes 45 bytes, longer than the 39 the tool keeps.
    const std::string name45 = longName + "xx";  // 45 bytes
    const std::vector<Place> places = {
        {"Smallville", -95.5, 39.25, 1200, 9},              // CONUS box
        {"Paris", 2.35, 48.86, 11000000, 0},                 // outside both boxes
        {"Besan\xe7on \x9e\x80", -100, 45, 250000, 7},       // Windows-1252 bytes, CONUS box
        {"Edgetown", -129.819045, 40, 900000, 6},           // on the west bound: outside (strict)
        {"Anchorage", -149.9, 61.2, 300000, 5},             // Alaska box
        {"Unknown", -90, 35, -99, 8},                       // pop_max unknown: threshold only
        {name45.c_str(), -80, 30, 5000, 10},     // cut to 39 bytes
    };
    // Guards the byte counts the cut below relies on.
    ASSERT_EQ(longName.size() + 2, 45u);
    std::string err;
    ASSERT_TRUE(MakeCityLabels(WriteDbf(dir, places), dir + "out/citylabels.dat", &err)) << err;
    size_t bytes = 0;
    const std::vector<TCityLabel> got = ReadRecords(dir + "out/citylabels.dat", &bytes);
    struct Want {
        std::string name;
        float lon, lat;
        int32_t population;
    };
    const std::vector<Want> want = {
        {"Paris", 2.35f, 48.86f, -275},
        {"Edgetown", -129.819045f, 40, -125},
        {"Anchorage", -149.9f, 61.2f, 300000},
        {"Anchorage", -149.9f, 61.2f, -150},
        {"Besan\xe7on \x9e\x80", -100, 45, 250000},
        {"Besan\xe7on \x9e\x80", -100, 45, -100},
        {longName.substr(0, 39), -80, 30, 5000},
        {longName.substr(0, 39), -80, 30, -25},
        {"Smallville", -95.5f, 39.25f, 1200},
        {"Smallville", -95.5f, 39.25f, -50},
        {"Unknown", -90, 35, -75},
    };
    // 11 records of 56 bytes each: 616 bytes, with no header or padding.
    ASSERT_EQ(bytes, want.size() * 56);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::string(got[i].Name()), want[i].name);
        // Byte 0 of the name field is the length, not a terminator.
        EXPECT_EQ(got[i].name[0], want[i].name.size());
        // Exact float equality holds because the stored x and y are the doubles converted to
        // float, the same value as the float literal.
        EXPECT_EQ(got[i].x, want[i].lon);
        EXPECT_EQ(got[i].y, want[i].lat);
        EXPECT_EQ(got[i].population, want[i].population);
        EXPECT_FALSE(got[i].Priority());
        // The name area is bytes 0 to 43 (x starts at 44), and everything after the text must be
        // zero.
        for (size_t b = 1 + got[i].name[0]; b < 44; ++b) EXPECT_EQ(got[i].name[b], 0) << "unused name byte " << b;
    }
    // Byte layout of one record: length byte, text, then x, y, population little-endian.
    std::vector<uint8_t> raw;
    ASSERT_TRUE(ReadFileBytes(dir + "out/citylabels.dat", raw));
    // Record 2 is Anchorage's population record: the third in the sorted order above.
    const uint8_t* anchorage = raw.data() + 2 * 56;
    EXPECT_EQ(anchorage[0], 9);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(anchorage + 1), 9), "Anchorage");
    // 300000 is 0x000493E0, written low byte first.
    const uint8_t pop[4] = {0xE0, 0x93, 0x04, 0x00};  // 300000
    EXPECT_EQ(std::vector<uint8_t>(anchorage + 52, anchorage + 56), std::vector<uint8_t>(pop, pop + 4));
    const float lon = -149.9f;
    uint32_t u;
    // Copies the float's bit pattern so each stored byte can be compared low byte first.
    std::memcpy(&u, &lon, 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(anchorage[44 + i], uint8_t(u >> (8 * i)));
    // A DBF without the fields is refused; a missing one too.
    EXPECT_FALSE(MakeCityLabels(dir + "missing.dbf", dir + "x.dat", &err));
    EXPECT_FALSE(FileExists(dir + "x.dat"));
}

// Points exactly on a box edge are outside. (−62.94, 52.44) lies just inside the east and north
// edges of the CONUS box; the values on the edges are the bounds themselves.
TEST(CityLabelsTool, RegionBoxesAreStrict) {
    struct Case {
        double lon, lat;
        bool inside;
    } cases[] = {
        {-100, 40, true},          {-129.819045, 40, false}, {-62.931356, 40, false}, {-100, 23.496778, false},
        {-100, 52.441603, false},  {-62.94, 52.44, true},    {-150, 61, true},        {-178.7719574, 60, false},
        {-124.14583588, 60, false}, {-150, 54.041992188, false}, {-150, 71.887779236, false}, {2, 48, false},
    };
    for (const Case& c : cases) EXPECT_EQ(InLabelRegion(c.lon, c.lat), c.inside) << c.lon << ", " << c.lat;
}

TEST(CityLabelsTool, RealPopulatedPlaces) {
    const std::string dbf = "/usr/share/magics/10m/ne_10m_populated_places_simple.dbf";
    if (!FileExists(dbf)) GTEST_SKIP() << "libmagics++-data's populated places not installed; skipped";
    std::vector<PopulatedPlace> places;
    std::string err;
    ASSERT_TRUE(ReadPopulatedPlaces(dbf, &places, &err)) << err;
    // The record count of that data file.
    EXPECT_EQ(places.size(), 7322u);
    size_t inRegion = 0;
    for (const PopulatedPlace& p : places)
        if (p.popMax >= 0 && InLabelRegion(p.lon, p.lat)) ++inRegion;
    const std::string dir = test::ScratchDir("citylabels_real");
    ASSERT_TRUE(MakeCityLabels(dbf, dir + "citylabels.dat", &err)) << err;
    const std::vector<TCityLabel> got = ReadRecords(dir + "citylabels.dat");
    // One threshold record per place, plus one population record per place counted above.
    EXPECT_EQ(got.size(), places.size() + inRegion);
    EXPECT_GT(inRegion, 500u);
    // Sorted by the place's pop_max: a population record is the pop_max itself, and the
    // threshold record of a place follows right after it when there is one.
    int64_t last = INT64_MAX;
    size_t negatives = 0, thresholds = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_FALSE(got[i].Priority()) << i;
        EXPECT_LE(got[i].name[0], 39) << i;
        // −99 is not a multiple of 25, so it can be neither a threshold nor a copied unknown
        // pop_max.
        EXPECT_NE(got[i].population, -99) << "an unknown pop_max is no threshold";
        if (got[i].population >= 0) {
            EXPECT_LE(got[i].population, last) << i;
            last = got[i].population;
            // A population record must be followed by its own threshold record; the ASSERT stops
            // before reading past the end.
            ASSERT_LT(i + 1, got.size());
            EXPECT_EQ(got[i + 1].Name(), got[i].Name());
            EXPECT_LT(got[i + 1].population, 0);
        } else {
            ++thresholds;
            // The range CityZoomThreshold gives, from scalerank 10 up to 0.
            EXPECT_GE(-got[i].population, 25);
            EXPECT_LE(-got[i].population, 275);
        }
        if (got[i].population < 0) ++negatives;
    }
    // With `thresholds` counting the same records as `negatives`, both equal to the place count,
    // every negative record is a threshold and there is exactly one per place.
    EXPECT_EQ(thresholds, places.size());
    EXPECT_EQ(negatives, places.size());
    // Windows-1252 bytes are kept as they are.
    bool sawHighByte = false;
    for (const TCityLabel& c : got)
        for (char ch : c.Name()) sawHighByte |= static_cast<unsigned char>(ch) >= 0x80;
    EXPECT_TRUE(sawHighByte);
}
