// Products of an inventory: line shapes, vector pairs, derived products and product addresses.
#include <gtest/gtest.h>

#include "common/numbers.h"
#include "product_test_support.h"
#include "workflow/product_list.h"

namespace nimbrel {
namespace {

using test::IdxLine;
using test::ShippedNames;

ProductListResult Build(const TExplodeArray& lines, ProductListOptions o = {}) {
    return CreateProductList("", lines, o, ShippedNames());
}

struct D {
    std::string name, level, indices;
    int type;
};

std::vector<D> Derived(const ProductListResult& r) {
    std::vector<D> out;
    for (const TDerivedProduct& d : r.derived) out.push_back({d.name, d.level, d.pIndices, d.dpType});
    return out;
}

void ExpectDerived(const ProductListResult& r, const std::vector<D>& expected) {
    auto got = Derived(r);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].name, expected[i].name) << "derived " << i;
        EXPECT_EQ(got[i].level, expected[i].level) << "derived " << i << " " << got[i].name;
        EXPECT_EQ(got[i].indices, expected[i].indices) << "derived " << i << " " << got[i].name;
        EXPECT_EQ(got[i].type, expected[i].type) << "derived " << i << " " << got[i].name;
    }
}

TEST(ProductLines, ExampleFirstLineLimitsTheInventoryTo109Lines) {
    TExplodeArray lines{kShortInventoryFirstLine};
    for (int i = 2; i <= 150; ++i) lines.push_back(IdxLine(i, "TMP", std::to_string(i) + " mb"));
    ProductListResult r = Build(lines);
    ASSERT_EQ(r.products.size(), 109u);
    EXPECT_EQ(r.products[0].level, "entire atmosphere (considered as a single layer)");
    EXPECT_EQ(r.products[0].name, "RADAR REFLECTIVITY (COMPOSITE)");
    EXPECT_EQ(r.products.back().idx, 108);
    // any other first line: every line is used
    lines[0] = IdxLine(1, "TMP", "1 mb");
    EXPECT_EQ(Build(lines).products.size(), 150u);
}

TEST(ProductLines, NcepFieldsBecomeLevelNameAndExtra) {
    struct Case {
        std::string line, level, name, extra;
    };
    const Case cases[] = {
        {"12:345:d=2014031810:APCP:surface:0-6 hour acc fcst:", "surface", "TOTAL PRECIPITATION, 0-6 hour acc fcst", ""},
        {"3:99:d=2014031810:TMP:local level type 200 0:anl:", "entire atmosphere (considered as a single layer)",
         "TEMPERATURE", ""},
        {"2:526564:d=2025080100:GUST:surface:anl:ens mean", "surface", "WIND SPEED (GUST)", "Ens mean"},
        {"1:0:d=2025080100:VIS:surface:15 hour fcst:ENS=+1", "surface", "VISIBILITY", "ENS=+1"},
        {"5:1:d=2025080100:HGT:500 mb:anl:   ", "500 mb", "GEOPOTENTIAL HEIGHT", ""},
        {"7:1:d=2025080100:NOSUCH:500 mb:anl:", "500 mb", "NOSUCH", ""},
    };
    for (const Case& c : cases) {
        TParsedProductRec p;
        ASSERT_TRUE(ProductFromLine(c.line, 4, {}, ShippedNames(), p)) << c.line;
        EXPECT_EQ(p.level, c.level) << c.line;
        EXPECT_EQ(p.name, c.name) << c.line;
        EXPECT_EQ(p.extra, c.extra) << c.line;
        EXPECT_EQ(p.idx, 4);
    }
    TParsedProductRec p;
    EXPECT_FALSE(ProductFromLine("1:0:d=2014031810:TMP", 0, {}, ShippedNames(), p));
    EXPECT_FALSE(ProductFromLine("", 0, {}, ShippedNames(), p));
}

