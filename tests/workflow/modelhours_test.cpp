// Forecast hours: file listings of catalogue models, remote inventories of custom sources, and
// the selection rules of the forecast-hour list.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "common/files.h"
#include "common/numbers.h"
#include "common/oledate.h"
#include "common/strings.h"
#include "test_support.h"
#include "workflow/modelhours.h"

using namespace nimbrel;

namespace {

constexpr double kMinute = 1.0 / 1440.0;

std::string Page(const std::vector<std::string>& names) {
    std::string page = "<html>\n<body>\n<pre><a href=\"../\">Parent Directory</a>\n";
    for (const std::string& n : names) page += "<a href=\"" + n + "\">" + n + "</a>   01-Jan-2024 00:50  1.2M\n";
    return page + "</pre></body></html>\n";
}

}  // namespace

TEST(RunTimes, ReferenceTimeOfARunString) {
    EXPECT_DOUBLE_EQ(*RunReferenceTime("2014031810"), EncodeDateTime(2014, 3, 18, 10));
    EXPECT_DOUBLE_EQ(*RunReferenceTime("20140318"), EncodeDateTime(2014, 3, 18, 0));
    EXPECT_DOUBLE_EQ(*RunReferenceTime("201403181230"), EncodeDateTime(2014, 3, 18, 12));
    for (const char* bad : {"", "2014", "2014131810", "20140230", "2014031825", "2014O31810", "x0140318"})
        EXPECT_FALSE(RunReferenceTime(bad).has_value()) << bad;
    EXPECT_EQ(RunHourOfRunString("2014031812"), "12");
    EXPECT_EQ(RunHourOfRunString("201403181200"), "12");
}

TEST(ForecastListing, ValidTimesAndDefaultSelection) {
    // Run 2014031810, hours 0, 3 and 6.
    const std::string t = "data/x/prod/mdl.MODELRUNTIMEMODELHOUR/mdl.fFRAMEFORECASTHOUR.grib2";
    const std::vector<TModelHour> h = ParseForecastListing(
        {Page({"mdl.f06.grib2", "mdl.f00.grib2", "mdl.f03.grib2"}), t, "2014031810", "ftp://h/pub/x/", false});
    ASSERT_EQ(h.size(), 3u);
    const TDateTime day = EncodeDateTime(2014, 3, 18);
    EXPECT_NEAR(h[0].vTime, day + 10.0 / 24, kMinute / 60);
    EXPECT_NEAR(h[1].vTime, day + 13.0 / 24, kMinute / 60);
    EXPECT_NEAR(h[2].vTime, day + 16.0 / 24, kMinute / 60);
    EXPECT_EQ(h[1].fName, "ftp://h/pub/x/mdl.f03.grib2");
    for (const TModelHour& m : h) {
        EXPECT_FALSE(m.selected);
        EXPECT_FALSE(m.analysis);
    }
    EXPECT_EQ(DefaultHourIndex(h.size()), 1);
    EXPECT_EQ(DefaultHourIndex(1), 0);
    EXPECT_EQ(DefaultHourIndex(0), -1);
}

