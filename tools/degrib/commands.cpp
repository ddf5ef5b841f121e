#include "commands.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "field.h"
#include "messages.h"
#include "projection.h"
#include "tables.h"

namespace degrib {

namespace {

constexpr const char* kVersion = "2.25-compat";

std::string Fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    int n = std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, f);
    std::vsnprintf(big.data(), big.size(), f, ap);
    va_end(ap);
    big.resize(static_cast<size_t>(n));
    return big;
}

void Print(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

void PrintLines(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\r\n";
    Print(s);
}

bool WriteText(const std::string& path, const std::string& text) {
    std::FILE* fp = std::fopen(path.c_str(), "wb");
    if (!fp) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), fp) == text.size();
    ok = std::fclose(fp) == 0 && ok;
    return ok;
}

const ParamTables& Tables() {
    static ParamTables t = [] {
        ParamTables tables;
        tables.Load(ExeDir() + "degrib_tables/");
        return tables;
    }();
    return t;
}

std::string DateMDY(const std::tm& t) {
    return Fmt("%02d/%02d/%04d %02d:%02d", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900, t.tm_hour, t.tm_min);
}

std::string DateMDYS(const std::tm& t) {
    return Fmt("%02d/%02d/%04d %02d:%02d:%02d UTC", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900, t.tm_hour,
               t.tm_min, t.tm_sec);
}

