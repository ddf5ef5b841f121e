/*
 * Decodes one GRIB1 or GRIB2 message, through an ecCodes handle, into a Field record and then into
 * a float32 grid. ReadField reads times, parameter identity, level, grid geometry and packing
 * settings through GetL and GetD, which fall back to defaults when a key is absent; with
 * strictGrid it also rejects impossible times, unsupported templates and mismatched grids.
 * ReadValues needs that Field first (grid size, scan mode, unit conversion, scale factors). It
 * unpacks the values with a sentinel for missing points, converts units and picks one missing
 * value outside the data range. It then reorders points so rows run south to north, either into
 * FieldValues::grid or in chunks to a GridSink.
 */
#include "field.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

namespace degrib {

namespace {

// ReadValues installs this as the handle's missingValue before unpacking and compares each value
// to it exactly, so a real value equal to it would be counted as missing.
constexpr double kSentinel = -1.0e300;  // what ecCodes hands back for missing points
// No model forecasts this far; a longer forecast time is a damaged product definition.
constexpr double kMaxForecastHours = 100000;

// Any ecCodes error, including an absent key, yields dflt, so nested calls such as GetL(h, "Ni",
// GetL(h, "Nx", 0)) chain fallbacks instead of failing.
long GetL(codes_handle* h, const char* key, long dflt) {
    long v = 0;
    if (codes_get_long(h, key, &v) != 0) return dflt;
    return v;
}

double GetD(codes_handle* h, const char* key, double dflt) {
    double v = 0;
    if (codes_get_double(h, key, &v) != 0) return dflt;
    return v;
}

bool Has(codes_handle* h, const char* key) { return codes_is_defined(h, key) != 0; }

// A lookup error counts as missing, so an absent scale factor is treated the same as one coded as
// missing.
bool Missing(codes_handle* h, const char* key) {
    int err = 0;
    int m = codes_is_missing(h, key, &err);
    return err != 0 || m != 0;
}

// Splits YYYYMMDD and HHMM by decimal division: tm_year is YYYY minus 1900, tm_mon is MM minus 1,
// and a time of 1230 gives hour 12, minute 30. Nothing is range-checked here; PlausibleTime does
// that.
std::tm MakeTm(long date, long time) {
    std::tm t{};
    t.tm_year = static_cast<int>(date / 10000) - 1900;
    t.tm_mon = static_cast<int>((date / 100) % 100) - 1;
    t.tm_mday = static_cast<int>(date % 100);
    t.tm_hour = static_cast<int>(time / 100);
    t.tm_min = static_cast<int>(time % 100);
    return t;
}

// A calendar date YYYYMMDD and time HHMM that can exist.
bool PlausibleTime(long date, long time) {
    const long y = date / 10000, m = (date / 100) % 100, d = date % 100;
    // Every out-of-range part is rejected before kDays is indexed, so m - 1 is always 0 to 11.
    if (date < 0 || time < 0 || y < 1 || m < 1 || m > 12 || d < 1 || time / 100 > 23 || time % 100 > 59) return false;
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian rule: 1900 is not leap (divisible by 100, not by 400), 2000 is; February takes 28
    // in non-leap years and the table's 29 otherwise.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= (m == 2 && !leap ? 28 : kDays[m - 1]);
}

// Hours in one step of a GRIB2 time-range unit (code table 4.4) or a GRIB1 unit (table 4).
double UnitHours(long unit, long edition) {
    // The two editions share codes for minutes, hours, days and 3, 6 and 12 hour steps, but
    // seconds are 254 in GRIB1 and 13 in GRIB2; any unknown code counts as one hour.
    if (edition == 1) {
        switch (unit) {
        case 0: return 1.0 / 60;
        case 1: return 1;
        case 2: return 24;
        case 10: return 3;
        case 11: return 6;
        case 12: return 12;
        case 254: return 1.0 / 3600;
        default: return 1;
        }
    }
    switch (unit) {
    case 0: return 1.0 / 60;
    case 1: return 1;
    case 2: return 24;
    // Months count as 30 days and years as 365, so unit 3 with a count of 2 gives 1440 hours.
    case 3: return 24 * 30;
    case 4: return 24 * 365;
    case 10: return 3;
    case 11: return 6;
    case 12: return 12;
    case 13: return 1.0 / 3600;
    default: return 1;
    }
}

// "%f" with trailing zeros and a trailing '.' removed.
std::string TrimNumber(double v) {
    char buf[64];
    // "%f" always prints six decimals: 2.500000 becomes "2.5", 850.000000 becomes "850", and a
    // tiny negative such as -0.0000001 prints "-0.000000", trims to "-0" and is normalised to "0".
    std::snprintf(buf, sizeof buf, "%f", v);
    std::string s = buf;
    // Without a decimal point (for example "inf") no zeros are stripped, so integer digits are
    // never removed.
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
    }
    if (s == "-0") s = "0";
    return s;
}

// The first table applies to every centre; the 200-series local names are given only for centre 7,
// otherwise nullptr, which callers render as RESERVED(n).
const char* Grib2SurfaceName(long t, long centre) {
    switch (t) {
    case 1: return "SFC"; case 2: return "CBL"; case 3: return "CTL"; case 4: return "0DEG";
    case 5: return "ADCL"; case 6: return "MWSL"; case 7: return "TRO"; case 8: return "NTAT";
    case 9: return "SEAB"; case 20: return "TMPL"; case 100: return "ISBL"; case 101: return "MSL";
    case 102: return "GPML"; case 103: return "HTGL"; case 104: return "SIGL"; case 105: return "HYBL";
    case 106: return "DBLL"; case 107: return "THEL"; case 108: return "SPDL"; case 109: return "PVL";
    case 111: return "EtaL"; case 114: return "SNOWLVL"; case 117: return "unknown"; case 160: return "DBSL";
    case 255: return "MISSING";
    default: break;
    }
    if (centre != 7) return nullptr;
    switch (t) {
    case 200: return "EATM"; case 201: return "EOCN"; case 204: return "HTFL"; case 206: return "GCBL";
    case 207: return "GCTL"; case 209: return "BCBL"; case 210: return "BCTL"; case 211: return "BCY";
    case 212: return "LCBL"; case 213: return "LCTL"; case 214: return "LCY"; case 215: return "CEIL";
    case 222: return "MCBL"; case 223: return "MCTL"; case 224: return "MCY"; case 232: return "HCBL";
    case 233: return "HCTL"; case 234: return "HCY"; case 235: return "OITL"; case 236: return "OLYR";
    case 237: return "OBML"; case 238: return "OBIL"; case 242: return "CCBL"; case 243: return "CCTL";
    case 244: return "CCY"; case 245: return "LLTW"; case 246: return "MTHE"; case 247: return "EHLT";
    case 248: return "SCBL"; case 249: return "SCTL"; case 251: return "DCBL"; case 252: return "DCTL";
    case 253: return "LBLSW"; case 254: return "HTLSW";
    default: return nullptr;
    }
}

// GRIB1 level types (NCEP ON388 table 3); `layer` tells whether the level octets hold two values.
const char* Grib1LevelName(long t, bool* layer) {
    *layer = false;
    // Single-level types leave *layer false; the second switch covers types whose octets hold a
    // top and a bottom, and an unknown type resets *layer to false so the caller reads a single
    // level.
    switch (t) {
    case 1: return "SFC"; case 2: return "CBL"; case 3: return "CTL"; case 4: return "0DEG";
    case 5: return "ADCL"; case 6: return "MWSL"; case 7: return "TRO"; case 8: return "NTAT";
    case 9: return "SEAB"; case 20: return "TMPL"; case 100: return "ISBL"; case 102: return "MSL";
    case 103: return "GPML"; case 105: return "HTGL"; case 107: return "SIGL"; case 109: return "HYBL";
    case 111: return "DBLL"; case 113: return "THEL"; case 115: return "SPDL"; case 117: return "PVL";
    case 119: return "ETAL"; case 125: return "HGLH"; case 160: return "DBSL"; case 200: return "EATM";
    case 201: return "EOCN"; case 204: return "HTFL"; case 206: return "GCBL"; case 207: return "GCTL";
    case 209: return "BCBL"; case 210: return "BCTL"; case 211: return "BCY"; case 212: return "LCBL";
    case 213: return "LCTL"; case 214: return "LCY"; case 215: return "CEIL"; case 222: return "MCBL";
    case 223: return "MCTL"; case 224: return "MCY"; case 232: return "HCBL"; case 233: return "HCTL";
    case 234: return "HCY"; case 242: return "CCBL"; case 243: return "CCTL"; case 244: return "CCY";
    case 245: return "LLTW"; case 246: return "MTHE"; case 247: return "EHLT"; case 248: return "SCBL";
    case 249: return "SCTL"; case 251: return "DCBL"; case 252: return "DCTL";
    default: break;
    }
    *layer = true;
    switch (t) {
    case 101: return "ISBY"; case 104: return "GPMY"; case 106: return "HTGY"; case 108: return "SIGY";
    case 110: return "HYBY"; case 112: return "DBLY"; case 114: return "THEY"; case 116: return "SPDY";
    case 120: return "ETAY"; case 121: return "IBSY"; case 128: return "SGYH"; case 141: return "IBYM";
    default: *layer = false; return nullptr;
    }
}

// Builds the level text as "value-NAME" or "first-second-NAME"; for example type 106 with first
// value 0 and second value 1 scaled by factor 1 gives "0-0.1-DBLL".
void ReadLevel2(codes_handle* h, Field& f) {
    // Templates without fixed surfaces keep the Field's default surface values and get this fixed
    // label.
    if (!Has(h, "typeOfFirstFixedSurface")) {
        f.level = "0 undefined";
        return;
    }
    f.surf1Type = GetL(h, "typeOfFirstFixedSurface", 255);
    f.surf2Type = GetL(h, "typeOfSecondFixedSurface", 255);
    // Either half missing makes the value missing; the label then shows "0" for it.
    f.surf1Missing = Missing(h, "scaleFactorOfFirstFixedSurface") || Missing(h, "scaledValueOfFirstFixedSurface");
    if (!f.surf1Missing)
        f.surf1Value = GetL(h, "scaledValueOfFirstFixedSurface", 0) *
                       std::pow(10.0, -GetL(h, "scaleFactorOfFirstFixedSurface", 0));
    // A second surface of type 255 means no second surface, whatever its value octets hold.
    f.surf2Missing = f.surf2Type == 255 || Missing(h, "scaleFactorOfSecondFixedSurface") ||
                     Missing(h, "scaledValueOfSecondFixedSurface");
    if (!f.surf2Missing)
        f.surf2Value = GetL(h, "scaledValueOfSecondFixedSurface", 0) *
                       std::pow(10.0, -GetL(h, "scaleFactorOfSecondFixedSurface", 0));
    std::string v1 = f.surf1Missing ? "0" : TrimNumber(f.surf1Value);
    // Needs f.centre, so ReadField must set it before calling this.
    const char* name = Grib2SurfaceName(f.surf1Type, f.centre);
    std::string nm = name ? name : "RESERVED(" + std::to_string(f.surf1Type) + ")";
    if (!f.surf2Missing)
        f.level = v1 + "-" + TrimNumber(f.surf2Value) + "-" + nm;
    else
        f.level = v1 + "-" + nm;
}

// GRIB1 levels are whole numbers; layer types print top then bottom, e.g. top 10 and bottom 40
// give "10-40-" followed by the name, and unknown types print as a single RESERVED(n) level.
void ReadLevel1(codes_handle* h, Field& f) {
    f.surf1Type = GetL(h, "indicatorOfTypeOfLevel", 1);
    bool layer = false;
    const char* name = Grib1LevelName(f.surf1Type, &layer);
    std::string nm = name ? name : "RESERVED(" + std::to_string(f.surf1Type) + ")";
    if (layer) {
        long top = GetL(h, "topLevel", 0), bottom = GetL(h, "bottomLevel", 0);
        f.surf1Value = static_cast<double>(top);
        f.surf2Value = static_cast<double>(bottom);
        f.surf1Missing = f.surf2Missing = false;
        f.level = std::to_string(top) + "-" + std::to_string(bottom) + "-" + nm;
    } else {
        long lv = GetL(h, "level", 0);
        f.surf1Value = static_cast<double>(lv);
        f.surf1Missing = false;
        f.level = std::to_string(lv) + "-" + nm;
    }
}

// Accumulated quantities carry their period in their name ("APCP06", "06 hr Total precipitation").
bool IsPeriodNamed2(const Field& f) {
    // Only these discipline, category and number triples match; ReadParameter then appends the
    // period to the abbreviation and prefixes it to the comment.
    return (f.discipline == 0 && f.category == 1 && f.number == 8) ||
           (f.discipline == 0 && f.category == 19 && (f.number == 2 || f.number == 203)) ||
           (f.discipline == 1 && f.category == 1 && f.number == 2);
}

// Looks up the parameter, then decorates abbrev and comment: an accumulation over 6 hours turns
// "APCP" into "APCP06" with comment "06 hr ..."; probability templates become "Prob..." in
// percent.
void ReadParameter(codes_handle* h, const ParamTables& tables, Field& f, double periodHours) {
    const ParamInfo* p = nullptr;
    if (f.edition == 2) {
        // The centre is passed so centre-local entries can be matched.
        p = tables.Find2(f.discipline, f.category, f.number, f.centre);
        // Master table version 255: only the local table applies.
        if (f.masterVersion == 255 && p && !(f.category >= 192 || f.number >= 192)) p = nullptr;
    } else {
        // GRIB1 parameters are keyed by table2Version, parameter number and centre.
        p = tables.Find1(f.tableVersion, f.number, f.centre);
    }
    // Unknown parameters keep no conversion and get a name built from their codes.
    if (!p) {
        f.abbrev = "unknown";
        f.gribUnit = "-";
        if (f.edition == 2)
            f.longName = "(prodType " + std::to_string(f.discipline) + ", cat " + std::to_string(f.category) +
                         ", subcat " + std::to_string(f.number) + ")";
        else
            f.longName = "(table " + std::to_string(f.tableVersion) + ", param " + std::to_string(f.number) + ")";
        // The comment must not add comma fields to the listing.
        for (char& c : f.longName)
            if (c == ',') c = ';';
        // The unit of an unknown parameter is shown as "-".
        f.comment = f.longName + " [-]";
        return;
    }
    f.abbrev = p->abbrev;
    f.longName = p->name;
    f.gribUnit = p->unit;
    f.conv = p->conv;
    std::string prefix;
    // In GRIB1 only parameter numbers 61, 62 and 63 carry their period in the name.
    bool periodNamed = f.edition == 2 ? IsPeriodNamed2(f) : (f.number == 61 || f.number == 62 || f.number == 63);
    if (periodNamed) {
        char buf[32];
        // Rounding absorbs unit conversion noise, e.g. 360 minutes times 1/60 yields 6.
        long hours = std::lround(periodHours);
        // Years are tested first, so 8760 hours prints "01 yr" and 17520 "02 yr"; 720 hours prints
        // "01 mon" only for GRIB2, and GRIB1 prints "720 hr".
        if (hours % (24 * 365) == 0 && hours >= 24 * 365)
            std::snprintf(buf, sizeof buf, "%02ld yr", hours / (24 * 365));
        else if (hours % (24 * 30) == 0 && hours >= 24 * 30 && f.edition == 2)
            std::snprintf(buf, sizeof buf, "%02ld mon", hours / (24 * 30));
        else
            std::snprintf(buf, sizeof buf, "%02ld hr", hours);
        std::string nn = buf;
        // Only the digits before the space join the abbreviation: "06 hr" adds "06".
        f.abbrev += nn.substr(0, nn.find(' '));
        prefix = nn + " ";
    }
    f.comment = prefix + f.longName + " [" + f.gribUnit + "]";
    // Templates 5 and 9 describe an event; the limits are scaled like surface values, e.g.
    // probability type 1 with upper scaled value 254 and factor 1 yields " > 25.4".
    if (f.edition == 2 && (f.pdtn == 5 || f.pdtn == 9)) {
        // Probability products hold percentages of an event, whatever the parameter's own unit.
        auto limit = [&](const char* sf, const char* sv) {
            // A missing limit prints "?" rather than a number.
            if (Missing(h, sv)) return std::string("?");
            return TrimNumber(GetL(h, sv, 0) * std::pow(10.0, -GetL(h, sf, 0)));
        };
        std::string lower = limit("scaleFactorOfLowerLimit", "scaledValueOfLowerLimit");
        std::string upper = limit("scaleFactorOfUpperLimit", "scaledValueOfUpperLimit");
        std::string event;
        // An unknown probabilityType leaves the event text empty.
        switch (GetL(h, "probabilityType", 255)) {
        case 0: event = " < " + lower; break;
        case 1: event = " > " + upper; break;
        case 2: event = " >= " + lower + " and < " + upper; break;
        case 3: event = " > " + lower; break;
        case 4: event = " < " + upper; break;
        default: break;
        }
        f.abbrev = "Prob" + f.abbrev;
        f.comment = prefix + "Prob of " + f.longName + event + " [%]";
        f.gribUnit = "%";
        // No unit conversion may touch percentages.
        f.conv = Conversion::None;
    }
}

// Maps the grid code to a GridKind; the codes differ by edition, so polar stereographic is 20 in
// GRIB2 and 5 in GRIB1. Unsupported grids still get sizes and corners; ReadField rejects them only
// under strictGrid.
void ReadGrid(codes_handle* h, Field& f) {
    GridInfo& g = f.grid;
    if (f.edition == 2) {
        g.code = GetL(h, "gridDefinitionTemplateNumber", -1);
        switch (g.code) {
        case 0: g.kind = GridKind::LatLon; break;
        case 10: g.kind = GridKind::Mercator; break;
        case 20: g.kind = GridKind::Polar; break;
        case 30: g.kind = GridKind::Lambert; break;
        default: g.kind = GridKind::Unsupported; break;
        }
    } else {
        g.code = GetL(h, "dataRepresentationType", -1);
        switch (g.code) {
        case 0: g.kind = GridKind::LatLon; break;
        case 1: g.kind = GridKind::Mercator; break;
        case 3: g.kind = GridKind::Lambert; break;
        case 5: g.kind = GridKind::Polar; break;
        default: g.kind = GridKind::Unsupported; break;
        }
    }
    // Quasi-regular grids are recorded here and refused later by ReadField under strictGrid.
    g.quasiRegular = GetL(h, "PLPresent", 0) != 0;
    g.numPoints = GetL(h, "numberOfDataPoints", 0);
    // Ni and Nj are tried first, with Nx and Ny as fallback.
    g.nx = GetL(h, "Ni", GetL(h, "Nx", 0));
    g.ny = GetL(h, "Nj", GetL(h, "Ny", 0));
    // Lambert and polar grids prefer Nx and Ny, keeping the earlier value when absent.
    if (g.kind == GridKind::Lambert || g.kind == GridKind::Polar) {
        g.nx = GetL(h, "Nx", g.nx);
        g.ny = GetL(h, "Ny", g.ny);
    }
    g.lat1 = GetD(h, "latitudeOfFirstGridPointInDegrees", 0);
    g.lon1 = GetD(h, "longitudeOfFirstGridPointInDegrees", 0);
    g.lat2 = GetD(h, "latitudeOfLastGridPointInDegrees", 0);
    g.lon2 = GetD(h, "longitudeOfLastGridPointInDegrees", 0);
    g.scanMode = GetL(h, "scanningMode", 0);
    // Bit 0x08 of the resolution and component flags (ecCodes names it "uvRelativeToGrid" only
    // for some templates, e.g. not for polar stereographic).
    g.uvRelativeToGrid = (GetL(h, "resolutionAndComponentFlags", 0) & 0x08) != 0;
    switch (g.kind) {
    case GridKind::LatLon: {
        // A missing increment becomes -1, then borrows the other axis's increment, then is derived
        // from the corners: lon1 350, lon2 10 and nx 21 give a span of -340 + 360 = 20 and di = 1.
        double di = Missing(h, "iDirectionIncrement") ? -1 : GetD(h, "iDirectionIncrementInDegrees", -1);
        double dj = Missing(h, "jDirectionIncrement") ? -1 : GetD(h, "jDirectionIncrementInDegrees", -1);
        if (di <= 0 && dj > 0) di = dj;
        if (dj <= 0 && di > 0) dj = di;
        if (di <= 0 && g.nx > 1) {
            double span = g.lon2 - g.lon1;
            if (span < 0) span += 360;
            di = span / (g.nx - 1);
        }
        if (dj <= 0 && g.ny > 1) dj = std::fabs(g.lat2 - g.lat1) / (g.ny - 1);
        g.dx = di;
        g.dy = dj;
        break;
    }
    case GridKind::Mercator:
        // Mercator spacing is in metres; LaD falls back to the LatinInDegrees key.
        g.dx = GetD(h, "DiInMetres", 0);
        g.dy = GetD(h, "DjInMetres", 0);
        g.laD = GetD(h, "LaDInDegrees", GetD(h, "LatinInDegrees", 0));
        g.loV = GetD(h, "orientationOfTheGridInDegrees", 0);
        break;
    case GridKind::Polar:
    case GridKind::Lambert: {
        g.dx = GetD(h, "DxInMetres", 0);
        g.dy = GetD(h, "DyInMetres", 0);
        g.loV = GetD(h, "LoVInDegrees", GetD(h, "orientationOfTheGridInDegrees", 0));
        // Bit 0x80 marks the south pole as projection centre and bit 0x40 a bipolar projection.
        long flag = GetL(h, "projectionCentreFlag", 0);
        g.southPole = (flag & 0x80) != 0;
        g.bipolar = (flag & 0x40) != 0;
        if (g.kind == GridKind::Polar) {
            // GRIB1 polar grids have true latitude fixed at 60 degrees (-60 for the south pole);
            // GRIB2 reads LaD, defaulting to 60. Both standard latitudes are set to the pole.
            g.laD = f.edition == 1 ? 60.0 : GetD(h, "LaDInDegrees", 60.0);
            if (g.southPole && f.edition == 1) g.laD = -60.0;
            g.latin1 = g.latin2 = g.southPole ? -90.0 : 90.0;
        } else {
            g.laD = GetD(h, "LaDInDegrees", 0);
            g.latin1 = GetD(h, "Latin1InDegrees", 0);
            g.latin2 = GetD(h, "Latin2InDegrees", 0);
            g.southLat = GetD(h, "latitudeOfSouthernPoleInDegrees", 0);
            g.southLon = GetD(h, "longitudeOfSouthernPoleInDegrees", 0);
            // A GRIB1 Lambert grid without LaD uses its first standard latitude.
            if (f.edition == 1 && !Has(h, "LaDInDegrees")) g.laD = g.latin1;
        }
        break;
    }
    case GridKind::Unsupported: break;
    }
    // Earth shape.
    if (f.edition == 2) {
        // A spherical earth takes the radius key, defaulting to 6367470 m for shape 0 and 6371229
        // m otherwise; an oblate earth also sets radiusKm to its major axis.
        long shape = GetL(h, "shapeOfTheEarth", 6);
        g.oblate = GetL(h, "earthIsOblate", 0) != 0;
        if (g.oblate) {
            g.majorKm = GetD(h, "earthMajorAxis", 6378137.0) / 1000.0;
            g.minorKm = GetD(h, "earthMinorAxis", 6356752.314) / 1000.0;
            g.radiusKm = g.majorKm;
        } else {
            g.radiusKm = GetD(h, "radius", shape == 0 ? 6367470.0 : 6371229.0) / 1000.0;
        }
    } else {
        g.oblate = GetL(h, "earthIsOblate", 0) != 0;
        // GRIB1 has no radius key: centre 7 gets 6371.2 km and others 6367.47 km, with fixed axes
        // for an oblate earth.
        g.radiusKm = f.centre == 7 ? 6371.2 : 6367.47;
        if (g.oblate) {
            g.majorKm = 6378.160;
            g.minorKm = 6356.775;
            g.radiusKm = g.majorKm;
        }
    }
}

}  // namespace

