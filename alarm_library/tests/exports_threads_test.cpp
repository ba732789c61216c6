// The exported functions called from several threads at once and from inside the alarm function,
// which runs on the worker's thread, with the worker's figures faked.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "ebbwatch/ebbwatch.h"
#include "fake_memory_probe.h"
#include "platform.h"
#include "worker.h"
#include "testing/hooks_override.h"

namespace {

using Corvale::Platform::Thread_Start;
using Corvale::Testing::Counter;
using Corvale::Testing::eventually;
using Corvale::Testing::Fake_Figures;
using Corvale::Testing::Fake_Probe_Services;
using Corvale::Testing::Gate;

constexpr std::uint64_t kInstalled_bytes = 1'000'000'000;
constexpr int kHostThreads = 4;

// What hosts are told the alarm function may use of the worker thread's stack.
constexpr std::size_t kPromisedAlarmStack_bytes = 224 * 1024;

// Worker threads started through the seam, and those of them still running.
std::atomic<int> worker_threads_started{0};
std::atomic<int> worker_threads_running{0};

// The platform's thread start, counted. The record is copied, since a thread that outlives its
// worker (the fault these tests look for) must not read a freed one.
std::uintptr_t counted_start_thread(Thread_Start& start, std::size_t stack_bytes) noexcept {
    struct Counted {
        Thread_Start start;
        Thread_Start own{&run, this, {}};
        static void run(void* counted) {
            auto* self = static_cast<Counted*>(counted);
            self->start.proc(self->start.argument);
            worker_threads_running.fetch_sub(1);
            delete self;
        }
    };
    auto* counted = new (std::nothrow) Counted{start};
    if (counted == nullptr) return Corvale::Platform::kThreadStartFailed;
    worker_threads_started.fetch_add(1);
    worker_threads_running.fetch_add(1);
    const std::uintptr_t thread = Corvale::Platform::start_detached_thread(counted->own, stack_bytes);
    if (thread == Corvale::Platform::kThreadStartFailed) {
        worker_threads_started.fetch_sub(1);
        worker_threads_running.fetch_sub(1);
        delete counted;
    }
    return thread;
}

Counter alarm_calls;
Gate alarm_gate;

void count_alarm() { alarm_calls.increment(); }

// What an alarm function saw when it called the exported functions itself.
struct From_Alarm {
    std::atomic<bool> terminated{true};
    std::atomic<int> entrance_result{-1};
    std::atomic<bool> unregistered{false};
};
From_Alarm from_alarm;

// Tries to end the watch and to start one, then turns itself off: a one-shot alarm.
void alarm_that_ends_the_watch() {
    from_alarm.terminated = terminate_ebbwatch();
    from_alarm.entrance_result = entrance();
    from_alarm.unregistered = set_call_back_alarm_function(nullptr);
    alarm_calls.increment();
}

// Waits for the test to open the gate, then turns itself off.
void alarm_that_unregisters_after_the_gate() {
    alarm_calls.increment();
    alarm_gate.wait();
    from_alarm.unregistered = set_call_back_alarm_function(nullptr);
}

class Exports_Threads_Test : public testing::Test {
  protected:
    void SetUp() override {
        worker_threads_started = 0;
        worker_threads_running = 0;
        alarm_calls.reset();
        alarm_gate.close();
        from_alarm.terminated = true;
        from_alarm.entrance_result = -1;
        from_alarm.unregistered = false;
        figures->set(kInstalled_bytes, kInstalled_bytes);
        hooks->start_thread = &counted_start_thread;
    }
    void TearDown() override {
        alarm_gate.open();
        terminate_ebbwatch();
    }

    // True once every worker thread started has ended its loop and returned.
    static bool no_worker_runs() {
        return eventually([] { return worker_threads_running.load() == 0; });
    }

    std::shared_ptr<Fake_Figures> figures = std::make_shared<Fake_Figures>();
    Fake_Probe_Services services{figures};
    Corvale::Testing::Hooks_Override<Corvale::Ebbwatch::Worker_Hooks> hooks{
        Corvale::Ebbwatch::writable_worker_hooks()};
};

TEST_F(Exports_Threads_Test, CallsFromSeveralThreadsKeepOneWorkerAndFreeItOnce) {
    constexpr int kRounds = 200;
    std::vector<std::thread> hosts;
    for (int host = 0; host < kHostThreads; ++host) {
        hosts.emplace_back([] {
            for (int round = 0; round < kRounds; ++round) {
                entrance();
                set_call_back_alarm_function(&count_alarm);
                terminate_ebbwatch();
            }
        });
    }
    for (std::thread& host : hosts) host.join();
    terminate_ebbwatch();
    EXPECT_FALSE(set_call_back_alarm_function(&count_alarm));
    EXPECT_GE(worker_threads_started.load(), 1);
    EXPECT_TRUE(no_worker_runs()) << worker_threads_running.load() << " worker threads outlived the watch";
}

TEST_F(Exports_Threads_Test, EntranceFromSeveralThreadsAtOnceStartsOneWorker) {
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        worker_threads_started = 0;
        // Not std::latch: MinGW's libstdc++ 12 builds it on a mutex and condition variable that can
        // lose the wake-up of the last arrival, leaving a thread asleep for ever.
        Counter arrived;
        Gate all_arrived;
        std::atomic<int> awake{0};
        std::array<std::atomic<int>, kHostThreads> results{};
        std::vector<std::thread> hosts;
        for (int host = 0; host < kHostThreads; ++host) {
            hosts.emplace_back([&, host] {
                // Asleep until every thread exists, then a short spin until all are awake, so that
                // the calls begin within a few instructions of each other.
                arrived.increment();
                all_arrived.wait();
                awake.fetch_add(1);
                while (awake.load() < kHostThreads) std::this_thread::yield();
                results[host] = entrance();
            });
        }
        const bool all_there = arrived.wait_for_at_least(kHostThreads);
        all_arrived.open();
        for (std::thread& host : hosts) host.join();
        ASSERT_TRUE(all_there) << "round " << round << ": the host threads did not all start";
        for (const std::atomic<int>& result : results) EXPECT_EQ(result.load(), 0);
        EXPECT_EQ(worker_threads_started.load(), 1) << "round " << round;
        EXPECT_TRUE(terminate_ebbwatch());
        ASSERT_TRUE(no_worker_runs()) << "round " << round << ": " << worker_threads_running.load()
                                      << " worker threads outlived the watch";
    }
}

