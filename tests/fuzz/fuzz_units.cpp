// "units.dat": the unit table (section 1) and the user's custom units (section 2), written back
// when a unit is added or deleted.
#include <cmath>

#include "fuzz_support.h"
#include "grib/units.h"

using namespace nimbrel;
using namespace nimbrel::fuzz;

namespace {

bool Same(const std::vector<TGRIBCustomUnitsRec>& a, const std::vector<TGRIBCustomUnitsRec>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].uOld != b[i].uOld || a[i].uNew != b[i].uNew || a[i].coeff != b[i].coeff || a[i].offset != b[i].offset)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> lines = Lines(data, size);
    const std::vector<TExplodeArray> table = ParseUnitTable(lines);
    const std::vector<TGRIBCustomUnitsRec> custom = ParseCustomUnits(lines);
    for (const TGRIBCustomUnitsRec& c : custom) FUZZ_CHECK(std::isfinite(c.coeff) && std::isfinite(c.offset));

    // The file the units window writes reads back as the same table; its custom units settle
    // after one pass (numbers are written with 15 digits).
    const std::vector<std::string> written = UnitsFileLines(table, custom, -1);
    FUZZ_CHECK(ParseUnitTable(written).size() == table.size());
    const std::vector<TGRIBCustomUnitsRec> once = ParseCustomUnits(written);
    FUZZ_CHECK(Same(once, ParseCustomUnits(UnitsFileLines(table, once, -1))));

    // Every row can configure a slot, every unit resolves, and conversions are defined.
    UnitTable = table;
    CustomUnits = custom;
    for (int row = 0; row < int(table.size()) && row < 32; ++row) {
        TGRIBUnitsRec slot;
        ConfigureUnitRec(slot, row, "[K]", row & 1);
        ConvertWith(slot, 273.15, false);
    }
    for (size_t i = 0; i < custom.size() && i < 8; ++i) {
        TGRIBUnitsRec slot;
        ResolveDisplayUnit(slot, "[" + custom[i].uOld + "]", false, true, false);
        ConvertWith(slot, 1.5, false);
    }
    const char* const natives[] = {"[K]", "[m/s]", "[Pa]", "[gpm]", "[kg/m^2]", "[%]"};
    for (const char* u : natives) {
        TGRIBUnitsRec slot;
        ResolveDisplayUnit(slot, u, false, true, false);
        ConvertWith(slot, 100, false);
    }
    return 0;
}
