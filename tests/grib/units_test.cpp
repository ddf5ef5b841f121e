// Display units: the unit table file, custom units, slot resolution and conversions.
#include <gtest/gtest.h>

#include <fstream>

#include "common/files.h"
#include "common/paths.h"
#include "grib/units.h"
#include "grib_test_support.h"

namespace nimbrel {
namespace {

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Each test gets a scratch program folder holding the shipped "indices/units.dat" and an empty
// data folder, and its own layer units.
class UnitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        AppPaths p = test::UseScratchPaths("pal_" + name);
        root_ = p.programDir;
        ForceDirectories(p.programDir + "indices");
        std::vector<uint8_t> shipped;
        ASSERT_TRUE(ReadFileBytes(std::string(NIMBREL_SOURCE_DIR) + "/data/indices/units.dat", shipped));
        WriteFileAtomic(InstalledUnitsFilePath(), shipped.data(), shipped.size());

        savedServices_ = UnitServices();
        units_.fill("");
        derived_.fill(false);
        UnitServices().layerUnit = [this](int s) { return units_[size_t(s)]; };
        UnitServices().layerDerived = [this](int s) { return derived_[size_t(s)]; };
        UnitServices().programUnitsDisabled = [this] { return disabled_; };
        UnitServices().customUnitsLoaded = nullptr;
        UnitServices().unitSlotsRefreshed = nullptr;
        ResetUnitChoices();
        UnitSlots.fill(TGRIBUnitsRec{});
    }
    void TearDown() override {
        UnitServices() = savedServices_;
        ResetUnitChoices();
        UnitSlots.fill(TGRIBUnitsRec{});
        UnitTable.clear();
        CustomUnits.clear();
    }
    void AddCustomUnitsToFile(const std::string& lines) {
        std::string text;
        ReadFileText(InstalledUnitsFilePath(), text);
        WriteText(UnitsFilePath(), text + lines);
    }

    std::string root_;
    TUnitServices savedServices_;
    std::array<std::string, kLayerCount> units_;
    std::array<bool, kLayerCount> derived_{};
    bool disabled_ = false;
};

TEST_F(UnitsTest, ShippedTableIsCopiedOnceAndHasTheFourGroups) {
    ASSERT_FALSE(FileExists(UnitsFilePath()));
    LoadUnitTable();
    EXPECT_TRUE(FileExists(UnitsFilePath()));
    ASSERT_EQ(UnitTable.size(), 22u);
    const char* names[] = {"gpm", "km", "m", "", "miles", "", "", "", "",     // height
                           "F", "C", "K",                                      // temperature
                           "m/s", "mph", "kph", "knots", "", "fps",            // wind
                           "Pa", "hPa", "mb", "inHg"};                         // pressure
    for (size_t i = 0; i < 22; ++i) {
        if (*names[i]) EXPECT_EQ(UnitTable[i][0], names[i]) << "row " << i;
        ASSERT_GE(UnitTable[i].size(), 3u);
    }
    // Base rows and rows that take no secondary step hold factor 1 and offset 0.
    for (const auto& g : UnitGroups()) {
        std::vector<int> rows = g.noSecondaryRows;
        rows.push_back(g.baseRow);
        for (int r : rows) {
            EXPECT_EQ(UnitTable[size_t(r)][1], "1") << "row " << r;
            EXPECT_EQ(UnitTable[size_t(r)][2], "0") << "row " << r;
        }
    }
    // An existing file is never overwritten.
    WriteText(UnitsFilePath(), "only,1,0\r\n-------------------\r\n");
    LoadUnitTable();
    EXPECT_EQ(UnitTable.size(), 1u);
}

TEST_F(UnitsTest, WithoutAnyFileEverythingStaysNative) {
    std::remove(InstalledUnitsFilePath().c_str());
    LoadUnitTable();
    EXPECT_TRUE(UnitTable.empty());
    EXPECT_TRUE(CustomUnits.empty());
    units_[0] = "[K]";
    EXPECT_EQ(DisplayUnitText(0, true), "[K]");
    EXPECT_EQ(ConvertValue(0, 273.15), 273.15);
}