std::string DateCompact(const std::tm& t) {
    return Fmt("%04d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min);
}

std::string EnglishUnit(const Field& f) { return ConvertedUnit(f.conv, f.gribUnit); }

// A decoded selection of the file: which messages/fields the command covers.
struct Selection {
    int msg = 0;     // 0 = every message and field
    int field = -1;  // -1: first field only (when msg > 0)
};

bool Selected(const Selection& s, int msgNum, int fieldIndex) {
    if (s.msg == 0) return true;
    if (msgNum != s.msg) return false;
    return fieldIndex == (s.field < 0 ? 0 : s.field);
}

// Walks the selected fields of `path`, calling fn(handle, field). Errors come back as lines, with
// `caller` naming the command first.
bool WalkFields(const std::string& path, const Selection& sel, bool strict, const std::string& caller,
                const std::function<void(codes_handle*, Field&)>& fn, std::vector<std::string>* errors,
                bool failOnCutOffEnd = true) {
    FileScan scan = ScanFile(path);
    auto fail = [&](std::vector<std::string> lines) {
        errors->push_back("ERROR: In call to " + caller + ".");
        errors->push_back("ERROR: In call to ReadGrib2Record.");
        for (auto& l : lines) errors->push_back(l);
        return false;
    };
    if (scan.readError) return fail({"ERROR: Problems opening " + path + " for read."});
    if (scan.fileSize == 0) return fail({"ERROR: The file is empty; couldn't find message number " +
                                          std::to_string(sel.msg == 0 ? 1 : sel.msg)});
    size_t wanted = sel.msg == 0 ? scan.messages.size() : static_cast<size_t>(sel.msg);
    if (scan.messages.size() < wanted || scan.messages.empty()) {
        if (scan.truncated && scan.messages.size() + 1 == (wanted == 0 ? 1 : wanted))
            return fail({"GribLen = " + std::to_string(scan.truncatedLength) + ", SECT0Len_WORD = 4",
                         "Ran out of file"});
        if (scan.messages.empty()) {
            if (scan.fileSize < 8) return fail({"Inside ReadGrib2Record", "ERROR: Couldn't find 'GRIB' or 'TDLP'"});
            return fail({"Inside ReadGrib2Record", "ERROR: Ran out of file reading SECT0"});
        }
        return fail({"ERROR: Couldn't find message number " + std::to_string(sel.msg)});
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> fp(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!fp) return fail({"ERROR: Problems opening " + path + " for read."});
    size_t first = sel.msg == 0 ? 0 : static_cast<size_t>(sel.msg - 1);
    size_t last = sel.msg == 0 ? scan.messages.size() : static_cast<size_t>(sel.msg);
    bool foundField = false;
    try {
        for (size_t i = first; i < last; ++i) {
            const MessageSpan& m = scan.messages[i];
            const int msgNum = static_cast<int>(i) + 1;
            ForEachField(fp.get(), m, [&](codes_handle* h, int index) {
                if (!Selected(sel, msgNum, index)) return;
                foundField = true;
                Field f = ReadField(h, Tables(), strict);
                f.msgNum = msgNum;
                f.fieldNum = index;
                f.offset = m.offset;
                fn(h, f);
            });
        }
    } catch (const DecodeError& e) {
        return fail(e.lines);
    } catch (const std::bad_alloc&) {
        return fail({"ERROR: out of memory while decoding; the GRIB data are probably damaged."});
    } catch (const std::exception& e) {
        return fail({std::string("ERROR: decoding stopped: ") + e.what()});
    }
    if (!foundField)
        return fail({"ERROR: Couldn't find message number " + std::to_string(sel.msg) + "." +
                     std::to_string(sel.field)});
    // Every complete message was converted; a cut-off last one is still reported.
    if (sel.msg == 0 && scan.truncated && failOnCutOffEnd)
        return fail({"GribLen = " + std::to_string(scan.truncatedLength) + ", SECT0Len_WORD = 4", "Ran out of file"});
    return true;
}

// ---- inventory --------------------------------------------------------------------------------

int Inventory(const Options& opt) {
    std::string out = "MsgNum, Byte, GRIB-Version, elem, level, reference(UTC), valid(UTC), Proj(hr)\r\n";
    std::vector<std::string> errors;
    FileScan scan = ScanFile(opt.input);
    std::string warn;
    if (!scan.messages.empty() && (scan.truncated || scan.trailingBytes > 0)) {
        warn = Fmt("Warning: Inside GRIB2Inventory, Message # %zu\r\n", scan.messages.size() + 1);
        if (scan.truncated) warn += Fmt("GribLen = %ld, SECT0Len_WORD = 4\r\nRan out of file\r\n", scan.truncatedLength);
        warn += Fmt("There were %ld trailing bytes in the file.\r\n",
                    scan.fileSize - (scan.messages.back().offset + scan.messages.back().length));
    }
    Selection all;
    bool ok = WalkFields(opt.input, all, false, "GRIB2Inventory", [&](codes_handle*, Field& f) {
        out += Fmt("%d.%d, %ld, %ld, %s=\"%s\", %s, %s, %s, %.2f\r\n", f.msgNum, f.fieldNum, f.offset, f.edition,
                   f.abbrev.c_str(), f.comment.c_str(), f.level.c_str(), DateMDY(f.refTime).c_str(),
                   DateMDY(f.validTime).c_str(), f.projHours);
    }, &errors, false);
    if (!ok) {
        Print("ERROR: with inventory, so far:\r\n" + out);
        errors.insert(errors.begin(), "ERROR: In call to GRIB2Inventory.");
        errors.erase(errors.begin() + 1, errors.begin() + 3);
        PrintLines(errors);
        return 1;
    }
    Print(warn + out);
    return 0;
}

// ---- metadata ---------------------------------------------------------------------------------

const char* CentreName(long c) {
    switch (c) {
    case 7: return "US-NCEP";
    case 8: return "US-NWSTG";
    case 9: return "US-NWS Other";
    case 54: return "Montreal (RSMC)";
    case 58: return "US Navy - FNOC";
    case 74: return "UK Met Office - Exeter";
    case 78: return "Offenbach (RSMC)";
    case 85: return "Toulouse (RSMC)";
    case 98: return "ECMWF";
    case 161: return "US NOAA Office of Oceanic and Atmospheric Research";
    default: return nullptr;
    }
}

const char* CategoryName(long disc, long cat) {
    if (disc == 0) {
        switch (cat) {
        case 0: return "Temperature"; case 1: return "Moisture"; case 2: return "Momentum";
        case 3: return "Mass"; case 4: return "Short-wave Radiation"; case 5: return "Long-wave Radiation";
        case 6: return "Cloud"; case 7: return "Thermodynamic Stability indices";
        case 13: return "Aerosols"; case 14: return "Trace gases (e.g. ozone; CO2)"; case 15: return "Radar";
        case 16: return "Forecast Radar Imagery"; case 17: return "Electro-dynamics";
        case 18: return "Nuclear/radiology"; case 19: return "Physical atmospheric properties";
        case 190: return "CCITT IA5 string"; case 191: return "Miscellaneous";
        default: return nullptr;
        }
    }
    if (disc == 1) return cat == 0 ? "Hydrology basic products" : cat == 1 ? "Hydrology probabilities" : nullptr;
    if (disc == 2) return cat == 0 ? "Vegetation/Biomass" : cat == 3 ? "Soil Products" : nullptr;
    if (disc == 10) {
        switch (cat) {
        case 0: return "Waves"; case 1: return "Currents"; case 2: return "Ice"; case 3: return "Surface Properties";
        case 4: return "Sub-surface Properties"; default: return nullptr;
        }
    }
    return nullptr;
}

const char* DisciplineName(long d) {
    switch (d) {
    case 0: return "Meteorological products";
    case 1: return "Hydrological products";
    case 2: return "Land surface products";
    case 3: return "Space products";
    case 10: return "Oceanographic products";
    default: return nullptr;
    }
}

const char* ProductTypeName(long t) {
    switch (t) {
    case 0: return "Analysis at a horizontal layer at a point in time";
    case 1: return "Individual ensemble forecast at a point in time";
    case 2: return "Derived forecast on all ensemble members at a point in time";
    case 5: return "Probability forecast at a horizontal level at a point in time";
    case 6: return "Percentile forecasts at a horizontal level at a point in time";
    case 7: return "Analysis or forecast error at a horizontal level at a point in time";
    case 8: return "Average; accumulation; extreme values or other statistically processed values at a horizontal level";
    case 9: return "Probability forecasts at a horizontal level in a time interval";
    case 10: return "Percentile forecasts at a horizontal level in a time interval";
    case 11: return "Individual ensemble forecast in a time interval";
    case 12: return "Derived forecast on all ensemble members in a time interval";
    case 15: return "Average; accumulation; extreme values or other statistically processed values over a spatial area";
    case 30: return "Satellite product";
    default: return nullptr;
    }
}

const char* GenProcessName(long g) {
    switch (g) {
    case 0: return "Analysis"; case 1: return "Initialization"; case 2: return "Forecast";
    case 3: return "Bias corrected forecast"; case 4: return "Ensemble forecast"; case 5: return "Probability forecast";
    case 6: return "Forecast error"; case 7: return "Analysis error"; case 8: return "Observation";
    default: return nullptr;
    }
}

const char* SurfaceLongName(long t) {
    switch (t) {
    case 1: return "Ground or water surface [-]";
    case 2: return "Cloud base level [-]";
    case 3: return "Level of cloud tops [-]";
    case 4: return "Level of 0 degree C isotherm [-]";
    case 6: return "Maximum wind level [-]";
    case 7: return "Tropopause [-]";
    case 8: return "Nominal top of atmosphere [-]";
    case 100: return "Isobaric surface [Pa]";
    case 101: return "Mean sea level [-]";
    case 102: return "Specific altitude above mean sea level [m]";
    case 103: return "Specified height level above ground [m]";
    case 104: return "Sigma level [sigma value]";
    case 105: return "Hybrid level [-]";
    case 106: return "Depth below land surface [m]";
    case 108: return "Level at specified pressure difference from ground to level [Pa]";
    case 200: return "Entire atmosphere (considered as a single layer) [-]";
    default: return nullptr;
    }
}

const char* PackingName(long p) {
    switch (p) {
    case 0: return "Grid point data - simple packing";
    case 1: return "Matrix values - simple packing";
    case 2: return "Grid point data - complex packing";
    case 3: return "Grid point data - complex packing and spatial differencing";
    case 4: return "Grid point data - IEEE floating point";
    case 40: return "JPEG 2000";
    case 41: return "Portable Network Graphics (PNG)";
    case 42: return "CCSDS recommended lossless compression";
    default: return nullptr;
    }
}

std::string CodeText(long v, const char* name) {
    return name ? Fmt("%ld (%s)", v, name) : Fmt("%ld", v);
}

std::string ScanBits(long s) {
    return Fmt("%ld (%d%d%d%d)", s, (s & 128) ? 1 : 0, (s & 64) ? 1 : 0, (s & 32) ? 1 : 0, (s & 16) ? 1 : 0);
}

struct MetaWriter {
    std::string text;
    void Line(const char* label, const std::string& key, const std::string& value) {
        text += std::string(label) + " | " + key + " | " + value + "\r\n";
    }
};

void MetaPds2(MetaWriter& w, const Field& f) {
    w.Line("PDS-S0", "DataType", CodeText(f.discipline, DisciplineName(f.discipline)));
    w.Line("PDS-S1", "Originating center", CodeText(f.centre, CentreName(f.centre)));
    if (f.subCentre != 65535) w.Line("PDS-S1", "Originating sub-center", Fmt("%ld", f.subCentre));
    w.Line("PDS-S1", "GRIB Master Tables Version", Fmt("%ld", f.masterVersion));
    w.Line("PDS-S1", "GRIB Local Tables Version", Fmt("%ld", f.localVersion));
    static const char* kSig[] = {"Analysis", "Start of Forecast", "Verifying time of forecast", "Observation time"};
    w.Line("PDS-S1", "Significance of reference time",
           CodeText(f.sigRefTime, f.sigRefTime >= 0 && f.sigRefTime < 4 ? kSig[f.sigRefTime] : nullptr));
    w.Line("PDS-S1", "Reference Time", DateMDYS(f.refTime));
    static const char* kStatus[] = {"Operational products", "Operational test products", "Research products",
                                    "Re-analysis products"};
    w.Line("PDS-S1", "Operational Status",
           CodeText(f.prodStatus, f.prodStatus >= 0 && f.prodStatus < 4 ? kStatus[f.prodStatus] : nullptr));
    static const char* kType[] = {"Analysis products", "Forecast products", "Analysis and forecast products",
                                  "Control forecast products", "Perturbed forecast products",
                                  "Control and perturbed forecast products", "Processed satellite observations",
                                  "Processed radar observations"};
    w.Line("PDS-S1", "Type of Data",
           CodeText(f.dataType, f.dataType >= 0 && f.dataType < 8 ? kType[f.dataType] : nullptr));
    w.Line("PDS-S4", "Product type", CodeText(f.pdtn, ProductTypeName(f.pdtn)));
    w.Line("PDS-S4", "Category Description", CodeText(f.category, CategoryName(f.discipline, f.category)));
    w.Line("PDS-S4", "Category Sub-Description", Fmt("%ld (%s)", f.number, f.comment.c_str()));
    w.Line("PDS-S4", "Output grid, (COMPUTED) english unit is", "[" + EnglishUnit(f) + "]");
    w.Line("PDS-S4", "Generation process", CodeText(f.genProcess, GenProcessName(f.genProcess)));
    if (f.bgProcess != 255) w.Line("PDS-S4", "Background generating process ID", Fmt("%ld", f.bgProcess));
    if (f.fcstProcess != 255) w.Line("PDS-S4", "Forecast generating process ID", Fmt("%ld", f.fcstProcess));
    w.Line("PDS-S4", "Forecast time in hours", Fmt("%f", f.forecastHours));
    if (f.level != "0 undefined") {
        w.Line("PDS-S4", "Type of first fixed surface", CodeText(f.surf1Type, SurfaceLongName(f.surf1Type)));
        w.Line("PDS-S4", "Value of first fixed surface", Fmt("%f", f.surf1Missing ? 0.0 : f.surf1Value));
        if (!f.surf2Missing) {
            w.Line("PDS-S4", "Type of second fixed surface", CodeText(f.surf2Type, SurfaceLongName(f.surf2Type)));
            w.Line("PDS-S4", "Value of second fixed surface", Fmt("%f", f.surf2Value));
        }
    }
    if (f.statProcess >= 0) {
        if (f.endEpoch != 0) {
            std::time_t e = f.endEpoch;
            std::tm t{};
            gmtime_r(&e, &t);
            w.Line("PDS-S4", "End of overall time interval", DateMDYS(t));
        }
        static const char* kStat[] = {"Average", "Accumulation", "Maximum", "Minimum", "Difference",
                                      "Root mean square", "Standard deviation", "Covariance"};
        w.Line("PDS-S4", "Statistical process",
               CodeText(f.statProcess, f.statProcess >= 0 && f.statProcess < 8 ? kStat[f.statProcess] : nullptr));
    }
}

void MetaPds1(MetaWriter& w, const Field& f) {
    w.Line("PDS-S1", "Parameter Tables Version", Fmt("%ld", f.tableVersion));
    w.Line("PDS-S1", "Originating center", CodeText(f.centre, CentreName(f.centre)));
    w.Line("PDS-S1", "Originating sub-center", Fmt("%ld", f.subCentre));
    w.Line("PDS-S1", "Generation process", Fmt("%ld", f.fcstProcess));
    w.Line("PDS-S1", "Grid Identification Number", Fmt("%ld", f.gridId));
    w.Line("PDS-S1", "Indicator of parameter and units", Fmt("%ld (%s)", f.number, f.comment.c_str()));
    w.Line("PDS-S1", "Output grid, (COMPUTED) english unit is", "[" + EnglishUnit(f) + "]");
    w.Line("PDS-S1", "Type of fixed surface", Fmt("%ld", f.surf1Type));
    w.Line("PDS-S1", "Value of fixed surface", Fmt("%f", f.surf1Value));
    w.Line("PDS-S1", "Reference Time", DateMDYS(f.refTime));
    w.Line("PDS-S1", "Valid Time", DateMDYS(f.validTime));
    w.Line("PDS-S1", "P1 Time", Fmt("%ld", f.p1));
    w.Line("PDS-S1", "P2 Time", Fmt("%ld", f.p2));
    w.Line("PDS-S1", "Time range indicator", Fmt("%ld", f.timeRangeIndicator));
    w.Line("PDS-S1", "Number included in average", Fmt("%ld", f.numberIncluded));
    w.Line("PDS-S1", "Number missing from average or accumulation", Fmt("%ld", f.numberMissingAvg));
}

const char* ProjectionName(GridKind k) {
    switch (k) {
    case GridKind::LatLon: return "Latitude/Longitude";
    case GridKind::Mercator: return "Mercator";
    case GridKind::Polar: return "Polar Stereographic";
    case GridKind::Lambert: return "Lambert Conformal";
    case GridKind::Unsupported: break;
    }
    return "Unknown";
}

void MetaGds(MetaWriter& w, const Field& f) {
    const GridInfo& g = f.grid;
    w.Line("GDS", "Number of Points", Fmt("%ld", g.numPoints));
    w.Line("GDS", "Projection Type", Fmt("%ld (%s)", g.code, ProjectionName(g.kind)));
    if (g.oblate) {
        w.Line("GDS", "Shape of Earth", "oblate spheroid");
        w.Line("GDS", "semi Major axis", Fmt("%f (km)", g.majorKm));
        w.Line("GDS", "semi Minor axis", Fmt("%f (km)", g.minorKm));
    } else {
        w.Line("GDS", "Shape of Earth", "sphere");
        w.Line("GDS", "Radius", Fmt("%f (km)", g.radiusKm));
    }
    w.Line("GDS", "Nx (Number of points on parallel)", Fmt("%ld", g.nx));
    w.Line("GDS", "Ny (Number of points on meridian)", Fmt("%ld", g.ny));
    w.Line("GDS", "Lat1", Fmt("%f", g.lat1));
    w.Line("GDS", "Lon1", Fmt("%f", g.lon1));
    w.Line("GDS", "u/v vectors relative to", g.uvRelativeToGrid ? "grid" : "easterly/northerly");
    bool latlon = g.kind == GridKind::LatLon;
    if (latlon || g.kind == GridKind::Mercator) {
        w.Line("GDS", "Lat2", Fmt("%f", g.lat2));
        w.Line("GDS", "Lon2", Fmt("%f", g.lon2));
    }
    const char* unit = latlon ? "(degrees)" : "(m)";
    w.Line("GDS", "Dx", Fmt("%f %s", g.dx, unit));
    w.Line("GDS", "Dy", Fmt("%f %s", g.dy, unit));
    w.Line("GDS", f.edition == 2 ? "Input GRIB2 grid, scan mode" : "Input GRIB1 grid, scan mode", ScanBits(g.scanMode));
    w.Line("GDS", "Output grid, scan mode", ScanBits(64));
    w.Line("GDS", "(.flt file grid), scan mode", ScanBits(0));
    w.Line("GDS", "Output grid, scan i/x direction", "positive");
    w.Line("GDS", "Output grid, scan j/y direction", "positive");
    w.Line("GDS", "(.flt file grid), scan j/y direction", "negative");
    w.Line("GDS", "Output grid, consecutive points in", "i/x direction");
    w.Line("GDS", "Output grid, adjacent rows scan in", "same direction");
    if (!latlon) {
        w.Line("GDS", "MeshLat", Fmt("%f", g.laD));
        w.Line("GDS", "OrientLon", Fmt("%f", g.loV));
        if (g.kind != GridKind::Mercator) {
            w.Line("GDS", "Which pole is on the plane", g.southPole ? "South" : "North");
            w.Line("GDS", "bi-polar projection", g.bipolar ? "Yes" : "No");
        }
        double t1 = g.kind == GridKind::Mercator ? g.laD : g.latin1;
        double t2 = g.kind == GridKind::Mercator ? g.laD : g.latin2;
        w.Line("GDS", "Tangent Lat1", Fmt("%f", t1));
        w.Line("GDS", "Tangent Lat2", Fmt("%f", t2));
        w.Line("GDS", "Southern Lat", Fmt("%f", g.southLat));
        w.Line("GDS", "Southern Lon", Fmt("%f", g.southLon));
    }
}

void MetaInfo(MetaWriter& w, const Field& f, const FieldValues& v) {
    w.Line("Info", "Packing that was used", CodeText(f.packing, PackingName(f.packing)));
    w.Line("Info", "Decimal Scale Factor", Fmt("%ld", f.decimalScale));
    w.Line("Info", "Binary Scale Factor", Fmt("%ld", f.binaryScale));
    w.Line("Info", "Original field type", CodeText(f.originalType, f.originalType == 0 ? "Floating point"
                                                                    : f.originalType == 1 ? "Integer" : nullptr));
    if (v.hasMissing) {
        w.Line("Info", "Missing value management", "1 (Primary missing value included with data)");
        w.Line("Info", "Primary missing value", Fmt("%f", RoundHalfUp(v.missing, 3)));
    } else {
        w.Line("Info", "Missing value management", "0 (No explicit missing value included with data)");
    }
    w.Line("Info", "Detected number of Missing", Fmt("%ld", v.missingCount));
    if (v.anyValid) {
        w.Line("Info", "Field minimum value", Fmt("%f", RoundHalfUp(v.min, 3)));
        w.Line("Info", "Field maximum value", Fmt("%f", RoundHalfUp(v.max, 3)));
    } else if (v.hasMissing) {
        w.Line("Info", "Field minimum value", Fmt("%f", RoundHalfUp(v.missing, 3)));
        w.Line("Info", "Field maximum value", Fmt("%f", RoundHalfUp(v.missing, 3)));
    }
}

Selection MakeSelection(const Options& opt) { return Selection{opt.msg, opt.subMsg}; }

void ApplyUnits(const Options& opt, Field& f) {
    if (!opt.english) f.conv = Conversion::None;
}

std::string MetaText(const Field& f, const FieldValues& v) {
    MetaWriter w;
    if (f.edition == 2)
        MetaPds2(w, f);
    else
        MetaPds1(w, f);
    MetaGds(w, f);
    MetaInfo(w, f, v);
    return std::move(w.text);
}

int Convert(const Options& opt) {
    std::vector<std::string> errors;
    std::string name = opt.out.empty() ? opt.input : opt.out;
    std::string metaPath = ReplaceExtension(name, "txt");
    bool ok = WalkFields(opt.input, MakeSelection(opt), true, "Grib2Convert", [&](codes_handle* h, Field& f) {
        ApplyUnits(opt, f);
        FieldValues v = ReadValues(h, f);
        if (!opt.met) return;
        const std::string text = MetaText(f, v);
        if (!WriteText(metaPath, text)) throw DecodeError{{"ERROR: Problems opening " + metaPath + " for write."}};
    }, &errors);
    if (!ok) {
        PrintLines(errors);
        return 1;
    }
    return 0;
}

// ---- grid data --------------------------------------------------------------------------------

int Data(const Options& opt) {
    std::vector<std::string> errors;
    if (opt.index.empty()) {
        PrintLines({"ERROR: -Data requires -Index"});
        return 1;
    }
    std::string name = opt.out.empty() ? opt.input : opt.out;
    std::string dataPath = ReplaceExtension(name, "dat");
    // The grid file is made anew: a failed run leaves none (never a stale or half-written one).
    std::remove(dataPath.c_str());
    const std::string partPath = dataPath + ".part";
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(partPath.c_str(), "wb"), std::fclose);
    SetPartialFile(out ? partPath.c_str() : nullptr);
    if (!out) {
        PrintLines({"ERROR: Problems opening " + dataPath + " for write."});
        return 1;
    }
    bool ok = WalkFields(opt.input, MakeSelection(opt), true, "Grib2Database", [&](codes_handle* h, Field& f) {
        ApplyUnits(opt, f);
        static_assert(sizeof(float) == 4, "float32 grid");
        // The grid is little-endian float32, which is the machine order here: large writes of whole rows.
        GridSink sink = [&](const float* data, size_t count) {
            if (std::fwrite(data, sizeof(float), count, out.get()) != count)
                throw DecodeError{{"ERROR: Problems writing " + dataPath}};
        };
        ReadValues(h, f, false, &sink);
    }, &errors);
    bool closed = std::fclose(out.release()) == 0;
    const bool renamed = ok && closed && std::rename(partPath.c_str(), dataPath.c_str()) == 0;
    SetPartialFile(nullptr);
    if (!renamed) {
        std::remove(partPath.c_str());
        if (ok) errors.push_back("ERROR: Problems writing " + dataPath);
        PrintLines(errors);
        return 1;
    }
    // The index is not read by anyone; an empty file stands for it.
    WriteText(opt.index, "");
    return 0;
}

// ---- one frame: metadata and values in one pass ----------------------------------------------

// The metadata text of `-C -msg N+1 -Met` and the grid of `-Data -msg N`, from one walk of the
// file when N is 0 (the first field of the walk is message 1's). Errors are printed as the two
// commands would print them.
}  // namespace

