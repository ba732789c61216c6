// The cheap-first policy over fixture trees and a fake kernel: the same verdict as the exact
// figures, limits and reserve sysctls read again on their schedule, a check that fails once made
// again, a process moved to another cgroup while it is watched (its old cgroup removed), no extra
// call on a quiet poll, and no figure from, nor close of, a descriptor the host has taken over.
#include "memory_probe_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <iterator>
#include <list>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "alarm_threshold.h"
#include "failing_allocator.h"
#include "host_descriptors.h"
#include "probe_fixture_tree.h"
#include "worker.h"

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
         Fake_Kernel{kHostTotal_bytes, 9'000'000'000, Corvale::Platform::kProcFileSystemType},
         kHostTotal_bytes, kHostAvailable_bytes, false},
        {"TotalOtherThanMemTotalTurnsItOff", with({{"proc/meminfo", kMeminfo}}, kKernelFiles),
         Fake_Kernel{16'000'000'000, 4 * kGiB, Corvale::Platform::kProcFileSystemType}, kHostTotal_bytes,
         kHostAvailable_bytes, false},
        {"MeminfoNotProcfsIsAlwaysExact", with({{"proc/meminfo", kMeminfo}}, kKernelFiles),
         Fake_Kernel{kHostTotal_bytes, 4 * kGiB, 0x65735546 /* FUSE_SUPER_MAGIC */}, kHostTotal_bytes,
         kHostAvailable_bytes, false},
        {"WithoutZoneinfoIsAlwaysExact",
         {{"proc/meminfo", kMeminfo}},
         plenty,
         kHostTotal_bytes,
         kHostAvailable_bytes,
         false},
        {"UnparsableZoneinfoTurnsItOff",
         with({{"proc/meminfo", kMeminfo}}, {{"proc/zoneinfo", "Node 0, zone Normal\n  low 5\n"}}), plenty,
         kHostTotal_bytes, kHostAvailable_bytes, false},
        // sysinfo's total is MemTotal, the pool included: a larger installed memory than the exact
        // figures', whose threshold is higher, so the bound stays on.
        {"HugetlbPoolKeepsTheBound",
         with({{"proc/meminfo", "MemTotal: 16000000 kB\nMemAvailable: 6000000 kB\nHugetlb: 8000000 kB\n"}},
              kKernelFiles),
         plenty, kHostTotal_bytes, std::nullopt, true},
        {"V1VisibleChainGivesLimitMinusUsage", with(kV1VisibleChain, kKernelFiles), plenty, kGiB, 724 * kMiB,
         true},
        {"V1RootCgroupGivesTheHostBound",
         with({{"proc/meminfo", kMeminfo},
               {"proc/self/cgroup", "5:memory:/\n"},
               {"proc/self/mountinfo", kV1Mount}},
              with(kKernelFiles, {{kV1Root + "memory.limit_in_bytes", kUnlimitedV1},
                                  {kV1Root + "memory.usage_in_bytes", number(300 * kMiB)},
                                  {kV1Root + "memory.stat", v1_stat(9223372036854771712ull, 0)}})),
         plenty, kHostTotal_bytes, std::nullopt, true},
        {"V1HiddenAncestorReadsMemoryStat",
         with({{"proc/meminfo", kMeminfo},
               {"proc/self/cgroup", "7:memory:/docker/abc\n"},
               {"proc/self/mountinfo",
                "40 30 0:28 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n"}},
              with(kKernelFiles, {{kV1Root + "memory.limit_in_bytes", kUnlimitedV1},
                                  {kV1Root + "memory.usage_in_bytes", number(300 * kMiB)},
                                  {kV1Root + "memory.stat", v1_stat(kGiB, 100 * kMiB)}})),
         plenty, kGiB, 824 * kMiB - kLowWatermarkOf1GiB_bytes, true},
        {"V1NearThresholdReadsMemoryStat",
         with(kV1VisibleChain,
              with(kKernelFiles, {{kV1Nested + "memory.usage_in_bytes", number(kNearUsage_bytes)},
                                  {kV1Nested + "memory.stat", v1_stat(kGiB, kNearInactive_bytes)}})),
         plenty, kGiB, kNearSample.available_bytes, true},
        {"V2ChainGivesLimitMinusCurrent",
         with(kV2Base, with(kKernelFiles, {{kV2Leaf + "memory.max", number(4 * kGiB)},
                                           {kV2Parent + "memory.max", number(kGiB)},
                                           {kV2Leaf + "memory.current", number(300 * kMiB)},
                                           {kV2Leaf + "memory.stat", v2_stat(100 * kMiB)},
                                           {kV2Parent + "memory.current", number(300 * kMiB)},
                                           {kV2Parent + "memory.stat", v2_stat(100 * kMiB)}})),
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
    const Memory_Sample exact =
        Linux_Memory_Probe::open((tree.root / "proc").string(), (tree.root / "fs").string(),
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
    // A check that fails is made again: the path is off once kCheckAttempts in a row have failed.
    for (std::uint32_t poll = 2; poll < Corvale::Platform::kCheckAttempts; ++poll) ASSERT_TRUE(probe->read());
    EXPECT_EQ(probe->cheap_path_on(), c.cheap_path_on_after);
}

INSTANTIATE_TEST_SUITE_P(Layouts, Cheap_Path, testing::ValuesIn(cheap_cases()),
                         [](const testing::TestParamInfo<Cheap_Case>& c) {
                             return std::string(c.param.name);
                         });

class Cheap_Path_Over_Time : public testing::Test {
  protected:
    void SetUp() override {
        for (const auto& [path, text] : with({{"proc/meminfo", kMeminfo}}, kKernelFiles))
            tree.write(path, text);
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

TEST_F(Cheap_Path_Over_Time, ABoundAboveTheExactFiguresAtEveryAttemptTurnsItOffForGood) {
    fake_kernel.free_bytes = kHostAvailable_bytes + reserve_bytes() + kMiB;
    poll_until_the_check(kHostAvailable_bytes + kMiB);
    for (std::uint32_t attempt = 1; attempt <= Corvale::Platform::kCheckAttempts; ++attempt) {
        ASSERT_TRUE(probe->cheap_path_on()) << "before attempt " << attempt;
        EXPECT_EQ(probe->read().value().available_bytes, kHostAvailable_bytes) << "attempt " << attempt;
    }
    EXPECT_FALSE(probe->cheap_path_on());
    EXPECT_EQ(probe->failed_checks(), Corvale::Platform::kCheckAttempts);
    fake_kernel.free_bytes = 4 * kGiB;
    for (std::uint32_t poll = 0; poll <= Corvale::Platform::kPollsPerCheck; ++poll) {
        ASSERT_EQ(probe->read().value().available_bytes, kHostAvailable_bytes) << "poll " << poll;
    }
}

// Memory charged between the cheap and the exact read of a check (a 256 KiB charge batch) breaks
// the bound of that check alone: it is made again at the next poll, which agrees, and the path
// stays on.
TEST_F(Cheap_Path_Over_Time, ABoundBrokenAtOneCheckOnlyKeepsItOn) {
    poll_until_the_check(fake_kernel.free_bytes - reserve_bytes());
    const std::uint64_t settled_free_bytes = fake_kernel.free_bytes;
    fake_kernel.free_bytes = kHostAvailable_bytes + reserve_bytes() + 256 * 1024;
    EXPECT_EQ(probe->read().value().available_bytes, kHostAvailable_bytes);
    EXPECT_EQ(probe->failed_checks(), 1u);
    fake_kernel.free_bytes = settled_free_bytes;
    EXPECT_EQ(probe->read().value().available_bytes, kHostAvailable_bytes);  // the check made again
    EXPECT_TRUE(probe->cheap_path_on());
    // The bound answers again, and failed checks are counted in a row: a later single failure is
    // another transient.
    poll_until_the_check(settled_free_bytes - reserve_bytes());
    fake_kernel.free_bytes = kHostAvailable_bytes + reserve_bytes() + 256 * 1024;
    ASSERT_TRUE(probe->read().has_value());
    fake_kernel.free_bytes = settled_free_bytes;
    ASSERT_TRUE(probe->read().has_value());
    EXPECT_TRUE(probe->cheap_path_on());
    EXPECT_EQ(probe->failed_checks(), 2u);
}

TEST_F(Cheap_Path_Over_Time, AnUnreadableMeminfoIsReportedAtTheNextCheck) {
    tree.write("proc/meminfo", "MemTotal: 16000000 kB\n");
    poll_until_the_check(fake_kernel.free_bytes - reserve_bytes());
    EXPECT_FALSE(probe->read().has_value());
}

TEST_F(Cheap_Path_Over_Time, ReadAllocatesNothing) {
    const std::uint64_t before = Corvale::Testing::allocation_count();
    for (std::uint32_t poll = 0; poll < 3 * Corvale::Platform::kPollsPerCheck; ++poll)
        ASSERT_TRUE(probe->read().has_value());
    EXPECT_EQ(Corvale::Testing::allocation_count(), before);
}

// A process moved to another cgroup while it is watched: it starts in an unlimited "launcher"
// cgroup, and a session moves it into "app", which has a limit.
struct Move_Case {
    Cgroup_Version version;
    Corvale::Platform::Probe_Strategy strategy;
};

void PrintTo(const Move_Case& c, std::ostream* out) {
    *out << (c.version == Cgroup_Version::v1 ? "v1 " : "v2 ")
         << (c.strategy == Corvale::Platform::Probe_Strategy::cheap_first ? "cheap first" : "exact only");
}

class Moved_Process : public testing::TestWithParam<Move_Case> {
  protected:
    void SetUp() override {
        const bool v1 = GetParam().version == Cgroup_Version::v1;
        root = v1 ? kV1Root : "fs/sys/fs/cgroup/";
        for (const auto& [path, text] : with({{"proc/meminfo", kMeminfo},
                                              {"proc/self/cgroup", membership_of("launcher")},
                                              {"proc/self/mountinfo", v1 ? kV1Mount : kV2Mount}},
                                             kKernelFiles)) {
            tree.write(path, text);
        }
        set_cgroup("launcher", std::nullopt, 300 * kMiB, 0);
        set_cgroup("app", kGiB, kNearUsage_bytes, kNearInactive_bytes);
    }
    std::string membership_of(const std::string& name) const {
        return GetParam().version == Cgroup_Version::v1 ? "5:memory:/" + name + "\n4:cpu,cpuacct:/\n0::/\n"
                                                        : "0::/" + name + "\n";
    }
    // Writes a cgroup's files: limit nullopt for none.
    void set_cgroup(const std::string& name, std::optional<std::uint64_t> limit, std::uint64_t usage_bytes,
                    std::uint64_t inactive_file_bytes) const {
        const std::string folder = root + name + "/";
        if (GetParam().version == Cgroup_Version::v1) {
            const std::uint64_t v1_limit = limit.value_or(9223372036854771712ull);
            tree.write(folder + "memory.limit_in_bytes", number(v1_limit));
            tree.write(folder + "memory.usage_in_bytes", number(usage_bytes));
            tree.write(folder + "memory.stat", v1_stat(v1_limit, inactive_file_bytes));
        } else {
            tree.write(folder + "memory.max", limit ? number(*limit) : "max\n");
            tree.write(folder + "memory.current", number(usage_bytes));
            tree.write(folder + "memory.stat", v2_stat(inactive_file_bytes));
        }
    }
    std::unique_ptr<Linux_Memory_Probe> open_probe() const {
        return Linux_Memory_Probe::open((tree.root / "proc").string(), (tree.root / "fs").string(),
                                        GetParam().strategy);
    }
    // Polls until the figures are installed_bytes; the number of polls that took, at most limit_polls.
    std::uint32_t polls_until_installed(Linux_Memory_Probe& probe, std::uint64_t installed_bytes,
                                        std::uint32_t limit_polls) const {
        std::uint32_t polls = 1;
        for (; polls < limit_polls; ++polls) {
            const std::optional<Memory_Sample> sample = probe.read();
            if (sample && sample->installed_bytes == installed_bytes) break;
        }
        return polls;
    }

    Fake_Kernel_Override kernel{Fake_Kernel{}};
    Fixture_Tree tree;
    std::string root;
};

TEST_P(Moved_Process, FiguresFollowTheMoveAtTheNextCheck) {
    auto probe = open_probe();
    ASSERT_EQ(probe->read().value().installed_bytes, kHostTotal_bytes);
    tree.write("proc/self/cgroup", membership_of("app"));
    // The first poll was a check; the next is kPollsPerCheck polls on.
    EXPECT_EQ(polls_until_installed(*probe, kGiB, 2 * Corvale::Platform::kPollsPerCheck),
              Corvale::Platform::kPollsPerCheck);
    const Memory_Sample sample = probe->read().value();
    EXPECT_EQ(sample.installed_bytes, kNearSample.installed_bytes);
    EXPECT_EQ(sample.available_bytes, kNearSample.available_bytes);
}

// The cheap path keeps the limit it last read between two reads of the limits: after the move it
// must read the new cgroup's limit files, or a lowered limit there would go unseen.
class Moved_Process_On_The_Cheap_Path : public Moved_Process {};

TEST_P(Moved_Process_On_The_Cheap_Path, ALoweredLimitIsReadInTheNewCgroup) {
    set_cgroup("app", 4 * kGiB, 300 * kMiB, 0);
    auto probe = open_probe();
    ASSERT_EQ(probe->read().value().installed_bytes, kHostTotal_bytes);
    tree.write("proc/self/cgroup", membership_of("app"));
    ASSERT_EQ(polls_until_installed(*probe, 4 * kGiB, 2 * Corvale::Platform::kPollsPerCheck),
              Corvale::Platform::kPollsPerCheck);
    ASSERT_EQ(probe->read().value().installed_bytes, 4 * kGiB);
    ASSERT_TRUE(probe->cheap_path_on());
    set_cgroup("app", 2 * kGiB, 300 * kMiB, 0);
    EXPECT_LE(polls_until_installed(*probe, 2 * kGiB, Corvale::Platform::kPollsPerCheck),
              Corvale::Platform::kPollsPerLimitRead);
    const Memory_Sample sample = probe->read().value();
    EXPECT_EQ(sample.installed_bytes, 2 * kGiB);
    EXPECT_EQ(sample.available_bytes, 2 * kGiB - 300 * kMiB);
}

// A session moves the process out of its cgroup and removes that cgroup, whose files then fail
// every read: the read that fails finds the process where it went instead of ending the watch.
TEST_P(Moved_Process, AFailedReadFollowsAMoveOutOfARemovedCgroup) {
    set_cgroup("launcher", 4 * kGiB, 300 * kMiB, 0);
    auto probe = open_probe();
    ASSERT_EQ(probe->read().value().installed_bytes, 4 * kGiB);
    tree.write("proc/self/cgroup", membership_of("app"));
    // A removed cgroup's files read as nothing: emptied here, in place, under the probe's descriptors.
    for (const auto& entry : fs::directory_iterator(tree.root / root / "launcher"))
        tree.write(fs::relative(entry.path(), tree.root).string(), "");
    for (std::uint32_t poll = 1; poll <= Corvale::Platform::kPollsPerLimitRead; ++poll) {
        const std::optional<Memory_Sample> sample = probe->read();
        ASSERT_TRUE(sample.has_value()) << "the watch ended at poll " << poll;
        if (sample->installed_bytes == kGiB) {
            EXPECT_EQ(sample->available_bytes, kNearSample.available_bytes);
            return;
        }
        ASSERT_EQ(sample->installed_bytes, 4 * kGiB) << "poll " << poll;
    }
    ADD_FAILURE() << "the move was not followed within " << Corvale::Platform::kPollsPerLimitRead << " polls";
}

TEST_P(Moved_Process, AnUnchangedMembershipAllocatesNothing) {
    auto probe = open_probe();
    const std::uint64_t before = Corvale::Testing::allocation_count();
    for (std::uint32_t poll = 0; poll < 3 * Corvale::Platform::kPollsPerCheck; ++poll)
        ASSERT_TRUE(probe->read().has_value());
    EXPECT_EQ(Corvale::Testing::allocation_count(), before);
}

// A membership longer than the buffer sized at open is read as changed once, and the buffer grown
// for it: the checks after that allocate nothing.
TEST_P(Moved_Process, AMembershipLongerThanItsBufferIsFollowed) {
    auto probe = open_probe();
    ASSERT_EQ(probe->read().value().installed_bytes, kHostTotal_bytes);
    std::string longer = membership_of("app");
    for (int hierarchy = 10; longer.size() <= Corvale::Platform::kMembershipBuffer_bytes; ++hierarchy) {
        longer += std::to_string(hierarchy) + ":name=h" + std::to_string(hierarchy) + ":/" +
                  std::string(200, 'x') + "\n";
    }
    tree.write("proc/self/cgroup", longer);
    ASSERT_EQ(polls_until_installed(*probe, kGiB, 2 * Corvale::Platform::kPollsPerCheck),
              Corvale::Platform::kPollsPerCheck);
    const std::uint64_t before = Corvale::Testing::allocation_count();
    for (std::uint32_t poll = 0; poll < 2 * Corvale::Platform::kPollsPerCheck; ++poll) {
        ASSERT_EQ(probe->read().value().installed_bytes, kGiB) << "poll " << poll;
    }
    EXPECT_EQ(Corvale::Testing::allocation_count(), before);
}

// A cgroup that the mounts do not show is never swapped for the one left behind.
TEST_P(Moved_Process, AMoveOutOfSightFailsTheReadsFromTheNextCheck) {
    auto probe = open_probe();
    ASSERT_TRUE(probe->read().has_value());
    tree.write("proc/self/cgroup", membership_of("../elsewhere"));
    for (std::uint32_t poll = 1; poll < Corvale::Platform::kPollsPerCheck; ++poll)
        ASSERT_TRUE(probe->read().has_value());
    EXPECT_FALSE(probe->read().has_value());
    EXPECT_FALSE(probe->read().has_value());
}

// A move while open() searched a cgroup namespace for the process: the search finds it nowhere,
// and the first poll, a check, finds it where it went before anything is read.
const Fixture_Tree* moving_tree = nullptr;
bool moved_during_search = false;

int open_moving_at_the_first_search(const char* path, int flags) noexcept {
    const std::string_view name(path);
    if (!moved_during_search && name.size() > 13 && name.substr(name.size() - 13) == "/cgroup.procs") {
        moved_during_search = true;
        moving_tree->write("proc/self/cgroup", "5:memory:/x\n");
        moving_tree->write(kV1Root + "a/cgroup.procs", "1\n");
        moving_tree->write(kV1Root + "a/x/cgroup.procs", procs_with_this_process());
    }
    return ::open(path, flags);
}

TEST(Moved_While_Opening, IsFollowedAtTheFirstPoll) {
    Fixture_Tree tree;
    for (const auto& [path, text] :
         with({{"proc/meminfo", kMeminfo},
               {"proc/self/cgroup", "5:memory:/\n"},
               {"proc/self/mountinfo", v1_memory_mount(namespace_steps_up(1))}},
              {{kV1Root + "a/cgroup.procs", procs_with_this_process()},
               {kV1Root + "a/memory.limit_in_bytes", kUnlimitedV1},
               {kV1Root + "a/memory.usage_in_bytes", number(300 * kMiB)},
               {kV1Root + "a/memory.stat", v1_stat(9223372036854771712ull, 0)},
               {kV1Root + "b/cgroup.procs", "1\n"},
               {kV1Root + "a/x/cgroup.procs", "1\n"},
               {kV1Root + "a/x/memory.limit_in_bytes", number(kGiB)},
               {kV1Root + "a/x/memory.usage_in_bytes", number(kNearUsage_bytes)},
               {kV1Root + "a/x/memory.stat", v1_stat(kGiB, kNearInactive_bytes)}})) {
        tree.write(path, text);
    }
    moving_tree = &tree;
    moved_during_search = false;
    Probe_Io calls = Corvale::Platform::kSystemProbeIo;
    calls.open_file = &open_moving_at_the_first_search;
    File_Io_Override io(calls);
    auto probe = Linux_Memory_Probe::open((tree.root / "proc").string(), (tree.root / "fs").string(),
                                          Corvale::Platform::Probe_Strategy::exact_only);
    ASSERT_TRUE(moved_during_search);
    const std::optional<Memory_Sample> sample = probe->read();
    ASSERT_TRUE(sample.has_value());
    EXPECT_EQ(sample->installed_bytes, kNearSample.installed_bytes);
    EXPECT_EQ(sample->available_bytes, kNearSample.available_bytes);
}

std::string move_case_name(const testing::TestParamInfo<Move_Case>& c) {
    return std::string(c.param.version == Cgroup_Version::v1 ? "V1" : "V2") +
           (c.param.strategy == Corvale::Platform::Probe_Strategy::cheap_first ? "CheapFirst" : "ExactOnly");
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, Moved_Process,
    testing::Values(Move_Case{Cgroup_Version::v1, Corvale::Platform::Probe_Strategy::cheap_first},
                    Move_Case{Cgroup_Version::v1, Corvale::Platform::Probe_Strategy::exact_only},
                    Move_Case{Cgroup_Version::v2, Corvale::Platform::Probe_Strategy::cheap_first},
                    Move_Case{Cgroup_Version::v2, Corvale::Platform::Probe_Strategy::exact_only}),
    move_case_name);
INSTANTIATE_TEST_SUITE_P(
    Layouts, Moved_Process_On_The_Cheap_Path,
    testing::Values(Move_Case{Cgroup_Version::v1, Corvale::Platform::Probe_Strategy::cheap_first},
                    Move_Case{Cgroup_Version::v2, Corvale::Platform::Probe_Strategy::cheap_first}),
    move_case_name);

// The calls a poll makes through the seam, counted; the calls themselves are the fake kernel's.
struct Poll_Calls {
    int opens = 0, reads = 0, system_infos = 0, identity_checks = 0, closes = 0;
};
Poll_Calls poll_calls;
Probe_Io counted_kernel;  // the fake kernel the counting calls forward to

int counted_open(const char* path, int flags) noexcept {
    ++poll_calls.opens;
    return counted_kernel.open_file(path, flags);
}
ssize_t counted_read(int fd, void* buffer, std::size_t size_bytes, off_t offset_bytes) noexcept {
    ++poll_calls.reads;
    return counted_kernel.read_at(fd, buffer, size_bytes, offset_bytes);
}
int counted_sysinfo(struct sysinfo* info) noexcept {
    ++poll_calls.system_infos;
    return counted_kernel.system_info(info);
}
bool counted_identity(int fd, Corvale::Platform::File_Identity& identity) noexcept {
    ++poll_calls.identity_checks;
    return counted_kernel.file_identity(fd, identity);
}
int counted_close(int fd) noexcept {
    ++poll_calls.closes;
    return counted_kernel.close_file(fd);
}

// A quiet poll under a limit: sysinfo and one read of the usage, nothing else; one poll in
// kPollsPerLimitRead reads the limit and the reserve's sysctls besides.
TEST(Quiet_Poll, MakesNoCallBesidesSysinfoAndTheUsage) {
    Fake_Kernel_Override kernel{Fake_Kernel{}};
    Fixture_Tree tree;
    for (const auto& [path, text] :
         with(kV2Base, with(kKernelFiles, {{kV2Leaf + "memory.max", number(kGiB)},
                                           {kV2Leaf + "memory.current", number(300 * kMiB)},
                                           {kV2Leaf + "memory.stat", v2_stat(0)}}))) {
        tree.write(path, text);
    }
    auto probe = tree.open_probe();
    ASSERT_TRUE(probe->read().has_value());  // the first poll checks
    counted_kernel = Corvale::Platform::probe_io;
    File_Io_Override io(Probe_Io{&counted_open, &counted_read, &counted_sysinfo,
                                 counted_kernel.file_system_type, &counted_identity, &counted_close});
    // memory.max, and the two sysctls of the fixture (watermark_scale_factor is missing).
    constexpr int kLimitReadReads = 1 + 2;
    int limit_reads = 0;
    for (std::uint32_t poll = 1; poll < Corvale::Platform::kPollsPerCheck; ++poll) {
        poll_calls = {};
        ASSERT_EQ(probe->read().value().available_bytes, 724 * kMiB) << "poll " << poll;
        EXPECT_EQ(poll_calls.system_infos, 1) << "poll " << poll;
        const bool reads_limits = poll % Corvale::Platform::kPollsPerLimitRead == 0;
        limit_reads += reads_limits;
        EXPECT_EQ(poll_calls.reads, 1 + (reads_limits ? kLimitReadReads : 0)) << "poll " << poll;
        EXPECT_EQ(poll_calls.opens + poll_calls.identity_checks + poll_calls.closes, 0) << "poll " << poll;
    }
    EXPECT_EQ(limit_reads, static_cast<int>((Corvale::Platform::kPollsPerCheck - 1) /
                                            Corvale::Platform::kPollsPerLimitRead));
}

// Limits and the reserve's sysctls are read every kPollsPerLimitRead polls on the cheap path: a
// limit written lower (or higher) is seen within that many polls, and a sysctl written recomputes
// the reserve bound.
struct Written_Case {
    const char* name;
    Files files;
    std::pair<std::string, std::string> write;
    // Available 0: the host's free memory less R, for 1000 pages high before and 100000 after.
    Memory_Sample before;
    Memory_Sample after;
};

void PrintTo(const Written_Case& c, std::ostream* out) { *out << c.name; }

class Written_Limit : public testing::TestWithParam<Written_Case> {};

TEST_P(Written_Limit, IsSeenWithinItsPolls) {
    const Written_Case& c = GetParam();
    Fixture_Tree tree;
    for (const auto& [path, text] : with(c.files, kKernelFiles)) tree.write(path, text);
    Fake_Kernel_Override kernel{Fake_Kernel{}};
    auto probe = tree.open_probe();
    const auto available = [](const Memory_Sample& expected, std::uint64_t reserve) {
        return expected.available_bytes ? expected.available_bytes : fake_kernel.free_bytes - reserve;
    };
    ASSERT_TRUE(probe->read().has_value());  // the first poll checks
    for (int quiet = 0; quiet < 3; ++quiet) {
        const Memory_Sample sample = probe->read().value();
        ASSERT_EQ(sample.installed_bytes, c.before.installed_bytes);
        ASSERT_EQ(sample.available_bytes, available(c.before, reserve_bytes()));
    }
    tree.write("proc/zoneinfo", zoneinfo_with_high(100'000));  // read only when R is recomputed
    tree.write(c.write.first, c.write.second);
    std::uint32_t polls = 1;
    for (;; ++polls) {
        ASSERT_LE(polls, Corvale::Platform::kPollsPerLimitRead) << "not seen";
        const Memory_Sample sample = probe->read().value();
        if (sample.installed_bytes == c.after.installed_bytes &&
            sample.available_bytes == available(c.after, 250'000 * page_size_bytes())) {
            break;
        }
        ASSERT_EQ(sample.installed_bytes, c.before.installed_bytes) << "poll " << polls;
    }
    EXPECT_TRUE(probe->cheap_path_on());
}

const Files kV2Limited = with(kV2Base, {{kV2Leaf + "memory.max", number(kGiB)},
                                        {kV2Parent + "memory.max", "max\n"},
                                        {kV2Parent + "memory.high", "max\n"},
                                        {kV2Leaf + "memory.current", number(300 * kMiB)},
                                        {kV2Leaf + "memory.stat", v2_stat(100 * kMiB)},
                                        // a parent's usage counts its only child's
                                        {kV2Parent + "memory.current", number(300 * kMiB)},
                                        {kV2Parent + "memory.stat", v2_stat(100 * kMiB)}});

INSTANTIATE_TEST_SUITE_P(Files, Written_Limit,
                         testing::Values(Written_Case{"V2LeafLimitRaised",
                                                      kV2Limited,
                                                      {kV2Leaf + "memory.max", number(2 * kGiB)},
                                                      Memory_Sample{kGiB, 724 * kMiB},
                                                      Memory_Sample{2 * kGiB, 2 * kGiB - 300 * kMiB}},
                                         Written_Case{"V2ParentLimitLowered",
                                                      kV2Limited,
                                                      {kV2Parent + "memory.max", number(512 * kMiB)},
                                                      Memory_Sample{kGiB, 724 * kMiB},
                                                      Memory_Sample{512 * kMiB, 212 * kMiB}},
                                         Written_Case{"V2ParentHighLowered",
                                                      kV2Limited,
                                                      {kV2Parent + "memory.high", number(512 * kMiB)},
                                                      Memory_Sample{kGiB, 724 * kMiB},
                                                      Memory_Sample{512 * kMiB, 212 * kMiB}},
                                         Written_Case{"V1AncestorLimitLowered",
                                                      kV1VisibleChain,
                                                      {kV1App + "memory.limit_in_bytes", number(512 * kMiB)},
                                                      Memory_Sample{kGiB, 724 * kMiB},
                                                      Memory_Sample{512 * kMiB, 212 * kMiB}},
                                         Written_Case{"ReserveSysctlWritten",
                                                      {{"proc/meminfo", kMeminfo}},
                                                      {"proc/sys/vm/min_free_kbytes", "90000\n"},
                                                      Memory_Sample{kHostTotal_bytes, 0},
                                                      Memory_Sample{kHostTotal_bytes, 0}}),
                         [](const testing::TestParamInfo<Written_Case>& c) {
                             return std::string(c.param.name);
                         });

// A host that closes every descriptor above 2 and opens its own: files, a pid file among them, and
// an event loop's eventfd and epoll instance where the watch had its descriptors.
struct Files_Taken_Case {
    const char* name;
    Files files;
    // The figures before the host took the descriptors call for an alarm.
    bool low;
};

void PrintTo(const Files_Taken_Case& c, std::ostream* out) { *out << c.name; }

class Files_Taken_Over : public testing::TestWithParam<Files_Taken_Case> {};

TEST_P(Files_Taken_Over, GiveNoFigureAndAreNeitherReadNorClosed) {
    const Files_Taken_Case& c = GetParam();
    Fake_Kernel_Override kernel{Fake_Kernel{}};
    Fixture_Tree tree;
    for (const auto& [path, text] : with(c.files, kKernelFiles)) tree.write(path, text);
    const std::set<int> before = open_descriptors();
    auto probe = tree.open_probe();
    const std::set<int> taken = new_descriptors(before, open_descriptors());
    const std::optional<Memory_Sample> first = probe->read();  // the first poll checks
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(Corvale::Ebbwatch::is_low(*first), c.low);

    std::list<Host_Descriptor> host;
    for (const int fd : taken) {
        ASSERT_TRUE(host.emplace_back().take_number(Host_Descriptor::Kind::pid_file, fd))
            << descriptor_target(fd);
    }
    // A pid file read as the usage gives figures above the threshold until the limits are read
    // again: a pid file under a limit's number reads as a limit of a few bytes, all used, and the
    // descriptors are checked.
    std::uint32_t polls = 1;
    while (polls <= Corvale::Platform::kPollsPerCheck) {
        ++polls;
        if (!probe->read()) break;
    }
    EXPECT_LE(polls, Corvale::Platform::kPollsPerLimitRead + 1) << "figures taken from the host's files";
    EXPECT_FALSE(probe->read().has_value()) << "a poll after the failed one";
    probe.reset();
    for (const Host_Descriptor& descriptor : host) {
        EXPECT_EQ(descriptor.what_changed(), "")
            << "the " << name_of(descriptor.kind) << " at " << descriptor.number;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, Files_Taken_Over,
    testing::Values(Files_Taken_Case{"NearTheThreshold", kNearV2Layout, true},
                    Files_Taken_Case{"FarFromIt",
                                     with(kV2Base, {{kV2Leaf + "memory.max", number(kGiB)},
                                                    {kV2Leaf + "memory.current", number(300 * kMiB)},
                                                    {kV2Leaf + "memory.stat", v2_stat(0)}}),
                                     false}),
    [](const testing::TestParamInfo<Files_Taken_Case>& c) { return std::string(c.param.name); });

// A host closes every descriptor and opens /dev/null and then the probe's /proc/meminfo again,
// which lands on the number the probe had it under: same device, same inode. The probe's reads
// fail, as they must with its files gone, and destroying it closes none of the host's descriptors.
TEST(Files_Taken_Over_By_The_Same_File, AreNotClosedOnceALossIsSeen) {
    Fake_Kernel_Override kernel{Fake_Kernel{}};
    Fixture_Tree tree;
    for (const auto& [path, text] : with(kNearV2Layout, kKernelFiles)) tree.write(path, text);
    const std::set<int> before = open_descriptors();
    auto probe = tree.open_probe();
    const std::set<int> taken = new_descriptors(before, open_descriptors());
    ASSERT_TRUE(probe->read().has_value());
    const std::string meminfo_path = (tree.root / "proc/meminfo").string();
    int meminfo_number = -1;
    for (const int fd : taken) {
        if (descriptor_target(fd) == meminfo_path) meminfo_number = fd;
    }
    ASSERT_GE(meminfo_number, 0);
    for (const int fd : taken) ::close(fd);
    // /dev/null under the probe's first number but meminfo's, then /proc/meminfo under meminfo's.
    const int null_number = *taken.begin() == meminfo_number ? *std::next(taken.begin()) : *taken.begin();
    const auto open_as = [](const std::string& path, int number) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || fd == number) return fd;
        const int placed = ::dup3(fd, number, O_CLOEXEC);
        ::close(fd);
        return placed;
    };
    ASSERT_EQ(open_as("/dev/null", null_number), null_number);
    ASSERT_EQ(open_as(meminfo_path, meminfo_number), meminfo_number);
    const std::vector<int> host_fds{null_number, meminfo_number};
    EXPECT_FALSE(probe->read().has_value());
    probe.reset();
    for (const int fd : host_fds) {
        EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the host's descriptor " << fd << " was closed";
        ::close(fd);
    }
}

}  // namespace
