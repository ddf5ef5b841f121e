// Reading the decoder's metadata text ("gribmeta.txt") into a TGribMeta.
#include <cmath>
#include <cstdio>
#include <limits>

#include "common/numbers.h"
#include "common/oledate.h"
#include "common/strings.h"
#include "grib/grib.h"

namespace nimbrel {
namespace {

// Tolerance in degrees for the global-grid test at the end of ParseGribMetaFields, so that a last
// column plus one step falling a rounding error short of 360 still counts.
constexpr double kLonEps = 1e-6;

// Only leading blanks are trimmed before parsing. A value that does not parse, or parses to NaN or
// infinity, throws EConvertError quoting the trimmed text.
double ReadNumber(const std::string& text) {
    auto v = ParseFloat(TrimLeft(text));
    if (!v || !std::isfinite(*v)) throw EConvertError("'" + Trim(text) + "' is not a valid floating point value");
    return *v;
}

// The text is trimmed on both sides. A failed parse throws EConvertError, which aborts the whole
// metadata parse.
int64_t ReadInteger(const std::string& text) {
    auto v = ParseInt(Trim(text));
    if (!v) throw EConvertError("'" + Trim(text) + "' is not a valid integer value");
    return *v;
}

int16_t ReadGridSize(const std::string& text) {
    int64_t v = ReadInteger(text);
    // Row and column counts are 16-bit; a larger count cannot be held and must not be truncated.
    if (v < 0 || v > std::numeric_limits<int16_t>::max())
        throw EConvertError("'" + Trim(text) + "' is not a valid grid size");
    return int16_t(v);
}

// Returns the trimmed text before the first '(', or the whole trimmed value if there is none; for
// example "1 (on)" gives "1".
std::string BeforeParen(const std::string& value) {
    size_t p = value.find('(');
    return Trim(p == std::string::npos ? value : value.substr(0, p));
}

// Chains the pieces by feeding the previous hash, printed in decimal, plus the new piece to Fnv1a.
// The result therefore depends on the order of the pieces, which is the order their lines appear
// in the text.
void HashIn(uint32_t& hash, const std::string& piece) { hash = Fnv1a(std::to_string(hash) + piece); }

// The projection by its printed name (GRIB1 and GRIB2 print different codes, the same names).
int ProjectionKind(const std::string& value) {
    // Lambert is tested first, then Polar, then Mercator, so a name holding several of these words
    // takes the first match. An unrecognised name gives 0.
    if (value.find("Lambert") != std::string::npos) return 30;
    if (value.find("Polar") != std::string::npos) return 20;
    if (value.find("Mercator") != std::string::npos) return 10;
    return 0;
}

}  // namespace

// A narrower value range gets more decimals. A range of 0.05 gives "0.####", 5 gives "0.##" and
// 250 gives "0.#". A negative range (fMin above fMax) falls into the first case.
std::string FormatStrForRange(double fMin, double fMax) {
    double range = fMax - fMin;
    if (range < 0.1) return "0.####";
    if (range < 1) return "0.###";
    if (range < 10) return "0.##";
    return "0.#";
}

TDateTime ParseReferenceTime(const std::string& value) {
    // "MM/DD/YYYY HH:MM:SS UTC" as the decoder prints it.
    int mo = 0, d = 0, y = 0, h = 0, mi = 0, s = 0;
    std::string t = Trim(value);
    int n = std::sscanf(t.c_str(), "%d/%d/%d %d:%d:%d", &mo, &d, &y, &h, &mi, &s);
    // Without a full month/day/year the time is 0, the same value returned for an invalid date or
    // time.
    if (n < 3) return 0;
    // With the hour read but no minutes (n == 4), the hour is dropped too. For example,
    // "01/02/2020 06" encodes midnight.
    if (n < 5) h = mi = s = 0;
    if (n < 6) s = 0;
    if (!IsValidDate(y, mo, d) || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return 0;
    return EncodeDateTime(y, mo, d, h, mi, s);
}

namespace {

// Unit text taken from the "parameter and units" line while the palette rules run, when the
// decoder printed no unit of its own.
std::string ProvisionalUnit(const TGribMeta& meta) {
    // Takes the text between the first '[' and the next ']'. For example, "TMP [K]" gives "[K]",
    // and an unclosed bracket gives an empty string.
    size_t a = meta.bkUnitStr.find('[');
    size_t b = a == std::string::npos ? a : meta.bkUnitStr.find(']', a + 1);
    if (a == std::string::npos || b == std::string::npos) return {};
    return "[" + meta.bkUnitStr.substr(a + 1, b - a - 1) + "]";
}

}  // namespace

void ParseGribMeta(TGribMeta& meta, const std::string& text, int layer) {
    // Fields are parsed first because the palette rules read the parsed metadata.
    ParseGribMetaFields(meta, text);
    ChooseMetaPalette(meta, text, layer);
}

void ChooseMetaPalette(TGribMeta& meta, const std::string& text, int layer) {
    auto& services = GribServices();
    if (!services.chooseProductPalette) return;
    // A bracketed unit stands in only while the palette rules run. It is cleared afterwards, so
    // dUnit stays empty as the decoder left it.
    const bool provisional = meta.dUnit.empty();
    if (provisional) meta.dUnit = ProvisionalUnit(meta);
    // A non-negative layer runs the palette service twice, first with true and then with false. A
    // negative layer gets only the call with false.
    if (layer >= 0) services.chooseProductPalette(meta, text, layer, true);
    services.chooseProductPalette(meta, text, layer, false);
    if (provisional) meta.dUnit.clear();
}

void ParseGribMetaFields(TGribMeta& meta, const std::string& text) {
    // Only these fields are reset. nx, ny, dx, dy, the corners, fMin, fMax, fTime, zeroVal,
    // refTime and bkUnitStr keep their previous values when the text lacks their line.
    meta.projHash = 0;
    meta.jNegative = meta.hZeroVal = meta.splitFlag = meta.equirectangular = meta.dxyExact = false;
    meta.minPt = meta.maxPt = TFloatPoint{};
    meta.dUnit.clear();
    meta.uvGridRelative = meta.southPole = false;
    meta.projKind = 0;
    meta.orientLon = meta.tangentLat1 = meta.tangentLat2 = 0;

    for (const std::string& line : SplitLines(text)) {
        // Keys keep their surrounding spaces, so each comparison below must match the padded text
        // exactly. Lines with fewer than three fields are skipped.
        TExplodeArray f = Explode("|", line);
        if (f.size() < 3) continue;
        const std::string& key = f[1];
        const std::string& value = f[2];
        if (key == " Nx (Number of points on parallel) ") {
            meta.nx = ReadGridSize(value);
            HashIn(meta.projHash, std::to_string(meta.nx));
        } else if (key == " Ny (Number of points on meridian) ") {
            meta.ny = ReadGridSize(value);
            HashIn(meta.projHash, std::to_string(meta.ny));
        } else if (key == " Projection Type ") {
            // Only this exact trimmed text marks a lat/lon grid.
            meta.equirectangular = Trim(value) == "0 (Latitude/Longitude)";
            HashIn(meta.projHash, value);
            meta.projKind = ProjectionKind(value);
        } else if (key == " Indicator of parameter and units ") {
            meta.bkUnitStr = value.substr(0, 255);
        } else if (key == " Output grid, (COMPUTED) english unit is ") {
            meta.dUnit = value;
        } else if (key == " Forecast time in hours ") {
            meta.fTime = ReadNumber(value);
        } else if (key == " Missing value management ") {
            // Any other value leaves hZeroVal false, as reset above.
            if (ReadInteger(BeforeParen(value)) == 1) meta.hZeroVal = true;
        } else if (key == " Dy ") {
            meta.dy = ReadNumber(BeforeParen(value));
        } else if (key == " Dx ") {
            meta.dx = ReadNumber(BeforeParen(value));
            // Dx counts as exact when it is printed with "(m)".
            meta.dxyExact = value.find("(m)") != std::string::npos;
        } else if (key == " Primary missing value ") {
            meta.zeroVal = ReadNumber(value);
        } else if (key == " Lat1 ") {
            meta.lat1 = ReadNumber(value);
            HashIn(meta.projHash, value);
        } else if (key == " Lon1 ") {
            meta.lon1 = ReadNumber(value);
            HashIn(meta.projHash, value);
        } else if (key == " Lat2 ") {
            meta.lat2 = ReadNumber(value);
        } else if (key == " Lon2 ") {
            meta.lon2 = ReadNumber(value);
        } else if (key == " Field minimum value ") {
            meta.fMin = float(ReadNumber(value));
        } else if (key == " Field maximum value ") {
            meta.fMax = float(ReadNumber(value));
        } else if (key == " Reference Time ") {
            meta.refTime = ParseReferenceTime(value);
        } else if (key == " u/v vectors relative to ") {
            meta.uvGridRelative = Trim(value) == "grid";
        } else if (key == " OrientLon ") {
            meta.orientLon = ReadNumber(value);
        } else if (key == " Tangent Lat1 ") {
            meta.tangentLat1 = ReadNumber(value);
        } else if (key == " Tangent Lat2 ") {
            meta.tangentLat2 = ReadNumber(value);
        } else if (key == " Which pole is on the plane ") {
            meta.southPole = Trim(value) == "South";
        }
    }

    // A grid centred east of 180 is moved west. For example, longitudes 230..300 become -130..-60.
    if ((meta.lon1 + meta.lon2) / 2 > 180) {
        meta.lon1 -= 360;
        meta.lon2 -= 360;
    }
    // Records the decoder's unit before ChooseMetaPalette can place a provisional one in dUnit.
    meta.srcUnit = meta.dUnit;
    meta.palScaling = false;
    // lat2 above lat1 means the rows run south to north.
    if (meta.lat2 > meta.lat1) meta.jNegative = true;
    meta.dFormatStr = FormatStrForRange(meta.fMin, meta.fMax);
    if (meta.lon2 > 180 && meta.lon1 > 180) {
        meta.lon1 -= 360;
        meta.lon2 -= 360;
    }
    // A grid from 180 to a western longitude gets its start moved to -180. For example, 180..-30
    // becomes -180..-30.
    if (meta.equirectangular && meta.lon2 > -90 && meta.lon2 < 0 && meta.lon1 == 180) meta.lon1 = -180;
    // A global grid. The decoder prints the last column of a 0.25-degree grid as 359.75, and
    // 359.75 + 0.25 is exactly 360: a strict "> 360" would miss exactly the grids this rule is for
    // (GFS 0.25/0.5/1 degree), so the test is "reaches 360" with a small tolerance. Either way the
    // grid reads with its halves exchanged (ReadGrid) and is drawn from -180 to 180.
    if (meta.equirectangular &&
        ((meta.lon1 == 0 && meta.dx > 0 && meta.lon2 + meta.dx >= 360 - kLonEps) ||
         (meta.lon2 != meta.lon1 && std::fabs(meta.lat2 - meta.lat1) / std::fabs(meta.lon2 - meta.lon1) > 80))) {
        // Example: lon1 = 0, dx = 0.25 and lon2 = 359.75 give 360, which reaches 360 - kLonEps.
        // The latitude-to-longitude span ratio above 80 also marks a grid as global.
        meta.lon1 = -180;
        meta.lon2 = 180;
        // splitFlag makes ReadGrid rotate each row by half its width.
        meta.splitFlag = true;
    }
}

}  // namespace nimbrel
