// The cheap-first policy over fixture trees and a fake kernel: the same verdict as the exact figures.
#include "memory_probe_linux.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "alarm_threshold.h"
#include "failing_allocator.h"
#include "probe_fixture_tree.h"

namespace {

using namespace Corvale::Testing;

struct Cheap_Case {
    const char* name;
    Files files;
    Fake_Kernel kernel;
    // What the second poll gives: the first is a check and always exact. available nullopt: the
    // host's free memory less R.
    std::uint64_t installed_bytes;
    std::optional<std::uint64_t> available_bytes;
    bool cheap_path_on_after;
};

void PrintTo(const Cheap_Case& c, std::ostream* out) { *out << c.name; }

std::vector<Cheap_Case> cheap_cases() {
    const Fake_Kernel plenty{};
    return {
        {"NoCgroupFarFromThresholdGivesTheBound", with({{"proc/meminfo", kMeminfo}}, kKernelFiles), plenty,
         kHostTotal_bytes, std::nullopt, true},
        {"NoCgroupNearThresholdReadsMeminfo", with({{"proc/meminfo", kMeminfo}}, kKernelFiles),
         Fake_Kernel{kHostTotal_bytes, kGiB, Corvale::Platform::kProcFileSystemType}, kHostTotal_bytes,
         kHostAvailable_bytes, true},
        {"BoundAboveMemAvailableTurnsItOff", with({{"proc/meminfo", kMeminfo}}, kKernelFiles),
         Fake_Kernel{kHostTotal_bytes, 9'000'000'000, Corvale::Platform::kProcFileSystemType}, kHostTotal_bytes,
         kHostAvailable_bytes, false},
        {"TotalOtherThanMemTotalTurnsItOff", with({{"proc/meminfo", kMeminfo}}, kKernelFiles),
         Fake_Kernel{16'000'000'000, 4 * kGiB, Corvale::Platform::kProcFileSystemType}, kHostTotal_bytes,
         kHostAvailable_bytes, false},
        {"MeminfoNotProcfsIsAlwaysExact", with({{"proc/meminfo", kMeminfo}}, kKernelFiles),
         Fake_Kernel{kHostTotal_bytes, 4 * kGiB, 0x65735546 /* FUSE_SUPER_MAGIC */}, kHostTotal_bytes,
         kHostAvailable_bytes, false},
        {"WithoutZoneinfoIsAlwaysExact", {{"proc/meminfo", kMeminfo}}, plenty, kHostTotal_bytes, kHostAvailable_bytes,
         false},
        {"UnparsableZoneinfoTurnsItOff",
         with({{"proc/meminfo", kMeminfo}}, {{"proc/zoneinfo", "Node 0, zone Normal\n  low 5\n"}}), plenty,
         kHostTotal_bytes, kHostAvailable_bytes, false},
        {"V1VisibleChainGivesLimitMinusUsage", with(kV1VisibleChain, kKernelFiles), plenty, kGiB, 724 * kMiB, true},
        {"V1RootCgroupGivesTheHostBound",
         with({{"proc/meminfo", kMeminfo}, {"proc/self/cgroup", "5:memory:/\n"}, {"proc/self/mountinfo", kV1Mount}},
              with(kKernelFiles, {{kV1Root + "memory.limit_in_bytes", kUnlimitedV1},
                                  {kV1Root + "memory.usage_in_bytes", number(300 * kMiB)},
                                  {kV1Root + "memory.stat", v1_stat(9223372036854771712ull, 0)}})),
         plenty, kHostTotal_bytes, std::nullopt, true},
        {"V1HiddenAncestorReadsMemoryStat",
         with({{"proc/meminfo", kMeminfo}, {"proc/self/cgroup", "7:memory:/docker/abc\n"},
               {"proc/self/mountinfo", "40 30 0:28 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n"}},
              with(kKernelFiles, {{kV1Root + "memory.limit_in_bytes", kUnlimitedV1},
                                  {kV1Root + "memory.usage_in_bytes", number(300 * kMiB)},
                                  {kV1Root + "memory.stat", v1_stat(kGiB, 100 * kMiB)}})),
         plenty, kGiB, 824 * kMiB, true},
        {"V1NearThresholdReadsMemoryStat",
         with(kV1VisibleChain, with(kKernelFiles, {{kV1Nested + "memory.usage_in_bytes", number(kNearUsage_bytes)},
                                                   {kV1Nested + "memory.stat", v1_stat(kGiB, kNearInactive_bytes)}})),
         plenty, kGiB, kNearSample.available_bytes, true},
        {"V2ChainGivesLimitMinusCurrent",
         with(kV2Base, with(kKernelFiles, {{kV2Leaf + "memory.max", number(4 * kGiB)},
                                           {kV2Parent + "memory.max", number(kGiB)},
                                           {kV2Leaf + "memory.current", number(300 * kMiB)},
                                           {kV2Leaf + "memory.stat", v2_stat(100 * kMiB)}})),
         plenty, kGiB, 724 * kMiB, true},
        {"V2UnlimitedGivesTheHostBound",
         with(kV2Base, with(kKernelFiles, {{kV2Leaf + "memory.max", "max\n"},
                                           {kV2Leaf + "memory.current", number(300 * kMiB)}})),
         plenty, kHostTotal_bytes, std::nullopt, true},
        {"V2NearThresholdReadsMemoryStat",
         with(kV2Base, with(kKernelFiles, {{kV2Leaf + "memory.max", number(kGiB)},
                                           {kV2Leaf + "memory.current", number(kNearUsage_bytes)},
                                           {kV2Leaf + "memory.stat", v2_stat(kNearInactive_bytes)}})),
         plenty, kGiB, kNearSample.available_bytes, true},
    };
}

class Cheap_Path : public testing::TestWithParam<Cheap_Case> {};

TEST_P(Cheap_Path, GivesTheExactVerdict) {
    const Cheap_Case& c = GetParam();
    Fixture_Tree tree;
    for (const auto& [path, text] : c.files) tree.write(path, text);
    const Memory_Sample exact = Linux_Memory_Probe::open((tree.root / "proc").string(), (tree.root / "fs").string(),
                                                         Corvale::Platform::Probe_Strategy::exact_only)
                                    ->read()
                                    .value();
    Fake_Kernel_Override kernel(c.kernel);
    auto probe = tree.open_probe();
    const Memory_Sample first = probe->read().value();
    EXPECT_EQ(first.installed_bytes, exact.installed_bytes);
    EXPECT_EQ(first.available_bytes, exact.available_bytes);
    const Memory_Sample second = probe->read().value();
    EXPECT_EQ(second.installed_bytes, c.installed_bytes);
    EXPECT_EQ(second.available_bytes, c.available_bytes.value_or(c.kernel.free_bytes - reserve_bytes()));
    EXPECT_EQ(Corvale::Ebbwatch::is_low(second), Corvale::Ebbwatch::is_low(exact));
    EXPECT_EQ(probe->cheap_path_on(), c.cheap_path_on_after);
}

INSTANTIATE_TEST_SUITE_P(Layouts, Cheap_Path, testing::ValuesIn(cheap_cases()),
                         [](const testing::TestParamInfo<Cheap_Case>& c) { return std::string(c.param.name); });

class Cheap_Path_Over_Time : public testing::Test {
protected:
    void SetUp() override {
        for (const auto& [path, text] : with({{"proc/meminfo", kMeminfo}}, kKernelFiles)) tree.write(path, text);
        probe = tree.open_probe();
        ASSERT_EQ(probe->read().value().available_bytes, kHostAvailable_bytes);  // the first poll checks
        ASSERT_TRUE(probe->cheap_path_on());
    }
    // The polls until the next check, one of which just passed.
    void poll_until_the_check(std::uint64_t expected_available_bytes) {
        for (std::uint32_t poll = 1; poll < Corvale::Platform::kPollsPerCheck; ++poll) {
            ASSERT_EQ(probe->read().value().available_bytes, expected_available_bytes) << "poll " << poll;
        }
    }
    Fake_Kernel_Override kernel{Fake_Kernel{}};
    Fixture_Tree tree;
    std::unique_ptr<Linux_Memory_Probe> probe;
};

TEST_F(Cheap_Path_Over_Time, RefreshesTheReserveAtEveryCheck) {
    tree.write("proc/zoneinfo", zoneinfo_with_high(100'000));
    poll_until_the_check(fake_kernel.free_bytes - reserve_bytes());
    EXPECT_EQ(probe->read().value().available_bytes, kHostAvailable_bytes);
    // 100000 pages high and as much again for a boost.
    EXPECT_EQ(probe->read().value().available_bytes, fake_kernel.free_bytes - 250'000 * page_size_bytes());
    EXPECT_TRUE(probe->cheap_path_on());
}

TEST_F(Cheap_Path_Over_Time, RefreshesTheReserveWhenTheTotalChanges) {
    tree.write("proc/zoneinfo", zoneinfo_with_high(100'000));
    fake_kernel.total_bytes += kGiB;
    const Memory_Sample sample = probe->read().value();
    EXPECT_EQ(sample.installed_bytes, fake_kernel.total_bytes);
    EXPECT_EQ(sample.available_bytes, fake_kernel.free_bytes - 250'000 * page_size_bytes());
}

TEST_F(Cheap_Path_Over_Time, ABoundAboveTheExactFiguresTurnsItOffForGood) {
    fake_kernel.free_bytes = kHostAvailable_bytes + reserve_bytes() + kMiB;
    poll_until_the_check(kHostAvailable_bytes + kMiB);
    EXPECT_EQ(probe->read().value().available_bytes, kHostAvailable_bytes);
    EXPECT_FALSE(probe->cheap_path_on());
    fake_kernel.free_bytes = 4 * kGiB;
    for (std::uint32_t poll = 0; poll <= Corvale::Platform::kPollsPerCheck; ++poll) {
        ASSERT_EQ(probe->read().value().available_bytes, kHostAvailable_bytes) << "poll " << poll;
    }
}

TEST_F(Cheap_Path_Over_Time, AnUnreadableMeminfoIsReportedAtTheNextCheck) {
    tree.write("proc/meminfo", "MemTotal: 16000000 kB\n");
    poll_until_the_check(fake_kernel.free_bytes - reserve_bytes());
    EXPECT_FALSE(probe->read().has_value());
}

TEST_F(Cheap_Path_Over_Time, ReadAllocatesNothing) {
    const std::uint64_t before = Corvale::Testing::allocation_count();
    for (std::uint32_t poll = 0; poll < 3 * Corvale::Platform::kPollsPerCheck; ++poll) ASSERT_TRUE(probe->read().has_value());
    EXPECT_EQ(Corvale::Testing::allocation_count(), before);
}

}  // namespace