// Halves round toward positive infinity: 100 minutes is 1.666... hours, floor(166.67 + 0.5) = 167
// gives 1.67, and -0.125 gives floor(-12.0) / 100 = -0.12.
double RoundHalfUp(double v, int places) {
    double p = std::pow(10.0, places);
    return std::floor(v * p + 0.5) / p;
}

// Order matters: edition and centre come first because the level and parameter readers use them,
// and the time unit check runs before validityDate is read.
Field ReadField(codes_handle* h, const ParamTables& tables, bool strictGrid) {
    Field f;
    f.edition = GetL(h, "editionNumber", 2);
    f.offset = GetL(h, "offset", 0);
    f.centre = GetL(h, "centre", 0);
    f.subCentre = GetL(h, "subCentre", 0);
    long dataDate = GetL(h, "dataDate", 19700101), dataTime = GetL(h, "dataTime", 0);
    // A damaged time unit sends the library's validity computation into an endless loop.
    auto knownUnit = [&](const char* key) {
        // Absent keys pass; the accepted codes are 0 to 7, 10 to 13, 254 and 255.
        if (!Has(h, key)) return true;
        long u = GetL(h, key, 1);
        return (u >= 0 && u <= 7) || (u >= 10 && u <= 13) || u == 254 || u == 255;
    };
    for (const char* key : {"indicatorOfUnitOfTimeRange", "indicatorOfUnitForTimeRange", "unitOfTimeRange"})
        if (!knownUnit(key))
            throw DecodeError{{"Damaged product definition: time unit " + std::to_string(GetL(h, key, 0)) + " in " + key}};
    // Without validity keys the valid time equals the reference time, so projHours is 0.
    long validDate = GetL(h, "validityDate", dataDate), validTime = GetL(h, "validityTime", dataTime);
    f.refTime = MakeTm(dataDate, dataTime);
    // Seconds are added to the reference time only.
    f.refTime.tm_sec = static_cast<int>(GetL(h, "second", 0));
    f.validTime = MakeTm(validDate, validTime);
    std::tm a = f.refTime, b = f.validTime;
    // timegm reads the tm as UTC and may normalise its argument, so copies are passed to keep
    // refTime and validTime as decoded.
    f.refEpoch = timegm(&a);
    f.validEpoch = timegm(&b);
    // A reference at 00:00 and a valid time at 06:00 the next day give 30 hours.
    f.projHours = RoundHalfUp((static_cast<double>(f.validEpoch) - static_cast<double>(f.refEpoch)) / 3600.0, 2);
    // These checks follow the epoch computation, so non-strict callers still get epochs for
    // impossible dates as timegm normalises them.
    if (strictGrid) {
        if (!PlausibleTime(dataDate, dataTime) || !PlausibleTime(validDate, validTime))
            throw DecodeError{{"ERROR: Damaged product definition: impossible time (reference " + std::to_string(dataDate) +
                               " " + std::to_string(dataTime) + ", valid " + std::to_string(validDate) + " " +
                               std::to_string(validTime) + ")"}};
        if (std::fabs(f.projHours) > kMaxForecastHours)
            throw DecodeError{{"ERROR: Damaged product definition: a forecast of " + std::to_string(f.projHours) + " hours"}};
    }
    double periodHours = 0;
    if (f.edition == 2) {
        f.discipline = GetL(h, "discipline", 0);
        f.category = GetL(h, "parameterCategory", 0);
        f.number = GetL(h, "parameterNumber", 0);
        f.masterVersion = GetL(h, "tablesVersion", 0);
        f.localVersion = GetL(h, "localTablesVersion", 0);
        f.pdtn = GetL(h, "productDefinitionTemplateNumber", 0);
        f.genProcess = GetL(h, "typeOfGeneratingProcess", 255);
        f.bgProcess = GetL(h, "backgroundProcess", 255);
        f.fcstProcess = GetL(h, "generatingProcessIdentifier", 255);
        f.sigRefTime = GetL(h, "significanceOfReferenceTime", 1);
        f.prodStatus = GetL(h, "productionStatusOfProcessedData", 0);
        f.dataType = GetL(h, "typeOfProcessedData", 1);
        // Outside strictGrid any template number is accepted.
        static const long kSupported[] = {0, 1, 2, 5, 6, 7, 8, 9, 10, 11, 12, 15, 30};
        if (strictGrid && std::find(std::begin(kSupported), std::end(kSupported), f.pdtn) == std::end(kSupported))
            throw DecodeError{{"Un-supported Template. " + std::to_string(f.pdtn)}};
        // A forecastTime of 90 in unit 0 (minutes) gives 1.5 hours.
        double unit = UnitHours(GetL(h, "indicatorOfUnitOfTimeRange", 1), 2);
        f.forecastHours = static_cast<double>(GetL(h, "forecastTime", 0)) * unit;
        // The statistical period uses its own unit key; the end of the overall interval becomes
        // endEpoch only when its year is positive.
        if (Has(h, "typeOfStatisticalProcessing")) {
            f.statProcess = GetL(h, "typeOfStatisticalProcessing", 255);
            periodHours = static_cast<double>(GetL(h, "lengthOfTimeRange", 0)) *
                          UnitHours(GetL(h, "indicatorOfUnitForTimeRange", 1), 2);
            long y = GetL(h, "yearOfEndOfOverallTimeInterval", 0);
            if (y > 0) {
                std::tm e{};
                e.tm_year = static_cast<int>(y) - 1900;
                e.tm_mon = static_cast<int>(GetL(h, "monthOfEndOfOverallTimeInterval", 1)) - 1;
                e.tm_mday = static_cast<int>(GetL(h, "dayOfEndOfOverallTimeInterval", 1));
                e.tm_hour = static_cast<int>(GetL(h, "hourOfEndOfOverallTimeInterval", 0));
                e.tm_min = static_cast<int>(GetL(h, "minuteOfEndOfOverallTimeInterval", 0));
                e.tm_sec = static_cast<int>(GetL(h, "secondOfEndOfOverallTimeInterval", 0));
                f.endEpoch = timegm(&e);
            }
        } else {
            // Without statistical processing the period equals the forecast lead time.
            periodHours = f.forecastHours;
        }
        ReadLevel2(h, f);
    } else {
        f.tableVersion = GetL(h, "table2Version", 2);
        f.number = GetL(h, "indicatorOfParameter", 0);
        f.fcstProcess = GetL(h, "generatingProcessIdentifier", 255);
        f.gridId = GetL(h, "gridDefinition", 255);
        f.timeRangeIndicator = GetL(h, "timeRangeIndicator", 0);
        f.p1 = GetL(h, "P1", 0);
        f.p2 = GetL(h, "P2", 0);
        f.numberIncluded = GetL(h, "numberIncludedInAverage", 0);
        f.numberMissingAvg = GetL(h, "numberMissingFromAveragesOrAccumulations", 0);
        double unit = UnitHours(GetL(h, "unitOfTimeRange", 1), 1);
        f.forecastHours = static_cast<double>(f.p1) * unit;
        // For time range indicators 2, 3 and 4 the period is P2 minus P1 in the message's unit, so
        // P1 0, P2 6 and unit 1 give 6 hours.
        periodHours = (f.timeRangeIndicator == 4 || f.timeRangeIndicator == 3 || f.timeRangeIndicator == 2)
                          ? static_cast<double>(f.p2 - f.p1) * unit
                          : f.forecastHours;
        ReadLevel1(h, f);
    }
    // ReadParameter needs the identity, pdtn and period set above.
    ReadParameter(h, tables, f, periodHours);
    ReadGrid(h, f);
    // GRIB1 packing is recorded as 0.
    f.packing = f.edition == 2 ? GetL(h, "dataRepresentationTemplateNumber", 0) : 0;
    f.decimalScale = GetL(h, "decimalScaleFactor", 0);
    f.binaryScale = GetL(h, "binaryScaleFactor", 0);
    f.originalType = GetL(h, "typeOfOriginalFieldValues", 0);
    f.bitsPerValue = GetL(h, "bitsPerValue", 0);
    f.bitmapPresent = GetL(h, "bitmapPresent", 0) != 0;
    f.missingManagement = GetL(h, "missingValueManagementUsed", 0);
    f.numberOfMissing = GetL(h, "numberOfMissing", 0);
    if (strictGrid) {
        if (f.grid.quasiRegular)
            throw DecodeError{{"Parse error Section 3", "Un-supported Map Projection.",
                               "  All Supported projections have 0 bytes following the template."}};
        if (f.grid.kind == GridKind::Unsupported) {
            if (f.edition == 2)
                throw DecodeError{{"Parse error Section 3", "Un-supported Map Projection " + std::to_string(f.grid.code)}};
            throw DecodeError{{"Grid projection number is " + std::to_string(f.grid.code),
                               "Un-supported Map Projection " + std::to_string(f.grid.code)}};
        }
        // The declared size must match the point count, e.g. 360 x 181 needs exactly 65160 points.
        if (f.grid.nx <= 0 || f.grid.ny <= 0 || f.grid.nx * f.grid.ny != f.grid.numPoints)
            throw DecodeError{{"Parse error Section 3", "Grid size " + std::to_string(f.grid.nx) + " x " +
                                                            std::to_string(f.grid.ny) + " does not match " +
                                                            std::to_string(f.grid.numPoints) + " points"}};
    }
    return f;
}

