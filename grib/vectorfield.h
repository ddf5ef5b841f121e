#pragma once
// Vector fields of layer slot 2: the wind direction convention, the turn of grid-relative wind
// components to the earth, and the layout of the glyph points (TMapVector) with a spacing that is
// even on the screen at any zoom.
//
// Directions are radians clockwise from north and name where the wind comes from. Components
// of projected grids (Lambert, polar stereographic) usually follow the grid's own axes; their
// direction is turned by the angle between the grid's "up" and true north at the cell.
//
// Threads: the pure functions take everything as arguments (the loader thread turns the
// directions). The point lists and the vector settings belong to the UI thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"
#include "grib/grib.h"

namespace nimbrel {

constexpr double kVectorPi = 3.14159265358979323846;

// ---- Direction ---------------------------------------------------------------------------

// Meteorological wind direction of the components U (towards east) and V (towards north), by
// the quadrant rule: q = 1 when V > 0, q = 2 when V ≤ 0 and U > 0, else 0;
// arctan(U / V) + qπ when V ≠ 0, π/2 − qπ/2 when V = 0. The result lies in [−π/2, 2π) and
// equals atan2(−U, −V) modulo 2π.
long double WindDirection(long double u, long double v);
// A direction brought into [0, 2π).
double WrapDirection(double d);
// Direction d blended towards d2 by f (0 … 1) the short way round; the result in [0, 2π).
double BlendDirection(double d, double d2, double f);

// ---- Grid-relative components --------------------------------------------------------------

// The factor n of the grid's turn α = n·(λ − LoV) against true north: sin φ₁ for a tangent
// Lambert cone, the secant cone constant for two standard parallels, +1 for a north and −1 for
// a south polar stereographic grid; 0 for Mercator and latitude/longitude grids, and for
// components given towards east and north.
double GridRotationFactor(const TGribMeta& meta);
// α (radians) at longitude lon: n·(λ − LoV) with λ − LoV brought into (−180°, 180°].
double GridRotationAngle(const TGribMeta& meta, double lon);
// Turns every direction of D (the grid as ReadGrid stores it; cells holding the missing value
// stay) by α of its cell, the cell's longitude read bilinearly from the projection lattice.
// Does nothing when the factor is 0. Results in [0, 2π).
void RotateGridRelativeDirections(TGRIBDataField& D, const TGribMeta& meta, const TRemapLattice& R);

// ---- Field points ---------------------------------------------------------------------------

struct TPoint {
    int32_t X = 0, Y = 0;
};

// One glyph point. dataPt: X = grid row, Y = grid column, in the row order the layer's grids
// are stored in (GribGrids, VectorDirections).
struct TMapVector {
    float value = 0;   // the speed at the point (filled when drawn)
    float dir = 0;     // the direction at the point (filled when drawn)
    TPoint dataPt;
    TFloatPoint pos;   // X longitude, Y latitude, Z
};

// The regular field and the points the user placed with "Plot custom" (UI thread).
extern std::vector<TMapVector> VectorPoints;
extern std::vector<TMapVector> CustomVectorPoints;
// Goes up whenever either list changes (drawing takes a new snapshot then).
uint64_t VectorPointsRevision();
void VectorPointsChanged();
void ClearCustomVectorPoints();

// Glyph styles ("Visual type:").
enum TVectorStyle : int {
    kVectorText1 = 0,
    kVectorProbe = 1,
    kVectorText2 = 2,
    kVectorRound = 3,
    kVectorTextVectors = 4,
    kVectorArrows = 5,  // "Vectors 1", or "Vectors 2" with VectorStyle2
    kVectorBarbs = 6,
};
bool DirectionalVectorStyle(int style);

// The vector settings (UI thread; the palette choice and the default colour live in Settings).
extern int VectorStyle;          // default 6 "Barbs"
extern bool VectorStyle2;        // "Vectors 2"
extern int VectorSpacing;        // grid spacing 90 … 600, default 330
extern bool VectorSpacingSet;    // the user has moved the spacing slider
extern double VectorSize;        // "Size:" / 100, default 1
extern bool VectorColored;       // default on
extern bool VectorScaled;        // default off
extern bool VectorGrid;          // the regular field is shown (default on)
extern bool VectorShowCustom;    // the custom points are shown
extern bool VectorPlotting;      // clicks add custom points
constexpr int kDefaultVectorSpacing = 330;
constexpr int kScalarVectorSpacing = 130;
// Back to the defaults above (tests; a new process starts with them).
void ResetVectorSettings();

// What the layout needs to know of the view. Screen positions are pixels with y down.
struct TVectorView {
    int width = 0, height = 0;  // the viewport (the drawing panel, or the off-screen image)
    bool globe = false;
    // Screen position of a map position; front is false on the globe's far side.
    struct Screen {
        double x = 0, y = 0;
        bool front = true;
    };
    std::function<Screen(double lon, double lat)> project;
    // Globe only: the map position under a screen point (X lon, Y lat, Z of the hit), nothing
    // when the ray misses the globe.
    std::function<std::optional<TFloatPoint>(double x, double y)> castToGlobe;
    TFloatPoint center;  // the view centre (X lon, Y lat)
};

// The layer the points are laid out for.
struct TVectorGridInfo {
    int ny = 0, nx = 0;
    bool latLon = false;
    bool jNegative = false;
    TFloatRect gRect;                     // lat/lon layers
    const TRemapLattice* lattice = nullptr;  // projected layers
    // The reference frame (the first loaded one): points on its missing cells are dropped.
    const TGRIBDataField* reference = nullptr;
    bool hZeroVal = false;
    double zeroVal = 0;
};

// The regular field for a view: on the globe with a lat/lon layer, screen cells of spacing div 3
// cast onto the globe; otherwise a walk over the grid's column and row fractions whose steps
// follow the on-screen length of the grid near the view centre. Only points inside the viewport
// (and in front of the globe) on cells that are not missing are kept.
std::vector<TMapVector> LayoutVectorPoints(const TVectorGridInfo& grid, const TVectorView& view, int spacing);

// The map position of a stored grid cell (lat/lon layers: cell centres in gRect; projected:
// through the lattice).
TFloatPoint VectorCellPosition(const TVectorGridInfo& grid, int row, int col);

// The vector palette rule after a load of slot 2: with "Custom:" chosen the layer scales and
// uses the palette named VectorPaletteName (its default palette when none has that name).
void ApplyVectorPaletteChoice(TGribMeta& meta);

// The first loaded frame of slot 2 (a grid that is not empty), -1 when none.
int FirstLoadedVectorFrame();
// The grid description of slot 2 from the layer tables (reference = the first loaded frame).
TVectorGridInfo VectorGridInfo();

// Rebuilds VectorPoints for the view (UI thread): the directional styles fall back to "Text 1"
// while slot 2 has loaded frames but no direction field; nothing without "Grid", without a
// lattice or lat/lon layer, or without a loaded frame.
void BuildVectorPoints(const TVectorView& view);
// A loaded slot 2 without a direction field takes the spacing 130 once, unless the user has
// set it. True when it changed the spacing.
bool ApplyScalarVectorSpacing();
// Adds a custom point at (lon, lat) when "Plot custom" is on and slot 2 holds frames; its cell
// is the grid cell under the place. False when it lies outside the grid (nothing is added).
bool AddCustomVectorPoint(double lon, double lat);
// The stored grid cell (row, col) at a map position, nothing outside the grid.
std::optional<TPoint> VectorCellAt(const TVectorGridInfo& grid, double lon, double lat);

}  // namespace nimbrel
