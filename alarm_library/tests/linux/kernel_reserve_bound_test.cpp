// The kernel reserve bound from the text of /proc/zoneinfo, and the pageblock bound from the
// kernel's page size and huge page size.
#include "kernel_reserve_bound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "probe_fixture_tree.h"

namespace {

using Corvale::Platform::Kernel_Reserve_Bound;
using Corvale::Platform::pageblock_bound_pages;
using Corvale::Platform::reserve_bound_pages;
using Corvale::Testing::Fixture_Tree;
using Corvale::Testing::zoneinfo_with_high;

constexpr std::uint64_t k4KiB = 4096;
constexpr std::uint64_t k16KiB = 16384;
constexpr std::uint64_t k64KiB = 65536;
constexpr std::uint64_t kMiBytes = 1ull << 20;
// A pageblock's largest on a 4 KiB-page kernel without HugeTLB: 4 MiB.
constexpr std::uint64_t kPageblock4KiB_pages = 1024;

struct Reserve_Case {
    const char* name;
    const char* zoneinfo;
    std::uint64_t boost_factor;
    std::optional<std::uint64_t> pages;
    std::uint64_t pageblock_pages = kPageblock4KiB_pages;
};

void PrintTo(const Reserve_Case& c, std::ostream* out) { *out << c.name; }

class Reserve_Bound : public testing::TestWithParam<Reserve_Case> {};

TEST_P(Reserve_Bound, FromZoneinfo) {
    EXPECT_EQ(reserve_bound_pages(GetParam().zoneinfo, GetParam().boost_factor, GetParam().pageblock_pages),
              GetParam().pages);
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
        Reserve_Case{"NoZoneFails", "", 0, std::nullopt},
        // A boost of one pageblock is above high x factor here: 1000 + max(2048, 1500), and with
        // 64 KiB pages 1000 + max(8192, 1500).
        Reserve_Case{"Pageblock16KiBPages",
                     "Node 0, zone Normal\n boost 0\n low 800\n high 1000\n protection: (0, 0)\n", 15000,
                     3048, 2048},
        Reserve_Case{"Pageblock64KiBPages",
                     "Node 0, zone Normal\n boost 0\n low 800\n high 1000\n protection: (0, 0)\n", 15000,
                     9192, 8192}),
    [](const testing::TestParamInfo<Reserve_Case>& c) { return std::string(c.param.name); });

}  // namespace

