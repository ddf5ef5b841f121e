// fixturemaker: writes GRIB2 files with analytic fields on real model grids, for tests and local
// test servers, and writes NOMADS-form .idx inventories for any GRIB2 file.
//
// Usage:
//   fixturemaker -o OUT.grib2 [options]          write a GRIB2 file
//   fixturemaker --idx FILE.grib2 [-o OUT.idx]   write FILE.grib2.idx (or OUT.idx) for an existing file
//
// Options for writing:
//   --grid NAME         gfs025    GFS 0.25 deg global lat/lon 1440x721, lon 0..359.75, rows north to south
//                       gfs1      GFS 1 deg global lat/lon 360x181 (same layout)
//                       latlon    regional lat/lon 60x40, 0.5 deg, rows south to north (scan 64)
//                       hrrr      HRRR Lambert conformal 3 km 1799x1059
//                       lambert   small Lambert 50x40, 60 km, HRRR's first point and cone
//                       polar     north polar stereographic 40x30, 90 km
//                       polar-south  south polar stereographic 40x30, 90 km
//                       mercator  Mercator 30x20, 20 km, true at 20N
//                       latlon:NX,NY,LAT1,LON1,D[,SCAN]  any lat/lon grid: D degrees apart, first point
//                                 LAT1/LON1, SCAN 0 (rows north to south, the default) or 64
//                       (default gfs1)
//   --ref YYYYMMDDHH    reference time (default 2014040112)
//   --fhours LIST       forecast hours, comma separated (default 0); every field is written per hour
//   --fminutes LIST     forecast times in minutes instead (a sub-hourly file: "15,30,45,60"); every field
//                       is written per time, APCP as the accumulation over the step before each time
//   --field SHORT:LEVEL one field per message, repeatable; SHORT is the NCEP abbreviation (TMP, HGT, RH,
//                       UGRD, VGRD, PRMSL, APCP, REFC, CAPE, ETSRG (storm surge, with "surface"), ...);
//                       LEVEL is "2 m above ground" or "2m",
//                       "500 mb" or "500mb", "surface" or "sfc", "mean sea level" or "msl",
//                       "entire atmosphere" or "eatm", "0.1 m below ground". APCP is written as an accumulation from hour 0
//                       (product template 4.8). Default: TMP:2m
//   --uv LEVEL          adds one message holding UGRD and VGRD at LEVEL (two fields, one message)
//   --packing KIND      simple | complex | jpeg | png (default simple); may also be given per field as
//                       SHORT:LEVEL:KIND
//   --bitmap            masks a band of points as missing (bitmap present) in every field
//   --mark I,J          repeatable: every field becomes the constant 280 except the marked points, which
//                       hold 320; I counts points along a row and J rows, both from 0 in the message's
//                       scan order (scan 64: J = 0 is the southern row), so the point is number J x Nx + I
//   --value SHORT:LEVEL=FORM
//                       repeatable: the field SHORT at LEVEL (of --field or --uv) takes values of FORM
//                       instead of the analytic field, in GRIB units (K, m/s, gpm, %, dB):
//                         const:V                 V everywhere
//                         lon:A,B                 A x longitude (degrees, as the grid gives it) + B
//                         lat:A,B                 A x latitude + B
//                         box:LAT1,LAT2,LON1,LON2,V  V inside the box (latitudes LAT1..LAT2, longitudes
//                                                 LON1..LON2, -180..180 or 0..360), 0 outside
//   --uv-earth U,V      the --uv fields hold the constant earth wind U (towards east), V (towards north)
//                       in m/s, written as the grid-relative components projected grids carry (turned by
//                       n x (lon - LoV): n = sin Latin for Lambert, +1/-1 for north/south polar; 0 for
//                       lat/lon and Mercator)
//   --bits N            bits per packed value (default 16)
//   --idx-too           also writes OUT.grib2.idx
//
// Example: a GFS-like run of three hours with 2 m temperature and 500 mb height:
//   fixturemaker -o gfs.grib2 --grid gfs025 --ref 2024010100 --fhours 0,3,6
//       (same line) --field "TMP:2 m above ground" --field "HGT:500 mb" --uv "10 m above ground" --idx-too
//
// Field values are smooth analytic functions of latitude, longitude, level and forecast hour.
#include <eccodes.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tables.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Level {
    long type = 1;
    long scaleFactor = 0;
    long scaledValue = 0;
    bool hasValue = false;
};

struct FieldRequest {
    std::string abbrev;
    Level level;
    std::string packing;
};