int Frame(const Options& opt, FrameOutput* out) {
    std::vector<std::string> errors;
    std::string meta;
    bool haveMeta = false;
    const int metaMsg = opt.msg + 1;
    std::string values;
    auto takeMeta = [&](codes_handle* h, Field& f, const FieldValues* known) {
        if (!opt.met || haveMeta || f.msgNum != metaMsg || f.fieldNum != 0) return;
        meta = MetaText(f, known ? *known : ReadValues(h, f));
        haveMeta = true;
    };
    bool ok = WalkFields(opt.input, MakeSelection(opt), true, "Grib2Database", [&](codes_handle* h, Field& f) {
        ApplyUnits(opt, f);
        GridSink sink = [&](const float* data, size_t count) {
            values.append(reinterpret_cast<const char*>(data), count * sizeof(float));
        };
        FieldValues v = ReadValues(h, f, false, &sink);
        takeMeta(h, f, &v);
    }, &errors);
    std::vector<std::string> metaErrors;
    if (opt.met && !haveMeta) {
        Options m = opt;
        m.msg = metaMsg;
        m.subMsg = -1;
        WalkFields(opt.input, MakeSelection(m), true, "Grib2Convert", [&](codes_handle* h, Field& f) {
            ApplyUnits(opt, f);
            takeMeta(h, f, nullptr);
        }, &metaErrors);
    }
    PrintLines(metaErrors);
    if (!ok) PrintLines(errors);
    out->haveMeta = haveMeta;
    out->metaText = std::move(meta);
    out->haveValues = ok;
    if (ok) out->values = std::move(values);
    return ok && (haveMeta || !opt.met) ? 0 : 1;
}