TEST_F(UnitsTest, ConversionsThroughTheTable) {
    LoadUnitTable();
    struct Case {
        const char* what;
        const char* unit;
        int* choice;
        int row;
        double in, out;
        const char* text;  // bracketed
    };
    const Case cases[] = {
        {"K to C through the base row", "[K]", &TemperatureUnitChoice, 10, 273.15, 0.0, "[C]"},
        {"K to F", "[K]", &TemperatureUnitChoice, 9, 273.15, 32.0, "[F]"},
        {"F stays F (base row)", "[F]", &TemperatureUnitChoice, 9, 75.5, 75.5, "[F]"},
        {"F to C", "[F]", &TemperatureUnitChoice, 10, 212, 100.0, "[C]"},
        {"F to K", "[F]", &TemperatureUnitChoice, 11, 32, 273.15, "[K]"},
        {"gpm to km", "[gpm]", &HeightUnitChoice, 1, 5640, 5.64, "[km]"},
        {"m to miles", "[m]", &HeightUnitChoice, 4, 1609.344, 1.0, "[miles]"},
        {"m/s to mph", "[m/s]", &WindUnitChoice, 13, 10, 22.369362920544, "[mph]"},
        {"knots to m/s", "[knots]", &WindUnitChoice, 12, 10, 5.144444444444, "[m/s]"},
        {"knots to kph", "[knots]", &WindUnitChoice, 14, 10, 18.52, "[kph]"},
        {"m/s to fps", "[m/s]", &WindUnitChoice, 17, 1, 3.280839895013, "[fps]"},
        {"Pa to mb", "[Pa]", &PressureUnitChoice, 20, 101325, 1013.25, "[mb]"},
        {"Pa to inHg", "[Pa]", &PressureUnitChoice, 21, 101325, 29.9212, "[inHg]"},
        {"unit text in other case", " [pA] ", &PressureUnitChoice, 19, 50000, 500, "[hPa]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        *c.choice = c.row;
        UnitSlots[1] = TGRIBUnitsRec{};
        units_[1] = c.unit;
        EXPECT_EQ(DisplayUnitText(1, true), c.text);
        EXPECT_EQ(DisplayUnitText(1, false), std::string(c.text).substr(1, std::string(c.text).size() - 2));
        EXPECT_NEAR(ConvertValue(1, c.in), c.out, 1e-4);
        ResetUnitChoices();
    }
}

TEST_F(UnitsTest, KelvinToCelsiusTakesTheSecondaryStep) {
    LoadUnitTable();
    TemperatureUnitChoice = 10;
    units_[0] = "[K]";
    DisplayUnitText(0, false);
    const TGRIBUnitsRec& s = UnitSlots[0];
    EXPECT_EQ(s.uOld, "[K]");
    EXPECT_TRUE(s.secondary);
    auto num = [](int row, int field) { return std::stod(UnitTable[size_t(row)][size_t(field)]); };
    EXPECT_DOUBLE_EQ(s.coeff2, num(9, 1) / num(11, 1));
    EXPECT_DOUBLE_EQ(s.offset2, num(9, 2) - num(11, 2));
    EXPECT_DOUBLE_EQ(s.coeff, num(10, 1));
    EXPECT_DOUBLE_EQ(s.offset, num(10, 2));
    const double x = 300;
    EXPECT_DOUBLE_EQ(ConvertValue(0, x), num(10, 2) + num(10, 1) * ((x + num(9, 2) - num(11, 2)) * num(9, 1) / num(11, 1)));
    EXPECT_NEAR(ConvertValue(0, x), 26.85, 1e-9);
}

TEST_F(UnitsTest, DerivedProductsInPlainKelvinStayInKelvin) {
    LoadUnitTable();
    TemperatureUnitChoice = 10;
    derived_[2] = true;
    units_[2] = "K";
    EXPECT_EQ(DisplayUnitText(2, true), "[K]");
    EXPECT_EQ(ConvertValue(2, 330), 330);
    // A derived heat index in F follows the choice.
    units_[2] = "F";
    EXPECT_EQ(DisplayUnitText(2, true), "[C]");
    EXPECT_NEAR(ConvertValue(2, 104), 40, 1e-9);
    // The same K from a plain GRIB field converts.
    derived_[2] = false;
    units_[2] = "K";
    EXPECT_EQ(DisplayUnitText(2, true), "[C]");
    EXPECT_NEAR(ConvertValue(2, 273.15), 0, 1e-9);
}

TEST_F(UnitsTest, CustomUnitOverridesTheTable) {
    AddCustomUnitsToFile("Pa,hPa,0.01,0\r\n");
    LoadUnitTable();
    ASSERT_EQ(CustomUnits.size(), 1u);
    PressureUnitChoice = 21;  // inHg, overridden by the custom unit
    units_[0] = "[Pa]";
    EXPECT_EQ(DisplayUnitText(0, true), "[hPa]");
    EXPECT_FALSE(UnitSlots[0].secondary);
    EXPECT_NEAR(ConvertValue(0, 101325), 1013.25, 1e-9);
}

TEST_F(UnitsTest, UnknownUnitStaysNativeUntilRefreshed) {
    LoadUnitTable();
    units_[3] = "[J/kg]";
    EXPECT_EQ(DisplayUnitText(3, true), "[J/kg]");
    EXPECT_EQ(UnitSlots[3].uOld, kUnitNotFound);
    EXPECT_EQ(DisplayUnitText(3, false), "[J/kg]");  // the native text as it is, now and later
    EXPECT_EQ(ConvertValue(3, 1234.5), 1234.5);
    // Even a known unit stays native until the slot is refreshed.
    units_[3] = "[K]";
    EXPECT_EQ(DisplayUnitText(3, true), "[K]");
    int refreshed = 0;
    UnitServices().unitSlotsRefreshed = [&] { ++refreshed; };
    RefreshUnitSlots();
    EXPECT_EQ(refreshed, 1);
    EXPECT_EQ(UnitSlots[3].uOld, "[K]");
    EXPECT_EQ(DisplayUnitText(3, true), "[F]");
    EXPECT_NEAR(ConvertValue(3, 273.15), 32, 1e-9);
}

TEST_F(UnitsTest, DisabledProgramUnitsShowTheNativeText) {
    LoadUnitTable();
    units_[0] = "[K]";
    DisplayUnitText(0, false);
    disabled_ = true;
    EXPECT_EQ(DisplayUnitText(0, true), "[K]");   // no second pair of brackets
    EXPECT_EQ(DisplayUnitText(0, false), "[K]");
    EXPECT_EQ(ConvertValue(0, 273.15), 273.15);
    disabled_ = false;
    EXPECT_NEAR(ConvertValue(0, 273.15), 32, 1e-9);
}

TEST_F(UnitsTest, ConvertValueNeverResolvesAndEmptyUnitsShowNothing) {
    LoadUnitTable();
    units_[1] = "[K]";
    EXPECT_EQ(ConvertValue(1, 273.15), 273.15);  // not resolved yet
    units_[1] = "";
    EXPECT_EQ(DisplayUnitText(1, true), "");
    EXPECT_EQ(DisplayUnitText(-1, true), "");
    EXPECT_EQ(ConvertValue(9, 5), 5);
}

TEST_F(UnitsTest, UnreadableTableNumbersShowNatively) {
    WriteText(UnitsFilePath(), "gpm,1,0\r\nkm,abc,0\r\n-------------------\r\n");
    LoadUnitTable();
    ASSERT_EQ(UnitTable.size(), 2u);
    units_[0] = "[gpm]";
    EXPECT_EQ(DisplayUnitText(0, true), "[gpm]");  // display row 1 does not read
    EXPECT_EQ(ConvertValue(0, 5500), 5500);
}

TEST(UnitsFile, CustomSectionSkipsBadLines) {
    std::vector<std::string> lines = {"gpm,1,0", "km,0.001,0", "-------------------",
                                      " Pa , hPa , 0.01 , 0 ",
                                      "",
                                      "short,line,1",
                                      "x,y,notanumber,0",
                                      "no comma here",
                                      "kg/(m^2),mm,1,0"};
    auto table = ParseUnitTable(lines);
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[1][1], "0.001");
    auto custom = ParseCustomUnits(lines);
    ASSERT_EQ(custom.size(), 2u);
    EXPECT_EQ(custom[0].uOld, "Pa");
    EXPECT_EQ(custom[0].uNew, "hPa");
    EXPECT_DOUBLE_EQ(custom[0].coeff, 0.01);
    EXPECT_DOUBLE_EQ(custom[0].offset, 0);
    EXPECT_EQ(custom[1].uOld, "kg/(m^2)");
    // The separator is not looked for: the first line without "," ends the table.
    auto t2 = ParseUnitTable({"a,1,0", "", "b,1,0"});
    EXPECT_EQ(t2.size(), 1u);
    EXPECT_EQ(ParseCustomUnits({"a,1,0", "", "b,1,0"}).size(), 0u);  // blank lines never switch
}