TEST(ProductLines, LongTextsAreCutToTheirFields) {
    std::string longLevel(80, 'L');
    TParsedProductRec p;
    ASSERT_TRUE(ProductFromLine("1:0:d=1:" + std::string(90, 'C') + ":" + longLevel + ":anl:" + std::string(40, 'x'), 0,
                                {}, ShippedNames(), p));
    EXPECT_EQ(p.level.size(), 64u);
    EXPECT_EQ(p.name.size(), 64u);
    EXPECT_EQ(p.extra.size(), 32u);
}

TEST(ProductLines, LinesWithoutALevelAreScannedButNotListed) {
    ProductListResult r = Build({"1:0:d=1:TMP::anl:", IdxLine(2, "TMP", "2 m above ground")});
    ASSERT_EQ(r.products.size(), 1u);
    EXPECT_EQ(r.products[0].idx, 1);
}

TEST(VectorPairs, UAndVAt10mGiveWindAndWindChill) {
    ProductListResult r = Build({IdxLine(1, "TMP", "2 m above ground"), IdxLine(2, "UGRD", "10 m above ground"),
                                 IdxLine(3, "VGRD", "10 m above ground")});
    ExpectDerived(r, {{"Wind", "10 m above ground", "1,2", 0}, {"Wind Chill", "2 m above ground", "1,2,0", 4}});
}

TEST(VectorPairs, OnlyTheFirstVClosesAPair) {
    ProductListResult r = Build({IdxLine(1, "UGRD", "10 m above ground"), IdxLine(2, "VGRD", "10 m above ground"),
                                 IdxLine(3, "VGRD", "10 m above ground"), IdxLine(4, "UGRD", "80 m above ground"),
                                 IdxLine(5, "VGRD", "80 m above ground")});
    ExpectDerived(r, {{"Wind", "10 m above ground", "0,1", 0}, {"Wind", "80 m above ground", "3,4", 0}});
}

TEST(VectorPairs, PairsMatchByNameNotByOrder) {
    // storm motion and wind components interleaved; names without " of " lose "u-component"
    ProductListResult r = Build({IdxLine(1, "USTM", "0-6000 m above ground"), IdxLine(2, "UGRD", "250 mb"),
                                 IdxLine(3, "VGRD", "250 mb"), IdxLine(4, "VSTM", "0-6000 m above ground")});
    ExpectDerived(r, {{"Wind", "250 mb", "1,2", 0}, {"Storm motion", "0-6000 m above ground", "0,3", 0}});
    NameTables t;
    t.SetTables({"UX", "VX"}, {"u-component gust", "v-component gust"}, {}, {});
    ProductListResult r2 = CreateProductList("", {IdxLine(1, "UX", "surface"), IdxLine(2, "VX", "surface")}, {}, t);
    ExpectDerived(r2, {{"Gust", "surface", "0,1", 0}});
}

// Every scan entry present, both optional settings on: the whole derived table in order.
TExplodeArray FullScanInventory() {
    return {IdxLine(1, "HGT", "1000 mb"),
            IdxLine(2, "HGT", "500 mb"),
            IdxLine(3, "HGT", "850 mb"),
            IdxLine(4, "HGT", "300 mb"),
            IdxLine(5, "TMP", "2 m above ground"),
            IdxLine(6, "RH", "2 m above ground"),
            IdxLine(7, "CAPE", "180-0 mb above ground"),
            IdxLine(8, "HLCY", "3000-0 m above ground"),
            IdxLine(9, "TMP", "500 mb"),
            IdxLine(10, "TMP", "850 mb"),
            IdxLine(11, "RH", "500 mb"),
            IdxLine(12, "RH", "850 mb"),
            IdxLine(13, "TMP", "700 mb"),
            IdxLine(14, "TMP", "925 mb"),
            IdxLine(15, "RH", "700 mb"),
            IdxLine(16, "RH", "925 mb"),
            IdxLine(17, "var discipline=0 center=59 local_table=1 parmcat=16 parm=196", "local level type 200 0"),
            IdxLine(18, "GUST", "surface"),
            IdxLine(19, "REFC", "entire atmosphere"),
            IdxLine(20, "CRAIN", "surface"),
            IdxLine(21, "CSNOW", "surface"),
            IdxLine(22, "CICEP", "surface"),
            IdxLine(23, "CFRZR", "surface"),
            IdxLine(24, "HGT", "700 mb"),
            IdxLine(25, "DPT", "850 mb"),
            IdxLine(26, "UGRD", "10 m above ground"),
            IdxLine(27, "VGRD", "10 m above ground")};
}

