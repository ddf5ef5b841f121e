// The ThreadSanitizer pass is only worth something if it is live: these cases run tsan_canary
// under the options the pass sets (scripts/tsan.sh) and check that a fault in our code is
// reported with our frames and ends the program with the failure exit code, and that a clean
// program passes (which also fails when the options or the suppressions file are unreadable).
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "degrib/tool_runner.h"

namespace {

struct CanaryCase {
    const char* mode;
    int exitCode;
    std::vector<std::string> present;  // texts the output must hold
    std::vector<std::string> absent;   // texts it must not hold
};

// halt_on_error=1 stops the program at a data race, so "ran to its end" never shows after one; a
// lock-order report lets the program run on but still ends it with the failure exit code.
// second_deadlock_stack=1 adds where the first mutex of each edge was taken.
const CanaryCase kCases[] = {
    {"race", 66, {"WARNING: ThreadSanitizer: data race", "RacyIncrement", "tsan_canary.cpp"}, {"ran to its end"}},
    {"lock-order", 66,
     {"WARNING: ThreadSanitizer: lock-order-inversion", "previously acquired by the same thread", "TakeInOrder"},
     {}},
    {"locked", 0, {"ran to its end, counter 2000"}, {"ThreadSanitizer", "WARNING"}},
};

void PrintTo(const CanaryCase& c, std::ostream* os) { *os << c.mode; }

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class TsanCanary : public ::testing::TestWithParam<CanaryCase> {};

TEST_P(TsanCanary, ReportsOurFaultsAndStopsTheProgram) {
    const CanaryCase& c = GetParam();
    auto r = nimbrel::test::RunTool(NIMBREL_TSAN_CANARY, {c.mode}, 120000);
    ASSERT_FALSE(r.timedOut) << r.output;
    EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
    for (const auto& text : c.present) EXPECT_NE(r.output.find(text), std::string::npos) << text << "\n" << r.output;
    for (const auto& text : c.absent) EXPECT_EQ(r.output.find(text), std::string::npos) << text << "\n" << r.output;
    // Each mode holds one fault, reported once however often it runs.
    EXPECT_LE(Count(r.output, "WARNING: ThreadSanitizer:"), 1u) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Modes, TsanCanary, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CanaryCase>& info) {
                             std::string name;
                             for (const char* p = info.param.mode; *p; ++p)
                                 if (*p != '-') name += *p;
                             return name;
                         });

}  // namespace
