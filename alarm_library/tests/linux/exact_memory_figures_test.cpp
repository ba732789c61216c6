// The exact figures over fixture trees of /proc and cgroup files, one layout per case.
#include "exact_memory_figures.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "alarm_threshold.h"
#include "failing_allocator.h"
#include "memory_probe_linux.h"
#include "probe_fixture_tree.h"

namespace {

using namespace Corvale::Testing;

// Checks the installed and available bytes that a probe reads from a fixture tree of /proc and
// cgroup files. A table of layouts drives the main test, which writes the files, opens a probe and
// compares one read with the expected sample. Further tests keep one probe across file changes,
// compare allocation counts around reads, or make an open or an allocation fail and refuse host
// figures as the answer. Tests that fail an open share failing_file, which must be set before the
// probe is opened.
struct Probe_Case {
    const char* name;
    // Paths are relative to the tree: proc/ stands for /proc, and fs/ for the root under which the
    // mount points named in mountinfo lie. An entry such as proc/self/cgroup/unreadable turns
    // proc/self/cgroup itself into a folder, so reading it as a file fails whatever the user's
    // permissions are, which is a different case from a file that is absent.
    Files files;
    // Installed bytes come first, available bytes second. In HugetlbPoolIsNotInstalled, 1048576 kB
    // less the pool's 819200 kB leaves 229376 kB, the 224 MiB installed, and 65536 kB are the 64
    // MiB available.
    std::optional<Memory_Sample> expected;  // nullopt: the read fails
    // Compared even when the read fails, and independent of whose figures are returned:
    // V2MaxEverywhereMeansHostFigures expects v2 together with the host's numbers, because a
    // cgroup was found that sets no limit. UnreadableMembershipFails expects none, and there only
    // the failed read tells it apart from a machine without a memory cgroup.
    Cgroup_Version version;
};

// GoogleTest finds this overload through the argument's type; without it a failing case would be
// shown as a dump of the struct's bytes.
void PrintTo(const Probe_Case& c, std::ostream* out) { *out << c.name; }

// An expected sample under a limit is the smallest limit that applies, less the usage, plus the
// file cache without the part that reclaim leaves. V2SmallCacheKeepsItsHalf has 256 MiB less 250,
// so 6 MiB free; its cache is 1 + 1 MiB, of which half stays, giving 7 MiB.
// V2HotFileCacheIsAvailable has 1 MiB free and 230 MiB of cache; the 2.5 MiB watermark is smaller
// than the half of 115 MiB, so 228.5 MiB are available.
std::vector<Probe_Case> probe_cases() {
    // The cases with std::nullopt hold the probe to failing instead of guessing when a file has
    // garbage, lacks a line end, exceeds its buffer or overflows. In HugetlbTooLargeForBytesFails
    // the pool is 2^54 kB, and times 1024 that is 2^64, one more than 64 bits can hold. A limit of
    // max, or one above the host's ordinary memory, is a valid reading instead and gives the
    // host's figures.
    return {
        {"NoCgroupFile",
         {{"proc/meminfo", kMeminfo}},
         Memory_Sample{kHostTotal_bytes, kHostAvailable_bytes},
         Cgroup_Version::none},
        {"V2RootCgroupHasNoLimit",
         with({{"proc/meminfo", kMeminfo}, {"proc/self/cgroup", "0::/\n"}, {"proc/self/mountinfo", kV2Mount}},
              {{"fs/sys/fs/cgroup/cgroup.procs", "1\n"}}),
         Memory_Sample{kHostTotal_bytes, kHostAvailable_bytes}, Cgroup_Version::none},
        {"V2NearThresholdCountsInactiveFileAsFree",
         with(kV2Base, {{kV2Leaf + "memory.max", number(kGiB)},
                        {kV2Leaf + "memory.current", number(kNearUsage_bytes)},
                        {kV2Leaf + "memory.stat", v2_stat(kNearInactive_bytes)}}),
         kNearSample, Cgroup_Version::v2},
        {"V2FarFromThresholdSkipsMemoryStat",
         with(kV2Base,
              {{kV2Leaf + "memory.max", number(kGiB)}, {kV2Leaf + "memory.current", number(600 * kMiB)}}),
         Memory_Sample{kGiB, kGiB - 600 * kMiB}, Cgroup_Version::v2},
        {"V2NearThresholdWithoutMemoryStatFails",
         with(kV2Base, {{kV2Leaf + "memory.max", number(kGiB)},
                        {kV2Leaf + "memory.current", number(kNearUsage_bytes)}}),
         std::nullopt, Cgroup_Version::v2},
        {"V2LimitOfAnAncestorCounts",
         with(kV2Base, {{kV2Leaf + "memory.max", "max\n"},
                        {kV2Parent + "memory.max", number(kGiB)},
                        {kV2Parent + "memory.current", number(kNearUsage_bytes)},
                        {kV2Parent + "memory.stat", v2_stat(kNearInactive_bytes)}}),
         kNearSample, Cgroup_Version::v2},
        {"V2SmallestOfNestedLimitsCounts",
         with(kV2Base, {{kV2Leaf + "memory.max", number(kGiB)},
                        {kV2Parent + "memory.max", number(4 * kGiB)},
                        {kV2Leaf + "memory.current", number(kNearUsage_bytes)},
                        {kV2Leaf + "memory.stat", v2_stat(kNearInactive_bytes)}}),
         kNearSample, Cgroup_Version::v2},
        {"V2MaxEverywhereMeansHostFigures",
         with(kV2Base, {{kV2Leaf + "memory.max", "max\n"},
                        {kV2Parent + "memory.max", "max\n"},
                        {kV2Leaf + "memory.current", number(kGiB)}}),
         Memory_Sample{kHostTotal_bytes, kHostAvailable_bytes}, Cgroup_Version::v2},
        {"V2LimitAboveMemTotalMeansHostFigures",
         with(kV2Base,
              {{kV2Leaf + "memory.max", number(64 * kGiB)}, {kV2Leaf + "memory.current", number(kGiB)}}),
         Memory_Sample{kHostTotal_bytes, kHostAvailable_bytes}, Cgroup_Version::v2},
        {"V2UsageOverTheLimitLeavesNothing",
         with(kV2Base, {{kV2Leaf + "memory.max", number(kGiB)},
                        {kV2Leaf + "memory.current", number(kGiB + 10 * kMiB)},
                        {kV2Leaf + "memory.stat", v2_stat(0)}}),
         Memory_Sample{kGiB, 0}, Cgroup_Version::v2},
        {"V2HostAvailableCapsTheCgroupHeadroom",
         with({{"proc/meminfo", "MemTotal: 16000000 kB\nMemAvailable: 10240 kB\n"},
               {"proc/self/cgroup", kV2Membership},
               {"proc/self/mountinfo", kV2Mount}},
              {{kV2Leaf + "memory.max", number(kGiB)},
               {kV2Leaf + "memory.current", number(kMiB)},
               {kV2Leaf + "memory.stat", v2_stat(0)}}),
         Memory_Sample{kGiB, 10 * kMiB}, Cgroup_Version::v2},
        // memory.high throttles the cgroup: the smaller of it and memory.max, at any level, counts.
        {"V2HighOnTheCgroupCounts",
         with(kV2Base, {{kV2Leaf + "memory.max", "max\n"},
                        {kV2Leaf + "memory.high", number(kGiB)},
                        {kV2Leaf + "memory.current", number(kNearUsage_bytes)},
                        {kV2Leaf + "memory.stat", v2_stat(kNearInactive_bytes)}}),
         kNearSample, Cgroup_Version::v2},
        {"V2HighOnAParentCounts",
         with(kV2Base, {{kV2Leaf + "memory.max", "max\n"},
                        {kV2Leaf + "memory.high", "max\n"},
                        {kV2Parent + "memory.max", "max\n"},
                        {kV2Parent + "memory.high", number(kGiB)},
                        {kV2Parent + "memory.current", number(kNearUsage_bytes)},
                        {kV2Parent + "memory.stat", v2_stat(kNearInactive_bytes)}}),
         kNearSample, Cgroup_Version::v2},
        {"V2HighBelowALargerMaxCounts",
         with(kV2Base, {{kV2Leaf + "memory.max", number(4 * kGiB)},
                        {kV2Leaf + "memory.high", number(kGiB)},
                        {kV2Leaf + "memory.current", number(kNearUsage_bytes)},
                        {kV2Leaf + "memory.stat", v2_stat(kNearInactive_bytes)}}),
         kNearSample, Cgroup_Version::v2},
        {"V2HighAboveTheMaxLeavesTheMax",
         with(kV2Base, {{kV2Leaf + "memory.max", number(kGiB)},
                        {kV2Leaf + "memory.high", number(4 * kGiB)},
                        {kV2Leaf + "memory.current", number(kNearUsage_bytes)},
                        {kV2Leaf + "memory.stat", v2_stat(kNearInactive_bytes)}}),
         kNearSample, Cgroup_Version::v2},
        {"V2HighMaxEverywhereMeansHostFigures",
         with(kV2Base, {{kV2Leaf + "memory.max", "max\n"},
                        {kV2Leaf + "memory.high", "max\n"},
                        {kV2Parent + "memory.high", "max\n"},
                        {kV2Leaf + "memory.current", number(kGiB)}}),
         Memory_Sample{kHostTotal_bytes, kHostAvailable_bytes}, Cgroup_Version::v2},
        // Past memory.high the kernel throttles; the usage over it is never a wrapped headroom.
        {"V2UsageOverTheHighLeavesNothing",
         with(kV2Base, {{kV2Leaf + "memory.max", number(4 * kGiB)},
                        {kV2Leaf + "memory.high", number(kGiB)},
                        {kV2Leaf + "memory.current", number(kGiB + 40 * kMiB)},
                        {kV2Leaf + "memory.stat", v2_stat(0)}}),
         Memory_Sample{kGiB, 0}, Cgroup_Version::v2},
        // A cgroup counts as a machine of its limit's size: the file cache on either LRU list is
        // available but for what reclaim leaves behind, the smaller of its half and the low
        // watermark of such a machine (256 MiB: 2048 + max(512, 262) KiB).
        {"V2HotFileCacheIsAvailable",
         with(kV2Base, {{kV2Leaf + "memory.max", number(256 * kMiB)},
                        {kV2Leaf + "memory.current", number(255 * kMiB)},
                        {kV2Leaf + "memory.stat", v2_stat(10 * kMiB, 220 * kMiB)}}),
         Memory_Sample{256 * kMiB, 231 * kMiB - kLowWatermarkOf256MiB_bytes}, Cgroup_Version::v2},
        {"V2SmallCacheKeepsItsHalf",
         with(kV2Base, {{kV2Leaf + "memory.max", number(256 * kMiB)},
                        {kV2Leaf + "memory.current", number(250 * kMiB)},
                        {kV2Leaf + "memory.stat", v2_stat(kMiB, kMiB)}}),
         Memory_Sample{256 * kMiB, 7 * kMiB}, Cgroup_Version::v2},
        // memory.stat's file counts shmem (tmpfs, shared memory, memfd), which sits on the anon
        // lists and only swap can free; mlocked pages sit on the unevictable list.
        {"V2ShmemAndMlockedStayUsed",
         with(kV2Base, {{kV2Leaf + "memory.max", number(256 * kMiB)},
                        {kV2Leaf + "memory.current", number(250 * kMiB)},
                        {kV2Leaf + "memory.stat", v2_stat(kMiB, kMiB, 200 * kMiB, std::nullopt, 40 * kMiB)}}),
         Memory_Sample{256 * kMiB, 7 * kMiB}, Cgroup_Version::v2},
        {"V2ReclaimableSlabIsAvailable",
         with(kV2Base, {{kV2Leaf + "memory.max", number(256 * kMiB)},
                        {kV2Leaf + "memory.current", number(250 * kMiB)},
                        {kV2Leaf + "memory.stat", v2_stat(0, 0, 0, 40 * kMiB)}}),
         Memory_Sample{256 * kMiB, 46 * kMiB - kLowWatermarkOf256MiB_bytes}, Cgroup_Version::v2},
        // The usage and the cache are those of the level whose limit binds, which count its other
        // children's memory too.
        {"V2AncestorsLimitReadsItsUsageAndCache",
         with(kV2Base, {{kV2Leaf + "memory.max", "max\n"},
                        {kV2Parent + "memory.max", number(256 * kMiB)},
                        {kV2Leaf + "memory.current", number(10 * kMiB)},
                        {kV2Leaf + "memory.stat", v2_stat(0)},
                        {kV2Parent + "memory.current", number(250 * kMiB)},
                        {kV2Parent + "memory.stat", v2_stat(kMiB, kMiB)}}),
         Memory_Sample{256 * kMiB, 7 * kMiB}, Cgroup_Version::v2},
        {"V2OwnSmallerLimitReadsItsOwnUsage",
         with(kV2Base, {{kV2Leaf + "memory.max", number(256 * kMiB)},
                        {kV2Parent + "memory.max", number(kGiB)},
                        {kV2Leaf + "memory.current", number(250 * kMiB)},
                        {kV2Leaf + "memory.stat", v2_stat(kMiB, kMiB)},
                        {kV2Parent + "memory.current", number(900 * kMiB)},
                        {kV2Parent + "memory.stat", v2_stat(0)}}),
         Memory_Sample{256 * kMiB, 7 * kMiB}, Cgroup_Version::v2},
        {"V2EqualLimitsReadTheOutermost",
         with(kV2Base, {{kV2Leaf + "memory.max", number(256 * kMiB)},
                        {kV2Parent + "memory.high", number(256 * kMiB)},
                        {kV2Leaf + "memory.current", number(100 * kMiB)},
                        {kV2Leaf + "memory.stat", v2_stat(0)},
                        {kV2Parent + "memory.current", number(250 * kMiB)},
                        {kV2Parent + "memory.stat", v2_stat(kMiB, kMiB)}}),
         Memory_Sample{256 * kMiB, 7 * kMiB}, Cgroup_Version::v2},
        {"V2StatWithoutActiveFileFails",
         with(kV2Base, {{kV2Leaf + "memory.max", number(256 * kMiB)},
                        {kV2Leaf + "memory.current", number(250 * kMiB)},
                        {kV2Leaf + "memory.stat", "anon 5\ninactive_file 7\n"}}),
         std::nullopt, Cgroup_Version::v2},
        {"V1HotFileCacheIsAvailable",
         with(kV1Base, {{kV1Leaf + "memory.limit_in_bytes", number(256 * kMiB)},
                        {kV1Leaf + "memory.usage_in_bytes", number(255 * kMiB)},
                        {kV1Leaf + "memory.stat", v1_stat(256 * kMiB, 10 * kMiB, 220 * kMiB)}}),
         Memory_Sample{256 * kMiB, 231 * kMiB - kLowWatermarkOf256MiB_bytes}, Cgroup_Version::v1},
        {"V1ShmemAndMlockedStayUsed",
         with(kV1Base, {{kV1Leaf + "memory.limit_in_bytes", number(256 * kMiB)},
                        {kV1Leaf + "memory.usage_in_bytes", number(250 * kMiB)},
                        {kV1Leaf + "memory.stat", v1_stat(256 * kMiB, kMiB, kMiB, 200 * kMiB, 40 * kMiB)}}),
         Memory_Sample{256 * kMiB, 7 * kMiB}, Cgroup_Version::v1},
        // A parent's smaller limit, from memory.stat, with the hierarchy's file cache.
        {"V1HierarchicalLimitWithTheHierarchysCache",
         with(kV1Base, {{kV1Leaf + "memory.limit_in_bytes", kUnlimitedV1},
                        {kV1Leaf + "memory.usage_in_bytes", number(255 * kMiB)},
                        {kV1Leaf + "memory.stat", v1_stat(256 * kMiB, 10 * kMiB, 220 * kMiB)}}),
         Memory_Sample{256 * kMiB, 231 * kMiB - kLowWatermarkOf256MiB_bytes}, Cgroup_Version::v1},
        {"V1StatWithoutTotalActiveFileFails",
         with(kV1Base,
              {{kV1Leaf + "memory.limit_in_bytes", number(256 * kMiB)},
               {kV1Leaf + "memory.usage_in_bytes", number(250 * kMiB)},
               {kV1Leaf + "memory.stat", "hierarchical_memory_limit 268435456\ntotal_inactive_file 7\n"}}),
         std::nullopt, Cgroup_Version::v1},
        // A HugeTLB pool is never available to ordinary allocations: installed memory is MemTotal
        // without it.
        {"HugetlbPoolIsNotInstalled",
         {{"proc/meminfo",
           "MemTotal: 1048576 kB\nMemAvailable: 65536 kB\nHugePages_Total: 400\n"
           "Hugepagesize: 2048 kB\nHugetlb: 819200 kB\n"}},
         Memory_Sample{224 * kMiB, 64 * kMiB},
         Cgroup_Version::none},
        // Hugetlb covers every size; HugePages_Total counts the default size's pages alone.
        {"HugetlbCoversEveryHugePageSize",
         {{"proc/meminfo",
           "MemTotal: 4194304 kB\nMemAvailable: 65536 kB\nHugePages_Total: 400\n"
           "Hugepagesize: 2048 kB\nHugetlb: 1867776 kB\n"}},
         Memory_Sample{2272 * kMiB, 64 * kMiB},
         Cgroup_Version::none},
        {"HugePagesOfTheDefaultSizeWithoutHugetlb",
         {{"proc/meminfo",
           "MemTotal: 1048576 kB\nMemAvailable: 65536 kB\nHugePages_Total: 400\n"
           "Hugepagesize: 2048 kB\n"}},
         Memory_Sample{224 * kMiB, 64 * kMiB},
         Cgroup_Version::none},
        {"HugetlbTooLargeForBytesFails",
         {{"proc/meminfo", "MemTotal: 1048576 kB\nMemAvailable: 65536 kB\nHugetlb: 18014398509481984 kB\n"}},
         std::nullopt,
         Cgroup_Version::none},
        // A limit below MemTotal but above the ordinary memory leaves the host's figures.
        {"V2LimitAboveTheOrdinaryMemoryMeansHostFigures",
         with({{"proc/meminfo", "MemTotal: 1048576 kB\nMemAvailable: 65536 kB\nHugetlb: 819200 kB\n"},
               {"proc/self/cgroup", kV2Membership},
               {"proc/self/mountinfo", kV2Mount}},
              {{kV2Leaf + "memory.max", number(512 * kMiB)},
               {kV2Leaf + "memory.current", number(100 * kMiB)},
               {kV2Leaf + "memory.stat", v2_stat(0)}}),
         Memory_Sample{224 * kMiB, 64 * kMiB}, Cgroup_Version::v2},
        {"V2LimitBelowTheOrdinaryMemoryCounts",
         with({{"proc/meminfo", "MemTotal: 1048576 kB\nMemAvailable: 65536 kB\nHugetlb: 819200 kB\n"},
               {"proc/self/cgroup", kV2Membership},
               {"proc/self/mountinfo", kV2Mount}},
              {{kV2Leaf + "memory.max", number(128 * kMiB)},
               {kV2Leaf + "memory.current", number(120 * kMiB)},
               {kV2Leaf + "memory.stat", v2_stat(0)}}),
         Memory_Sample{128 * kMiB, 8 * kMiB}, Cgroup_Version::v2},
        {"V2GarbageHighFails",
         with(kV2Base, {{kV2Leaf + "memory.max", number(kGiB)},
                        {kV2Leaf + "memory.high", "soon\n"},
                        {kV2Leaf + "memory.current", number(kGiB)}}),
         std::nullopt, Cgroup_Version::v2},
        {"V2GarbageLimitFails",
         with(kV2Base, {{kV2Leaf + "memory.max", "lots\n"}, {kV2Leaf + "memory.current", number(kGiB)}}),
         std::nullopt, Cgroup_Version::v2},
        {"V2GarbageUsageFails",
         with(kV2Base, {{kV2Leaf + "memory.max", number(kGiB)}, {kV2Leaf + "memory.current", "-5\n"}}),
         std::nullopt, Cgroup_Version::v2},
        {"V1HierarchicalLimit",
         with(kV1Base, {{kV1Leaf + "memory.limit_in_bytes", "9223372036854771712\n"},
                        {kV1Leaf + "memory.usage_in_bytes", number(kNearUsage_bytes)},
                        {kV1Leaf + "memory.stat", v1_stat(kGiB, kNearInactive_bytes)}}),
         kNearSample, Cgroup_Version::v1},
        {"V1UnlimitedSentinelMeansHostFigures",
         with(kV1Base, {{kV1Leaf + "memory.limit_in_bytes", "9223372036854771712\n"},
                        {kV1Leaf + "memory.usage_in_bytes", number(kGiB)},
                        {kV1Leaf + "memory.stat", v1_stat(9223372036854771712ull, 0)}}),
         Memory_Sample{kHostTotal_bytes, kHostAvailable_bytes}, Cgroup_Version::v1},
        {"V1SentinelWithLargePagesMeansHostFigures",
         with(kV1Base, {{kV1Leaf + "memory.usage_in_bytes", number(kGiB)},
                        {kV1Leaf + "memory.stat", v1_stat(9223372036854710272ull, 0)}}),
         Memory_Sample{kHostTotal_bytes, kHostAvailable_bytes}, Cgroup_Version::v1},
        {"V1LimitInBytesWhenStatHasNoHierarchicalLimit",
         with(kV1Base, {{kV1Leaf + "memory.limit_in_bytes", number(kGiB)},
                        {kV1Leaf + "memory.usage_in_bytes", number(kNearUsage_bytes)},
                        {kV1Leaf + "memory.stat", v1_stat(std::nullopt, kNearInactive_bytes)}}),
         kNearSample, Cgroup_Version::v1},
        // The v1 soft limit orders reclaim under global pressure and throttles nothing: not a limit.
        {"V1SoftLimitDoesNotCount",
         with(kV1Base, {{kV1Leaf + "memory.limit_in_bytes", number(kGiB)},
                        {kV1Leaf + "memory.soft_limit_in_bytes", number(256 * kMiB)},
                        {kV1Leaf + "memory.usage_in_bytes", number(kNearUsage_bytes)},
                        {kV1Leaf + "memory.stat", v1_stat(kGiB, kNearInactive_bytes)}}),
         kNearSample, Cgroup_Version::v1},
        {"V1InactiveFileOverUsageCountsAsNothingUsed",
         with(kV1Base, {{kV1Leaf + "memory.usage_in_bytes", number(kMiB)},
                        {kV1Leaf + "memory.stat", v1_stat(kGiB, 2 * kMiB)}}),
         Memory_Sample{kGiB, kGiB}, Cgroup_Version::v1},
        {"V1LimitedWithoutUsageFileFails", with(kV1Base, {{kV1Leaf + "memory.stat", v1_stat(kGiB, 0)}}),
         std::nullopt, Cgroup_Version::v1},
        {"V1ContainerSeesItsCgroupAtTheMountRoot",
         with({{"proc/meminfo", kMeminfo},
               {"proc/self/cgroup", "7:memory:/docker/abc\n"},
               {"proc/self/mountinfo",
                "40 30 0:28 /docker/abc /sys/fs/cgroup/memory ro,nosuid - cgroup cgroup rw,memory\n"}},
              {{"fs/sys/fs/cgroup/memory/memory.usage_in_bytes", number(kNearUsage_bytes)},
               {"fs/sys/fs/cgroup/memory/memory.stat", v1_stat(kGiB, kNearInactive_bytes)}}),
         kNearSample, Cgroup_Version::v1},
        // A cgroup namespace on the outer mount: the namespace's root, two levels down, holds the
        // limit; the hierarchy's root figures are the host's.
        {"V1CgroupNamespaceOnTheOuterMountReadsItsRoot",
         with({{"proc/meminfo", kMeminfo},
               {"proc/self/cgroup", "5:memory:/\n"},
               {"proc/self/mountinfo", v1_memory_mount(namespace_steps_up(2))}},
              {{kV1Root + "memory.limit_in_bytes", kUnlimitedV1},
               {kV1Root + "memory.usage_in_bytes", number(300 * kMiB)},
               {kV1Root + "memory.stat", v1_stat(9223372036854771712ull, 0)},
               {kV1Root + "box/other/cgroup.procs", "1\n"},
               {kV1Root + "box/ns/cgroup.procs", procs_with_this_process()},
               {kV1Root + "box/ns/memory.limit_in_bytes", number(kGiB)},
               {kV1Root + "box/ns/memory.usage_in_bytes", number(kNearUsage_bytes)},
               {kV1Root + "box/ns/memory.stat", v1_stat(kGiB, kNearInactive_bytes)}}),
         kNearSample, Cgroup_Version::v1},
        {"V2CgroupNamespaceOnTheOuterMountReadsItsRoot",
         with({{"proc/meminfo", kMeminfo},
               {"proc/self/cgroup", "0::/\n"},
               {"proc/self/mountinfo", v2_mount(namespace_steps_up(2))}},
              {{"fs/sys/fs/cgroup/box/other/cgroup.procs", "1\n"},
               {"fs/sys/fs/cgroup/box/ns/cgroup.procs", procs_with_this_process()},
               {"fs/sys/fs/cgroup/box/ns/memory.max", number(kGiB)},
               {"fs/sys/fs/cgroup/box/ns/memory.current", number(kNearUsage_bytes)},
               {"fs/sys/fs/cgroup/box/ns/memory.stat", v2_stat(kNearInactive_bytes)}}),
         kNearSample, Cgroup_Version::v2},
        {"V2EscapedMountPoint",
         with({{"proc/meminfo", kMeminfo},
               {"proc/self/cgroup", "0::/app\n"},
               {"proc/self/mountinfo", "30 25 0:26 / /sys/fs/cg\\040root rw - cgroup2 cgroup2 rw\n"}},
              {{"fs/sys/fs/cg root/app/memory.max", number(kGiB)},
               {"fs/sys/fs/cg root/app/memory.current", number(kNearUsage_bytes)},
               {"fs/sys/fs/cg root/app/memory.stat", v2_stat(kNearInactive_bytes)}}),
         kNearSample, Cgroup_Version::v2},
        {"MissingMeminfoFails", {{"proc/self/cgroup", kV2Membership}}, std::nullopt, Cgroup_Version::none},
        // A figure counts only with its line's end: a file cut short is never taken as whole.
        {"MeminfoCutInsideMemAvailableFails",
         {{"proc/meminfo", "MemTotal: 16000000 kB\nMemAvailable: 80"}},
         std::nullopt,
         Cgroup_Version::none},
        {"V2UsageWithoutItsLineEndFails",
         with(kV2Base, {{kV2Leaf + "memory.max", number(kGiB)}, {kV2Leaf + "memory.current", "123"}}),
         std::nullopt, Cgroup_Version::v2},
        {"V2LimitWithoutItsLineEndFails",
         with(kV2Base, {{kV2Leaf + "memory.max", "1073741824"}, {kV2Leaf + "memory.current", number(kMiB)}}),
         std::nullopt, Cgroup_Version::v2},
        // A file longer than its buffer is a failed read, never a cut one.
        {"MeminfoLongerThanItsBufferFails",
         {{"proc/meminfo", kMeminfo + std::string(9000, ' ') + "\n"}},
         std::nullopt,
         Cgroup_Version::none},
        {"V1MemoryStatCutByItsBufferFails",
         with(kV1Base, {{kV1Leaf + "memory.usage_in_bytes", number(kNearUsage_bytes)},
                        {kV1Leaf + "memory.stat", stat_cut_by_the_buffer()}}),
         std::nullopt, Cgroup_Version::v1},
        {"V2UsageLongerThanItsBufferFails",
         with(kV2Base, {{kV2Leaf + "memory.max", number(kGiB)},
                        {kV2Leaf + "memory.current", std::string(40, '0') + "123\n"}}),
         std::nullopt, Cgroup_Version::v2},
        // A memory cgroup that exists but cannot be read is not taken for none.
        {"UnreadableMembershipFails",
         with({{"proc/meminfo", kMeminfo},
               {"proc/self/cgroup/unreadable", ""},
               {"proc/self/mountinfo", kV1Mount}},
              {{kV1Leaf + "memory.usage_in_bytes", number(600 * kMiB)},
               {kV1Leaf + "memory.stat", v1_stat(kGiB, 0)}}),
         std::nullopt, Cgroup_Version::none},
        {"UnreadableMountTableFails",
         with({{"proc/meminfo", kMeminfo},
               {"proc/self/cgroup", kV1Membership},
               {"proc/self/mountinfo/unreadable", ""}},
              {{kV1Leaf + "memory.usage_in_bytes", number(600 * kMiB)},
               {kV1Leaf + "memory.stat", v1_stat(kGiB, 0)}}),
         std::nullopt, Cgroup_Version::none},
        {"V1CgroupWithoutItsFilesFails", with(kV1Base, {{kV1Leaf + "tasks", "1\n"}}), std::nullopt,
         Cgroup_Version::v1},
        {"UnreadableV1MemoryStatFails",
         with(kV1Base, {{kV1Leaf + "memory.limit_in_bytes", "9223372036854771712\n"},
                        {kV1Leaf + "memory.usage_in_bytes", number(kNearUsage_bytes)},
                        {kV1Leaf + "memory.stat/unreadable", ""}}),
         std::nullopt, Cgroup_Version::v1},
        {"MeminfoWithoutMemAvailableFails",
         {{"proc/meminfo", "MemTotal: 16000000 kB\nMemFree: 5 kB\n"}},
         std::nullopt,
         Cgroup_Version::none},
        {"MeminfoGarbageFails",
         {{"proc/meminfo", "MemTotal: lots kB\nMemAvailable: 5 kB\n"}},
         std::nullopt,
         Cgroup_Version::none},
        {"MeminfoOverflowFails",
         {{"proc/meminfo", "MemTotal: 99999999999999999999 kB\nMemAvailable: 5 kB\n"}},
         std::nullopt,
         Cgroup_Version::none},
    };
}

// Holds no state of its own: the tree is built inside the test body, so each layout starts from
// its own Fixture_Tree.
class Probe_Layout : public testing::TestWithParam<Probe_Case> {};

// The order matters: the files have to exist before the probe is opened, since the probe already
// reports its cgroup version before the first read. The version is compared with EXPECT, so a
// wrong one still lets the figures be checked and both differences show in one run.
TEST_P(Probe_Layout, ReadsTheFiguresThatCount) {
    Fixture_Tree tree;
    for (const auto& [path, text] : GetParam().files) tree.write(path, text);
    auto probe = tree.open_probe();
    EXPECT_EQ(probe->cgroup_version(), GetParam().version);
    const std::optional<Memory_Sample> sample = probe->read();
    // Compares success with expected success before any figure is touched. It has to be an ASSERT,
    // because going on with only one of the two present would dereference an empty optional below.
    ASSERT_EQ(sample.has_value(), GetParam().expected.has_value());
    // Here both are present or both are empty; an expected failure has nothing more to compare.
    if (!sample) return;
    EXPECT_EQ(sample->installed_bytes, GetParam().expected->installed_bytes);
    EXPECT_EQ(sample->available_bytes, GetParam().expected->available_bytes);
}

// A case's name becomes part of the test's name, so names in the table must be unique and hold
// only letters, digits or underscores. GoogleTest rejects a duplicate or any other character when
// it registers the tests.
INSTANTIATE_TEST_SUITE_P(Layouts, Probe_Layout, testing::ValuesIn(probe_cases()),
                         [](const testing::TestParamInfo<Probe_Case>& layout) {
                             return std::string(layout.param.name);
                         });

// One probe object has to notice a changed usage and then a changed limit. A probe that remembered
// either value from its opening would pass the table above, where each probe is read only once,
// and fail here.
TEST(Probe, FollowsChangesBetweenReadsWithoutReopening) {
    Fixture_Tree tree;
    // The temporary that with returns is bound by the range-based for and lives until the loop
    // ends, so the references to its paths and texts stay valid in the body.
    for (const auto& [path, text] : with(kV2Base, {{kV2Leaf + "memory.max", number(kGiB)},
                                                   {kV2Leaf + "memory.current", number(kMiB)},
                                                   {kV2Leaf + "memory.stat", v2_stat(0)}})) {
        tree.write(path, text);
    }
    auto probe = tree.open_probe();
    // Usage is 1 MiB of a 1 GiB limit, far from low. This is the starting point that gives the
    // next check its meaning, hence an ASSERT. A failed read makes value() throw, which GoogleTest
    // reports as a failed test.
    ASSERT_FALSE(Corvale::Ebbwatch::is_low(probe->read().value()));
    // Usage is now 1023 MiB and memory.stat lists no file cache to add back, so 1 MiB of the 1 GiB
    // limit is left and the same probe must report it as low.
    tree.write(kV2Leaf + "memory.current", number(kGiB - kMiB));
    EXPECT_TRUE(Corvale::Ebbwatch::is_low(probe->read().value()));
    // Lifting the limit must move the installed figure from the cgroup's 1 GiB to the host's
    // total. The usage file still says 1023 MiB, which no longer counts once no limit applies.
    tree.write(kV2Leaf + "memory.max", "max\n");
    EXPECT_EQ(probe->read().value().installed_bytes, kHostTotal_bytes);
}

// Reading must work when memory is nearly gone, so it may not call operator new. The usage is near
// the limit on purpose: far from it the probe skips memory.stat, as
// V2FarFromThresholdSkipsMemoryStat shows, and the check would miss the parsing of that file.
TEST(Probe, ReadAllocatesNothing) {
    Fixture_Tree tree;
    for (const auto& [path, text] :
         with(kV2Base, {{kV2Leaf + "memory.max", number(kGiB)},
                        {kV2Parent + "memory.max", "max\n"},
                        {kV2Leaf + "memory.current", number(kNearUsage_bytes)},
                        {kV2Leaf + "memory.stat", v2_stat(kNearInactive_bytes)}})) {
        tree.write(path, text);
    }
    // Opened before the count is taken, because opening may allocate and only the reads are under
    // test.
    auto probe = tree.open_probe();
    // The counter covers all threads, so an allocation by any other thread between here and the
    // comparison would fail the test as well. Nothing that allocates may be added in between.
    const std::uint64_t before = Corvale::Testing::allocation_count();
    // Many reads instead of one also catch an allocation that happens only on a later read. The
    // assertion can stay inside the measured stretch because it builds a message only when it
    // fails.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(probe->read().has_value());
    EXPECT_EQ(Corvale::Testing::allocation_count(), before);
}

// A limit written on another level moves the usage and cache read there, and back, without an
// allocation.
TEST(Probe, FollowsTheLevelWhoseLimitBindsWithoutAllocating) {
    // The two levels have deliberately different figures, so the result shows which one was read:
    // the leaf has 250 MiB used and 2 MiB of cache, the parent 300 MiB used and no cache. Both
    // sets of files exist from the start, and only the parent's limit changes below.
    Fixture_Tree tree;
    for (const auto& [path, text] : with(kV2Base, {{kV2Leaf + "memory.max", number(256 * kMiB)},
                                                   {kV2Parent + "memory.max", "max\n"},
                                                   {kV2Leaf + "memory.current", number(250 * kMiB)},
                                                   {kV2Leaf + "memory.stat", v2_stat(kMiB, kMiB)},
                                                   {kV2Parent + "memory.current", number(300 * kMiB)},
                                                   {kV2Parent + "memory.stat", v2_stat(0)}})) {
        tree.write(path, text);
    }
    auto probe = tree.open_probe();
    // Measures one read at a time, so the tree.write calls between the reads, which may allocate,
    // stay outside the count. The figure is copied out before the count is compared, and the
    // comparison applies to the read that switches levels as well as to the first.
    const auto available_without_allocating = [&probe]() {
        const std::uint64_t before = Corvale::Testing::allocation_count();
        const std::uint64_t available_bytes = probe->read().value().available_bytes;
        EXPECT_EQ(Corvale::Testing::allocation_count(), before);
        return available_bytes;
    };
    // Only the leaf has a limit: 256 less 250 MiB leaves 6, and half of the 2 MiB cache adds 1.
    ASSERT_EQ(available_without_allocating(), 7 * kMiB);
    // Now both limits are 256 MiB, and with equal limits the outermost level counts, as in
    // V2EqualLimitsReadTheOutermost. The parent uses 300 MiB, more than its limit, so the result
    // is held at 0 instead of wrapping below zero.
    tree.write(kV2Parent + "memory.max", number(256 * kMiB));
    EXPECT_EQ(available_without_allocating(), 0u);
    // With the parent unlimited again the leaf's limit binds, and the figure must return to the
    // leaf's 7 MiB; a probe that stayed with the parent once it had switched would fail here.
    tree.write(kV2Parent + "memory.max", "max\n");
    EXPECT_EQ(available_without_allocating(), 7 * kMiB);
}

// The low watermarks of machines of these sizes, as the kernel computes them with its defaults.
TEST(Cgroup_Low_Watermark, IsThatOfAMachineOfTheLimitsSize) {
    // Each pair is a limit and the low watermark expected for it, both in bytes. The watermark is
    // min_free_kbytes plus the larger of its quarter and 0.1 % of the size. At 1 MiB that is 128 +
    // 32 = 160 KiB, the quarter being larger. At 16 GiB it is 16384 + 16777 KiB, because 0.1 % of
    // 16777216 KiB exceeds the quarter, 4096. The sizes cover both choices and both ends of the
    // range for min_free_kbytes.
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {kMiB, 160 * 1024},  // min_free_kbytes at its floor, 128 KiB
        {256 * kMiB, kLowWatermarkOf256MiB_bytes},
        {kGiB, kLowWatermarkOf1GiB_bytes},
        {16 * kGiB, (16384 + 16777) * 1024ull},         // the scale factor's 0.1 % above min / 4
        {16384 * kGiB, (262144 + 17179869) * 1024ull},  // min_free_kbytes at its ceiling, 256 MiB
    };
    for (const auto& [limit, low] : cases) {
        // The limit is added to the message because the loop runs on after a mismatch, and the two
        // watermarks alone would not tell which size was wrong.
        EXPECT_EQ(Corvale::Platform::cgroup_low_watermark_bytes(limit), low) << limit;
    }
}

