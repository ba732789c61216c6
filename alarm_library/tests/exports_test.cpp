// The exported functions and the process's one worker, with the worker's figures faked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "ebbwatch/ebbwatch.h"
#include "failing_allocator.h"
#include "fake_memory_probe.h"
#include "platform.h"
#include "testing/hooks_override.h"

namespace {

using Corvale::Testing::Counter;
using Corvale::Testing::eventually;
using Corvale::Testing::Fake_Figures;
using Corvale::Testing::Fake_Probe_Services;
using Corvale::Testing::Gate;

// Every test pairs this first figure with a second one: an equal value keeps the alarm quiet, and
// 0 makes the worker call the registered function at its next polls.
constexpr std::uint64_t kInstalled_bytes = 1'000'000'000;

// Alarm functions take no argument, so what they record has to live in globals. These outlast a
// single test, which is why SetUp puts each of them back.
Counter first_alarm_calls;
Counter second_alarm_calls;
Gate first_alarm_gate;
// Written by the test and read on the worker's thread, hence atomic. Set it before registering
// first_alarm, or a call may already have passed the check.
std::atomic<bool> first_alarm_blocks{false};
std::atomic<bool> first_alarm_returned{false};

// Counts before it blocks, so a test that has seen the count rise knows the worker is inside this
// function. The returned flag is set only on the blocking path, after the gate has opened.
void first_alarm() {
    first_alarm_calls.increment();
    if (first_alarm_blocks.load()) {
        first_alarm_gate.wait();
        first_alarm_returned = true;
    }
}

void second_alarm() { second_alarm_calls.increment(); }

// Turns itself off on the worker's thread: a one-shot alarm.
std::atomic<bool> one_shot_unregistered{false};
// The result is stored before the count goes up: a test that has waited for the count can then
// read the flag without a further wait.
void one_shot_alarm() {
    one_shot_unregistered = set_call_back_alarm_function(nullptr);
    first_alarm_calls.increment();
}

// Gives each test an idle library and its own figures. The figures are declared before the
// services because the services are constructed from them.
class Exports_Test : public testing::Test {
  protected:
    void SetUp() override {
        first_alarm_calls.reset();
        second_alarm_calls.reset();
        first_alarm_gate.close();
        first_alarm_blocks = false;
        first_alarm_returned = false;
        one_shot_unregistered = false;
        figures->set(kInstalled_bytes, kInstalled_bytes);
    }
    // The gate opens first because terminate_ebbwatch waits for a running alarm function: a test
    // that left early on a failed ASSERT would otherwise hang here. The result is ignored, since
    // many tests have already stopped their watch.
    void TearDown() override {
        first_alarm_gate.open();
        terminate_ebbwatch();
    }

