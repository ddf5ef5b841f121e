#pragma once
// The record of "geodata/citylabels.dat" and of the program's label table: 56 bytes, plain data,
// shared by the set-up tool that writes the file and the viewer that reads it.
//
//   offset  0: name, a length byte (0..43) and the text's bytes (Windows-1252 as in the source);
//              byte 40, in the unused tail of names of up to 39 bytes, is 9 for a priority label
//   offset 44: longitude, IEEE single
//   offset 48: latitude, IEEE single
//   offset 52: population, signed 32-bit little-endian: ≥ 0 the population of the place (used
//              by the population filter inside the label regions); < 0 a zoom threshold
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace nimbrel {

struct TCityLabel {
    uint8_t name[44] = {};
    float x = 0;  // longitude
    float y = 0;  // latitude
    int32_t population = 0;

    std::string_view Name() const {
        const size_t n = name[0] <= 43 ? name[0] : 43;
        return {reinterpret_cast<const char*>(name + 1), n};
    }
    bool Priority() const { return name[40] == 9; }
};
static_assert(sizeof(TCityLabel) == 56, "the file's record is 56 bytes");

// Names are cut to this many bytes so that byte 40 (the priority mark) stays free.
constexpr size_t kCityLabelNameMax = 39;
constexpr size_t kCityLabelRecordSize = 56;

// A record from its fields (the name cut to 39 bytes; priority sets byte 40).
inline TCityLabel MakeCityLabel(std::string_view name, float lon, float lat, int32_t population, bool priority = false) {
    TCityLabel c;
    const size_t n = name.size() < kCityLabelNameMax ? name.size() : kCityLabelNameMax;
    c.name[0] = uint8_t(n);
    std::memcpy(c.name + 1, name.data(), n);
    if (priority) c.name[40] = 9;
    c.x = lon;
    c.y = lat;
    c.population = population;
    return c;
}

// The 56 file bytes of a record (little-endian numbers whatever the host).
inline void EncodeCityLabel(const TCityLabel& c, uint8_t out[56]) {
    std::memcpy(out, c.name, 44);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) out[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    uint32_t u;
    std::memcpy(&u, &c.x, 4);
    put32(44, u);
    std::memcpy(&u, &c.y, 4);
    put32(48, u);
    put32(52, uint32_t(c.population));
}

inline TCityLabel DecodeCityLabel(const uint8_t in[56]) {
    TCityLabel c;
    std::memcpy(c.name, in, 44);
    auto get32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t(in[at + size_t(i)]) << (8 * i);
        return v;
    };
    uint32_t u = get32(44);
    std::memcpy(&c.x, &u, 4);
    u = get32(48);
    std::memcpy(&c.y, &u, 4);
    c.population = int32_t(get32(52));
    return c;
}

// The two label regions (North America south of 52.4°N, and Alaska), strict bounds: inside
// them, places are also listed by population and filtered with "Population filter:".
struct TLabelRegionBox {
    double west, east, south, north;
};
constexpr TLabelRegionBox kLabelRegions[2] = {
    {-129.819045, -62.931356, 23.496778, 52.441603},
    {-178.7719574, -124.14583588, 54.041992188, 71.887779236},
};
inline bool InLabelRegion(double lon, double lat) {
    for (const TLabelRegionBox& b : kLabelRegions)
        if (lon > b.west && lon < b.east && lat > b.south && lat < b.north) return true;
    return false;
}

}  // namespace nimbrel