// A field given by a simple form instead of the analytic function (--value).
struct ValueForm {
    std::string abbrev;
    Level level;
    std::string kind;       // const, lon, lat, box
    std::vector<double> p;  // the form's numbers
    double At(double lat, double lon) const {
        if (kind == "const") return p[0];
        if (kind == "lon") return p[0] * lon + p[1];
        if (kind == "lat") return p[0] * lat + p[1];
        // box: longitudes compared in -180..180
        auto wrap = [](double x) { return x > 180 ? x - 360 : x; };
        const double lo = wrap(lon), lo1 = wrap(p[2]), lo2 = wrap(p[3]);
        const bool in = lat >= p[0] && lat <= p[1] && lo >= lo1 && lo <= lo2;
        return in ? p[4] : 0;
    }
};

struct GridLayout {
    std::string name;
    int template_ = 0;
    long nx = 0, ny = 0;
    double lat1 = 0, lon1 = 0, lat2 = 0, lon2 = 0, d = 0;  // d: degrees (lat/lon) or metres
    double laD = 0, loV = 0, latin = 0;
    long scanMode = 0;
    bool south = false;
};

struct Settings {
    std::string out;
    GridLayout grid;
    long refDate = 20140401, refHour = 12;
    std::vector<long> fhours{0};
    bool minutes = false;  // fhours count minutes (sub-hourly output)
    std::vector<FieldRequest> fields;
    std::vector<Level> uvLevels;
    std::string packing = "simple";
    bool bitmap = false;
    std::vector<std::pair<long, long>> marks;  // (I, J) of marked points
    std::vector<ValueForm> values;
    bool uvEarth = false;
    double earthU = 0, earthV = 0;
    long bits = 16;
    bool idxToo = false;
};

[[noreturn]] void Fail(const std::string& msg) {
    std::fprintf(stderr, "fixturemaker: %s\n", msg.c_str());
    std::exit(2);
}

bool GridByName(const std::string& name, GridLayout* g) {
    g->name = name;
    if (name == "gfs025" || name == "gfs1") {
        double d = name == "gfs025" ? 0.25 : 1.0;
        *g = {name, 0, static_cast<long>(360 / d), static_cast<long>(180 / d) + 1, 90, 0, -90, 360 - d, d};
        g->scanMode = 0;
    } else if (name == "latlon") {
        *g = {name, 0, 60, 40, 20, 230, 20 + 39 * 0.5, 230 + 59 * 0.5, 0.5};
        g->scanMode = 64;
    } else if (name == "hrrr" || name == "lambert") {
        bool big = name == "hrrr";
        *g = {name, 30, big ? 1799 : 50, big ? 1059 : 40, 21.138123, 237.280472, 0, 0, big ? 3000.0 : 60000.0};
        g->laD = g->latin = 38.5;
        g->loV = 262.5;
        g->scanMode = 64;
    } else if (name == "polar") {
        *g = {name, 20, 40, 30, 20.0, 220.0, 0, 0, 90000.0};
        g->laD = 60;
        g->loV = 255;
        g->scanMode = 64;
    } else if (name == "polar-south") {
        *g = {name, 20, 40, 30, -40.0, 0.0, 0, 0, 90000.0};
        g->laD = -60;
        g->loV = 0;
        g->south = true;
        g->scanMode = 64;
    } else if (name == "mercator") {
        *g = {name, 10, 30, 20, 15.0, 290.0, 0, 0, 20000.0};
        g->laD = 20;
        g->scanMode = 64;
        // Last point from the projection (sphere of 6371.229 km).
        const double R = 6371229.0, c = R * std::cos(g->laD * kPi / 180);
        g->lon2 = g->lon1 + (g->nx - 1) * g->d / c * 180 / kPi;
        double y1 = c * std::log(std::tan(kPi / 4 + g->lat1 * kPi / 360));
        double y2 = y1 + (g->ny - 1) * g->d;
        g->lat2 = (2 * std::atan(std::exp(y2 / c)) - kPi / 2) * 180 / kPi;
    } else if (name.rfind("latlon:", 0) == 0) {
        std::vector<double> v;
        std::string rest = name.substr(7);
        size_t pos = 0;
        while (pos <= rest.size()) {
            size_t comma = rest.find(',', pos);
            v.push_back(std::strtod(rest.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos).c_str(), nullptr));
            if (comma == std::string::npos) break;
            pos = comma + 1;
        }
        if (v.size() < 5 || v[0] < 2 || v[1] < 2 || v[4] <= 0) return false;
        long scan = v.size() > 5 ? static_cast<long>(v[5]) : 0;
        if (scan != 0 && scan != 64) return false;
        double sign = scan == 64 ? 1 : -1;
        *g = {name, 0, static_cast<long>(v[0]), static_cast<long>(v[1]), v[2], v[3], v[2] + sign * (v[1] - 1) * v[4],
              std::fmod(v[3] + (v[0] - 1) * v[4], 360.0), v[4]};
        if (g->lat2 > 90 || g->lat2 < -90) return false;
        g->scanMode = scan;
    } else {
        return false;
    }
    return true;
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "2 m above ground", "2m", "500 mb", "500mb", "surface", "sfc", "mean sea level", "msl", "entire atmosphere".
bool ParseLevel(const std::string& text, Level* lv) {
    std::string t = Lower(text);
    std::string compact;
    for (char c : t)
        if (c != ' ') compact += c;
    if (compact == "surface" || compact == "sfc") {
        *lv = {1, 0, 0, false};
        return true;
    }
    if (compact == "meansealevel" || compact == "msl") {
        *lv = {101, 0, 0, false};
        return true;
    }
    if (compact.rfind("entireatmosphere", 0) == 0 || compact == "eatm") {
        *lv = {200, 0, 0, false};
        return true;
    }
    char* end = nullptr;
    double v = std::strtod(compact.c_str(), &end);
    if (end == compact.c_str()) return false;
    std::string unit = end;
    long scale = 0;
    double scaled = v;
    while (std::fabs(scaled - std::round(scaled)) > 1e-9 && scale < 6) {
        scaled *= 10;
        ++scale;
    }
    if (unit == "mb" || unit == "hpa") {
        double pa = v * 100;
        *lv = {100, 0, std::lround(pa), true};
        return true;
    }
    if (unit == "m" || unit == "maboveground") {
        *lv = {103, scale, std::lround(scaled), true};
        return true;
    }
    if (unit == "mbelowground") {
        *lv = {106, scale, std::lround(scaled), true};
        return true;
    }
    if (unit == "mabovemeansealevel") {
        *lv = {102, scale, std::lround(scaled), true};
        return true;
    }
    return false;
}