TEST(DerivedProducts, WholeTableInOrder) {
    const std::string atm = "entire atmosphere (considered as a single layer)";
    const std::string fronto = "Frontogenesis (\u0394\u2202Theta-E approximation)";
    ProductListOptions o;
    o.showFrontogenesis = o.showTemperatureGradient = true;
    ProductListResult r = Build(FullScanInventory(), o);
    for (const TDerivedProductScan& s : r.scan) EXPECT_TRUE(s.pFlag) << s.name << " @ " << s.level;
    ExpectDerived(r, {
                         {"Wind", "10 m above ground", "25,26", 0},
                         {"Thickness", "1000-500mb", "0,1", 1},
                         {"Precip-Typed Radar Reflectivity (slow)", atm, "0,1,16", 11},
                         {"Precip-Typed Radar Reflectivity (slow)", atm, "0,1,18", 11},
                         {"Precip-Typed Radar Reflectivity (slowest)", atm, "19,20,21,22,18", 12},
                         {"Thickness", "700-500mb", "23,1", 1},
                         {"Thickness", "1000-850mb", "0,2", 1},
                         {"Thickness", "850-700mb", "2,23", 1},
                         {"Thickness", "1000-700mb", "0,23", 1},
                         {"Thickness", "1000-300mb", "0,3", 1},
                         {"Height (estimated from Lawrence, 2005)", "Lifted Condensation Level", "4,5", 2},
                         {"Heat Index", "2 m above ground", "4,5", 15},
                         {"EHI (Energy Helicity Index)", "3000-0 m above ground", "6,7", 3},
                         {"Wind Chill", "2 m above ground", "25,26,4", 4},
                         {"Precip-Typed Radar Reflectivity (fast)", atm, "16,4", 9},
                         {"Precip-Typed Radar Reflectivity (fast)", atm, "18,4", 9},
                         {"Total Totals Index", "850-500mb", "9,24,8", 14},
                         {"Convective Instability", "850-500mb", "8,10,9,11", 13},
                         {"Theta-E", "500 mb", "8,10", 5},
                         {fronto, "500 mb", "8,10", 17},
                         {"Theta-E", "850 mb", "9,11", 6},
                         {fronto, "850 mb", "9,11", 18},
                         {"Theta-E", "700 mb", "12,14", 7},
                         {fronto, "700 mb", "12,14", 19},
                         {"Theta-E", "925 mb", "13,15", 8},
                         {fronto, "925 mb", "13,15", 20},
                         {"Gust Factor Coefficient", "surface", "25,26,17", 10},
                         {"Temperature Gradient", "2 m above ground", "4", 16},
                         {"Temperature Gradient", "500 mb", "8", 16},
                         {"Temperature Gradient", "850 mb", "9", 16},
                         {"Temperature Gradient", "700 mb", "12", 16},
                         {"Temperature Gradient", "925 mb", "13", 16},
                     });
}

std::vector<std::string> DerivedNames(const ProductListResult& r) {
    std::vector<std::string> out;
    for (const TDerivedProduct& d : r.derived) out.push_back(d.name + " @ " + d.level + " = " + d.pIndices);
    return out;
}

