#pragma once
// Derived products: fields computed from one to five decoded messages (the components) of a
// frame — wind speed and direction, thickness, lifted condensation level, energy helicity,
// wind chill, equivalent potential temperature, precipitation-typed reflectivity, gust factor,
// convective instability, total totals, heat index, temperature gradient and the θe-gradient
// tendency (frontogenesis).
//
// Threads: CombineComponents runs on the loader thread on a TDerivedFrame that belongs to the
// frame's load result; it reads no layer table. Everything a type needs from other frames (the
// θe gradient of the previous frame) is handed in by the request, copied on the UI thread, and
// what the UI thread keeps per slot (directions, gradients, type bytes) comes back in the
// result.
//
// Missing values: a result cell is missing when any component cell it uses is missing, when
// its type cannot compute it (wrong input unit, humidity at or below 50 % for the condensation
// level, a border or a missing neighbour of a gradient), or for a frontogenesis frame without
// the previous frame's gradient. When a type marks cells and the message had no missing value,
// the result gets one: 9999.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "grib/grib.h"
#include "grib/vectorfield.h"  // WindDirection

namespace nimbrel {

constexpr int kDerivedTypeCount = 21;
constexpr double kDerivedMissing = 9999;

// Status texts of a frame whose components cannot be combined.
inline constexpr const char* kStatusComponentMissing = "Derived product component missing.";
inline constexpr const char* kStatusComponentSize = "Derived product components differ in grid size.";  // the missing value a derived result takes when it had none

// The derived type of an access record: -1 when it shows no derived product (or the entry is
// unknown).
int DerivedTypeOf(const TGribAccessParadigm& access);
// The derived type of a layer: 0 when the layer shows no derived product (UI thread).
uint8_t SelectedDerivedType(int layer);
// Results of these types are drawn on the palette's own values (never scaled): 9, 10, 11, 13.
bool DerivedNeverScales(int dpType);
// The number of components a type combines (1 … 5); 0 for an unknown type.
int DerivedComponentCount(int dpType);
// The palette key a type's result takes.
std::string DerivedPaletteKey(int dpType);
// The precipitation-type drawing variant a type gives (0 none; 1 temperature, 2 thickness,
// 3 categorical types).
uint8_t DerivedPrecipVariant(int dpType);
// The pressure level (mb) of the θe types 5–8 and 17–20; 0 for the others.
double ThetaELevel(int dpType);

// ---- Cell formulas (temperatures in °F, humidity in %, pressure in mb) ------------------------

// Equivalent potential temperature in K (Bolton 1980, eqs. 10, 22 and 43): vapour pressure
// from the saturation pressure over water and RH, the lifted condensation level temperature
// from T and RH, and θe from both at pressure p. RH at or below 0 gives the dry potential
// temperature.
long double ThetaE(long double tF, long double rh, long double p);
// Wind chill (°F) of T (°F) in wind of the given speed (m/s) by the 2001 NWS formula; outside
// its range (T above 50 °F, or wind at or below 3 mph) the temperature itself.
long double WindChill(long double tF, long double speedMs);
// Heat index (°F): the simple formula averaged with T, the Rothfusz regression above 80 °F with
// its low- and high-humidity adjustments.
long double HeatIndex(long double tF, long double rh);
// Height of the lifted condensation level (m) from T (°F) and RH (%) (Lawrence 2005).
long double CondensationLevel(long double tF, long double rh);
// Gust factor: gust (knots) over speed (m/s); 0 when the speed is 7 m/s or less.
long double GustFactor(long double gustKnots, long double speedMs);

// ---- Combination -------------------------------------------------------------------------

// Reads component `component` (1 …) of the frame into `grid`. False with a status text when it
// cannot be read.
using TComponentReader = std::function<bool(int component, TGRIBDataField& grid, std::string& status)>;

// One frame's combination: what it starts from and what it leaves.
struct TDerivedFrame {
    // In.
    int dpType = 0;
    int layer = 0;       // slot 2 keeps the wind direction of type 0
    int frame = 0;
    // Frontogenesis: the previous frame's θe gradient (null when it has none) and the seconds
    // from that frame to this one.
    std::shared_ptr<const TGRIBDataField> previousGradient;
    double secondsSincePrevious = 0;
    // Projected grids: the lattice that gives each cell's longitude, for turning grid-relative
    // wind directions to the earth (null: directions stay as computed).
    const TRemapLattice* lattice = nullptr;
    // In and out: the frame's metadata (unit text, missing value; dx, dy, dxyExact, srcUnit are
    // read) and F, which holds component 0 and receives the result.
    TGribMeta meta;
    TGRIBDataField F;
    // Out.
    TGRIBDataField D;                // type 0 on slot 2: directions; 17–20: this frame's θe gradient
    std::vector<uint8_t> precipType; // types 9, 11, 12: one type byte per cell (row by row)
    uint8_t pTypeIdx = 0;
    std::string paletteKey;
    bool tendency = false;           // 17–20: F holds a tendency (the layer's first frame carries none)
};

// Combines the further components into F. False with a status text when a component cannot be
// read or does not have F's size.
bool CombineComponents(TDerivedFrame& fr, const TComponentReader& read, std::string& status);

// The type byte of a precipitation-type value: RoundHalfEven, clamped to 0 … 255.
uint8_t PrecipTypeByte(double p);

}  // namespace nimbrel