// Reads the real /proc instead of a fixture tree, so exact figures cannot be known. Only relations
// that hold on any machine are checked: some memory is installed, and no more is available than
// that. The test does need the machine's own memory files to be readable, since a failed read
// fails it.
TEST(Probe, ReadsThisMachine) {
    auto probe = Linux_Memory_Probe::open("/proc", "");
    const std::optional<Memory_Sample> sample = probe->read();
    ASSERT_TRUE(sample.has_value());
    EXPECT_GT(sample->installed_bytes, 0u);
    EXPECT_LE(sample->available_bytes, sample->installed_bytes);
}

// The suffix of the path whose open is to fail. It is a global because the replacement for open is
// a plain function pointer and cannot carry state. Only the pointer is kept, so the text must
// outlive the opens; the tests assign string literals. It is not reset afterwards, so a test sets
// it before it installs the override.
const char* failing_file = "";

// open that fails with EMFILE, as at the process's descriptor limit, for paths ending in failing_file.
int open_failing_one(const char* path, int flags) noexcept {
    // Views are used so that comparing the names allocates nothing and cannot throw out of a
    // noexcept function.
    const std::string_view name(path);
    const std::string_view failing(failing_file);
    // The length is compared first: for a path shorter than the suffix the subtraction would wrap,
    // and substr would throw inside a noexcept function and end the program. With the suffix
    // app.scope/memory.max, 20 characters long, the last 20 characters of the path are compared,
    // so the leaf's memory.max fails while user.slice/memory.max still opens. An empty suffix
    // would match every path.
    if (name.size() >= failing.size() && name.substr(name.size() - failing.size()) == failing) {
        // The error code carries the meaning of the test. A missing file can be normal, as
        // V1InactiveFileOverUsageCountsAsNothingUsed reads well without memory.limit_in_bytes, but
        // a file that exists and cannot be opened must not be treated as missing. EMFILE stands
        // for the second kind.
        errno = EMFILE;
        return -1;
    }
    return ::open(path, flags);
}