// Maps the k-th coded value to its output index, with output rows running south to north. Bit 32
// means j varies fastest, bit 16 reverses every odd row, bit 128 reverses x, and a clear bit 64
// reverses y. With nx 3, ny 2 and scan mode 0, k = 0 gives x 0, y 0, flipped to y 1, so output
// index 3.
size_t ScanToOutput(size_t k, long nx, long ny, long scanMode) {
    size_t x, y;
    bool alt = (scanMode & 16) != 0;
    if (scanMode & 32) {
        x = k / static_cast<size_t>(ny);
        y = k % static_cast<size_t>(ny);
        if (alt && (x & 1)) y = static_cast<size_t>(ny) - 1 - y;
    } else {
        y = k / static_cast<size_t>(nx);
        x = k % static_cast<size_t>(nx);
        if (alt && (y & 1)) x = static_cast<size_t>(nx) - 1 - x;
    }
    if (scanMode & 128) x = static_cast<size_t>(nx) - 1 - x;
    if (!(scanMode & 64)) y = static_cast<size_t>(ny) - 1 - y;
    return y * static_cast<size_t>(nx) + x;
}

FieldValues ReadValues(codes_handle* h, const Field& f, bool keepExact, const GridSink* sink) {
    FieldValues out;
    // Damaged packing parameters can make the unpacking run for hours or exhaust memory: refuse them.
    const long packed = GetL(h, "numberOfValues", 0), points = GetL(h, "numberOfDataPoints", 0);
    const long bits = GetL(h, "bitsPerValue", 0);
    const bool badScale = std::labs(f.decimalScale) > 60 || std::labs(f.binaryScale) > 300;
    if (packed < 0 || packed > points || (f.packing != 4 && (bits < 0 || bits > 32 || badScale)))
        throw DecodeError{{"Damaged data representation: " + std::to_string(packed) + " packed values for " +
                           std::to_string(points) + " points, " + std::to_string(bits) + " bits per value, scale factors " +
                           std::to_string(f.decimalScale) + " and " + std::to_string(f.binaryScale)}};
    // Set before unpacking so every missing point comes back as kSentinel.
    codes_set_double(h, "missingValue", kSentinel);
    size_t n = 0;
    if (codes_get_size(h, "values", &n) != 0) throw DecodeError{{"Unable to read the data values"}};
    // Left uninitialised: ecCodes fills every element.
    std::unique_ptr<double[]> vals(new double[n]);
    // An empty value array skips the unpack call.
    if (n && codes_get_double_array(h, "values", vals.get(), &n) != 0)
        throw DecodeError{{"Unable to unpack the data values"}};
    const long nx = f.grid.nx, ny = f.grid.ny;
    // Checked even when ReadField ran without strictGrid, since the loops below index rows by nx.
    if (static_cast<size_t>(nx) * static_cast<size_t>(ny) != n)
        throw DecodeError{{"Number of values " + std::to_string(n) + " does not match the grid " +
                           std::to_string(nx) + " x " + std::to_string(ny)}};
    // Convert in place, keeping track of the range of the valid values.
    double mn = std::numeric_limits<double>::infinity(), mx = -mn;
    long missing = 0, damaged = 0;
    constexpr double kFloatMax = std::numeric_limits<float>::max();
    const Conversion conv = f.conv;
    // Missing points are skipped, so min and max cover converted valid values only.
    for (double* p = vals.get(), *end = p + n; p != end; ++p) {
        double& v = *p;
        if (v == kSentinel) {
            ++missing;
            continue;
        }
        if (conv != Conversion::None) v = Convert(conv, v);
        // NaN, infinities and values beyond float32 are damaged data, never a field.
        if (!(std::fabs(v) <= kFloatMax)) ++damaged;
        if (v < mn) mn = v;
        if (v > mx) mx = v;
    }
    // The whole array is scanned first so the message reports the full damaged count.
    if (damaged > 0)
        throw DecodeError{{"ERROR: Damaged data: " + std::to_string(damaged) + " of " + std::to_string(n) +
                           " values are not finite numbers"}};
    out.missingCount = missing;
    out.anyValid = missing < static_cast<long>(n);
    // A bitmap or missing-value management flag marks the field as having missing values even when
    // no point is missing.
    out.hasMissing = missing > 0 || f.bitmapPresent || f.missingManagement >= 1;
    if (out.anyValid) {
        out.min = mn;
        out.max = mx;
    }
    // One missing value, exact in float32 and in "%f": 9999 unless the data reach it.
    double mv = 9999;
    // 9999 is kept unless it falls inside the data range. Below 16777215 (2^24 - 1) it becomes
    // ceil(max) + 1, e.g. max 10234.6 gives 10236; above that it becomes the next power of two
    // above the maximum, e.g. 3e7 gives 33554432.
    if (out.anyValid && mv >= mn && mv <= mx) {
        if (mx < 16777215.0) {
            mv = std::ceil(mx) + 1;
        } else {
            mv = 1;
            while (mv <= mx) mv *= 2;
        }
    }
    out.missing = mv;
    const float fmv = static_cast<float>(mv);
    const double* src = vals.get();
    const long scan = f.grid.scanMode;
    // The streaming path applies only when i runs west to east, consecutively and without
    // alternating rows; it returns early, so out.grid stays empty and keepExact has no effect.
    if (sink && ((scan & 0xF0) == 64 || (scan & 0xF0) == 0)) {
        // Rows go straight to the sink in output order through a small staging buffer.
        const size_t rowsPerChunk = std::max<size_t>(1, (1u << 18) / static_cast<size_t>(nx));
        std::vector<float> chunk(rowsPerChunk * static_cast<size_t>(nx));
        size_t filled = 0;
        for (long y = 0; y < ny; ++y) {
            long r = (scan & 64) ? y : ny - 1 - y;
            const double* row = src + static_cast<size_t>(r) * nx;
            float* to = chunk.data() + filled;
            for (long c = 0; c < nx; ++c) to[c] = row[c] == kSentinel ? fmv : static_cast<float>(row[c]);
            filled += static_cast<size_t>(nx);
            // The last flush can pass fewer floats than the chunk holds.
            if (filled == chunk.size() || y == ny - 1) {
                (*sink)(chunk.data(), filled);
                filled = 0;
            }
        }
        return out;
    }
    out.grid.resize(n);
    float* dst = out.grid.data();
    auto put = [&](size_t to, double v) { dst[to] = v == kSentinel ? fmv : static_cast<float>(v); };
    // Scan modes 64 and 0 copy or flip whole rows directly; every other mode goes point by point
    // through ScanToOutput.
    if ((scan & 0xF0) == 64) {
        for (size_t k = 0; k < n; ++k) put(k, src[k]);
    } else if ((scan & 0xF0) == 0) {
        // Rows coded north to south: flip them.
        for (long r = 0; r < ny; ++r) {
            const double* row = src + static_cast<size_t>(r) * nx;
            float* to = dst + static_cast<size_t>(ny - 1 - r) * nx;
            for (long c = 0; c < nx; ++c) to[c] = row[c] == kSentinel ? fmv : static_cast<float>(row[c]);
        }
    } else {
        for (size_t k = 0; k < n; ++k) put(ScanToOutput(k, nx, ny, scan), src[k]);
    }
    // Without the streaming path the sink receives the whole grid in one call.
    if (sink) (*sink)(out.grid.data(), n);
    // The exact copy keeps doubles in the same output order, with missing points set to the chosen
    // missing value rather than rounded to float.
    if (keepExact) {
        out.exact.resize(n);
        for (size_t k = 0; k < n; ++k)
            out.exact[ScanToOutput(k, nx, ny, scan)] = src[k] == kSentinel ? mv : src[k];
    }
    return out;
}

}  // namespace degrib
