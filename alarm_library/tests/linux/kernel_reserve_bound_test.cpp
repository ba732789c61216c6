// The kernel reserve bound from the text of /proc/zoneinfo.
#include "kernel_reserve_bound.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>

namespace {

using Corvale::Platform::reserve_bound_pages;

struct Reserve_Case {
    const char* name;
    const char* zoneinfo;
    std::uint64_t boost_factor;
    std::optional<std::uint64_t> pages;
};

void PrintTo(const Reserve_Case& c, std::ostream* out) { *out << c.name; }

class Reserve_Bound : public testing::TestWithParam<Reserve_Case> {};

TEST_P(Reserve_Bound, FromZoneinfo) {
    EXPECT_EQ(reserve_bound_pages(GetParam().zoneinfo, GetParam().boost_factor), GetParam().pages);
}

// This machine's zones, per-CPU lists and node statistics cut short.
constexpr const char* kFiveZones =
    "Node 0, zone      DMA\n  per-node stats\n      nr_inactive_anon 17554\n      nr_active_anon 23\n"
    "  pages free     3840\n        boost    0\n        min      28\n        low      35\n        high     "
    "42\n"
    "        promo    49\n        spanned  4095\n        present  3998\n        managed  3840\n"
    "        protection: (0, 3018, 9034, 9034, 9034)\n  pagesets\n    cpu: 0\n              count:    0\n"
    "              high:     0\n              batch:    1\n  node_unreclaimable:  0\n"
    "Node 0, zone    DMA32\n  pages free     700000\n        boost    0\n        min      5636\n"
    "        low      7045\n        high     8454\n        protection: (0, 0, 6016, 6016, 6016)\n"
    "  pagesets\n    cpu: 0\n              count:    10\n              high:     3522\n"
    "Node 0, zone   Normal\n  pages free     4000000\n        boost    0\n        min      11231\n"
    "        low      14038\n        high     16845\n        protection: (0, 0, 0, 0, 0)\n"
    "Node 0, zone  Movable\n  pages free     0\n        boost    0\n        min      32\n        low      "
    "32\n"
    "        high     32\n        protection: (0, 0, 0, 0, 0)\n"
    "Node 0, zone   Device\n  pages free     0\n        boost    0\n        min      0\n        low      0\n"
    "        high     0\n        protection: (0, 0, 0, 0, 0)\n";

INSTANTIATE_TEST_SUITE_P(
    Samples, Reserve_Bound,
    testing::Values(
        // DMA 9034 + 42 + 1024, DMA32 6016 + 8454 + 12681, Normal 16845 + 25268, Movable 32 + 1024, Device 1024.
        Reserve_Case{"FiveZones", kFiveZones, 15000, 81444},
        // The high line includes the boost: 1000 without it, and room for max(1024, 1500) more.
        Reserve_Case{"Boosted",
                     "Node 0, zone Normal\n boost 100\n low 800\n high 1100\n protection: (0, 0)\n", 15000,
                     2500},
        Reserve_Case{"NoBoostFactor",
                     "Node 0, zone Normal\n boost 0\n low 800\n high 1000\n protection: (0, 0)\n", 0, 2024},
        Reserve_Case{"TwoNodes",
                     "Node 0, zone Normal\n low 800\n high 1000\n protection: (0, 7)\n"
                     "Node 1, zone Normal\n low 800\n high 3000\n protection: (0, 9)\n",
                     10000, 7 + 1000 + 1024 + 9 + 3000 + 3000},
        Reserve_Case{"KernelBeforeBoosts",
                     "Node 0, zone Normal\n low 800\n high 1000\n protection: (0, 500)\n", 0, 2524},
        Reserve_Case{"LowWatermarksWhenLarger",
                     "Node 0, zone Normal\n low 5000\n high 1000\n protection: (0)\n", 0, 5000},
        Reserve_Case{"ZoneWithoutHighFails", "Node 0, zone Normal\n low 800\n protection: (0)\n", 0,
                     std::nullopt},
        Reserve_Case{"BoostAboveHighFails", "Node 0, zone Normal\n boost 2000\n low 800\n high 1000\n", 0,
                     std::nullopt},
        Reserve_Case{"GarbageProtectionFails", "Node 0, zone Normal\n low 8\n high 10\n protection: (0, x)\n",
                     0, std::nullopt},
        Reserve_Case{"NoZoneFails", "", 0, std::nullopt}),
    [](const testing::TestParamInfo<Reserve_Case>& c) { return std::string(c.param.name); });

}  // namespace