TEST(ForecastListing, GfsNamesKeepTheirPaddingAndSkipInventories) {
    const std::string t =
        "data/nccf/com/gfs/prod/gfs.MODELRUNTIME/MODELHOUR/atmos/gfs.tMODELHOURz.pgrb2.0p25.fFRAMEFORECASTHOUR";
    const std::string dir = "ftp://h/pub/data/nccf/com/gfs/prod/gfs.20240101/12/atmos/";
    const std::vector<TModelHour> h = ParseForecastListing(
        {Page({"gfs.t12z.pgrb2.0p25.anl", "gfs.t12z.pgrb2.0p25.f120", "gfs.t12z.pgrb2.0p25.f120.idx",
               "gfs.t12z.pgrb2.0p25.f000", "gfs.t12z.pgrb2.0p25.f000.idx", "gfs.t12z.pgrb2b.0p25.f003",
               "gfs.t06z.pgrb2.0p25.f003", "gfs.t12z.pgrb2.0p25.f003", "gfs.t12z.pgrb2.0p25.f3",
               "gfs.t12z.pgrb2.0p25.f-06", "gfs.t12z.pgrb2.0p25.f 09"}),
         t, "2024010112", dir, false});
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[0].fName, dir + "gfs.t12z.pgrb2.0p25.f000");
    EXPECT_EQ(h[1].fName, dir + "gfs.t12z.pgrb2.0p25.f003");  // the first name of hour 3 wins
    EXPECT_EQ(h[2].fName, dir + "gfs.t12z.pgrb2.0p25.f120");
    EXPECT_EQ(h[2].hr, 120);
    EXPECT_NEAR(h[2].vTime, EncodeDateTime(2024, 1, 6, 12), kMinute / 60);
}

TEST(ForecastListing, HourTextRules) {
    struct Case {
        const char* name;
        bool mirror;
        const char* expected;  // nullptr: not a forecast file
    };
    const TForecastFilePattern p =
        ForecastFilePattern("x/hrrr.MODELRUNTIME/conus/hrrr.tMODELHOURz.wrfsfcfFRAMEFORECASTHOUR.grib2", "2024010100", false);
    EXPECT_EQ(p.prefix, "hrrr.t00z.wrfsfcf");
    EXPECT_EQ(p.suffix, ".grib2");
    const Case cases[] = {
        {"hrrr.t00z.wrfsfcf00.grib2", false, "00"},
        {"hrrr.t00z.wrfsfcf18.grib2", false, "18"},
        {"hrrr.t00z.wrfsfcf00.grib2.idx", false, nullptr},     // the inventory of a file
        {"hrrr.t00z.wrfsfcf00.grib2.idx", true, "00"},         // the mirror's own naming
        {"hrrr.t00z.wrfsfcf00.grib2.bak", false, "00"},        // text between prefix and suffix
        {"hrrr.t00z.wrfsfcf00.grb", false, nullptr},
        {"hrrr.t00z.wrfsfcfXX.grib2", false, nullptr},
        {"hrrr.t01z.wrfsfcf00.grib2", false, nullptr},
        {"hrrr.t00z.wrfsfcf.grib2", false, nullptr},
        {"HRRR.t00z.wrfsfcf00.grib2", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.mirror ? " (mirror)" : ""));
        const std::optional<std::string> got = ForecastHourText(c.name, p, c.mirror);
        if (c.expected) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, c.expected);
        } else {
            EXPECT_FALSE(got.has_value()) << *got;
        }
    }
}

TEST(ForecastListing, MirrorCountsOnlyInventories) {
    const std::string t = "data/hrrr/MODELRUNTIMEMODELHOUR/hrrr.tMODELHOURz.wrfsfcfFRAMEFORECASTHOUR.grib2";
    const std::string dir = "http://mirror/data/hrrr/202401011800/";
    const std::vector<TModelHour> h = ParseForecastListing(
        {Page({"hrrr.t18z.wrfsfcf00.grib2", "hrrr.t18z.wrfsfcf00.grib2.idx", "hrrr.t18z.wrfsfcf01.grib2",
               "hrrr.t18z.wrfsfcf02.grib2.idx"}),
         t, "202401011800", dir, true});
    ASSERT_EQ(h.size(), 2u);  // hour 01 has no inventory yet
    EXPECT_EQ(h[0].fName, dir + "hrrr.t18z.wrfsfcf00.grib2");
    EXPECT_EQ(h[1].fName, dir + "hrrr.t18z.wrfsfcf02.grib2");
    EXPECT_NEAR(h[1].vTime, EncodeDateTime(2024, 1, 1, 20), kMinute / 60);
}

