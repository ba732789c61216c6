// The limit watch: writes to watched limits and sysctls are seen at the next poll, and the wait
// between polls is never cut short.
#include "limit_watch.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "memory_probe_linux.h"
#include "probe_fixture_tree.h"

namespace {

using namespace Corvale::Testing;

// Limits and reserve sysctls are watched, not read at every poll: a write is seen at the next one.
struct Watched_Write_Case {
    const char* name;
    Files files;
    std::pair<std::string, std::string> write;
    // Available 0: the host's free memory less R, for 1000 pages high before and 100000 after.
    Memory_Sample before;
    Memory_Sample after;
};

void PrintTo(const Watched_Write_Case& c, std::ostream* out) { *out << c.name; }

// The worker waits in the probe between polls, and the wait notes the watch's events; a probe read
// back to back asks the watch itself.
enum class Poll_Spacing { back_to_back, with_waits };

// A wait between polls in tests: short, since the tests wait for no one.
constexpr std::uint32_t kTestWait_ms = 1;

class Watched_Write : public testing::TestWithParam<std::tuple<Watched_Write_Case, Poll_Spacing>> {};

TEST_P(Watched_Write, IsSeenAtTheNextPoll) {
    const auto& [c, spacing] = GetParam();
    Fixture_Tree tree;
    for (const auto& [path, text] : with(c.files, kKernelFiles)) tree.write(path, text);
    Fake_Kernel_Override kernel{Fake_Kernel{}};
    auto probe = tree.open_probe();
    const auto poll = [&, spacing = spacing] {
        if (spacing == Poll_Spacing::with_waits) probe->wait_ms(kTestWait_ms);
        return probe->read().value();
    };
    ASSERT_TRUE(probe->read().has_value());  // the first poll checks
    for (int quiet = 0; quiet < 3; ++quiet) {
        const Memory_Sample sample = poll();
        ASSERT_EQ(sample.installed_bytes, c.before.installed_bytes);
        ASSERT_EQ(sample.available_bytes, c.before.available_bytes ? c.before.available_bytes : fake_kernel.free_bytes - reserve_bytes());
    }
    tree.write("proc/zoneinfo", zoneinfo_with_high(100'000));  // read only when R is refreshed
    tree.write(c.write.first, c.write.second);
    const Memory_Sample sample = poll();
    EXPECT_EQ(sample.installed_bytes, c.after.installed_bytes);
    EXPECT_EQ(sample.available_bytes,
              c.after.available_bytes ? c.after.available_bytes : fake_kernel.free_bytes - 250'000 * page_size_bytes());
    EXPECT_TRUE(probe->cheap_path_on());
}

const Files kV2Watched = with(kV2Base, {{kV2Leaf + "memory.max", number(kGiB)},
                                        {kV2Parent + "memory.max", "max\n"},
                                        {kV2Leaf + "memory.current", number(300 * kMiB)},
                                        {kV2Leaf + "memory.stat", v2_stat(100 * kMiB)}});

INSTANTIATE_TEST_SUITE_P(
    Files, Watched_Write,
    testing::Combine(testing::Values(
        Watched_Write_Case{"V2LeafLimitRaised", kV2Watched, {kV2Leaf + "memory.max", number(2 * kGiB)},
                           Memory_Sample{kGiB, 724 * kMiB}, Memory_Sample{2 * kGiB, 2 * kGiB - 300 * kMiB}},
        Watched_Write_Case{"V2ParentLimitLowered", kV2Watched, {kV2Parent + "memory.max", number(512 * kMiB)},
                           Memory_Sample{kGiB, 724 * kMiB}, Memory_Sample{512 * kMiB, 212 * kMiB}},
        Watched_Write_Case{"V1AncestorLimitRaised",
                           with(kV1VisibleChain, {{kV1Nested + "memory.stat", v1_stat(kGiB, 100 * kMiB)}}),
                           {kV1App + "memory.limit_in_bytes", kUnlimitedV1},
                           Memory_Sample{kGiB, 724 * kMiB}, Memory_Sample{kHostTotal_bytes, 0}},
        Watched_Write_Case{"ReserveSysctlWritten", {{"proc/meminfo", kMeminfo}}, {"proc/sys/vm/min_free_kbytes", "90000\n"},
                           Memory_Sample{kHostTotal_bytes, 0},
                           Memory_Sample{kHostTotal_bytes, 0}}),
                     testing::Values(Poll_Spacing::back_to_back, Poll_Spacing::with_waits)),
    [](const testing::TestParamInfo<std::tuple<Watched_Write_Case, Poll_Spacing>>& c) {
        return std::string(std::get<0>(c.param).name) +
               (std::get<1>(c.param) == Poll_Spacing::with_waits ? "_WithWaits" : "_BackToBack");
    });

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

TEST_F(Watch_Wait, AWriteBetweenTheWaitAndTheReadIsSeenAtTheNextPoll) {
    probe->wait_ms(kTestWait_ms);
    tree.write(kV2Leaf + "memory.max", number(2 * kGiB));
    ASSERT_TRUE(probe->read().has_value());
    probe->wait_ms(kTestWait_ms);
    EXPECT_EQ(probe->read().value().installed_bytes, 2 * kGiB);
}

void ignore_signal(int) {}

// A host's signals land on any thread, the worker's too: each one cuts the sleep short, and the
// wait must go on sleeping the rest.
TEST_F(Watch_Wait, SignalsLeaveTheWaitNoShorter) {
    constexpr std::uint32_t kWait_ms = 50;
    struct sigaction handler {};
    handler.sa_handler = &ignore_signal;  // no SA_RESTART: epoll_wait returns EINTR
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &handler, &previous), 0);
    std::atomic<bool> done{false};
    std::chrono::steady_clock::duration waited{};
    std::thread waiter([&] {
        const auto started = std::chrono::steady_clock::now();
        probe->wait_ms(kWait_ms);
        waited = std::chrono::steady_clock::now() - started;
        done = true;
    });
    int signals = 0;
    while (!done.load()) {
        ::pthread_kill(waiter.native_handle(), SIGUSR1);
        ++signals;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    waiter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GE(waited, std::chrono::milliseconds(kWait_ms)) << "after " << signals << " signals";
    EXPECT_EQ(probe->read().value().installed_bytes, kGiB);
}

TEST_F(Watch_Wait, AnEventLeavesTheWaitNoShorter) {
    constexpr std::uint32_t kWait_ms = 30;
    tree.write(kV2Leaf + "memory.max", number(2 * kGiB));
    const auto started = std::chrono::steady_clock::now();
    probe->wait_ms(kWait_ms);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kWait_ms));
    EXPECT_EQ(probe->read().value().installed_bytes, 2 * kGiB);
}

}  // namespace