// Missing inputs remove exactly the products that need them.
TEST(DerivedProducts, MissingInputsSkipTheirProducts) {
    const std::string atm = " @ entire atmosphere (considered as a single layer) = ";
    // no 500 mb height: no 1000-500 thickness, and so no "(slow)" reflectivity
    EXPECT_EQ(DerivedNames(Build({IdxLine(1, "HGT", "1000 mb"), IdxLine(2, "HGT", "850 mb"),
                                  IdxLine(3, "HGT", "300 mb"), IdxLine(4, "REFC", "entire atmosphere"),
                                  IdxLine(5, "UGRD", "10 m above ground"), IdxLine(6, "VGRD", "10 m above ground")})),
              (std::vector<std::string>{"Wind @ 10 m above ground = 4,5", "Thickness @ 1000-850mb = 0,1",
                                        "Thickness @ 1000-300mb = 0,2"}));
    // no maximum reflectivity: "(slowest)" falls back to the composite one
    TExplodeArray lines{IdxLine(1, "HGT", "1000 mb"),
                        IdxLine(2, "HGT", "500 mb"),
                        IdxLine(3, "var discipline=0 center=59 local_table=1 parmcat=16 parm=196", "entire atmosphere"),
                        IdxLine(4, "CRAIN", "surface"),
                        IdxLine(5, "CSNOW", "surface"),
                        IdxLine(6, "CICEP", "surface"),
                        IdxLine(7, "CFRZR", "surface")};
    EXPECT_EQ(DerivedNames(Build(lines)),
              (std::vector<std::string>{"Thickness @ 1000-500mb = 0,1",
                                        "Precip-Typed Radar Reflectivity (slow)" + atm + "0,1,2",
                                        "Precip-Typed Radar Reflectivity (slowest)" + atm + "3,4,5,6,2"}));
    // one precipitation type missing: no "(slowest)" at all
    lines.pop_back();
    EXPECT_EQ(DerivedNames(Build(lines)).size(), 2u);
    // a wind pair that is not at 10 m: neither wind chill nor gust factor
    EXPECT_EQ(DerivedNames(Build({IdxLine(1, "TMP", "2 m above ground"), IdxLine(2, "GUST", "surface"),
                                  IdxLine(3, "UGRD", "250 mb"), IdxLine(4, "VGRD", "250 mb")})),
              (std::vector<std::string>{"Wind @ 250 mb = 2,3"}));
    // without the settings neither frontogenesis nor temperature gradients are listed
    for (const std::string& d : DerivedNames(Build(FullScanInventory()))) {
        EXPECT_EQ(d.find("Frontogenesis"), std::string::npos) << d;
        EXPECT_EQ(d.find("Temperature Gradient"), std::string::npos) << d;
    }
}

TEST(DerivedProducts, EachProductMarksOneScanEntryAndEachEntryOnce) {
    ProductListOptions o;
    o.showTemperatureGradient = true;
    ProductListResult r = Build({IdxLine(1, "TMP", "2 m above ground"), IdxLine(2, "TMP", "2 m above ground"),
                                 IdxLine(3, "TMP", "500 mb")},
                                o);
    EXPECT_EQ(DerivedNames(r), (std::vector<std::string>{"Temperature Gradient @ 2 m above ground = 0",
                                                          "Temperature Gradient @ 500 mb = 2"}));
    EXPECT_EQ(r.scan[4].idx, 0);
    EXPECT_EQ(r.scan[8].idx, 2);
    EXPECT_EQ(r.scan[9].idx, -1);
    EXPECT_EQ(MakeScanList().size(), 25u);
}

std::string T(TDateTime t) { return FloatToStr(t); }

TEST(ProductLines, TimeTaggedLinesKeepOnlyTheSelectedHour) {
    const TDateTime t0 = EncodeDateTime(2014, 3, 18, 10), t6 = EncodeDateTime(2014, 3, 18, 16);
    const TExplodeArray lines{"1:0:d=2014031810:TMP:2 m above ground:" + T(t0) + ":",
                              "2:10:d=2014031810:APCP:surface [0-6 hour acc fcst]:" + T(t6) + ":",
                              "3:20:d=2014031810:TMP:2 m above ground:" + T(t6) + ":"};
    ProductListOptions o;
    o.remoteIdx = true;
    o.selectedValidTime = t6;
    ProductListResult r = Build(lines, o);
    ASSERT_EQ(r.products.size(), 2u);
    EXPECT_EQ(r.products[0].idx, 1);
    EXPECT_EQ(r.products[0].level, "surface [0-6 hour acc fcst]");
    EXPECT_EQ(r.products[0].name, "TOTAL PRECIPITATION");  // the valid time is no forecast text
    EXPECT_EQ(r.products[1].idx, 2);
    // a storm-surge model reads only its first used line
    o.localInventoryModel = true;
    EXPECT_EQ(Build(lines, o).products.size(), 1u);
}