TEST_F(UnitsTest, SaveWritesCoefficientBeforeOffsetAndSkipsOne) {
    LoadUnitTable();
    CustomUnits = {{"Pa", "hPa", 0, 0.01}, {"m", "ft", 0, 3.28084}, {"K", "R", 0, 1.8}};
    int listed = 0;
    UnitServices().customUnitsLoaded = [&] { ++listed; };
    ASSERT_TRUE(SaveUnitsFile(1));
    auto lines = ReadLines(UnitsFilePath());
    ASSERT_EQ(lines.size(), 22u + 1 + 2);
    EXPECT_EQ(lines[22], "-------------------");
    EXPECT_EQ(lines[23], "Pa,hPa,0.01,0");
    EXPECT_EQ(lines[24], "K,R,1.8,0");
    std::string raw;
    ReadFileText(UnitsFilePath(), raw);
    EXPECT_NE(raw.find("Pa,hPa,0.01,0\r\n"), std::string::npos);
    LoadCustomUnits();
    EXPECT_EQ(listed, 1);
    ASSERT_EQ(CustomUnits.size(), 2u);
    EXPECT_EQ(CustomUnits[1].uNew, "R");
    EXPECT_DOUBLE_EQ(CustomUnits[1].coeff, 1.8);
}

TEST_F(UnitsTest, UnitsWindowActions) {
    LoadUnitTable();
    int refreshed = 0;
    UnitServices().unitSlotsRefreshed = [&] { ++refreshed; };
    units_[0] = "[Pa]";
    SelectUnitChoice(3, 21);  // "Inchs. of Mercury (inHg)"
    EXPECT_EQ(PressureUnitChoice, 21);
    EXPECT_EQ(DisplayUnitText(0, true), "[inHg]");
    EXPECT_EQ(refreshed, 1);

    struct Case {
        const char *o, *n, *coeff, *offset;
    };
    const Case invalid[] = {{"", "hPa", "0.01", "0"},   {"Pa", "", "0.01", "0"},  {"Pa", "hPa", "", "0"},
                            {"Pa", "hPa", "x", "0"},    {"Pa", "hPa", "0.01", "1,5"}, {"P,a", "hPa", "0.01", "0"},
                            {"  ", "hPa", "0.01", "0"}};
    for (const auto& c : invalid) {
        SCOPED_TRACE(std::string(c.o) + "|" + c.n + "|" + c.coeff + "|" + c.offset);
        EXPECT_FALSE(AddCustomUnit(c.o, c.n, c.coeff, c.offset));
    }
    EXPECT_TRUE(CustomUnits.empty());
    EXPECT_EQ(ReadLines(UnitsFilePath()).size(), 23u);  // nothing saved
    EXPECT_EQ(refreshed, 1 + 7);                        // refreshed in every case

    ASSERT_TRUE(AddCustomUnit(" Pa ", "hPa", "0.01", "0"));
    ASSERT_TRUE(AddCustomUnit("m", "ft", "3.28084", "0"));
    ASSERT_EQ(CustomUnits.size(), 2u);
    EXPECT_EQ(DisplayUnitText(0, true), "[hPa]");  // refreshed: the custom unit now wins
    EXPECT_NEAR(ConvertValue(0, 101325), 1013.25, 1e-9);
    auto cols = CustomUnitColumns(CustomUnits[1]);
    EXPECT_EQ(cols[0], "m");
    EXPECT_EQ(cols[1], "ft");
    EXPECT_EQ(cols[2], "3.28084");
    EXPECT_EQ(cols[3], "0");

    DeleteCustomUnit(0);
    ASSERT_EQ(CustomUnits.size(), 1u);
    EXPECT_EQ(CustomUnits[0].uOld, "m");
    EXPECT_EQ(DisplayUnitText(0, true), "[inHg]");
    DeleteCustomUnit(5);  // no such row: nothing removed
    EXPECT_EQ(CustomUnits.size(), 1u);
}

