// The alarm threshold and the low-memory verdict at their exact boundaries.
#include "alarm_threshold.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <limits>

namespace {

using Corvale::Ebbwatch::alarm_threshold_bytes;
using Corvale::Ebbwatch::is_low;
using Corvale::Platform::Memory_Sample;

// Checks the two calculations behind the alarm against tables of values: the threshold derived
// from installed memory, and the verdict that compares available memory with it. Each table row
// becomes one parameterised test, and the rows sit on or beside the points where rounding or the
// comparison changes the result.
struct Threshold_Case {
    std::uint64_t installed_bytes;
    std::uint64_t threshold_bytes;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Threshold_Case; without it a failing case is shown as raw bytes.
void PrintTo(const Threshold_Case& c, std::ostream* out) { *out << c.installed_bytes << " installed"; }

class Threshold : public testing::TestWithParam<Threshold_Case> {};

TEST_P(Threshold, TruncatesBeforeMultiplying) {
    EXPECT_EQ(alarm_threshold_bytes(GetParam().installed_bytes), GetParam().threshold_bytes);
}

// Dividing by 100 first drops the remainder: 1'999 / 100 is 19, times 10 gives 190, where
// multiplying first would give 199. The largest 64-bit value is listed because multiplying it
// first would overflow.
INSTANTIATE_TEST_SUITE_P(Cases, Threshold,
                         testing::Values(Threshold_Case{0, 0}, Threshold_Case{99, 0}, Threshold_Case{100, 10},
                                         Threshold_Case{1'999, 190}, Threshold_Case{2'000, 200},
                                         Threshold_Case{16ull << 30, (16ull << 30) / 100 * 10},
                                         Threshold_Case{
                                             std::numeric_limits<std::uint64_t>::max(),
                                             std::numeric_limits<std::uint64_t>::max() / 100 * 10}));

struct Verdict_Case {
    std::uint64_t installed_bytes;
    std::uint64_t available_bytes;
    bool low;
};

void PrintTo(const Verdict_Case& c, std::ostream* out) {
    *out << c.available_bytes << " of " << c.installed_bytes << " available";
}

class Verdict : public testing::TestWithParam<Verdict_Case> {};

TEST_P(Verdict, IsLowAtOrBelowTheThreshold) {
    const Verdict_Case& c = GetParam();
    // Memory_Sample is filled by position, installed before available; both have the same type, so
    // a swap would still compile.
    EXPECT_EQ(is_low(Memory_Sample{c.installed_bytes, c.available_bytes}), c.low)
        << c.available_bytes << " of " << c.installed_bytes;
}

constexpr std::uint64_t kEightGiB = 8ull << 30;
// 8589934592 / 100 * 10 is 858993450, the highest available figure that still counts as low.
constexpr std::uint64_t kEightGiBThreshold = kEightGiB / 100 * 10;

INSTANTIATE_TEST_SUITE_P(Cases, Verdict,
                         testing::Values(Verdict_Case{kEightGiB, kEightGiBThreshold - 1, true},
                                         Verdict_Case{kEightGiB, kEightGiBThreshold, true},
                                         Verdict_Case{kEightGiB, kEightGiBThreshold + 1, false},
                                         Verdict_Case{kEightGiB, kEightGiB, false},
                                         Verdict_Case{1'999, 190, true}, Verdict_Case{1'999, 191, false},
                                         // Under 100 bytes installed only nothing available alarms.
                                         Verdict_Case{99, 0, true}, Verdict_Case{99, 1, false}));

}  // namespace