TExplodeArray LocalLines() {
    return {"2-HTGL: Temperature [K]| 6.00|0|04/01/2014 12:00|04/01/2014 18:00",
            "10-HTGL: u-component of wind [m/s]| 6.00|203|04/01/2014 12:00|04/01/2014 18:00",
            "10-HTGL: v-component of wind [m/s]| 6.00|203|04/01/2014 12:00|04/01/2014 18:00",
            "2-HTGL: Temperature [K]| 9.00|400|04/01/2014 12:00|04/01/2014 21:00",
            "50000-ISBL: Geopotential height [gpm]| 9.00|600|04/01/2014 12:00|04/01/2014 21:00"};
}

TEST(ProductLines, DecoderLinesUseCaptionsAndPairByName) {
    ProductListOptions o;
    o.localMode = true;
    ProductListResult r = Build(LocalLines(), o);
    ASSERT_EQ(r.products.size(), 5u);
    EXPECT_EQ(r.products[0].level, "2 m above ground");
    EXPECT_EQ(r.products[0].name, "Temperature [K]");
    EXPECT_EQ(r.products[0].extra, "");
    EXPECT_EQ(r.products[4].level, "500 mb");
    ExpectDerived(r, {{"Wind", "10 m above ground", "1,2", 0}, {"Wind Chill", "2 m above ground", "1,2,0", 4}});
    EXPECT_EQ(r.scan[1].idx, 4);  // "GEOPOTENTIAL HEIGHT" contains the local name's upper case
}

TEST(ProductLines, MultiTimeLocalFileKeepsTheSelectedValidTime) {
    ProductListOptions o;
    o.localMode = o.multiTimeLocal = true;
    o.selectedValidTime = EncodeDateTime(2014, 4, 1, 21);
    ProductListResult r = Build(LocalLines(), o);
    ASSERT_EQ(r.products.size(), 2u);
    EXPECT_EQ(r.products[0].idx, 3);
    EXPECT_EQ(r.products[1].idx, 4);
    EXPECT_EQ(r.products[1].name, "Geopotential height [gpm]");
}

TEST(ProductCache, ParsedFileReplacesTheInventory) {
    const std::string dir = test::ScratchDir("parsed_cache");
    const std::string idx = dir + "inv.idx";
    std::vector<uint8_t> bytes(2 * kParsedProductRecSize + 50, 0);
    EncodeParsedProductRec({"10 m above ground", "u-component of wind", "", 7}, bytes.data());
    EncodeParsedProductRec({"10 m above ground", "v-component of wind", "x", 9}, bytes.data() + kParsedProductRecSize);
    bytes[2 * kParsedProductRecSize] = 200;  // a partial third record is ignored
    ASSERT_TRUE(WriteFileAtomic(idx + ".parsed", bytes.data(), bytes.size()));
    ProductListResult r = CreateProductList(idx, {IdxLine(1, "TMP", "2 m above ground")}, {}, ShippedNames());
    ASSERT_EQ(r.products.size(), 2u);
    EXPECT_EQ(r.products[1].idx, 9);
    EXPECT_EQ(r.products[1].extra, "x");
    ExpectDerived(r, {{"Wind", "10 m above ground", "7,9", 0}});
    // a hostile length byte is clamped to its field
    bytes[0] = 255;
    bytes.resize(kParsedProductRecSize);
    ASSERT_TRUE(WriteFileAtomic(idx + ".parsed", bytes.data(), bytes.size()));
    auto recs = ReadParsedProductCache(idx + ".parsed");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level.size(), 64u);
}