TEST_F(Exports_Threads_Test, TwoTerminatesAtOnceStopTheWatchOnceAndBothReturnAfterIt) {
    ASSERT_EQ(entrance(), 0);
    ASSERT_TRUE(set_call_back_alarm_function(&alarm_that_unregisters_after_the_gate));
    figures->set(kInstalled_bytes, 0);
    // The worker is held in its alarm function, so neither stop can end before the gate opens.
    ASSERT_TRUE(alarm_calls.wait_for_at_least(1));

    std::array<std::atomic<bool>, 2> stopped{};
    std::array<std::atomic<bool>, 2> watch_left_after{};
    std::vector<std::thread> hosts;
    for (std::size_t host = 0; host < stopped.size(); ++host) {
        hosts.emplace_back([&, host] {
            stopped[host] = terminate_ebbwatch();
            watch_left_after[host] = set_call_back_alarm_function(&count_alarm);
        });
    }
    alarm_gate.open();
    for (std::thread& host : hosts) host.join();
    EXPECT_NE(stopped[0].load(), stopped[1].load()) << "exactly one of them stops the watch";
    EXPECT_FALSE(watch_left_after[0].load());
    EXPECT_FALSE(watch_left_after[1].load());
    EXPECT_TRUE(no_worker_runs());
}

TEST_F(Exports_Threads_Test, TerminateFromTheAlarmFunctionReturnsFalseAndLeavesTheWatchToTheHost) {
    ASSERT_EQ(entrance(), 0);
    ASSERT_TRUE(set_call_back_alarm_function(&alarm_that_ends_the_watch));
    figures->set(kInstalled_bytes, 0);
    ASSERT_TRUE(alarm_calls.wait_for_at_least(1)) << "the alarm function did not return";
    EXPECT_FALSE(from_alarm.terminated.load());
    EXPECT_EQ(from_alarm.entrance_result.load(), 0);
    EXPECT_TRUE(from_alarm.unregistered.load());
    EXPECT_TRUE(terminate_ebbwatch());
    EXPECT_FALSE(terminate_ebbwatch());
    EXPECT_EQ(worker_threads_started.load(), 1);
    EXPECT_TRUE(no_worker_runs());
}

TEST_F(Exports_Threads_Test, AlarmFunctionRegistersWhileTheHostStopsTheWatch) {
    ASSERT_EQ(entrance(), 0);
    ASSERT_TRUE(set_call_back_alarm_function(&alarm_that_unregisters_after_the_gate));
    figures->set(kInstalled_bytes, 0);
    ASSERT_TRUE(alarm_calls.wait_for_at_least(1));

    // The stop waits for the alarm function, which then registers: neither may wait for the other.
    std::atomic<bool> stopped{false};
    std::thread host([&] { stopped = terminate_ebbwatch(); });
    alarm_gate.open();
    host.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_TRUE(from_alarm.unregistered.load());
    EXPECT_EQ(alarm_calls.get(), 1);
}

// Grows the calling thread's stack, a kilobyte a frame, until it reaches bytes below top_address,
// writing into every frame.
[[gnu::noinline]] void use_stack(std::uintptr_t top_address, std::size_t bytes) {
    constexpr std::size_t kFrame_bytes = 1024;
    volatile char block[kFrame_bytes];
    block[kFrame_bytes - 1] = 1;
    block[0] = 1;
    const auto lowest_address = reinterpret_cast<std::uintptr_t>(&block[0]);
    if (top_address - lowest_address < bytes) use_stack(top_address, bytes);
    block[0] = 2;  // keeps the call from becoming a jump that reuses this frame
}

std::atomic<bool> promised_stack_used{false};
void alarm_that_uses_the_promised_stack() {
    volatile char top = 0;
    use_stack(reinterpret_cast<std::uintptr_t>(&top), kPromisedAlarmStack_bytes);
    promised_stack_used = true;
    set_call_back_alarm_function(nullptr);
    alarm_calls.increment();
}

TEST_F(Exports_Threads_Test, AlarmFunctionHasThePromisedStack) {
    // The platform's own thread start, whose stack hosts get.
    hooks->start_thread = &Corvale::Platform::start_detached_thread;
    ASSERT_EQ(entrance(), 0);
    ASSERT_TRUE(set_call_back_alarm_function(&alarm_that_uses_the_promised_stack));
    figures->set(kInstalled_bytes, 0);
    ASSERT_TRUE(alarm_calls.wait_for_at_least(1));
    EXPECT_TRUE(promised_stack_used.load());
    EXPECT_TRUE(terminate_ebbwatch());
}

}  // namespace
