// The limit watch: writes to watched limits and sysctls are seen at the next poll, the wait
// between polls is never cut short nor turned into a spin by a sandbox, and descriptors a host has
// taken over are neither read nor closed.
#include "limit_watch.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "alarm_pace.h"
#include "host_descriptors.h"
#include "memory_probe_linux.h"
#include "probe_fixture_tree.h"
#include "seccomp_child.h"

namespace {

using namespace Corvale::Testing;

// Limits and reserve sysctls are watched, not read at every poll: a write is seen at the next one.
struct Watched_Write_Case {
    const char* name;
    Files files;
    // Path under the tree's root and the text it gets; this one write is what the next poll must
    // notice.
    std::pair<std::string, std::string> write;
    // Available 0: the host's free memory less R, for 1000 pages high before and 100000 after.
    Memory_Sample before;
    // Here too an available size of 0 is a marker, not an expected value: the test then works out
    // free memory less R itself.
    Memory_Sample after;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in place
// of the struct's raw bytes.
void PrintTo(const Watched_Write_Case& c, std::ostream* out) { *out << c.name; }

// The worker waits in the probe between polls, and the wait notes the watch's events; a probe read
// back to back asks the watch itself.
enum class Poll_Spacing { back_to_back, with_waits };

// A wait between polls in tests: short, since the tests wait for no one.
constexpr std::uint32_t kTestWait_ms = 1;

class Watched_Write : public testing::TestWithParam<std::tuple<Watched_Write_Case, Poll_Spacing>> {};

// Polls until the values are settled, writes one watched file, and lets exactly one more poll pass
// before the new values are due. The probe is declared last and so goes first, while the tree and
// the fake kernel it reads are still there.
TEST_P(Watched_Write, IsSeenAtTheNextPoll) {
    const auto& [c, spacing] = GetParam();
    Fixture_Tree tree;
    for (const auto& [path, text] : with(c.files, kKernelFiles)) tree.write(path, text);
    Fake_Kernel_Override kernel{Fake_Kernel{}};
    auto probe = tree.open_probe();
    // The init-capture gives spacing a variable of its own, since C++17 does not let a lambda
    // capture a structured binding. A read that yields nothing makes value() throw, which fails
    // the test.
    const auto poll = [&, spacing = spacing] {
        if (spacing == Poll_Spacing::with_waits) probe->wait_ms(kTestWait_ms);
        return probe->read().value();
    };
    ASSERT_TRUE(probe->read().has_value());  // the first poll checks
    // Quiet polls must keep giving the old values, so that the change seen later can come from
    // nothing but the write.
    for (int quiet = 0; quiet < 3; ++quiet) {
        const Memory_Sample sample = poll();
        ASSERT_EQ(sample.installed_bytes, c.before.installed_bytes);
        ASSERT_EQ(sample.available_bytes, c.before.available_bytes
                                              ? c.before.available_bytes
                                              : fake_kernel.free_bytes - reserve_bytes());
    }
    // This has to precede the watched write: the poll that notices the write refreshes R and must
    // find the new high of 100,000 pages already in place.
    tree.write("proc/zoneinfo", zoneinfo_with_high(100'000));  // read only when R is refreshed
    tree.write(c.write.first, c.write.second);
    const Memory_Sample sample = poll();
    EXPECT_EQ(sample.installed_bytes, c.after.installed_bytes);
    // The 250,000 pages are the new high of 100,000 and 150,000 more, which is what a boost factor
    // of 15000 ten-thousandths adds. Cases with a nonzero size are bound by their cgroup limit, so
    // R does not show in them.
    EXPECT_EQ(sample.available_bytes, c.after.available_bytes
                                          ? c.after.available_bytes
                                          : fake_kernel.free_bytes - 250'000 * page_size_bytes());
    // A probe that saw the write only by falling back from the cheap path would pass the checks
    // above, so this is asked separately.
    EXPECT_TRUE(probe->cheap_path_on());
}

// The leaf's 1 GiB is the binding limit, as the parent's "max" means none. Available is limit less
// current: 1024 - 300 = 724 MiB. The 100 MiB in memory.stat do not enter the expected figures.
const Files kV2Watched = with(kV2Base, {{kV2Leaf + "memory.max", number(kGiB)},
                                        {kV2Parent + "memory.max", "max\n"},
                                        {kV2Leaf + "memory.current", number(300 * kMiB)},
                                        {kV2Leaf + "memory.stat", v2_stat(100 * kMiB)}});

// Each write runs with both spacings, eight tests in all. Lowering the parent to 512 MiB makes it
// the smallest limit of the chain, so 512 - 300 = 212 MiB remain. Lifting the v1 limit leaves the
// host's total as the installed size. For the sysctl both samples are equal and only R differs;
// the 90000 written does not enter the expectation, it only has to trigger the refresh.
INSTANTIATE_TEST_SUITE_P(
    Files, Watched_Write,
    testing::Combine(testing::Values(Watched_Write_Case{"V2LeafLimitRaised",
                                                        kV2Watched,
                                                        {kV2Leaf + "memory.max", number(2 * kGiB)},
                                                        Memory_Sample{kGiB, 724 * kMiB},
                                                        Memory_Sample{2 * kGiB, 2 * kGiB - 300 * kMiB}},
                                     Watched_Write_Case{"V2ParentLimitLowered",
                                                        kV2Watched,
                                                        {kV2Parent + "memory.max", number(512 * kMiB)},
                                                        Memory_Sample{kGiB, 724 * kMiB},
                                                        Memory_Sample{512 * kMiB, 212 * kMiB}},
                                     Watched_Write_Case{"V1AncestorLimitRaised",
                                                        with(kV1VisibleChain, {{kV1Nested + "memory.stat",
                                                                                v1_stat(kGiB, 100 * kMiB)}}),
                                                        {kV1App + "memory.limit_in_bytes", kUnlimitedV1},
                                                        Memory_Sample{kGiB, 724 * kMiB},
                                                        Memory_Sample{kHostTotal_bytes, 0}},
                                     Watched_Write_Case{"ReserveSysctlWritten",
                                                        {{"proc/meminfo", kMeminfo}},
                                                        {"proc/sys/vm/min_free_kbytes", "90000\n"},
                                                        Memory_Sample{kHostTotal_bytes, 0},
                                                        Memory_Sample{kHostTotal_bytes, 0}}),
                     testing::Values(Poll_Spacing::back_to_back, Poll_Spacing::with_waits)),
    [](const testing::TestParamInfo<std::tuple<Watched_Write_Case, Poll_Spacing>>& c) {
        // The suffix keeps names unique across the two spacings, which GoogleTest requires; only
        // letters, digits and underscores may appear in them.
        return std::string(std::get<0>(c.param).name) +
               (std::get<1>(c.param) == Poll_Spacing::with_waits ? "_WithWaits" : "_BackToBack");
    });

// Starts each test with a probe past its first poll and a leaf limit of 1 GiB, so that what
// follows exercises the watch and not the initial check. Members are destroyed in reverse order:
// the probe goes before the tree and the fake kernel it depends on.
class Watch_Wait : public testing::Test {
  protected:
    void SetUp() override {
        for (const auto& [path, text] : with(kV2Watched, kKernelFiles)) tree.write(path, text);
        probe = tree.open_probe();
        ASSERT_TRUE(probe->read().has_value());  // the first poll checks
    }
    Fake_Kernel_Override kernel{Fake_Kernel{}};
    Fixture_Tree tree;
    std::unique_ptr<Linux_Memory_Probe> probe;
};

// The write lands when the wait has already looked for events. The read right after it may give
// either size and is checked for success only; the next wait and read must give 2 GiB.
TEST_F(Watch_Wait, AWriteBetweenTheWaitAndTheReadIsSeenAtTheNextPoll) {
    probe->wait_ms(kTestWait_ms);
    tree.write(kV2Leaf + "memory.max", number(2 * kGiB));
    ASSERT_TRUE(probe->read().has_value());
    probe->wait_ms(kTestWait_ms);
    EXPECT_EQ(probe->read().value().installed_bytes, 2 * kGiB);
}

// An empty handler is needed to interrupt a sleep: ignoring SIGUSR1 would not cut it short, and
// the default action would end the process.
void ignore_signal(int) {}

// A host's signals land on any thread, the worker's too: each one cuts the sleep short, and the
// wait must go on sleeping the rest.
TEST_F(Watch_Wait, SignalsLeaveTheWaitNoShorter) {
    // Long against the 1 ms between signals, so that many of them land within a single wait.
    constexpr std::uint32_t kWait_ms = 50;
    struct sigaction handler {};
    handler.sa_handler = &ignore_signal;  // no SA_RESTART: epoll_wait returns EINTR
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &handler, &previous), 0);
    std::atomic<bool> done{false};
    // A plain variable is enough: the waiter writes it before it ends, and the test reads it only
    // after the join.
    std::chrono::steady_clock::duration waited{};
    std::thread waiter([&] {
        const auto started = std::chrono::steady_clock::now();
        probe->wait_ms(kWait_ms);
        waited = std::chrono::steady_clock::now() - started;
        done = true;
    });
    int signals = 0;
    // The waiter may finish between the check and the signal. Its handle stays valid all the same,
    // because a joinable thread keeps its ID until it is joined.
    while (!done.load()) {
        ::pthread_kill(waiter.native_handle(), SIGUSR1);
        ++signals;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The join comes before the old handler is restored; a signal still on its way to the waiter
    // would otherwise meet the default action and end the process.
    waiter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GE(waited, std::chrono::milliseconds(kWait_ms)) << "after " << signals << " signals";
    EXPECT_EQ(probe->read().value().installed_bytes, kGiB);
}

// The event is queued before the wait begins, so the first epoll_wait can return at once. The wait
// must still last its 30 ms, and the event it took off the queue must still reach the following
// read.
TEST_F(Watch_Wait, AnEventLeavesTheWaitNoShorter) {
    constexpr std::uint32_t kWait_ms = 30;
    tree.write(kV2Leaf + "memory.max", number(2 * kGiB));
    const auto started = std::chrono::steady_clock::now();
    probe->wait_ms(kWait_ms);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kWait_ms));
    EXPECT_EQ(probe->read().value().installed_bytes, 2 * kGiB);
}

using Corvale::Platform::find_inotify_mark;
using Corvale::Platform::Inotify_Mark;
using Corvale::Platform::lists_epoll_target;

// /proc/self/fdinfo of an inotify instance with two marks (the newest first), and of an epoll
// instance holding descriptor 3, as Linux 6.x writes them.
const std::string kInotifyFdinfo =
    "pos:\t0\nflags:\t02004000\nmnt_id:\t17\nino:\t26\n"
    "inotify wd:10 ino:a sdev:21 mask:2 ignored_mask:0 fhandle-bytes:8 fhandle-type:fe "
    "f_handle:0a00000000000000\n"
    "inotify wd:1 ino:68d7 sdev:15 mask:2 ignored_mask:0 fhandle-bytes:c fhandle-type:81 "
    "f_handle:d768000000000000\n";
// In this text tfd is decimal and data is hexadecimal without a prefix, both padded with blanks,
// so a parser has to skip a varying number of spaces.
const std::string kEpollFdinfo =
    "pos:\t0\nflags:\t02000002\nmnt_id:\t17\nino:\t26\n"
    "tfd:       13 events:       19 data:               4d  pos:0 ino:1a sdev:10\n"
    "tfd:        3 events:       19 data:     7ffd12345678  pos:0 ino:1a sdev:10\n";

struct Mark_Case {
    const char* name;
    // Points to one of the strings above, which live as long as the program, so copies of the case
    // stay valid.
    const std::string* fdinfo;
    std::uint64_t watch_descriptor;
    // Empty when the text holds no mark for the descriptor.
    std::optional<Inotify_Mark> mark;
};

void PrintTo(const Mark_Case& c, std::ostream* out) { *out << c.name; }

class Inotify_Fdinfo : public testing::TestWithParam<Mark_Case> {};

TEST_P(Inotify_Fdinfo, GivesTheMarkOfTheWatchDescriptor) {
    const Mark_Case& c = GetParam();
    EXPECT_EQ(find_inotify_mark(*c.fdinfo, c.watch_descriptor), c.mark);
}

// Asking for 1 must pass over the earlier line "wd:10", which begins with the same digit, and give
// inode 0x68d7 on device 0x15. Asking for 16 finds that "wd:10", as the field is hexadecimal. The
// epoll text has ino and sdev fields too, but no inotify line, so it yields no mark.
INSTANTIATE_TEST_SUITE_P(
    Texts, Inotify_Fdinfo,
    testing::Values(Mark_Case{"LaterLine", &kInotifyFdinfo, 1, Inotify_Mark{1, 0x68d7, 0x15}},
                    Mark_Case{"WatchDescriptorsAreHex", &kInotifyFdinfo, 16, Inotify_Mark{16, 0xa, 0x21}},
                    Mark_Case{"NotAPrefixOfAnother", &kInotifyFdinfo, 0, std::nullopt},
                    Mark_Case{"AbsentWatch", &kInotifyFdinfo, 2, std::nullopt},
                    Mark_Case{"EpollText", &kEpollFdinfo, 1, std::nullopt}),
    [](const testing::TestParamInfo<Mark_Case>& c) { return std::string(c.param.name); });

struct Target_Case {
    const char* name;
    const std::string* fdinfo;
    int target_fd;
    // The value registered with the target in epoll_ctl, which the kernel hands back with each
    // event.
    std::uint64_t data;
    bool listed;
};

void PrintTo(const Target_Case& c, std::ostream* out) { *out << c.name; }

class Epoll_Fdinfo : public testing::TestWithParam<Target_Case> {};

// Number and data must match on the same line; a number alone would not tell a foreign
// registration from the expected one.
TEST_P(Epoll_Fdinfo, ListsATargetOnlyWithItsData) {
    const Target_Case& c = GetParam();
    EXPECT_EQ(lists_epoll_target(*c.fdinfo, c.target_fd, c.data), c.listed);
}

// Descriptor 3 carries 7ffd12345678, while 4d belongs to 13, so 3 with 4d is refused. Descriptor 1
// is not listed, although "13" begins with its digit.
INSTANTIATE_TEST_SUITE_P(
    Texts, Epoll_Fdinfo,
    testing::Values(Target_Case{"TargetWithItsData", &kEpollFdinfo, 3, 0x7ffd12345678, true},
                    Target_Case{"TargetWithOtherData", &kEpollFdinfo, 3, 0x4d, false},
                    Target_Case{"DataOfAnotherTarget", &kEpollFdinfo, 1, 0x7ffd12345678, false},
                    Target_Case{"InotifyText", &kInotifyFdinfo, 1, 0x68d7, false}),
    [](const testing::TestParamInfo<Target_Case>& c) { return std::string(c.param.name); });

// The host's descriptors that take the watch's numbers: an event-loop daemon's eventfd and epoll
// instance, either way round, or files of its own.
struct Watch_Taken_Case {
    const char* name;
    // What the host holds at the number that was the probe's inotify instance; the next field does
    // the same for its epoll instance.
    Host_Descriptor::Kind at_inotify;
    Host_Descriptor::Kind at_epoll;
};

void PrintTo(const Watch_Taken_Case& c, std::ostream* out) { *out << c.name; }

class Watch_Taken_Over : public testing::TestWithParam<Watch_Taken_Case> {};

// Finds the watch's two descriptors, puts the host's own in their place, polls on, and destroys
// the probe, then asks the host's descriptors whether anything happened to them.
TEST_P(Watch_Taken_Over, IsNeitherReadNorClosedAndTheLimitsAreReadInstead) {
    const Watch_Taken_Case& c = GetParam();
    Fake_Kernel_Override kernel{Fake_Kernel{}};
    Fixture_Tree tree;
    for (const auto& [path, text] : with(kV2Watched, kKernelFiles)) tree.write(path, text);
    // Taken before the probe opens, so that the difference holds the descriptors opened with it.
    const std::set<int> before = open_descriptors();
    auto probe = tree.open_probe();
    int inotify_number = -1;
    int epoll_number = -1;
    // The link text under /proc/self/fd tells the two apart from the probe's other files. A number
    // left at -1 stops the test below, before any descriptor is replaced.
    for (const int fd : new_descriptors(before, open_descriptors())) {
        if (descriptor_target(fd) == "anon_inode:inotify") inotify_number = fd;
        if (descriptor_target(fd) == "anon_inode:[eventpoll]") epoll_number = fd;
    }
    ASSERT_GE(inotify_number, 0) << "the probe watches nothing";
    ASSERT_GE(epoll_number, 0);
    ASSERT_TRUE(probe->read().has_value());  // the first poll checks

    Host_Descriptor at_inotify;
    Host_Descriptor at_epoll;
    ASSERT_TRUE(at_inotify.take_number(c.at_inotify, inotify_number));
    ASSERT_TRUE(at_epoll.take_number(c.at_epoll, epoll_number));
    // Reads both after a wait and directly after another read, since either path could touch the
    // lost descriptors. The limit has to stay at 1 GiB throughout.
    for (int poll = 0; poll < 3; ++poll) {
        probe->wait_ms(kTestWait_ms);
        ASSERT_EQ(probe->read().value().installed_bytes, kGiB);
        ASSERT_EQ(probe->read().value().installed_bytes, kGiB);  // back to back: no wait in between
    }
    // Without its watch the probe reads the limits at every poll.
    tree.write(kV2Leaf + "memory.max", number(2 * kGiB));
    // No event can announce this write any more, so the new size shows only if the limit file
    // itself is read.
    probe->wait_ms(kTestWait_ms);
    EXPECT_EQ(probe->read().value().installed_bytes, 2 * kGiB);
    // Destroying the probe here, while the host still holds both numbers, brings its clean-up
    // under the checks that follow: closing by number alone would close the host's descriptors.
    probe.reset();
    EXPECT_EQ(at_inotify.what_changed(), "") << "the " << name_of(c.at_inotify) << " at the inotify's number";
    EXPECT_EQ(at_epoll.what_changed(), "")
        << "the " << name_of(c.at_epoll) << " at the epoll instance's number";
}

// Each pair is tried both ways round. With an epoll instance at the epoll's number, the kind of
// descriptor is no clue and epoll_wait on it would succeed; only what is registered in it tells it
// from the probe's own.
INSTANTIATE_TEST_SUITE_P(
    Hosts, Watch_Taken_Over,
    testing::Values(
        Watch_Taken_Case{"EventfdAndEpoll", Host_Descriptor::Kind::counter,
                         Host_Descriptor::Kind::event_loop},
        Watch_Taken_Case{"EpollAndEventfd", Host_Descriptor::Kind::event_loop,
                         Host_Descriptor::Kind::counter},
        Watch_Taken_Case{"PipeAndPidFile", Host_Descriptor::Kind::pipe, Host_Descriptor::Kind::pid_file},
        Watch_Taken_Case{"PidFileAndPipe", Host_Descriptor::Kind::pid_file, Host_Descriptor::Kind::pipe}),
    [](const testing::TestParamInfo<Watch_Taken_Case>& c) { return std::string(c.param.name); });

// A sandbox that refuses clock_nanosleep and either the watch's wait or the watch itself: the
// worker, polling memory that stays low, still sleeps the poll interval between two alarms.
struct Sandbox_Case {
    const char* name;
    Syscalls refused;
    // The errno the refused calls fail with: ENOSYS looks like a kernel without the call, EPERM
    // like a policy that forbids it.
    int error;
    bool refused_before_open;  // the probe is opened under the filter, not before it
};

void PrintTo(const Sandbox_Case& c, std::ostream* out) { *out << c.name; }

class Watch_In_Sandbox : public testing::TestWithParam<Sandbox_Case> {};

// Runs a worker in a child process under the filter and times its alarms there. The child's exit
// code carries the verdict, and its output the measured time.
TEST_P(Watch_In_Sandbox, KeepsTheWorkersPace) {
    const Sandbox_Case& c = GetParam();
    Fake_Kernel_Override kernel{Fake_Kernel{}};
    Fixture_Tree tree;
    for (const auto& [path, text] : with(kNearV2Layout, kKernelFiles)) tree.write(path, text);
    // Left null when the filter has to be in force first, in which case the child opens the probe
    // itself.
    std::unique_ptr<Linux_Memory_Probe> opened_before = c.refused_before_open ? nullptr : tree.open_probe();
    const Child_Outcome outcome = run_refusing(c.refused, c.error, [&] {
        Corvale::Ebbwatch::Ebbwatch_Worker worker(opened_before ? std::move(opened_before)
                                                                : tree.open_probe());
        const std::chrono::nanoseconds between = time_between_alarms(worker);
        std::printf("%d alarms in %lld ns\n", kPacedAlarms, static_cast<long long>(between.count()));
        // The alarms must take at least one poll interval each. A wait that failed at once would
        // turn the loop into a spin and end far below that.
        return between >= kPacedAlarms * std::chrono::milliseconds(Corvale::Ebbwatch::kPollInterval_ms) ? 0
                                                                                                        : 1;
    });
    ASSERT_TRUE(outcome.ran);
    if (!outcome.filtered) GTEST_SKIP() << "no seccomp filter can be installed here";
    // Checked ahead of the exit code, which says nothing about the pace if a signal ended the
    // child.
    ASSERT_EQ(outcome.signal, 0) << "the child hung or crashed";
    EXPECT_EQ(outcome.exit_code, 0) << outcome.output;
}

// For the epoll cases the probe is opened first, so the watch exists and only its wait fails. The
// inotify cases need the filter before the opening, since that is when the instance is created. As
// clock_nanosleep is refused in all four, falling back on it alone would not keep the pace.
INSTANTIATE_TEST_SUITE_P(
    Refusals, Watch_In_Sandbox,
    testing::Values(
        Sandbox_Case{"EpollWaitNotImplemented", kClockNanosleepCall + kEpollWaitCalls, ENOSYS, false},
        Sandbox_Case{"EpollWaitNotPermitted", kClockNanosleepCall + kEpollWaitCalls, EPERM, false},
        Sandbox_Case{"InotifyNotImplemented", kClockNanosleepCall + kInotifyInitCalls, ENOSYS, true},
        Sandbox_Case{"InotifyNotPermitted", kClockNanosleepCall + kInotifyInitCalls, EPERM, true}),
    [](const testing::TestParamInfo<Sandbox_Case>& c) { return std::string(c.param.name); });

}  // namespace