std::vector<long> ParseList(const std::string& s) {
    std::vector<long> out;
    size_t pos = 0;
    while (pos <= s.size()) {
        size_t comma = s.find(',', pos);
        std::string tok = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (!tok.empty()) out.push_back(std::strtol(tok.c_str(), nullptr, 10));
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return out;
}

void Check(int err, const char* what) {
    if (err) Fail(std::string(what) + ": " + codes_get_error_message(err));
}

void SetL(codes_handle* h, const char* key, long v) { Check(codes_set_long(h, key, v), key); }
void SetD(codes_handle* h, const char* key, double v) { Check(codes_set_double(h, key, v), key); }

void SetGrid(codes_handle* h, const GridLayout& g) {
    SetL(h, "gridDefinitionTemplateNumber", g.template_);
    SetL(h, "shapeOfTheEarth", 6);
    switch (g.template_) {
    case 0:
        SetL(h, "Ni", g.nx);
        SetL(h, "Nj", g.ny);
        SetD(h, "latitudeOfFirstGridPointInDegrees", g.lat1);
        SetD(h, "longitudeOfFirstGridPointInDegrees", g.lon1);
        SetD(h, "latitudeOfLastGridPointInDegrees", g.lat2);
        SetD(h, "longitudeOfLastGridPointInDegrees", g.lon2);
        SetD(h, "iDirectionIncrementInDegrees", g.d);
        SetD(h, "jDirectionIncrementInDegrees", g.d);
        break;
    case 10:
        SetL(h, "Ni", g.nx);
        SetL(h, "Nj", g.ny);
        SetD(h, "latitudeOfFirstGridPointInDegrees", g.lat1);
        SetD(h, "longitudeOfFirstGridPointInDegrees", g.lon1);
        SetD(h, "latitudeOfLastGridPointInDegrees", g.lat2);
        SetD(h, "longitudeOfLastGridPointInDegrees", g.lon2);
        SetD(h, "LaDInDegrees", g.laD);
        SetD(h, "orientationOfTheGridInDegrees", 0);
        SetD(h, "DiInMetres", g.d);
        SetD(h, "DjInMetres", g.d);
        break;
    case 20:
        SetL(h, "Nx", g.nx);
        SetL(h, "Ny", g.ny);
        SetD(h, "latitudeOfFirstGridPointInDegrees", g.lat1);
        SetD(h, "longitudeOfFirstGridPointInDegrees", g.lon1);
        SetD(h, "LaDInDegrees", g.laD);
        SetD(h, "orientationOfTheGridInDegrees", g.loV);
        SetD(h, "DxInMetres", g.d);
        SetD(h, "DyInMetres", g.d);
        SetL(h, "projectionCentreFlag", g.south ? 128 : 0);
        break;
    case 30:
        SetL(h, "Nx", g.nx);
        SetL(h, "Ny", g.ny);
        SetD(h, "latitudeOfFirstGridPointInDegrees", g.lat1);
        SetD(h, "longitudeOfFirstGridPointInDegrees", g.lon1);
        SetD(h, "LaDInDegrees", g.laD);
        SetD(h, "LoVInDegrees", g.loV);
        SetD(h, "Latin1InDegrees", g.latin);
        SetD(h, "Latin2InDegrees", g.latin);
        SetD(h, "DxInMetres", g.d);
        SetD(h, "DyInMetres", g.d);
        SetL(h, "projectionCentreFlag", 0);
        SetD(h, "latitudeOfSouthernPoleInDegrees", -90);
        SetD(h, "longitudeOfSouthernPoleInDegrees", 0);
        break;
    }
    SetL(h, "scanningMode", g.scanMode);
    SetL(h, "resolutionAndComponentFlags", g.template_ == 0 ? 48 : 56);
}

// Latitude/longitude of every point in message order (from ecCodes' own geometry).
void PointPositions(codes_handle* h, size_t n, std::vector<double>* lats, std::vector<double>* lons) {
    std::vector<double> zeros(n, 0.0);
    Check(codes_set_double_array(h, "values", zeros.data(), n), "values");
    lats->assign(n, 0);
    lons->assign(n, 0);
    std::vector<double> vals(n);
    Check(codes_grib_get_data(h, lats->data(), lons->data(), vals.data()), "grid positions");
}

double Analytic(const std::string& ab, long levelType, double levelValue, double lat, double lon, long fh) {
    double la = lat * kPi / 180, lo = lon * kPi / 180;
    double wave = std::sin(2 * lo + 0.1 * fh) * std::cos(la);
    if (ab == "TMP" || ab == "DPT") {
        double base = levelType == 100 ? 288 - 0.0065 * (44330.0 * (1 - std::pow(levelValue / 101325.0, 0.19))) : 288;
        return base - 30 * std::sin(la) * std::sin(la) + 5 * wave - (ab == "DPT" ? 5 : 0);
    }
    if (ab == "HGT") {
        double z = levelType == 100 ? 44330.0 * (1 - std::pow(levelValue / 101325.0, 0.19)) : 0;
        return z - 200 * std::sin(la) * std::sin(la) + 40 * wave;
    }
    if (ab == "RH") return 50 + 45 * std::sin(3 * lo) * std::cos(2 * la);
    if (ab == "UGRD") return 15 * std::cos(la) * std::cos(la) + 5 * std::sin(lo + 0.2 * fh);
    if (ab == "VGRD") return 8 * std::sin(2 * lo) * std::cos(la) + 2 * std::cos(la * 3);
    if (ab == "PRMSL" || ab == "PRES") return 101325 + 1500 * wave - 800 * std::sin(la);
    if (ab == "APCP") return std::max(0.0, 2.5 * fh * (std::sin(3 * lo) * std::cos(2 * la) + 0.2));
    if (ab == "REFC") return std::max(-10.0, 60 * std::sin(4 * lo) * std::cos(3 * la));
    if (ab == "CAPE") return std::max(0.0, 3000 * std::sin(2 * lo) * std::cos(la));
    // Storm surge (metres of water above the tide): tens of centimetres, rising and moving with the hour.
    if (ab == "ETSRG" || ab == "SURGE") return 0.6 * std::sin(3 * lo + 0.4 * fh) * std::cos(2 * la) + 0.02 * fh;
    return 100 * wave;
}

struct Message {
    std::vector<unsigned char> bytes;
};

// The angle (radians) by which a projected grid's axes are turned against east/north at a
// longitude: the grid's "up" lies this far clockwise of true north.
double GridTurn(const GridLayout& g, double lon) {
    double n = 0;
    if (g.template_ == 30) n = std::sin(g.latin * kPi / 180);
    if (g.template_ == 20) n = g.south ? -1 : 1;
    double d = std::fmod(lon - g.loV, 360.0);
    if (d <= -180) d += 360;
    if (d > 180) d -= 360;
    return n * d * kPi / 180;
}

// Builds one single-field message.
Message BuildField(const Settings& s, const degrib::ParamTables& tables, const FieldRequest& f, long fh) {
    long d = 0, c = 0, n = 0;
    if (!tables.FindAbbrev2(f.abbrev, &d, &c, &n)) Fail("unknown parameter " + f.abbrev);
    codes_handle* h = codes_grib_handle_new_from_samples(nullptr, "GRIB2");
    if (!h) Fail("cannot open the GRIB2 sample of ecCodes");
    std::unique_ptr<codes_handle, int (*)(codes_handle*)> guard(h, codes_handle_delete);
    SetL(h, "centre", 7);
    SetL(h, "subCentre", 0);
    SetL(h, "tablesVersion", 2);
    SetL(h, "localTablesVersion", 1);
    SetL(h, "significanceOfReferenceTime", 1);
    SetL(h, "productionStatusOfProcessedData", 0);
    SetL(h, "typeOfProcessedData", 1);
    SetL(h, "dataDate", s.refDate);
    SetL(h, "dataTime", s.refHour * 100);
    SetGrid(h, s.grid);
    bool accum = f.abbrev == "APCP";
    SetL(h, "productDefinitionTemplateNumber", accum ? 8 : 0);
    SetL(h, "discipline", d);
    SetL(h, "parameterCategory", c);
    SetL(h, "parameterNumber", n);
    SetL(h, "typeOfGeneratingProcess", 2);
    SetL(h, "backgroundProcess", 0);
    SetL(h, "generatingProcessIdentifier", 96);
    SetL(h, "indicatorOfUnitOfTimeRange", s.minutes ? 0 : 1);
    if (accum) {
        // Hourly files accumulate from hour 0; sub-hourly ones over the last 15 minutes.
        const long start = s.minutes ? std::max(0L, fh - 15) : 0;
        SetL(h, "forecastTime", start);
        SetL(h, "typeOfStatisticalProcessing", 1);
        SetL(h, "indicatorOfUnitForTimeRange", s.minutes ? 0 : 1);
        SetL(h, "lengthOfTimeRange", fh - start);
        // End of the overall interval: reference time + fh hours (minutes).
        std::tm t{};
        t.tm_year = static_cast<int>(s.refDate / 10000) - 1900;
        t.tm_mon = static_cast<int>(s.refDate / 100 % 100) - 1;
        t.tm_mday = static_cast<int>(s.refDate % 100);
        t.tm_hour = static_cast<int>(s.refHour + (s.minutes ? 0 : fh));
        t.tm_min = static_cast<int>(s.minutes ? fh : 0);
        std::time_t e = timegm(&t);
        gmtime_r(&e, &t);
        SetL(h, "yearOfEndOfOverallTimeInterval", t.tm_year + 1900);
        SetL(h, "monthOfEndOfOverallTimeInterval", t.tm_mon + 1);
        SetL(h, "dayOfEndOfOverallTimeInterval", t.tm_mday);
        SetL(h, "hourOfEndOfOverallTimeInterval", t.tm_hour);
        SetL(h, "minuteOfEndOfOverallTimeInterval", t.tm_min);
        SetL(h, "secondOfEndOfOverallTimeInterval", 0);
    } else {
        SetL(h, "forecastTime", fh);
    }
    SetL(h, "typeOfFirstFixedSurface", f.level.type);
    if (f.level.hasValue) {
        SetL(h, "scaleFactorOfFirstFixedSurface", f.level.scaleFactor);
        SetL(h, "scaledValueOfFirstFixedSurface", f.level.scaledValue);
    } else {
        codes_set_missing(h, "scaleFactorOfFirstFixedSurface");
        codes_set_missing(h, "scaledValueOfFirstFixedSurface");
    }
    SetL(h, "typeOfSecondFixedSurface", 255);
    codes_set_missing(h, "scaleFactorOfSecondFixedSurface");
    codes_set_missing(h, "scaledValueOfSecondFixedSurface");

    std::vector<double> lats, lons;
    PointPositions(h, static_cast<size_t>(s.grid.nx * s.grid.ny), &lats, &lons);
    double levelValue = f.level.scaledValue * std::pow(10.0, -f.level.scaleFactor);
    std::vector<double> vals(lats.size());
    const double kMissing = 9999;
    const ValueForm* form = nullptr;
    for (const ValueForm& v : s.values)
        if (v.abbrev == f.abbrev && v.level.type == f.level.type && v.level.hasValue == f.level.hasValue &&
            v.level.scaledValue * std::pow(10.0, -v.level.scaleFactor) == levelValue)
            form = &v;
    const bool earthWind = s.uvEarth && (f.abbrev == "UGRD" || f.abbrev == "VGRD");
    for (size_t k = 0; k < vals.size(); ++k) {
        vals[k] = form ? form->At(lats[k], lons[k]) : Analytic(f.abbrev, f.level.type, levelValue, lats[k], lons[k], fh);
        if (earthWind) {
            const double a = GridTurn(s.grid, lons[k]);
            vals[k] = f.abbrev == "UGRD" ? std::cos(a) * s.earthU - std::sin(a) * s.earthV
                                         : std::sin(a) * s.earthU + std::cos(a) * s.earthV;
        }
        // A band of missing points: between 30 and 35 degrees of latitude, or the grid's first rows.
        if (s.bitmap && ((lats[k] >= 30 && lats[k] < 35) || k < static_cast<size_t>(s.grid.nx))) vals[k] = kMissing;
    }
    // Marked points stand out of an otherwise constant field, so a drawing shows where they land.
    if (!s.marks.empty()) {
        for (double& v : vals)
            if (v != kMissing) v = 280;
        for (auto [i, j] : s.marks) {
            if (i < 0 || j < 0 || i >= s.grid.nx || j >= s.grid.ny) Fail("--mark outside the grid");
            vals[static_cast<size_t>(j * s.grid.nx + i)] = 320;
        }
    }
    if (s.bitmap) {
        SetL(h, "bitmapPresent", 1);
        SetD(h, "missingValue", kMissing);
    }
    std::string packing = f.packing.empty() ? s.packing : f.packing;
    const char* type = packing == "complex" ? "grid_complex_spatial_differencing"
                       : packing == "jpeg"  ? "grid_jpeg"
                       : packing == "png"   ? "grid_png"
                                            : "grid_simple";
    SetL(h, "bitsPerValue", s.bits);
    Check(codes_set_double_array(h, "values", vals.data(), vals.size()), "values");
    bool constant = true;
    for (double v : vals)
        if (v != kMissing && v != vals[static_cast<size_t>(s.grid.nx)]) constant = false;
    // ecCodes cannot complex-pack a constant field; such fields stay simple-packed (as NCEP does).
    if (std::strcmp(type, "grid_simple") != 0 && !constant) {
        // Changing the packing re-encodes the values already set.
        size_t len = 0;
        Check(codes_set_string(h, "packingType", type, &len), "packingType");
    }
    const void* msg = nullptr;
    size_t size = 0;
    Check(codes_get_message(h, &msg, &size), "message");
    Message m;
    m.bytes.assign(static_cast<const unsigned char*>(msg), static_cast<const unsigned char*>(msg) + size);
    return m;
}

unsigned long long BE(const unsigned char* p, int n) {
    unsigned long long v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Offsets of sections 1..7 of a GRIB2 message, by section number (first occurrence).
std::vector<size_t> SectionStarts(const std::vector<unsigned char>& m, size_t* sec4) {
    std::vector<size_t> starts;
    size_t pos = 16;
    *sec4 = 0;
    while (pos + 5 <= m.size() && std::memcmp(&m[pos], "7777", 4) != 0) {
        starts.push_back(pos);
        if (m[pos + 4] == 4 && !*sec4) *sec4 = pos;
        pos += static_cast<size_t>(BE(&m[pos], 4));
    }
    starts.push_back(pos);  // "7777"
    return starts;
}

// One message holding both fields: sections 0-3 of `a`, then sections 4-7 of `a` and of `b`.
Message Splice(const Message& a, const Message& b) {
    size_t a4 = 0, b4 = 0;
    auto sa = SectionStarts(a.bytes, &a4);
    auto sb = SectionStarts(b.bytes, &b4);
    if (!a4 || !b4) Fail("cannot splice messages without section 4");
    Message m;
    m.bytes.assign(a.bytes.begin(), a.bytes.begin() + static_cast<long>(sa.back()));
    m.bytes.insert(m.bytes.end(), b.bytes.begin() + static_cast<long>(b4), b.bytes.begin() + static_cast<long>(sb.back()));
    const char* end = "7777";
    m.bytes.insert(m.bytes.end(), end, end + 4);
    unsigned long long total = m.bytes.size();
    for (int i = 0; i < 8; ++i) m.bytes[8 + i] = static_cast<unsigned char>(total >> (8 * (7 - i)));
    return m;
}

// ---- .idx writer ------------------------------------------------------------------------------

std::string Trim(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

std::string NomadsLevel(codes_handle* h) {
    long t1 = 255, t2 = 255;
    codes_get_long(h, "typeOfFirstFixedSurface", &t1);
    codes_get_long(h, "typeOfSecondFixedSurface", &t2);
    auto value = [&](const char* sf, const char* sv) {
        long f = 0, v = 0;
        int err = 0;
        if (codes_is_missing(h, sv, &err) || err) return 0.0;
        codes_get_long(h, sf, &f);
        codes_get_long(h, sv, &v);
        return v * std::pow(10.0, -f);
    };
    double v1 = value("scaleFactorOfFirstFixedSurface", "scaledValueOfFirstFixedSurface");
    double v2 = value("scaleFactorOfSecondFixedSurface", "scaledValueOfSecondFixedSurface");
    switch (t1) {
    case 1: return "surface";
    case 2: return "cloud base";
    case 3: return "cloud top";
    case 4: return "0C isotherm";
    case 6: return "max wind";
    case 7: return "tropopause";
    case 8: return "top of atmosphere";
    case 100: return t2 == 100 ? Trim(v1 / 100) + "-" + Trim(v2 / 100) + " mb" : Trim(v1 / 100) + " mb";
    case 101: return "mean sea level";
    case 102: return Trim(v1) + " m above mean sea level";
    case 103: return t2 == 103 ? Trim(v1) + "-" + Trim(v2) + " m above ground" : Trim(v1) + " m above ground";
    case 104: return Trim(v1) + " sigma level";
    case 105: return Trim(v1) + " hybrid level";
    case 106: return t2 == 106 ? Trim(v1) + "-" + Trim(v2) + " m below ground" : Trim(v1) + " m below ground";
    case 108: return Trim(v1 / 100) + "-" + Trim(v2 / 100) + " mb above ground";
    case 200: return "entire atmosphere";
    default: return "level " + std::to_string(t1);
    }
}

std::string NomadsForecast(codes_handle* h) {
    long pdtn = 0, unit = 1, ft = 0;
    codes_get_long(h, "productDefinitionTemplateNumber", &pdtn);
    codes_get_long(h, "indicatorOfUnitOfTimeRange", &unit);
    codes_get_long(h, "forecastTime", &ft);
    const char* unitName = unit == 0 ? "min" : unit == 2 ? "day" : "hour";
    long stat = -1, len = 0;
    if (codes_is_defined(h, "typeOfStatisticalProcessing")) {
        codes_get_long(h, "typeOfStatisticalProcessing", &stat);
        codes_get_long(h, "lengthOfTimeRange", &len);
        const char* what = stat == 0 ? "ave" : stat == 1 ? "acc" : stat == 2 ? "max" : stat == 3 ? "min" : "stat";
        return std::to_string(ft) + "-" + std::to_string(ft + len) + " " + unitName + " " + what + " fcst";
    }
    if (ft == 0) return "anl";
    return std::to_string(ft) + " " + unitName + " fcst";
}

int WriteIdx(const std::string& path, std::string out, const degrib::ParamTables& tables) {
    if (out.empty()) out = path + ".idx";
    std::FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp) Fail("cannot open " + path);
    codes_grib_multi_support_on(nullptr);
    std::string text;
    int err = 0, msg = 0, sub = 0;
    long lastOffset = -1;
    std::vector<std::string> lines;
    std::vector<int> subs;
    while (codes_handle* h = codes_handle_new_from_file(nullptr, fp, PRODUCT_GRIB, &err)) {
        std::unique_ptr<codes_handle, int (*)(codes_handle*)> guard(h, codes_handle_delete);
        long offset = 0, date = 0, time = 0, d = 0, c = 0, n = 0, centre = 0;
        codes_get_long(h, "offset", &offset);
        if (offset != lastOffset) {
            ++msg;
            sub = 0;
            lastOffset = offset;
        } else {
            ++sub;
        }
        codes_get_long(h, "dataDate", &date);
        codes_get_long(h, "dataTime", &time);
        codes_get_long(h, "discipline", &d);
        codes_get_long(h, "parameterCategory", &c);
        codes_get_long(h, "parameterNumber", &n);
        codes_get_long(h, "centre", &centre);
        const degrib::ParamInfo* p = tables.Find2(d, c, n, centre);
        std::string shortName = p ? p->abbrev : "var discipline=" + std::to_string(d) + " center=" +
                                                    std::to_string(centre) + " parmcat=" + std::to_string(c) +
                                                    " parm=" + std::to_string(n);
        char head[128];
        std::snprintf(head, sizeof head, ":%ld:d=%08ld%02ld:", offset, date, time / 100);
        lines.push_back(std::string(head) + shortName + ":" + NomadsLevel(h) + ":" + NomadsForecast(h) + ":");
        subs.push_back(msg * 1000 + sub);
    }
    std::fclose(fp);
    if (err) Fail("cannot read " + path + ": " + codes_get_error_message(err));
    // Sub-fields of one message are numbered N.1, N.2 (as in NOMADS inventories); single fields N.
    for (size_t i = 0; i < lines.size(); ++i) {
        int m = subs[i] / 1000, s = subs[i] % 1000;
        bool multi = (i + 1 < lines.size() && subs[i + 1] / 1000 == m) || s > 0;
        text += (multi ? std::to_string(m) + "." + std::to_string(s + 1) : std::to_string(m)) + lines[i] + "\n";
    }
    std::FILE* o = std::fopen(out.c_str(), "wb");
    if (!o || std::fwrite(text.data(), 1, text.size(), o) != text.size() || std::fclose(o) != 0)
        Fail("cannot write " + out);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    GridByName("gfs1", &s.grid);
    std::string idxInput;
    std::vector<std::string> args(argv + 1, argv + argc);
    auto next = [&](size_t& i) -> const std::string& {
        if (i + 1 >= args.size()) Fail("option " + args[i] + " needs a value");
        return args[++i];
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-o") {
            s.out = next(i);
        } else if (a == "--grid") {
            if (!GridByName(next(i), &s.grid)) Fail("unknown grid " + args[i]);
        } else if (a == "--ref") {
            const std::string& v = next(i);
            if (v.size() != 10) Fail("--ref wants YYYYMMDDHH");
            s.refDate = std::strtol(v.substr(0, 8).c_str(), nullptr, 10);
            s.refHour = std::strtol(v.substr(8).c_str(), nullptr, 10);
        } else if (a == "--fhours") {
            s.fhours = ParseList(next(i));
        } else if (a == "--fminutes") {
            s.fhours = ParseList(next(i));
            s.minutes = true;
        } else if (a == "--field") {
            const std::string& v = next(i);
            auto colon = v.find(':');
            if (colon == std::string::npos) Fail("--field wants SHORT:LEVEL");
            FieldRequest f;
            f.abbrev = v.substr(0, colon);
            std::string rest = v.substr(colon + 1);
            auto colon2 = rest.find(':');
            if (colon2 != std::string::npos) {
                f.packing = rest.substr(colon2 + 1);
                rest = rest.substr(0, colon2);
            }
            if (!ParseLevel(rest, &f.level)) Fail("unknown level " + rest);
            s.fields.push_back(f);
        } else if (a == "--uv") {
            Level lv;
            if (!ParseLevel(next(i), &lv)) Fail("unknown level " + args[i]);
            s.uvLevels.push_back(lv);
        } else if (a == "--packing") {
            s.packing = next(i);
        } else if (a == "--bitmap") {
            s.bitmap = true;
        } else if (a == "--mark") {
            std::vector<long> ij = ParseList(next(i));
            if (ij.size() != 2) Fail("--mark wants I,J");
            s.marks.emplace_back(ij[0], ij[1]);
        } else if (a == "--value") {
            const std::string& v = next(i);
            const auto colon = v.find(':'), eq = v.find('=');
            if (colon == std::string::npos || eq == std::string::npos || eq < colon) Fail("--value wants SHORT:LEVEL=FORM");
            ValueForm f;
            f.abbrev = v.substr(0, colon);
            if (!ParseLevel(v.substr(colon + 1, eq - colon - 1), &f.level)) Fail("unknown level in " + v);
            const std::string form = v.substr(eq + 1);
            const auto c2 = form.find(':');
            if (c2 == std::string::npos) Fail("--value wants FORM as KIND:NUMBERS");
            f.kind = form.substr(0, c2);
            std::string nums = form.substr(c2 + 1);
            for (size_t at = 0; at <= nums.size();) {
                size_t end = nums.find(',', at);
                if (end == std::string::npos) end = nums.size();
                char* stop = nullptr;
                const std::string part = nums.substr(at, end - at);
                const double x = std::strtod(part.c_str(), &stop);
                if (part.empty() || *stop != '\0') Fail("not a number in " + v);
                f.p.push_back(x);
                at = end + 1;
            }
            const size_t want = f.kind == "const" ? 1 : (f.kind == "lon" || f.kind == "lat") ? 2 : f.kind == "box" ? 5 : 0;
            if (want == 0) Fail("unknown form " + f.kind + " (const, lon, lat, box)");
            if (f.p.size() != want) Fail("form " + f.kind + " wants " + std::to_string(want) + " numbers");
            s.values.push_back(f);
        } else if (a == "--uv-earth") {
            std::string v = next(i);
            const auto comma = v.find(',');
            if (comma == std::string::npos) Fail("--uv-earth wants U,V");
            char* e1 = nullptr;
            char* e2 = nullptr;
            const std::string us = v.substr(0, comma), vs = v.substr(comma + 1);
            s.earthU = std::strtod(us.c_str(), &e1);
            s.earthV = std::strtod(vs.c_str(), &e2);
            if (us.empty() || vs.empty() || *e1 || *e2) Fail("--uv-earth wants two numbers U,V");
            s.uvEarth = true;
        } else if (a == "--bits") {
            s.bits = std::strtol(next(i).c_str(), nullptr, 10);
        } else if (a == "--idx") {
            idxInput = next(i);
        } else if (a == "--idx-too") {
            s.idxToo = true;
        } else {
            Fail("unknown option " + a + " (see the comment at the top of fixturemaker.cpp)");
        }
    }
    degrib::ParamTables tables;
    tables.Load(degrib::ExeDir() + "degrib_tables/");
    if (!idxInput.empty()) return WriteIdx(idxInput, s.out, tables);
    if (s.out.empty()) Fail("-o OUT.grib2 is required");
    if (s.fields.empty() && s.uvLevels.empty()) {
        FieldRequest f{"TMP", {103, 0, 2, true}, ""};
        s.fields.push_back(f);
    }
    // Written beside the target and renamed at the end, so a failed run leaves no partial file.
    const std::string tmp = s.out + ".part";
    std::FILE* fp = std::fopen(tmp.c_str(), "wb");
    if (!fp) Fail("cannot write " + tmp);
    for (long fh : s.fhours) {
        for (const FieldRequest& f : s.fields) {
            Message m = BuildField(s, tables, f, fh);
            std::fwrite(m.bytes.data(), 1, m.bytes.size(), fp);
        }
        for (const Level& lv : s.uvLevels) {
            Message u = BuildField(s, tables, {"UGRD", lv, ""}, fh);
            Message v = BuildField(s, tables, {"VGRD", lv, ""}, fh);
            Message m = Splice(u, v);
            std::fwrite(m.bytes.data(), 1, m.bytes.size(), fp);
        }
    }
    if (std::fclose(fp) != 0 || std::rename(tmp.c_str(), s.out.c_str()) != 0) Fail("cannot write " + s.out);
    if (s.idxToo) return WriteIdx(s.out, "", tables);
    return 0;
}