TEST(ForecastListing, NoHoursWithoutAValidRunOrToken) {
    const std::string t = "x/mdl.MODELRUNTIME/mdl.tMODELHOURz.fFRAMEFORECASTHOUR";
    EXPECT_TRUE(ParseForecastListing({Page({"mdl.t00z.f00"}), t, "garbage", "u/", false}).empty());
    EXPECT_EQ(ParseForecastListing({Page({"mdl.t00z.f00"}), t, "2024010100", "u/", false}).size(), 1u);
    EXPECT_TRUE(ParseForecastListing({Page({"mdl.t00z.grib2"}), "x/mdl.MODELRUNTIME/mdl.tMODELHOURz.grib2",
                                      "2024010100", "u/", false})
                    .empty());
}

// ---- Remote inventories -------------------------------------------------------------------------------

TEST(RemoteInventory, ForecastFieldTable) {
    struct Case {
        const char* field;
        double hours;  // NAN: no hours
    };
    const Case cases[] = {
        {"anl", 0},
        {"ANL", 0},
        {"6 hour fcst", 6},
        {"30 min fcst", 0.5},
        {"90 min fcst", 1.5},
        {"0 min fcst", 0},
        {"0-6 hour acc fcst", 6},
        {"12-15 hour min fcst", 15},     // "min" here is the statistic, not the unit
        {"1-2 day ave fcst", 48},
        {"0-0 day max fcst", 0},
        {"2 day fcst", 48},              // whole days count as 24 hours each
        {"0-30 min acc fcst", 0.5},
        {"432 hour fcst", 432},
        {"fcst", NAN},
        {"", NAN},
        {"x-y hour acc fcst", NAN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        const std::optional<double> h = ForecastFieldHours(c.field);
        if (std::isnan(c.hours)) {
            EXPECT_FALSE(h.has_value());
        } else {
            ASSERT_TRUE(h.has_value());
            EXPECT_DOUBLE_EQ(*h, c.hours);
        }
    }
}

TEST(RemoteInventory, HoursAndTimeTaggedLines) {
    const std::string inv =
        "1:0:d=2014031810:TMP:2 m above ground:anl:\n"
        "short:line\n"
        "2:100:d=2014031810:REFC:entire atmosphere:30 min fcst:\n"
        "3:200:d=2014031810:APCP:surface:0-6 hour acc fcst:\n"
        "4:300:d=2014031810:TMP:2 m above ground:6 hour fcst:\n"
        "5:400:d=2014031810:TMAX:2 m above ground:1-2 day max fcst:ENS=+1\n"
        "6:500:d=2014031810:TMP:2 m above ground:360 min fcst:\n"
        "7:600:d=2014031810:HGT:500 mb:ave fcst:\n";
    const TRemoteInventory r = ProcessRemoteIdx(inv, "https://example.test/x.idx");
    ASSERT_TRUE(r.ok);
    const TDateTime ref = EncodeDateTime(2014, 3, 18, 10);
    ASSERT_EQ(r.hours.size(), 4u);  // 0, 0.5, 6 (three lines), 48 hours
    EXPECT_DOUBLE_EQ(r.hours[0].vTime, ref);
    EXPECT_NEAR(r.hours[1].vTime, ref + 0.5 / 24, 1e-9);
    EXPECT_NEAR(r.hours[2].vTime, ref + 6.0 / 24, 1e-9);
    EXPECT_NEAR(r.hours[3].vTime, ref + 2.0, 1e-9);
    EXPECT_EQ(r.hours[3].hr, 48);
    for (const TModelHour& h : r.hours) EXPECT_EQ(h.fName, "https://example.test/x.idx");

    ASSERT_EQ(r.lines.size(), 6u);  // the short line and the line without a time are dropped
    const TExplodeArray acc = Explode(":", r.lines[2]);
    EXPECT_EQ(acc[4], "surface [0-6 hour acc fcst]");
    EXPECT_EQ(acc[5], ValidTimeText(r.hours[2].vTime));
    // "360 min" and "6 hour" name the same time and are written alike.
    EXPECT_EQ(Explode(":", r.lines[3])[5], Explode(":", r.lines[5])[5]);
    EXPECT_EQ(Explode(":", r.lines[4])[4], "2 m above ground [1-2 day max fcst]");
    EXPECT_EQ(Explode(":", r.lines[4])[6], "ENS=+1");
    EXPECT_EQ(Explode(":", r.lines[0])[4], "2 m above ground");
    EXPECT_NEAR(StrToFloatDef(Explode(":", r.lines[1])[5], 0), ref + 0.5 / 24, 1e-9);
    // The written time finds its hour again, and no other.
    for (size_t i = 0; i < r.hours.size(); ++i) {
        EXPECT_TRUE(ValidTimeMatches(ValidTimeText(r.hours[i].vTime), r.hours[i].vTime));
        if (i > 0) {
            EXPECT_FALSE(ValidTimeMatches(ValidTimeText(r.hours[i].vTime), r.hours[i - 1].vTime));
        }
    }
    EXPECT_FALSE(ValidTimeMatches("anl", ref));
}

TEST(RemoteInventory, ReferenceFromTheFirstLongDate) {
    const TRemoteInventory r = ProcessRemoteIdx("1:0:d=:TMP:x:anl:\n2:9:d=2024020306:TMP:x:3 hour fcst:\n", "p");
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.hours.size(), 2u);
    EXPECT_DOUBLE_EQ(r.hours[0].vTime, EncodeDateTime(2024, 2, 3, 6));
    EXPECT_FALSE(ProcessRemoteIdx("1:0:d=2024:TMP:x:anl:\n", "p").ok);
    EXPECT_FALSE(ProcessRemoteIdx("<html>404 Not Found</html>\n", "p").ok);
    EXPECT_FALSE(ProcessRemoteIdx("", "p").ok);
}

