// The byte budget of a LOAD from the inventories already read.
#include <gtest/gtest.h>

#include "common/strings.h"
#include "workflow/bytebudget.h"

namespace nimbrel {
namespace {

std::vector<std::string> Inventory(const std::vector<long long>& offsets) {
    static const char* kParams[] = {"TMP:2 m above ground", "DPT:2 m above ground", "UGRD:10 m above ground",
                                    "VGRD:10 m above ground", "REFC:entire atmosphere"};
    std::vector<std::string> lines;
    for (size_t i = 0; i < offsets.size(); ++i)
        lines.push_back(std::to_string(i + 1) + ":" + std::to_string(offsets[i]) + ":d=2026010100:" + kParams[i % 5] +
                        ":1 hour fcst:");
    return lines;
}

// Finds lines whose parameter is one of names.
auto Finder(std::vector<std::string> names) {
    return [names](const std::vector<std::string>& lines) {
        std::vector<int> out;
        for (int i = 0; i < int(lines.size()); ++i)
            for (const auto& n : names)
                if (Explode(":", lines[i]).at(3) == n) out.push_back(i);
        return out;
    };
}

TEST(ByteBudget, CountsFilesRequestsAndBytesWithUnknownPartsAsQuestionMarks) {
    TBudgetHour known;
    known.inventoryKnown = true;
    known.lines = Inventory({0, 1000000, 2500000, 4000000, 4100000});
    TBudgetHour unknown;
    struct Case {
        const char* what;
        std::vector<TBudgetHour> hours;
        std::vector<std::string> params;
        int64_t gap;
        std::string text;
    } cases[] = {
        {"one message per hour", {known, known}, {"DPT"}, 0, "2 hours \xC2\xB7 2 requests \xC2\xB7 3.0 MB"},
        {"neighbours merge into one request", {known}, {"UGRD", "VGRD"}, 0, "1 hour \xC2\xB7 1 request \xC2\xB7 1.6 MB"},
        {"apart without merging", {known}, {"TMP", "VGRD"}, 0, "1 hour \xC2\xB7 2 requests \xC2\xB7 1.1 MB"},
        {"an inventory not read yet", {known, unknown}, {"DPT"}, 0, "2 hours \xC2\xB7 1 request + ? \xC2\xB7 1.5 MB + ?"},
        {"nothing known", {unknown, unknown, unknown}, {"DPT"}, 0, "3 hours \xC2\xB7 ? requests \xC2\xB7 ? MB"},
        {"the last message runs to the end", {known}, {"REFC"}, 0, "1 hour \xC2\xB7 1 request \xC2\xB7 ? MB"},
        {"missing product fetches nothing", {known}, {"APCP"}, 0, "1 hour \xC2\xB7 0 requests \xC2\xB7 0 bytes"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ComputeByteBudget(c.hours, Finder(c.params), {}, c.gap).Text(), c.text) << c.what;
}

TEST(ByteBudget, CachedRangesAreNotCounted) {
    TBudgetHour h;
    h.inventoryKnown = true;
    h.lines = Inventory({0, 1000, 2000, 3000, 4000});
    auto b = ComputeByteBudget({h, h}, Finder({"TMP", "UGRD"}), [](size_t hour, const std::string& r) {
        return hour == 0 || r == "0-999";
    }, -1);
    EXPECT_EQ(b.requests, 1);
    EXPECT_EQ(b.bytes, 1000);
    EXPECT_EQ(ByteSizeText(41300000), "41.3 MB");
    EXPECT_EQ(ByteSizeText(812000), "812 KB");
    EXPECT_EQ(ByteSizeText(90), "90 bytes");
}

}  // namespace
}  // namespace nimbrel
