// Forecast times within one file: the time key that finds a product again in another hour, the
// hours-with-minutes text of sub-hourly times, and the re-finding of products that share a name.
#include <gtest/gtest.h>

#include "product_test_support.h"
#include "workflow/forecast_time.h"
#include "workflow/load_orchestration.h"
#include "workflow/product_list.h"

namespace nimbrel {
namespace {

using test::ShippedNames;

TEST(ForecastTime, KeysStayTheSameFromHourToHourAndTellTimesOfOneFileApart) {
    struct Case {
        const char* field;
        const char* key;
    } cases[] = {
        {"anl", ""},
        {"6 hour fcst", ""},
        {"2 day fcst", ""},
        {"60 min fcst", ""},  // on the hour: what addresses stored without a key mean
        {"120 min fcst", ""},
        {"15 min fcst", ":15"},
        {"30 min fcst", ":30"},
        {"90 min fcst", ":30"},  // the next hour's file: same key
        {"45 min fcst", ":45"},
        {"0-6 hour acc fcst", "acc from start"},
        {"0-12 hour acc fcst", "acc from start"},
        {"6-9 hour acc fcst", "3 hour acc"},
        {"6-12 hour acc fcst", "6 hour acc"},
        {"12-15 hour max fcst", "3 hour max"},  // "max" is the statistic here
        {"0-15 min acc fcst", "15 min acc to :15"},
        {"60-75 min acc fcst", "15 min acc to :15"},
        {"45-60 min acc fcst", "15 min acc"},
        {"  30 MIN fcst ", ":30"},
        {"", ""},
        {"x min fcst", ""},
        {"30 min", ""},
        {"1-x hour acc fcst", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(ForecastTimeKey(c.field), c.key);
    }
    EXPECT_EQ(ForecastTimeKeyOfLine("3:200:d=2024010100:REFC:entire atmosphere:45 min fcst:"), ":45");
    EXPECT_EQ(ForecastTimeKeyOfLine("2 m above ground: TEMPERATURE|3|0|x|y"), "");
}

TEST(ForecastTime, SubHourlyMessagesAreValidMinutesBeforeTheirFilesHour) {
    struct Case {
        const char* field;
        int fileHour, minutes;
    } cases[] = {
        {"15 min fcst", 1, -45}, {"30 min fcst", 1, -30}, {"60 min fcst", 1, 0},  {"90 min fcst", 2, -30},
        {"0-15 min acc fcst", 1, -45}, {"105-120 min acc fcst", 2, 0}, {"6 hour fcst", 6, 0},
        {"0-6 hour acc fcst", 6, 0}, {"anl", 0, 0}, {"30 min fcst", 5, 0},  // hours apart: not this file's
    };
    for (const Case& c : cases) EXPECT_EQ(MinutesFromFileHour(c.field, c.fileHour), c.minutes) << c.field;
}

TEST(ForecastTime, SubHourlyTimesReadAsHoursWithMinutes) {
    struct Case {
        const char* field;
        const char* text;
    } cases[] = {
        {"15 min fcst", "0:15 fcst"},     {"60 min fcst", "1:00 fcst"},           {"75 min fcst", "1:15 fcst"},
        {"0-15 min acc fcst", "0:00-0:15 acc fcst"}, {"105-120 min acc fcst", "1:45-2:00 acc fcst"},
        {"3 hour fcst", ""},              {"anl", ""},                             {"0-6 hour acc fcst", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(SubHourlyTimeText(c.field), c.text);
    }
}

// One hour of a sub-hourly file: four times of composite reflectivity and of the 15-minute
// precipitation, and 2 m temperature on the hour only.
TExplodeArray SubHourlyHour(int hour) {
    TExplodeArray lines;
    int n = 1;
    for (int q = 1; q <= 4; ++q) {
        const int m = hour * 60 - 60 + q * 15;
        const std::string off = std::to_string(n * 1000);
        lines.push_back(std::to_string(n++) + ":" + off + ":d=2024010100:REFC:entire atmosphere:" + std::to_string(m) +
                        " min fcst:");
        lines.push_back(std::to_string(n++) + ":" + off + "5:d=2024010100:APCP:surface:" + std::to_string(m - 15) + "-" +
                        std::to_string(m) + " min acc fcst:");
    }
    lines.push_back(std::to_string(n) + ":99999:d=2024010100:TMP:2 m above ground:" + std::to_string(hour * 60) +
                    " min fcst:");
    return lines;
}

TEST(ForecastTime, ChosenSubHourlyMessageIsFoundAgainInTheNextHour) {
    const TExplodeArray h1 = SubHourlyHour(1), h2 = SubHourlyHour(2);
    const NameTables& names = ShippedNames();
    for (int line = 0; line < 8; ++line) {
        SCOPED_TRACE(h1[size_t(line)]);
        const std::string text = PLineToStr(h1, line, 0, false, false, names);
        const std::string key = ForecastTimeKeyOfLine(h1[size_t(line)]);
        EXPECT_EQ(FindProductLine(h1, text, 0, names, key), line);
        // The same place in the next hour's file: 60 minutes later.
        EXPECT_EQ(FindProductLine(h2, text, 0, names, key), line);
    }
    // An address stored without a key (the rule before keys) finds the message on the hour when
    // there is one, else the first.
    const std::string refc = PLineToStr(h1, 0, 0, false, false, names);
    EXPECT_EQ(FindProductLine(h2, refc, 0, names), 6);
    EXPECT_EQ(FindProductLine(h2, PLineToStr(h1, 8, 0, false, false, names), 0, names), 8);
    const std::string apcp = PLineToStr(h1, 1, 0, false, false, names);
    EXPECT_EQ(FindProductLine(h2, apcp, 0, names), 1) << "no key and no 60-minute window: the first";
}

TEST(ForecastTime, GfsPrecipitationBucketAndRunTotalStayDistinct) {
    auto gfs = [](const std::string& bucket, const std::string& total) {
        return TExplodeArray{"1:0:d=2024010100:TMP:2 m above ground:9 hour fcst:",
                             "2:100:d=2024010100:APCP:surface:" + bucket + " hour acc fcst:",
                             "3:200:d=2024010100:APCP:surface:" + total + " hour acc fcst:"};
    };
    const TExplodeArray f9 = gfs("6-9", "0-9"), f12 = gfs("6-12", "0-12"), f15 = gfs("12-15", "0-15"),
                        f6 = gfs("0-6", "0-6");
    const NameTables& names = ShippedNames();
    const std::string text = PLineToStr(f9, 1, 0, false, false, names);
    ASSERT_EQ(text, PLineToStr(f9, 2, 0, false, false, names)) << "the two windows share their address text";
    const std::string bucket = ForecastTimeKeyOfLine(f9[1]), total = ForecastTimeKeyOfLine(f9[2]);
    ASSERT_NE(bucket, total);
    // The run total chosen at 9 h is the run total in every hour.
    for (const TExplodeArray* f : {&f9, &f12, &f15}) EXPECT_EQ(FindProductLine(*f, text, 0, names, total), 2);
    EXPECT_EQ(FindProductLine(f6, text, 0, names, total), 1) << "at 6 h both lines are the same window";
    // The 3-hour bucket chosen at 9 h: the bucket of whatever length the hour has.
    EXPECT_EQ(FindProductLine(f9, text, 0, names, bucket), 1);
    EXPECT_EQ(FindProductLine(f12, text, 0, names, bucket), 1);
    EXPECT_EQ(FindProductLine(f15, text, 0, names, bucket), 1);
    EXPECT_EQ(FindProductLine(f6, text, 0, names, bucket), 1) << "6 h has only windows from the start";
    EXPECT_EQ(FindProductLine(f12, "surface: NOTHING", 0, names, bucket), -1);
}

TEST(ForecastTime, ProductListShowsSubHourlyTimesAsHoursWithMinutes) {
    const ProductListResult r = CreateProductList("", SubHourlyHour(2), ProductListOptions{}, ShippedNames());
    ASSERT_EQ(r.products.size(), 9u);
    EXPECT_EQ(r.products[0].extra, "1:15");
    EXPECT_EQ(r.products[2].extra, "1:30");
    EXPECT_EQ(r.products[6].extra, "2:00");
    EXPECT_EQ(r.products[1].extra, "") << "the precipitation window is in its name";
    EXPECT_NE(r.products[1].name.find(", 1:00-1:15 acc fcst"), std::string::npos) << r.products[1].name;
    EXPECT_EQ(r.products[0].name, r.products[2].name);
    // Hourly files are listed as before.
    const ProductListResult gfs = CreateProductList(
        "", {"1:0:d=2024010100:TMP:2 m above ground:3 hour fcst:", "2:9:d=2024010100:APCP:surface:0-3 hour acc fcst:"},
        ProductListOptions{}, ShippedNames());
    ASSERT_EQ(gfs.products.size(), 2u);
    EXPECT_EQ(gfs.products[0].extra, "");
    EXPECT_EQ(gfs.products[1].name, "TOTAL PRECIPITATION, 0-3 hour acc fcst");
}

}  // namespace
}  // namespace nimbrel