TEST(RemoteInventory, AbsurdForecastTimesAreDroppedLineByLine) {
    struct Case {
        const char* field;
        bool kept;
    } cases[] = {
        {"42024000000 hour fcst", false},
        {"0-42024000000 hour acc fcst", false},
        {"100001 hour fcst", false},
        {"4200000 day fcst", false},
        {"99999999999999999999999 hour fcst", false},
        {"100000 hour fcst", true},
        {"6000000 min fcst", true},  // 100000 hours
        {"384 hour fcst", true},
    };
    for (const Case& c : cases) {
        const std::string inv = std::string("1:0:d=2024010100:TMP:2 m above ground:anl:\n") +
                                "2:90:d=2024010100:TMP:2 m above ground:" + c.field + ":\n";
        const TRemoteInventory r = ProcessRemoteIdx(inv, "p");
        ASSERT_TRUE(r.ok) << c.field;
        EXPECT_EQ(r.lines.size(), c.kept ? 2u : 1u) << c.field;
        EXPECT_EQ(r.hours.size(), c.kept ? 2u : 1u) << c.field;
        if (c.kept) EXPECT_EQ(r.hours.back().hr, int(*ForecastFieldHours(c.field))) << c.field;
    }
}

TEST(RemoteInventory, DamagedFixtureWithAnAbsurdHourKeepsItsOtherLines) {
    NIMBREL_REQUIRE_FIXTURES(dir);
    std::string text;
    const std::string path = dir + "damaged/min_hour_overflow.idx";
    if (!ReadFileText(path, text)) GTEST_SKIP() << path << " missing";
    const TRemoteInventory r = ProcessRemoteIdx(text, "p");
    for (const std::string& l : r.lines) EXPECT_EQ(l.find("42024000000"), std::string::npos) << l;
    for (const TModelHour& h : r.hours) EXPECT_LE(h.hr, kMaxForecastHours);
}