TEST_F(UnitsTest, UnitThatCannotBeSavedIsKeptForThisRun) {
    LoadUnitTable();
    units_[0] = "[Pa]";
    bool saved = true;
    ASSERT_TRUE(AddCustomUnit("m", "ft", "3.28084", "0", &saved));
    EXPECT_TRUE(saved);
    // "units.dat" becomes something no file can be renamed over.
    std::remove(UnitsFilePath().c_str());
    ForceDirectories(UnitsFilePath() + "/blocked");
    saved = true;
    ASSERT_TRUE(AddCustomUnit("Pa", "hPa", "0.01", "0", &saved));
    EXPECT_FALSE(saved);
    ASSERT_EQ(CustomUnits.size(), 2u);
    EXPECT_EQ(CustomUnits[1].uOld, "Pa");
    EXPECT_EQ(DisplayUnitText(0, true), "[hPa]");  // in use for this run
    EXPECT_NEAR(ConvertValue(0, 101325), 1013.25, 1e-9);
}

TEST(UnitGroupsTable, RowsAndStartChoices) {
    ResetUnitChoices();
    EXPECT_EQ(HeightUnitChoice, 1);
    EXPECT_EQ(TemperatureUnitChoice, 9);
    EXPECT_EQ(WindUnitChoice, 13);
    EXPECT_EQ(PressureUnitChoice, 20);
    EXPECT_EQ(UnitGroupOfRow(0)->baseRow, 0);
    EXPECT_EQ(UnitGroupOfRow(11)->baseRow, 9);
    EXPECT_EQ(UnitGroupOfRow(15)->baseRow, 16);
    EXPECT_EQ(UnitGroupOfRow(21)->baseRow, 18);
    EXPECT_EQ(UnitGroupOfRow(22), nullptr);
    EXPECT_EQ(UnitGroupOfRow(-1), nullptr);
}

}  // namespace
}  // namespace nimbrel