    std::shared_ptr<Fake_Figures> figures = std::make_shared<Fake_Figures>();
    Fake_Probe_Services services{figures};
};

TEST_F(Exports_Test, WithoutAWatchNothingIsStoredOrStopped) {
    EXPECT_FALSE(set_call_back_alarm_function(&first_alarm));
    EXPECT_FALSE(terminate_ebbwatch());
}

TEST_F(Exports_Test, OneWatchFromEntranceToTerminate) {
    ASSERT_EQ(entrance(), 0);
    EXPECT_TRUE(set_call_back_alarm_function(&first_alarm));
    figures->set(kInstalled_bytes, 0);
    // Two calls, not one: the alarm repeats at later polls while the figures stay low.
    EXPECT_TRUE(first_alarm_calls.wait_for_at_least(2));
    EXPECT_TRUE(set_call_back_alarm_function(nullptr));
    EXPECT_TRUE(terminate_ebbwatch());
    EXPECT_FALSE(terminate_ebbwatch());
    EXPECT_FALSE(set_call_back_alarm_function(&first_alarm));
}

TEST_F(Exports_Test, SecondEntranceKeepsTheRunningWatchAndItsFunction) {
    ASSERT_EQ(entrance(), 0);
    ASSERT_TRUE(set_call_back_alarm_function(&first_alarm));
    EXPECT_EQ(entrance(), 0);
    // Lowered only after the second entrance, so the call awaited below shows that the
    // registration made before it survived.
    figures->set(kInstalled_bytes, 0);
    EXPECT_TRUE(first_alarm_calls.wait_for_at_least(1));
    EXPECT_TRUE(terminate_ebbwatch());
    // One worker only: a second one would still be running after the first was stopped.
    EXPECT_FALSE(terminate_ebbwatch());
}

TEST_F(Exports_Test, NewWatchStartsWithoutTheOldFunction) {
    ASSERT_EQ(entrance(), 0);
    ASSERT_TRUE(set_call_back_alarm_function(&first_alarm));
    figures->set(kInstalled_bytes, 0);
    ASSERT_TRUE(first_alarm_calls.wait_for_at_least(1));
    ASSERT_TRUE(terminate_ebbwatch());
    // Read after terminate_ebbwatch, when no worker is left to add to it. If it is 2 here, it must
    // still be 2 after the new watch has called second_alarm three times.
    const int first_calls = first_alarm_calls.get();

    ASSERT_EQ(entrance(), 0);
    ASSERT_TRUE(set_call_back_alarm_function(&second_alarm));
    ASSERT_TRUE(second_alarm_calls.wait_for_at_least(3));
    EXPECT_EQ(first_alarm_calls.get(), first_calls);
}

TEST_F(Exports_Test, AlarmFunctionThatRegistersNullIsCalledOnce) {
    ASSERT_EQ(entrance(), 0);
    figures->set(kInstalled_bytes, 0);
    ASSERT_TRUE(set_call_back_alarm_function(&one_shot_alarm));
    ASSERT_TRUE(first_alarm_calls.wait_for_at_least(1));
    EXPECT_TRUE(one_shot_unregistered.load());
    // The worker goes on polling without a function: it reads no figures and calls nothing more.
    ASSERT_TRUE(set_call_back_alarm_function(&second_alarm));
    // A call of second_alarm proves that the worker kept polling after the one-shot function
    // removed itself.
    ASSERT_TRUE(second_alarm_calls.wait_for_at_least(1));
    EXPECT_TRUE(terminate_ebbwatch());
    EXPECT_EQ(first_alarm_calls.get(), 1);
}

TEST_F(Exports_Test, TerminateWaitsForTheAlarmFunctionToReturn) {
    first_alarm_blocks = true;
    ASSERT_EQ(entrance(), 0);
    ASSERT_TRUE(set_call_back_alarm_function(&first_alarm));
    figures->set(kInstalled_bytes, 0);
    ASSERT_TRUE(first_alarm_calls.wait_for_at_least(1));

    std::atomic<bool> terminated{false};
    std::atomic<bool> alarm_had_returned{false};
    // The stop needs a thread of its own, because it blocks until this test opens the gate. It
    // samples the returned flag directly after terminate_ebbwatch, before anything else can delay
    // the reading.
    std::thread host([&] {
        const bool result = terminate_ebbwatch();
        alarm_had_returned = first_alarm_returned.load();
        terminated = result;
    });
    first_alarm_gate.open();
    host.join();
    EXPECT_TRUE(terminated.load());
    EXPECT_TRUE(alarm_had_returned.load());
}

TEST_F(Exports_Test, WorkerThatCannotBeAllocatedLeavesTheLibraryIdle) {
    testing::internal::CaptureStdout();
    // Armed directly before entrance, so that the allocation that fails is one made inside it.
    Corvale::Testing::fail_next_allocation_on_this_thread();
    const int32_t result = entrance();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unknown error in Ebbwatch_Worker.\n");
    EXPECT_EQ(result, 1);
    EXPECT_FALSE(set_call_back_alarm_function(&first_alarm));
    EXPECT_FALSE(terminate_ebbwatch());
}

TEST_F(Exports_Test, ThreadThatCannotStartIsReportedAndNotKept) {
    {
        // Limited to the inner block, so that the second half of the test starts a worker that
        // really runs.
        Corvale::Testing::Hooks_Override<Corvale::Ebbwatch::Worker_Hooks> hooks{
            Corvale::Ebbwatch::writable_worker_hooks()};
        // Reports failure without touching the start record, so the worker's loop never runs.
        hooks->start_thread = [](Corvale::Platform::Thread_Start&, std::size_t) noexcept {
            return Corvale::Platform::kThreadStartFailed;
        };
        testing::internal::CaptureStdout();
        const int32_t result = entrance();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to start the Ebbwatch_Worker thread.\n");
        EXPECT_EQ(result, 1);
        EXPECT_FALSE(terminate_ebbwatch()) << "must not wait for a loop that never ran";
    }

    ASSERT_EQ(entrance(), 0);
    ASSERT_TRUE(set_call_back_alarm_function(&first_alarm));
    figures->set(kInstalled_bytes, 0);
    EXPECT_TRUE(first_alarm_calls.wait_for_at_least(1));
    EXPECT_TRUE(terminate_ebbwatch());
}

TEST_F(Exports_Test, FailedQueryEndsTheWatchAndANewOneStartsAfresh) {
    testing::internal::CaptureStdout();
    ASSERT_EQ(entrance(), 0);
    figures->fails = true;
    ASSERT_TRUE(set_call_back_alarm_function(&first_alarm));
    // Without this wait the stop could come before the worker's first query, and no message would
    // be printed.
    const bool failed_read = eventually([&] { return figures->reads.load() > 0; });
    const bool terminated = terminate_ebbwatch();
    // The capture is read after terminate_ebbwatch, once the worker can print nothing more.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to retrieve memory status.\n");
    EXPECT_TRUE(failed_read);
    EXPECT_TRUE(terminated);

    figures->fails = false;
    figures->set(kInstalled_bytes, 0);
    ASSERT_EQ(entrance(), 0);
    ASSERT_TRUE(set_call_back_alarm_function(&second_alarm));
    EXPECT_TRUE(second_alarm_calls.wait_for_at_least(1));
    EXPECT_EQ(first_alarm_calls.get(), 0);
}

// terminate_ebbwatch wakes the worker from its wait and waits for the loop's end in a wait of its own
// that the end cuts short: with an hour between polls it still returns at once. (Before, the worker
// slept its interval out and the call looked for the loop's end every millisecond.)
TEST_F(Exports_Test, TerminateDoesNotWaitForThePollIntervalToRunOut) {
    Corvale::Testing::Hooks_Override<Corvale::Ebbwatch::Worker_Hooks> hooks{
        Corvale::Ebbwatch::writable_worker_hooks()};
    constexpr std::uint32_t kHour_ms = 60 * 60 * 1000;
    // Set before entrance, so the worker has the long interval from its start: 60 * 60 * 1000 =
    // 3,600,000 ms, far beyond the 30 seconds allowed below.
    hooks->poll_interval_ms = kHour_ms;
    ASSERT_EQ(entrance(), 0);
    ASSERT_TRUE(set_call_back_alarm_function(&first_alarm));
    auto stopped = std::async(std::launch::async, [] { return terminate_ebbwatch(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "terminate_ebbwatch waited for the poll interval";
    EXPECT_TRUE(stopped.get());
    EXPECT_EQ(first_alarm_calls.get(), 0);
}

// A watch that ended by itself shows it, and the next entrance replaces it without a
// terminate_ebbwatch first. (Before, registering went on returning true for a watch that would
// never call, and entrance returned 0 and kept the ended one.)
TEST_F(Exports_Test, EndedWatchRefusesRegistrationAndEntranceReplacesIt) {
    testing::internal::CaptureStdout();
    ASSERT_EQ(entrance(), 0);
    figures->fails = true;
    ASSERT_TRUE(set_call_back_alarm_function(&first_alarm));
    // Registration succeeds until the worker has met the failed query and ended. Repeating it is
    // harmless, as it stores the same function each time.
    const bool ended = eventually([&] { return !set_call_back_alarm_function(&first_alarm); });
    // The text is dropped; the call ends the capture, so that later assertion messages reach the
    // console.
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended) << "an ended watch still took an alarm function";

    figures->fails = false;
    figures->set(kInstalled_bytes, 0);
    ASSERT_EQ(entrance(), 0);
    ASSERT_TRUE(set_call_back_alarm_function(&second_alarm));
    EXPECT_TRUE(second_alarm_calls.wait_for_at_least(1)) << "entrance kept the ended watch";
    EXPECT_TRUE(terminate_ebbwatch());
    EXPECT_FALSE(terminate_ebbwatch());
    EXPECT_EQ(first_alarm_calls.get(), 0);
}

}  // namespace