TEST(RemoteInventory, RealGefsInventoryHasOneValidTime) {
    NIMBREL_REQUIRE_FIXTURES(dir);
    std::string text;
    const std::string path = dir + "idx/nomads_format/geavg.t00z.pgrb2s.0p25.f009.idx";
    if (!ReadFileText(path, text)) GTEST_SKIP() << path << " missing";
    const TRemoteInventory r = ProcessRemoteIdx(text, "http://h/geavg.t00z.pgrb2s.0p25.f009.idx");
    ASSERT_TRUE(r.ok);
    // "9 hour fcst" and "6-9 hour min fcst" lines all end at hour 9: one frame.
    ASSERT_EQ(r.hours.size(), 1u);
    EXPECT_NEAR(r.hours[0].vTime, EncodeDateTime(2025, 8, 1, 9), 1e-9);
    EXPECT_EQ(r.lines.size(), SplitLines(text).size());
}

namespace {

std::vector<TModelHour> RunHours(int runHour, int step, int count) {
    std::vector<TModelHour> out;
    for (int i = 0; i < count; ++i) {
        TModelHour h;
        h.hr = i * step;
        h.vTime = EncodeDateTime(2024, 1, 1, runHour) + h.hr / 24.0;
        out.push_back(h);
    }
    return out;
}

std::vector<int> Selected(const std::vector<TModelHour>& h) {
    std::vector<int> out;
    for (size_t i = 0; i < h.size(); ++i)
        if (h[i].selected) out.push_back(h[i].hr);
    return out;
}

}  // namespace

TEST(HourEntries, LocalTimeTextAndRememberedEntry) {
    struct Case {
        TDateTime t;
        int offset;
        const char* label;
        const char* expected;
    };
    const Case cases[] = {
        {EncodeDateTime(2014, 3, 18, 10), -4, "EDT", "03/18/14 6:00 AM EDT"},
        {EncodeDateTime(2014, 3, 18, 16), -4, "EDT", "03/18/14 12:00 PM EDT"},
        {EncodeDateTime(2014, 3, 18, 4), -5, "EST", "03/17/14 11:00 PM EST"},   // the day before
        {EncodeDateTime(2014, 3, 18, 0), 0, "UTC", "03/18/14 12:00 AM UTC"},
        {EncodeDateTime(2014, 12, 31, 23, 30), 2, "EET", "01/01/15 1:30 AM EET"}, // into the next year
        {EncodeDateTime(2014, 3, 18, 10) + 0.5 / 24 - 1e-9, 0, "UTC", "03/18/14 10:30 AM UTC"},
    };
    for (const Case& c : cases) EXPECT_EQ(HourEntryText(c.t, c.offset, c.label), c.expected);

    std::vector<TModelHour> hours = RunHours(0, 6, 3);
    const std::vector<std::string> entries = HourEntryTexts(hours, 0, "UTC");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1], "01/01/24 6:00 AM UTC");
    EXPECT_EQ(RememberedEntryIndex(entries, "01/01/24 12:00 PM UTC"), 2);
    EXPECT_EQ(RememberedEntryIndex(entries, "gone"), 0);
    EXPECT_EQ(RememberedEntryIndex({}, "x"), -1);
}

// ---- Selection ----------------------------------------------------------------------------------------

TEST(HourSelection, OnlyTheFirstContiguousBlockStays) {
    std::vector<bool> sel = {false, false, true, true, true, false, true};
    EXPECT_EQ(ApplyHourSelection(sel, 6), 4);
    EXPECT_EQ(sel, (std::vector<bool>{false, false, true, true, true, false, false}));
    std::vector<bool> one = {false, true, false};
    EXPECT_EQ(ApplyHourSelection(one, 1), 1);
    EXPECT_EQ(one, (std::vector<bool>{false, true, false}));
}