// The layout is held by pointer, so the cases share the fixture constants instead of copying them,
// and the pointer's address also decides whether a case's name starts with V1_ or V2_.
struct Open_Failure_Case {
    const char* file;
    const Files* layout;
};

// Shows the failing path suffix in GoogleTest's output; the version of the layout appears only in
// the test's name.
void PrintTo(const Open_Failure_Case& c, std::ostream* out) { *out << c.file; }

class Open_Failure : public testing::TestWithParam<Open_Failure_Case> {};

// For each file that the cgroup figures depend on, a failed open while the probe is made must show
// as a failed read. If the probe took the cgroup for absent instead, it would return the host's
// figures, which can look plentiful while the cgroup is close to its limit.
TEST_P(Open_Failure, OfACgroupSourceFailsEveryRead) {
    Fixture_Tree tree;
    for (const auto& [path, text] : *GetParam().layout) tree.write(path, text);
    // Proves that the layout can be read without the override, so the failures below come from the
    // refused open and not from a broken fixture. This probe is a temporary and is gone before the
    // override is installed.
    ASSERT_TRUE(tree.open_probe()->read().has_value());
    failing_file = GetParam().file;
    // Starts from the system's calls and replaces only the open, so every other operation of the
    // probe works on the real fixture files.
    Probe_Io calls = Corvale::Platform::kSystemProbeIo;
    calls.open_file = &open_failing_one;
    // Has to be in place before the second open_probe, since the failure is meant to strike during
    // opening. It is a named object so that it lasts until the end of the test and covers the
    // reads too.
    File_Io_Override io(calls);
    auto probe = tree.open_probe();
    EXPECT_FALSE(probe->read().has_value());
    // The second read guards against a probe that reports the failure once and then falls back to
    // the host's figures.
    EXPECT_FALSE(probe->read().has_value());
}