namespace {

// ---- probe ------------------------------------------------------------------------------------

struct ProbePoint {
    double a = 0, b = 0;
    std::string label;  // printed instead of (X,Y,lat,lon) without -nLabel
};

std::vector<ProbePoint> ReadPointFile(const std::string& path, bool* ok) {
    std::vector<ProbePoint> pts;
    std::ifstream in(path, std::ios::binary);
    *ok = static_cast<bool>(in);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> tok;
        std::string cur;
        for (char c : line) {
            if (c == ',') {
                tok.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        tok.push_back(cur);
        if (tok.size() == 1 && tok[0].empty()) continue;
        if (!tok[0].empty() && tok[0][0] == '#') continue;
        for (auto& t : tok)
            if (!t.empty() && t.back() == '\r') t.pop_back();
        if (tok.size() >= 3)
            pts.push_back({std::atof(tok[1].c_str()), std::atof(tok[2].c_str()), tok[0]});
        else if (tok.size() == 2)
            pts.push_back({std::atof(tok[0].c_str()), std::atof(tok[1].c_str()), "(" + tok[0] + "," + tok[1] + ")"});
    }
    return pts;
}

int Probe(const Options& opt) {
    if (!opt.cells) {
        PrintLines({"ERROR: only cell probes (-cells true) are supported by this build"});
        return 1;
    }
    std::vector<ProbePoint> pts;
    for (auto& p : opt.points) pts.push_back({p.first, p.second, Fmt("(%f,%f)", p.first, p.second)});
    if (!opt.pntFile.empty()) {
        bool ok = false;
        auto filePts = ReadPointFile(opt.pntFile, &ok);
        if (!ok) {
            PrintLines({"ERROR: Problems opening " + opt.pntFile + " for read."});
            return 1;
        }
        pts.insert(pts.end(), filePts.begin(), filePts.end());
    }
    if (pts.empty()) {
        PrintLines({"ERROR: no points to probe"});
        return 1;
    }
    std::string text = "Location, Element[Unit], refTime, validTime, Value\r\n";
    std::vector<std::string> errors;
    Selection sel = MakeSelection(opt);
    bool ok = WalkFields(opt.input, sel, true, "GRIB2Probe", [&](codes_handle* h, Field& f) {
        ApplyUnits(opt, f);
        FieldValues v = ReadValues(h, f, true);
        std::string elem = f.abbrev + "[" + EnglishUnit(f) + "]";
        std::string ref = DateCompact(f.refTime), valid = DateCompact(f.validTime);
        for (const ProbePoint& p : pts) {
            long y = static_cast<long>(p.a), x = static_cast<long>(p.b);  // truncated toward zero
            double lat, lon;
            CellToLatLon(f.grid, x, y, &lat, &lon);
            double value = v.missing;
            if (x >= 1 && y >= 1 && x <= f.grid.nx && y <= f.grid.ny)
                value = v.exact[static_cast<size_t>(y - 1) * f.grid.nx + static_cast<size_t>(x - 1)];
            std::string label = opt.nLabel ? Fmt("(%f,%f,%f,%f)", static_cast<double>(x), static_cast<double>(y),
                                                 RoundHalfUp(lat, 6), RoundHalfUp(lon, 6))
                                           : p.label;
            text += Fmt("%s, %s, %s, %s, %.3f\r\n", label.c_str(), elem.c_str(), ref.c_str(), valid.c_str(),
                        RoundHalfUp(value, 3));
        }
    }, &errors);
    if (!ok) {
        PrintLines(errors);
        return 1;
    }
    if (opt.out.empty()) {
        Print(text);
        return 0;
    }
    std::string path = ReplaceExtension(opt.out, "prb");
    if (!WriteText(path, text)) {
        PrintLines({"ERROR: Problems opening " + path + " for write."});
        return 1;
    }
    return 0;
}

int Version() {
    Print(Fmt("degrib\r\nVersion: %s (ecCodes %s)\r\nCompile Date: %s\r\n"
              "Decoder: the viewer's GRIB decoder, built on ecCodes\r\n",
              kVersion, ECCODES_VERSION_STR, __DATE__));
    return 0;
}

bool ParseInt(const std::string& s, int* v) {
    char* end = nullptr;
    long x = std::strtol(s.c_str(), &end, 10);
    if (end == s.c_str() || *end) return false;
    *v = static_cast<int>(x);
    return true;
}

}  // namespace

std::string ReplaceExtension(const std::string& name, const std::string& ext) {
    if (name.size() < 3) return name + "." + ext;
    return name.substr(0, name.size() - 3) + ext;
}

bool ParseArgs(const std::vector<std::string>& args, Options* opt, std::string* error) {
    auto need = [&](size_t& i, std::string* value) {
        if (i + 1 >= args.size()) {
            *error = "Option " + args[i] + " needs a value";
            return false;
        }
        *value = args[++i];
        return true;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string v;
        if (a.empty()) continue;
        if (a[0] != '-' || a.size() == 1) {
            if (opt->input.empty()) {
                opt->input = a;
                continue;
            }
            *error = "Unexpected argument " + a;
            return false;
        }
        if (a == "-V") {
            if (opt->command == Command::None) opt->command = Command::Version;
        } else if (a == "-I") {
            opt->command = Command::Inventory;
        } else if (a == "-C") {
            opt->command = Command::Convert;
        } else if (a == "-Data") {
            opt->command = Command::Data;
        } else if (a == "-P") {
            opt->command = Command::Probe;
        } else if (a == "-Frame") {
            opt->command = Command::Frame;
        } else if (a == "-in") {
            if (!need(i, &opt->input)) return false;
        } else if (a == "-out") {
            if (!need(i, &opt->out)) return false;
        } else if (a == "-Index") {
            if (!need(i, &opt->index)) return false;
        } else if (a == "-pntFile") {
            if (!need(i, &opt->pntFile)) return false;
        } else if (a == "-pnt") {
            if (!need(i, &v)) return false;
            auto comma = v.find(',');
            if (comma == std::string::npos) {
                *error = "Bad -pnt value " + v;
                return false;
            }
            opt->points.emplace_back(std::atof(v.substr(0, comma).c_str()), std::atof(v.substr(comma + 1).c_str()));
        } else if (a == "-msg") {
            if (!need(i, &v)) return false;
            if (v == "all") {
                opt->msg = 0;
                continue;
            }
            auto dot = v.find('.');
            if (!ParseInt(v.substr(0, dot), &opt->msg) || opt->msg < 0 ||
                (dot != std::string::npos && !ParseInt(v.substr(dot + 1), &opt->subMsg))) {
                *error = "Bad -msg value " + v;
                return false;
            }
        } else if (a == "-Interp") {
            if (i + 1 < args.size() && (args[i + 1] == "1" || args[i + 1] == "2" || args[i + 1] == "near" ||
                                        args[i + 1] == "bilinear"))
                ++i;
        } else if (a == "-cells") {
            if (!need(i, &v)) return false;
            opt->cells = v != "false";
        } else if (a == "-pntStyle") {
            if (!need(i, &v)) return false;
            ParseInt(v, &opt->pntStyle);
        } else if (a == "-Unit") {
            if (!need(i, &v)) return false;
            opt->english = !(v == "m" || v == "n" || v == "metric" || v == "none");
        } else if (a == "-Decimal") {
            if (!need(i, &v)) return false;
        } else if (a == "-Met") {
            opt->met = true;
        } else if (a == "-nMet") {
            opt->met = false;
        } else if (a == "-nLabel") {
            opt->nLabel = true;
        }
        // Other switches (-Cube, -nMSB, -revFlt, -Flt, ...) need nothing here.
    }
    if (opt->command == Command::None) opt->command = Command::Version;
    if (opt->command != Command::Version && opt->input.empty()) {
        *error = "No input GRIB file was given";
        return false;
    }
    return true;
}

int Run(const Options& opt) {
    switch (opt.command) {
    case Command::Version:
    case Command::None: return Version();
    case Command::Inventory: return Inventory(opt);
    case Command::Convert: return Convert(opt);
    case Command::Data: return Data(opt);
    case Command::Probe: return Probe(opt);
    case Command::Frame: {
        // Values are handed over in serve mode only; on the command line the frame is checked.
        FrameOutput out;
        return Frame(opt, &out);
    }
    }
    return 0;
}

}  // namespace degrib
