#include "grib/units.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "common/files.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "grib/grib.h"
#include "settings/settings.h"

namespace nimbrel {

std::vector<TExplodeArray> UnitTable;
std::vector<TGRIBCustomUnitsRec> CustomUnits;
std::array<TGRIBUnitsRec, kLayerCount> UnitSlots;

int HeightUnitChoice = 1;
int TemperatureUnitChoice = 9;
int WindUnitChoice = 13;
int PressureUnitChoice = 20;

const std::vector<TUnitGroup>& UnitGroups() {
    static const std::vector<TUnitGroup> groups = {
        {"Geopotential Height", 0, 8, 0, {0, 2},
         {{"Meters (gpm)", 0}, {"Kilometers (km)", 1}, {"Miles (miles)", 4}}, 1, &HeightUnitChoice},
        {"Temperature", 9, 11, 9, {9},
         {{"Fahrenheit (F\xC2\xB0)", 9}, {"Celsius (C\xC2\xB0)", 10}, {"Kelvin (K\xC2\xB0)", 11}}, 9,
         &TemperatureUnitChoice},
        {"Wind", 12, 17, 16, {16, 17},
         {{"Meters/second (m/s)", 12},
          {"Miles/hour (mph)", 13},
          {"Kilometers/hour (kph)", 14},
          {"Knots (kph)", 15},
          {"Feet/second (fps)", 17}},
         13, &WindUnitChoice},
        {"Pressure", 18, 21, 18, {18},
         {{"Pascals (Pa)", 18},
          {"Hectopascals (hPa)", 19},
          {"Millibars (mb)", 20},
          {"Inchs. of Mercury (inHg)", 21}},
         20, &PressureUnitChoice},
    };
    return groups;
}

void ResetUnitChoices() {
    for (const auto& g : UnitGroups()) *g.choice = g.startChoice;
}

const TUnitGroup* UnitGroupOfRow(int row) {
    for (const auto& g : UnitGroups())
        if (row >= g.firstRow && row <= g.lastRow) return &g;
    return nullptr;
}

TUnitServices& UnitServices() {
    static TUnitServices services = [] {
        TUnitServices s;
        s.layerUnit = [](int slot) { return GribMetas[size_t(slot)].dUnit; };
        s.layerDerived = [](int slot) { return GribFills[size_t(slot)].access.derived; };
        s.programUnitsDisabled = [] { return Settings.DisableProgramUnits; };
        return s;
    }();
    return services;
}

namespace {

bool Disabled() {
    const auto& f = UnitServices().programUnitsDisabled;
    return f && f();
}

bool ValidSlot(int slot) { return slot >= 0 && slot < kLayerCount; }

std::string Bracket(const std::string& text, bool bracketed) { return bracketed ? "[" + text + "]" : text; }

// Factor and offset of a table row; nothing when the row is missing or its numbers do not read.
struct RowNumbers {
    double factor, offset;
};
std::optional<RowNumbers> RowOf(int row) {
    if (row < 0 || size_t(row) >= UnitTable.size()) return std::nullopt;
    const auto& r = UnitTable[size_t(row)];
    if (r.size() < 3) return std::nullopt;
    auto f = ParseFloat(r[1]);
    auto o = ParseFloat(r[2]);
    if (!f || !o || !std::isfinite(*f) || !std::isfinite(*o)) return std::nullopt;
    return RowNumbers{*f, *o};
}

void SetNative(TGRIBUnitsRec& slot, const std::string& trimmedUnit) {
    slot.uOld = trimmedUnit;
    slot.uNew = StripBrackets(trimmedUnit);
    slot.coeff = 1;
    slot.offset = 0;
    slot.secondary = false;
    slot.coeff2 = 1;
    slot.offset2 = 0;
}

}  // namespace

// ---- File -------------------------------------------------------------------------------

std::string UnitsFilePath() { return DataDir() + "units.dat"; }
std::string InstalledUnitsFilePath() { return ProgramDir() + "indices/units.dat"; }

namespace {

// Makes sure the data folder holds "units.dat" (an existing file is never overwritten) and
// returns the file to read: the data folder's, else the installation's; empty when neither.
std::string UnitsFileToRead() {
    const std::string data = UnitsFilePath(), installed = InstalledUnitsFilePath();
    if (!FileExists(data) && FileExists(installed)) {
        std::vector<uint8_t> bytes;
        if (ReadFileBytes(installed, bytes)) {
            ForceDirectories(ExtractFileDir(data));
            WriteFileAtomic(data, bytes.data(), bytes.size());
        }
    }
    if (FileExists(data)) return data;
    if (FileExists(installed)) return installed;
    return {};
}

}  // namespace

std::vector<TExplodeArray> ParseUnitTable(const std::vector<std::string>& lines) {
    std::vector<TExplodeArray> table;
    for (const auto& line : lines) {
        if (line.find(',') == std::string::npos) break;
        table.push_back(Explode(",", line));
    }
    return table;
}

std::vector<TGRIBCustomUnitsRec> ParseCustomUnits(const std::vector<std::string>& lines) {
    std::vector<TGRIBCustomUnitsRec> out;
    bool section2 = false;
    for (const auto& line : lines) {
        if (Trim(line).empty()) continue;
        const bool hasComma = line.find(',') != std::string::npos;
        if (!section2) {
            if (!hasComma) section2 = true;
            continue;
        }
        if (!hasComma) continue;
        TExplodeArray f = Explode(",", line);
        if (f.size() < 4) continue;
        auto coeff = ParseFloat(f[2]);
        auto offset = ParseFloat(f[3]);
        if (!coeff || !offset || !std::isfinite(*coeff) || !std::isfinite(*offset)) continue;
        out.push_back(TGRIBCustomUnitsRec{Trim(f[0]), Trim(f[1]), *offset, *coeff});
    }
    return out;
}

std::vector<std::string> UnitsFileLines(const std::vector<TExplodeArray>& table,
                                        const std::vector<TGRIBCustomUnitsRec>& custom, int skipIndex) {
    std::vector<std::string> lines;
    for (const auto& row : table) {
        auto field = [&](size_t i) { return i < row.size() ? row[i] : std::string(); };
        lines.push_back(field(0) + "," + field(1) + "," + field(2));
    }
    lines.push_back("-------------------");
    for (size_t i = 0; i < custom.size(); ++i) {
        if (int(i) == skipIndex) continue;
        const auto& c = custom[i];
        lines.push_back(c.uOld + "," + c.uNew + "," + FloatToStr(c.coeff) + "," + FloatToStr(c.offset));
    }
    return lines;
}

void LoadUnitTable() {
    UnitTable.clear();
    const std::string path = UnitsFileToRead();
    if (!path.empty()) UnitTable = ParseUnitTable(ReadLines(path));
    for (auto& s : UnitSlots) {
        s.uOld.clear();
        s.uNew.clear();
    }
    LoadCustomUnits();
}

void LoadCustomUnits() {
    CustomUnits.clear();
    const std::string path = UnitsFileToRead();
    if (!path.empty()) CustomUnits = ParseCustomUnits(ReadLines(path));
    if (UnitServices().customUnitsLoaded) UnitServices().customUnitsLoaded();
}

bool SaveUnitsFile(int skipIndex) {
    ForceDirectories(ExtractFileDir(UnitsFilePath()));
    return WriteLinesAtomic(UnitsFilePath(), UnitsFileLines(UnitTable, CustomUnits, skipIndex), "\r\n");
}

// ---- Slots ------------------------------------------------------------------------------

void ConfigureUnitRec(TGRIBUnitsRec& slot, int row, const std::string& unitText, bool derived) {
    const std::string u = Trim(unitText);
    const TUnitGroup* g = UnitGroupOfRow(row);
    // Derived products in plain "K" (theta-e, convective instability) are differences or
    // potential temperatures: they stay in K whatever the temperature choice.
    if (!g || (g->baseRow == 9 && derived && u == "K")) {
        SetNative(slot, u);
        if (g) slot.uNew = u;
        return;
    }
    const int k = *g->choice;
    auto native = RowOf(row), base = RowOf(g->baseRow), shown = RowOf(k);
    // A row whose numbers do not read (or a table too short) cannot convert: show natively.
    if (!native || !base || !shown || native->factor == 0 || size_t(k) >= UnitTable.size()) {
        SetNative(slot, u);
        return;
    }
    slot.uOld = u;
    const auto& rows = g->noSecondaryRows;
    if (std::find(rows.begin(), rows.end(), row) != rows.end()) {
        slot.secondary = false;
    } else {
        slot.secondary = true;
        slot.coeff2 = base->factor / native->factor;
        slot.offset2 = base->offset - native->offset;
    }
    slot.uNew = UnitTable[size_t(k)][0];
    slot.coeff = shown->factor;
    slot.offset = shown->offset;
}

void ConfigureUnitSlot(int slot, int row, const std::string& unitText) {
    if (!ValidSlot(slot)) return;
    const auto& derived = UnitServices().layerDerived;
    ConfigureUnitRec(UnitSlots[size_t(slot)], row, unitText, derived && derived(slot));
}

std::string ResolveDisplayUnit(TGRIBUnitsRec& slot, const std::string& dUnit, bool derived, bool bracketed,
                               bool programUnitsDisabled) {
    if (programUnitsDisabled || slot.uOld == kUnitNotFound) return dUnit;
    const std::string u = Trim(dUnit);
    // A layer without a unit text shows none (not an empty pair of brackets).
    if (u.empty()) return dUnit;
    if (slot.uOld == u) return Bracket(slot.uNew, bracketed);
    const std::string key = StripBrackets(LowerCase(u));
    for (const auto& c : CustomUnits) {
        if (LowerCase(c.uOld) != key) continue;
        slot.secondary = false;
        slot.uOld = u;
        slot.uNew = c.uNew;
        slot.coeff = c.coeff;
        slot.offset = c.offset;
        return Bracket(slot.uNew, bracketed);
    }
    for (size_t i = 0; i < UnitTable.size(); ++i) {
        const auto& row = UnitTable[i];
        if (row.empty() || row[0].empty() || LowerCase(row[0]) != key) continue;
        ConfigureUnitRec(slot, int(i), dUnit, derived);
        return Bracket(slot.uNew, bracketed);
    }
    slot.uOld = std::string(kUnitNotFound);
    return dUnit;
}

std::string DisplayUnitText(int slot, bool bracketed) {
    if (!ValidSlot(slot)) return {};
    const auto& s = UnitServices();
    const std::string u = s.layerUnit ? s.layerUnit(slot) : std::string();
    const bool derived = s.layerDerived && s.layerDerived(slot);
    return ResolveDisplayUnit(UnitSlots[size_t(slot)], u, derived, bracketed, Disabled());
}

double ConvertWith(const TGRIBUnitsRec& slot, double x, bool programUnitsDisabled) {
    if (programUnitsDisabled || slot.uOld.empty() || slot.uOld == kUnitNotFound) return x;
    double y = slot.secondary ? (x + slot.offset2) * slot.coeff2 : x;
    return slot.offset + slot.coeff * y;
}

double ConvertValue(int slot, double x) {
    if (!ValidSlot(slot)) return x;
    return ConvertWith(UnitSlots[size_t(slot)], x, Disabled());
}

void RefreshUnitSlots() {
    for (int i = 0; i < kLayerCount; ++i) {
        TGRIBUnitsRec saved = UnitSlots[size_t(i)];
        try {
            UnitSlots[size_t(i)].uOld.clear();
            DisplayUnitText(i, false);
        } catch (...) {
            UnitSlots[size_t(i)] = saved;  // an error leaves that slot as it was
        }
    }
    if (UnitServices().unitSlotsRefreshed) UnitServices().unitSlotsRefreshed();
}

// ---- The units window's actions -------------------------------------------------------

void SelectUnitChoice(int groupIndex, int row) {
    const auto& groups = UnitGroups();
    if (groupIndex >= 0 && size_t(groupIndex) < groups.size()) *groups[size_t(groupIndex)].choice = row;
    RefreshUnitSlots();
}

bool AddCustomUnit(const std::string& oldUnit, const std::string& newUnit, const std::string& coeffText,
                   const std::string& offsetText, bool* saved) {
    if (saved) *saved = false;
    const std::string o = Trim(oldUnit), n = Trim(newUnit);
    auto coeff = ParseFloat(coeffText);
    auto offset = ParseFloat(offsetText);
    // A "," would split the unit's line of the file into other fields.
    const bool valid = !o.empty() && !n.empty() && o.find(',') == std::string::npos &&
                       n.find(',') == std::string::npos && coeff && offset && std::isfinite(*coeff) &&
                       std::isfinite(*offset);
    if (valid) {
        CustomUnits.push_back(TGRIBCustomUnitsRec{o, n, *offset, *coeff});
        // Read back only what reached the file; a unit that could not be written stays in the
        // list for this run instead of vanishing.
        if (SaveUnitsFile(-1)) {
            CustomUnits.clear();
            LoadCustomUnits();
            if (saved) *saved = true;
        }
    }
    RefreshUnitSlots();
    return valid;
}

void DeleteCustomUnit(int index) {
    if (index >= 0 && size_t(index) < CustomUnits.size()) {
        SaveUnitsFile(index);
        CustomUnits.clear();
        LoadCustomUnits();
    }
    RefreshUnitSlots();
}

std::array<std::string, 4> CustomUnitColumns(const TGRIBCustomUnitsRec& unit) {
    return {unit.uOld, unit.uNew, FloatToStr(unit.coeff), FloatToStr(unit.offset)};
}

}  // namespace nimbrel