// The two memory.max cases name their folder, because the v2 layout is read at more than one level
// and a bare /memory.max would refuse them all at once. That way each level's limit is shown to
// matter by itself.
INSTANTIATE_TEST_SUITE_P(Files, Open_Failure,
                         testing::Values(Open_Failure_Case{"/self/cgroup", &kNearV1Layout},
                                         Open_Failure_Case{"/self/mountinfo", &kNearV1Layout},
                                         Open_Failure_Case{"/memory.usage_in_bytes", &kNearV1Layout},
                                         Open_Failure_Case{"/memory.stat", &kNearV1Layout},
                                         Open_Failure_Case{"/memory.limit_in_bytes", &kNearV1Layout},
                                         Open_Failure_Case{"/self/cgroup", &kNearV2Layout},
                                         Open_Failure_Case{"/self/mountinfo", &kNearV2Layout},
                                         Open_Failure_Case{"/memory.current", &kNearV2Layout},
                                         Open_Failure_Case{"/memory.stat", &kNearV2Layout},
                                         Open_Failure_Case{"user.slice/memory.max", &kNearV2Layout},
                                         Open_Failure_Case{"app.scope/memory.max", &kNearV2Layout}),
                         [](const testing::TestParamInfo<Open_Failure_Case>& c) {
                             // The prefix keeps names unique: /self/cgroup, /self/mountinfo and
                             // /memory.stat occur with both layouts, and GoogleTest does not
                             // accept two cases of the same name in a suite.
                             std::string name =
                                 std::string(c.param.layout == &kNearV1Layout ? "V1_" : "V2_") + c.param.file;
                             // Slashes and dots are not allowed in a test name. V1_/self/cgroup
                             // becomes V1__self_cgroup here. The cast is needed because
                             // std::isalnum is undefined for negative values, which a plain char
                             // may hold.
                             std::replace_if(
                                 name.begin(), name.end(),
                                 [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
                             // Runs after the replacement, since only then are the neighbouring
                             // underscores there to be merged: V1__self_cgroup becomes
                             // V1_self_cgroup. Repeated letters are kept because the predicate
                             // accepts only underscores. std::unique just moves the kept
                             // characters forward, so the leftover tail has to be erased.
                             name.erase(std::unique(name.begin(), name.end(),
                                                    [](char a, char b) { return a == '_' && b == '_'; }),
                                        name.end());
                             return name;
                         });

// Repeats the opening with the failure placed one allocation later each time, so that every
// allocation made while opening gets its turn. Three outcomes are accepted: no probe, a probe
// whose read fails, or the exact figures. A probe that lost its cgroup on the way and answers with
// the host's figures is what the comparison catches.
TEST(Probe, FailedAllocationWhileOpeningNeverGivesHostFigures) {
    for (const Files& layout : {kNearV1Layout, kNearV2Layout}) {
        Fixture_Tree tree;
        for (const auto& [path, text] : layout) tree.write(path, text);
        // The reference is read before any failure is armed. It comes from the same tree, so the
        // test needs no figures of its own for the two layouts.
        const Memory_Sample exact = tree.open_probe()->read().value();
        for (std::uint64_t successes = 0;; ++successes) {
            // Declared outside the try block, so it is still in scope for the check below and
            // stays null when opening throws.
            std::unique_ptr<Linux_Memory_Probe> probe;
            Corvale::Testing::fail_allocation_on_this_thread_after(successes);
            try {
                probe = tree.open_probe();
            } catch (const std::bad_alloc&) {
                // A probe that could not be made fails the watch's start: not silent.
            }
            // Called straight after opening, before the read and the comparisons, so that a
            // failure still pending cannot strike those. The result also tells whether the failure
            // was used up, which decides when the loop ends.
            const bool failure_happened = !Corvale::Testing::cancel_allocation_failure_on_this_thread();
            // A null probe means that std::bad_alloc left open_probe, which is accepted. An empty
            // sample is accepted too; only figures that differ from the exact ones fail the test.
            if (probe) {
                const std::optional<Memory_Sample> sample = probe->read();
                if (sample) {
                    EXPECT_EQ(sample->installed_bytes, exact.installed_bytes) << "allocation " << successes;
                    EXPECT_EQ(sample->available_bytes, exact.available_bytes) << "allocation " << successes;
                }
            }
            // Opening finished before the failure was reached, so a larger count would only repeat
            // this round. The test stands after the comparison so that the probe opened without
            // any failure is checked as well.
            if (!failure_happened) break;
        }
    }
}

// Follows the failed open one step further than Open_Failure does: the watch built on such a probe
// has to end with an error at its first poll instead of running on figures that are not the
// cgroup's.
TEST(Probe, UnreadableCgroupEndsTheWatchAtItsFirstPoll) {
    Fixture_Tree tree;
    for (const auto& [path, text] : kNearV1Layout) tree.write(path, text);
    // Set before the override is installed and the probe is opened, because open_failing_one looks
    // at it on each call. The v1 layout needs memory.stat for both the limit of the hierarchy and
    // the file cache.
    failing_file = "/memory.stat";
    Probe_Io calls = Corvale::Platform::kSystemProbeIo;
    calls.open_file = &open_failing_one;
    File_Io_Override io(calls);
    // The probe is opened while the override is in force and handed straight to the watch. The
    // whole message is compared, its line end included, so a change of wording in the watch has to
    // be made here too.
    EXPECT_EQ(first_poll_failure(tree.open_probe()), L"Failed to retrieve memory status.\n");
}

}  // namespace
