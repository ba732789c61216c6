// The poll grid: every deadline a multiple of the interval, strictly after the time asked about.
#include "poll_grid.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using Corvale::Ebbwatch::next_grid_point_ns;

constexpr std::uint64_t kInterval_ns = 10'000'000;  // the worker's 10 ms
constexpr std::uint64_t kHour_ns = 3'600'000'000'000;
constexpr std::uint64_t kClockEnd_ns = std::numeric_limits<std::uint64_t>::max();

struct Grid_Case {
    const char* name;
    std::uint64_t now_ns;
    std::uint64_t interval_ns;
    std::uint64_t deadline_ns;
};

void PrintTo(const Grid_Case& c, std::ostream* out) { *out << c.name; }

class Poll_Grid : public testing::TestWithParam<Grid_Case> {};

TEST_P(Poll_Grid, NextPointIsTheFirstMultipleAfterNow) {
    const Grid_Case& c = GetParam();
    EXPECT_EQ(next_grid_point_ns(c.now_ns, c.interval_ns), c.deadline_ns);
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, Poll_Grid,
    testing::Values(
        // A loop that starts at the clock's zero still waits a whole slot.
        Grid_Case{"ClockAtZero", 0, kInterval_ns, kInterval_ns},
        Grid_Case{"JustAfterAPoint", 1, kInterval_ns, kInterval_ns},
        Grid_Case{"JustBeforeAPoint", kInterval_ns - 1, kInterval_ns, kInterval_ns},
        // A poll that ends exactly on a point waits for the next one, not for none.
        Grid_Case{"OnAPoint", kInterval_ns, kInterval_ns, 2 * kInterval_ns},
        Grid_Case{"OneAfterAPoint", kInterval_ns + 1, kInterval_ns, 2 * kInterval_ns},
        // Woken at a point, polled for 40 us: the next point, an interval after the one woken at.
        Grid_Case{"PollOnTime", 123'456 * kInterval_ns + 40'000, kInterval_ns, 123'457 * kInterval_ns},
        // A poll (or an alarm function) that ran past its next point moves to the one after.
        Grid_Case{"PollOverranItsSlot", 123'457 * kInterval_ns + 3'000'000, kInterval_ns,
                  123'458 * kInterval_ns},
        Grid_Case{"PollOverranManySlots", 123'456 * kInterval_ns + 7 * kInterval_ns + 1, kInterval_ns,
                  123'464 * kInterval_ns},
        // Tests stretch the interval to an hour to see a stop cut the wait short.
        Grid_Case{"HourIntervalMidway", 5 * kHour_ns + kHour_ns / 2, kHour_ns, 6 * kHour_ns},
        Grid_Case{"HourIntervalOnAPoint", 5 * kHour_ns, kHour_ns, 6 * kHour_ns},
        Grid_Case{"NoInterval", 12'345, 0, 12'345},
        // Near the end of the clock's range the deadline stays the clock's end, not a wrapped value.
        Grid_Case{"LastPointBeforeTheEnd", kClockEnd_ns - kClockEnd_ns % kInterval_ns - 1, kInterval_ns,
                  kClockEnd_ns - kClockEnd_ns % kInterval_ns},
        Grid_Case{"PastTheLastPoint", kClockEnd_ns - kClockEnd_ns % kInterval_ns, kInterval_ns, kClockEnd_ns},
        Grid_Case{"AtTheClocksEnd", kClockEnd_ns, kInterval_ns, kClockEnd_ns}),
    [](const testing::TestParamInfo<Grid_Case>& c) { return std::string(c.param.name); });

// Two processes that ask at different times within one slot get the same deadline.
TEST(Poll_Grid_Shared, EveryTimeInASlotGivesTheSameDeadline) {
    constexpr std::uint64_t kSlotStart_ns = 98'765 * kInterval_ns;
    for (const std::uint64_t offset_ns :
         {std::uint64_t{0}, std::uint64_t{1}, kInterval_ns / 2, kInterval_ns - 1})
        EXPECT_EQ(next_grid_point_ns(kSlotStart_ns + offset_ns, kInterval_ns), kSlotStart_ns + kInterval_ns);
}

}  // namespace