TEST(PLineToStr, AddressesOfNcepAndDecoderLines) {
    const TExplodeArray ncep{"12:345:d=2014031810:APCP:surface:0-6 hour acc fcst:",
                             "3:99:d=2014031810:TMP:local level type 200 0:anl:",
                             "4:100:d=2025080100:GUST:surface:15 hour fcst:ens mean", "5:1:d=1:HGT", "6:1:d=1"};
    struct Case {
        int line;
        bool nameOnly;
        const char* expected;
    };
    const Case cases[] = {
        {0, false, "surface: TOTAL PRECIPITATION"},
        {0, true, "TOTAL PRECIPITATION"},
        {1, false, "entire atmosphere (considered as a single layer): TEMPERATURE"},
        {2, false, "surface: WIND SPEED (GUST), Ens mean"},
        {3, false, ""},
        {3, true, "GEOPOTENTIAL HEIGHT"},
        {4, true, ""},
    };
    for (const Case& c : cases) {
        bool out = true;
        EXPECT_EQ(PLineToStr(ncep, c.line, 0, c.nameOnly, false, ShippedNames(), &out), c.expected) << c.line;
        EXPECT_FALSE(out);
    }
    bool out = false;
    EXPECT_EQ(PLineToStr(ncep, 5, 0, false, false, ShippedNames(), &out), "");
    EXPECT_TRUE(out);

    const TExplodeArray local = LocalLines();
    EXPECT_EQ(PLineToStr(local, 0, 1, false, false, ShippedNames()), "2-HTGL: Temperature [K]");
    EXPECT_EQ(PLineToStr(local, 0, 1, false, true, ShippedNames()), "2 m above ground: Temperature [K]");
    EXPECT_EQ(PLineToStr(local, 4, 2, true, true, ShippedNames()), "Geopotential height [gpm]");
    EXPECT_EQ(PLineToStr({"no colon here|1|2"}, 0, 1, false, true, ShippedNames()), "no colon here");
}

TEST(PLineToStr, LayerAddressesAndTheirErrorStatus) {
    TGribFill& layer = GribFills[2];
    const TGribAccessParadigm saved = layer.access;
    layer.access.indices = {"1:0:d=1:TMP:2 m above ground:anl:", "2:5:d=1:UGRD:10 m above ground:anl:",
                            "3:9:d=1:VGRD:10 m above ground:anl:"};
    layer.access.mode = 0;
    layer.status = {};
    const TExplodeArray page{"1:0:d=1:HGT:500 mb:anl:"};
    EXPECT_EQ(PLineToStr(2, 0, false, false, false, page, ShippedNames()), "2 m above ground: TEMPERATURE");
    EXPECT_EQ(PLineToStr(2, 0, true, false, false, page, ShippedNames()), "500 mb: GEOPOTENTIAL HEIGHT");
    EXPECT_EQ(layer.status.text, "");
    EXPECT_EQ(PLineToStr(2, 3, false, false, false, page, ShippedNames()), "");
    EXPECT_EQ(layer.status.text, "Error loading indices. Please reselect from Tab 2.");
    // decoder lines of a local source are read by their first "|"-field
    layer.access.mode = 1;
    layer.access.indices = {"2-HTGL: Temperature [K]| 6.00|0|04/01/2014 12:00|04/01/2014 18:00"};
    EXPECT_EQ(PLineToStr(2, 0, false, false, true, page, ShippedNames()), "2 m above ground: Temperature [K]");

    BuildLayerDerivedProducts(2, "", {IdxLine(1, "UGRD", "10 m above ground"), IdxLine(2, "VGRD", "10 m above ground")},
                              {}, ShippedNames());
    ASSERT_EQ(layer.access.derivedProducts.size(), 1u);
    EXPECT_EQ(layer.access.derivedProducts[0].pIndices, "0,1");
    layer.access = saved;
    layer.status = {};
}

TEST(LocalInventoryModel, StormSurgeGridsOnly) {
    EXPECT_TRUE(IsLocalInventoryModel("Storm Surge Continental", "Other", 0));
    EXPECT_TRUE(IsLocalInventoryModel("Surge Alaska", "GFS", 1));
    EXPECT_FALSE(IsLocalInventoryModel("Surge Alaska", "GFS", 0));
    EXPECT_FALSE(IsLocalInventoryModel("Surge Alaska", "NAM", 5));
    EXPECT_FALSE(IsLocalInventoryModel("GFS 0.25 Deg", "GFS", 5));
}

}  // namespace
}  // namespace nimbrel