TEST(HourSelection, WindowCarriesAcrossRuns) {
    // Run 00, hours 12 to 18 UTC selected (3-hourly).
    std::vector<TModelHour> run00 = RunHours(0, 3, 12);
    for (TModelHour& h : run00) h.selected = h.hr >= 12 && h.hr <= 18;
    const THourWindow w = PreselectWindow(run00, {});
    ASSERT_TRUE(w.set());
    EXPECT_DOUBLE_EQ(w.min, EncodeDateTime(2024, 1, 1, 12));
    EXPECT_DOUBLE_EQ(w.max, EncodeDateTime(2024, 1, 1, 18));

    // Run 12 with the same step: the same valid times.
    std::vector<TModelHour> run12 = RunHours(12, 3, 8);
    EXPECT_EQ(ReselectInWindow(run12, w), 0);
    EXPECT_EQ(Selected(run12), (std::vector<int>{0, 3, 6}));

    // A run whose hours fall between the window's edges: one more on each side.
    std::vector<TModelHour> run11 = RunHours(11, 3, 8);  // 11, 14, 17, 20 UTC ...
    EXPECT_EQ(ReselectInWindow(run11, w), 0);
    EXPECT_EQ(Selected(run11), (std::vector<int>{0, 3, 6, 9}));

    // Loaded frames of the layer define the window when there are at least two.
    const THourWindow lw = PreselectWindow(run00, {EncodeDateTime(2024, 1, 1, 3), EncodeDateTime(2024, 1, 1, 6)});
    EXPECT_DOUBLE_EQ(lw.min, EncodeDateTime(2024, 1, 1, 3));
    EXPECT_DOUBLE_EQ(lw.max, EncodeDateTime(2024, 1, 1, 6));

    // Nothing selected: no window, and the flags are left alone.
    std::vector<TModelHour> none = RunHours(0, 1, 3);
    EXPECT_FALSE(PreselectWindow(none, {}).set());
    EXPECT_EQ(ReselectInWindow(none, THourWindow{}), -1);
}

// ---- Inventories and whole files -----------------------------------------------------------------------

TEST(Inventories, PrefetchTheSelectedHourAndSevenMore) {
    std::vector<TModelHour> hours = RunHours(0, 1, 12);
    for (TModelHour& h : hours) h.fName = "http://h/f" + std::to_string(h.hr);
    const auto none = [](const std::string&) { return false; };
    const std::vector<std::string> urls = PrefetchInventoryUrls(hours, 2, none);
    ASSERT_EQ(urls.size(), 8u);
    EXPECT_EQ(urls.front(), "http://h/f2.idx");
    EXPECT_EQ(urls.back(), "http://h/f9.idx");
    EXPECT_EQ(PrefetchInventoryUrls(hours, 10, none).size(), 2u);
    // One of them already cached: nothing is prefetched.
    EXPECT_TRUE(PrefetchInventoryUrls(hours, 2, [](const std::string& u) { return u == "http://h/f5.idx"; }).empty());
    EXPECT_TRUE(PrefetchInventoryUrls(hours, -1, none).empty());
    hours[3].fName = "http://h/navgem_f3";
    EXPECT_EQ(PrefetchInventoryUrls(hours, 2, none).size(), 7u);
}

TEST(Inventories, FilesWithoutInventoryAndWholeRunFiles) {
    for (const char* u : {"x/narre_f1", "x/ngac.t00z", "x/navgem_1", "x/naefs_1", "x/afwaca", "x/afwahi", "x/ndgd_x",
                          "x/ccpa_conus_x", "x/prcp_gb2"})
        EXPECT_TRUE(FileHasNoInventory(u)) << u;
    EXPECT_FALSE(FileHasNoInventory("x/gfs.t00z.pgrb2.0p25.f000"));
    EXPECT_EQ(InventoryUrlFor("u/f000"), "u/f000.idx");
    EXPECT_EQ(SurgeRunFileUrl("ftp://h/pub/",
                              "data/nccf/com/etss/prod/etss.MODELRUNTIME/etss.tMODELHOURz.stormsurge.con2p5km.grib2",
                              "20240101", "12"),
              "ftp://h/pub/data/nccf/com/etss/prod/etss.20240101/etss.t12z.stormsurge.con2p5km.grib2");
}
