#pragma once
// Display units: the unit table and custom units of "units.dat", the per-slot conversion state,
// the unit text shown after values and the conversion of native values into display units.
// UI thread only (probe read-out, legend, vector texts, the units window).
#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/strings.h"
#include "common/types.h"

namespace nimbrel {

// One custom unit: converted value = offset + coeff × native value.
struct TGRIBCustomUnitsRec {
    std::string uOld;  // the native unit it replaces (without brackets)
    std::string uNew;  // the unit name shown
    double offset = 0;
    double coeff = 1;
};

// The conversion state of one layer slot.
struct TGRIBUnitsRec {
    std::string uOld;      // trimmed dUnit the slot was resolved for; empty = not resolved
    std::string uNew;      // unit name shown
    double offset = 0;     // offset of the display unit
    double coeff = 1;      // factor of the display unit
    bool secondary = false;  // values are first brought to the group's base unit
    double offset2 = 0;    // base row's offset − native row's offset
    double coeff2 = 1;     // base row's factor / native row's factor
};

// Marks a slot whose unit no conversion knows: it shows and converts natively until refreshed.
inline constexpr std::string_view kUnitNotFound = "###NOTFOUND";

// Section 1 of "units.dat": one row per line (name, factor, offset), fields untrimmed.
extern std::vector<TExplodeArray> UnitTable;
extern std::vector<TGRIBCustomUnitsRec> CustomUnits;
extern std::array<TGRIBUnitsRec, kLayerCount> UnitSlots;

// Display choices (unit table rows); reset to their start values at every program start.
extern int HeightUnitChoice;       // start 1 (kilometres)
extern int TemperatureUnitChoice;  // start 9 (Fahrenheit)
extern int WindUnitChoice;         // start 13 (miles per hour)
extern int PressureUnitChoice;     // start 20 (millibars)
void ResetUnitChoices();

// The four groups of rows of the unit table.
struct TUnitChoice {
    const char* caption;  // radio button caption of the units window
    int row;
};
struct TUnitGroup {
    const char* title;           // group box caption of the units window
    int firstRow, lastRow;
    int baseRow;
    std::vector<int> noSecondaryRows;  // rows whose values already are base values
    std::vector<TUnitChoice> choices;
    int startChoice;
    int* choice;                 // the display choice variable of the group
};
const std::vector<TUnitGroup>& UnitGroups();
// The group of a table row, or nullptr for rows past the last group.
const TUnitGroup* UnitGroupOfRow(int row);

// What the units need from the layers and the rest of the program. The application wires these
// to the slot tables and the settings; tests install their own.
struct TUnitServices {
    std::function<std::string(int slot)> layerUnit;     // the slot's `dUnit`
    std::function<bool(int slot)> layerDerived;         // the slot shows a derived product
    std::function<bool()> programUnitsDisabled;         // "Disable program units" setting
    std::function<void()> customUnitsLoaded;            // refill the units window's list
    std::function<void()> unitSlotsRefreshed;           // rebuild the legend and redraw
};
// Defaults read GribMetas / GribFills and Settings.DisableProgramUnits.
TUnitServices& UnitServices();

std::string UnitsFilePath();           // DataDir + "units.dat"
std::string InstalledUnitsFilePath();  // ProgramDir + "indices/units.dat"

// Reads the unit table (copying the installation's file into the data folder when missing),
// clears every slot's uOld and uNew and loads the custom units.
void LoadUnitTable();
// Reads section 2 of "units.dat" into CustomUnits.
void LoadCustomUnits();
// Rewrites "units.dat" (table, separator line, custom units), leaving out the custom unit at
// skipIndex (-1 keeps them all). False when the file cannot be written.
bool SaveUnitsFile(int skipIndex);

// Pure forms on explicit lines (tests, the readers above).
std::vector<TExplodeArray> ParseUnitTable(const std::vector<std::string>& lines);
std::vector<TGRIBCustomUnitsRec> ParseCustomUnits(const std::vector<std::string>& lines);
std::vector<std::string> UnitsFileLines(const std::vector<TExplodeArray>& table,
                                        const std::vector<TGRIBCustomUnitsRec>& custom, int skipIndex);

// The unit text of a slot's values (resolving the slot when its layer's unit changed).
std::string DisplayUnitText(int slot, bool bracketed);
// A native value converted to the slot's display unit (never resolves the slot itself).
double ConvertValue(int slot, double x);
// Re-resolves every slot, then asks for the legend to be rebuilt.
void RefreshUnitSlots();
// Fills a slot from a unit table row for the native unit text.
void ConfigureUnitSlot(int slot, int row, const std::string& unitText);

// ---- The "Default units..." window's actions (logic without widgets) ----------------------

// A radio button: the group's display choice becomes row, then every slot is refreshed.
void SelectUnitChoice(int groupIndex, int row);
// "New unit" with the four answers (a cancelled box counts as empty). False for an empty answer
// or a coefficient or offset that does not read as a number: the window then shows
// "Invalid input" and nothing is saved. Otherwise the unit is appended, the file rewritten and
// the custom units read back. When the file cannot be written the unit is kept in CustomUnits for
// this run and *saved (when given) is false. The slots are refreshed in every case.
bool AddCustomUnit(const std::string& oldUnit, const std::string& newUnit, const std::string& coeffText,
                   const std::string& offsetText, bool* saved = nullptr);
// "Delete selected": rewrites the file without row index (when it is a row) and reads the
// custom units back; the slots are refreshed in every case.
void DeleteCustomUnit(int index);
// The four list columns of a custom unit: "Old unit", "New unit", "Coefficient", "Constant".
std::array<std::string, 4> CustomUnitColumns(const TGRIBCustomUnitsRec& unit);

// The same on an explicit slot record (pure; tests).
std::string ResolveDisplayUnit(TGRIBUnitsRec& slot, const std::string& dUnit, bool derived, bool bracketed,
                               bool programUnitsDisabled);
void ConfigureUnitRec(TGRIBUnitsRec& slot, int row, const std::string& unitText, bool derived);
double ConvertWith(const TGRIBUnitsRec& slot, double x, bool programUnitsDisabled);

}  // namespace nimbrel