namespace {

struct Pageblock_Case {
    const char* name;
    std::uint64_t page_size_bytes;
    bool with_hugetlb;
    std::optional<std::uint64_t> pmd_huge_page_bytes;
    std::uint64_t pages;
};

void PrintTo(const Pageblock_Case& c, std::ostream* out) { *out << c.name; }

class Pageblock_Bound : public testing::TestWithParam<Pageblock_Case> {};

TEST_P(Pageblock_Bound, FromPageAndHugePageSizes) {
    const Pageblock_Case& c = GetParam();
    EXPECT_EQ(pageblock_bound_pages(c.page_size_bytes, c.with_hugetlb, c.pmd_huge_page_bytes), c.pages);
}

// What /proc/pagetypeinfo's "Pages per block" shows on such kernels, or more where the kernel does
// not say enough to tell.
INSTANTIATE_TEST_SUITE_P(
    Kernels, Pageblock_Bound,
    testing::Values(
        // x86-64 and arm64 with 4 KiB pages: a 2 MiB PMD huge page; without HugeTLB the largest
        // buddy block, 4 MiB.
        Pageblock_Case{"Page4KiBHugeTlb", k4KiB, true, 2 * kMiBytes, 512},
        Pageblock_Case{"Page4KiBThpOnly", k4KiB, false, 2 * kMiBytes, 1024},
        Pageblock_Case{"Page4KiBNoHugePages", k4KiB, false, std::nullopt, 1024},
        Pageblock_Case{"Page4KiBHugeTlbWithoutThp", k4KiB, true, std::nullopt, 1024},
        // arm64 with 16 KiB pages (Raspberry Pi 5, Asahi, Debian's arm64-16k): 32 MiB.
        Pageblock_Case{"Page16KiBHugeTlb", k16KiB, true, 32 * kMiBytes, 2048},
        Pageblock_Case{"Page16KiBThpOnly", k16KiB, false, 32 * kMiBytes, 2048},
        Pageblock_Case{"Page16KiBNoHugePages", k16KiB, false, std::nullopt, 2048},
        // arm64 with 64 KiB pages (RHEL's and Ubuntu's 64k kernels): 512 MiB.
        Pageblock_Case{"Page64KiBHugeTlb", k64KiB, true, 512 * kMiBytes, 8192},
        Pageblock_Case{"Page64KiBNoHugePages", k64KiB, false, std::nullopt, 8192},
        // ppc64 with the hash MMU: 16 MiB huge pages over 64 KiB pages.
        Pageblock_Case{"Page64KiBPowerHugeTlb", k64KiB, true, 16 * kMiBytes, 256},
        Pageblock_Case{"Page64KiBPowerThpOnly", k64KiB, false, 16 * kMiBytes, 8192},
        // ppc64 with the radix MMU (POWER9 and later; Debian's ppc64el kernel under QEMU's pseries
        // POWER9 shows 32): 2 MiB huge pages over 64 KiB pages.
        Pageblock_Case{"Page64KiBPowerRadixHugeTlb", k64KiB, true, 2 * kMiBytes, 32},
        // A size that is no number of pages is not taken.
        Pageblock_Case{"HugePageNotWholePages", k4KiB, true, 3000, 1024},
        Pageblock_Case{"HugePageBelowPage", k16KiB, true, 4096, 2048}),
    [](const testing::TestParamInfo<Pageblock_Case>& c) { return std::string(c.param.name); });

// The files the bound opens, in a fixture tree: zoneinfo with one zone of high 1000 pages and no
// boost factor, so the bound is 1000 pages and one pageblock. The page size is this machine's.
struct Opened_Case {
    const char* name;
    bool nr_hugepages;
    bool hpage_pmd_size;
};

void PrintTo(const Opened_Case& c, std::ostream* out) { *out << c.name; }

class Opened_Bound : public testing::TestWithParam<Opened_Case> {};

TEST_P(Opened_Bound, TakesThePageblockFromTheKernelsFiles) {
    const Opened_Case& c = GetParam();
    const std::uint64_t page_bytes = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // A huge page of 512 pages, below the largest block a kernel of any page size has.
    constexpr std::uint64_t kHugePage_pages = 512;
    Fixture_Tree tree;
    tree.write("proc/zoneinfo", zoneinfo_with_high(1000));
    tree.write("proc/sys/vm/watermark_boost_factor", "0\n");
    if (c.nr_hugepages) tree.write("proc/sys/vm/nr_hugepages", "0\n");
    if (c.hpage_pmd_size) {
        tree.write("sys/kernel/mm/transparent_hugepage/hpage_pmd_size",
                   std::to_string(kHugePage_pages * page_bytes) + "\n");
    }
    Kernel_Reserve_Bound bound;
    ASSERT_TRUE(bound.open((tree.root / "proc").string(), (tree.root / "sys").string()));
    ASSERT_TRUE(bound.refresh(1 << 30));
    const std::uint64_t pageblock_pages = c.nr_hugepages && c.hpage_pmd_size
                                              ? kHugePage_pages
                                              : std::max<std::uint64_t>(kPageblock4KiB_pages, page_bytes / 8);
    EXPECT_EQ(bound.bytes(), (1000 + pageblock_pages) * page_bytes);
}

INSTANTIATE_TEST_SUITE_P(Files, Opened_Bound,
                         testing::Values(Opened_Case{"HugeTlbAndThp", true, true},
                                         Opened_Case{"ThpOnly", false, true},
                                         Opened_Case{"HugeTlbOnly", true, false},
                                         Opened_Case{"Neither", false, false}),
                         [](const testing::TestParamInfo<Opened_Case>& c) { return std::string(c.param.name); });

}  // namespace
