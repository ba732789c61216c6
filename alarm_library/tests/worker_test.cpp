// The worker's poll, its loop and its thread, driven through a fake memory probe.
#include "worker.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <ostream>
#include <memory>
#include <string>

#include "alarm_threshold.h"
#include "poll_grid.h"
#include "fake_memory_probe.h"
#include "testing/hooks_override.h"
#include "worker_exception.h"

namespace {

using Corvale::Ebbwatch::Ebbwatch_Worker;
using Corvale::Ebbwatch::next_grid_point_ns;
using Corvale::Exception::Ebbwatch_Worker_Exception;
using Corvale::Testing::Counter;
using Corvale::Testing::Fake_Figures;
using Corvale::Testing::Fake_Memory_Probe;
using Corvale::Testing::Gate;

constexpr std::uint64_t kInstalled_bytes = 4'000'000'000;
constexpr std::uint32_t kHour_ms = 60 * 60 * 1000;
// How long a stop may take before the test calls it a wait for the interval: generous for a loaded
// machine, and far below the hour.
constexpr std::chrono::seconds kFarLessThanTheInterval{30};
constexpr std::uint64_t kThreshold_bytes = kInstalled_bytes / 100 * 10;

// Alarm functions take no argument, so each test's observations live in globals.
Counter alarm_calls;
Gate alarm_gate;
std::atomic<bool> alarm_blocks{false};

void count_alarm() { alarm_calls.increment(); }

void blocking_alarm() {
    alarm_calls.increment();
    if (alarm_blocks.load()) alarm_gate.wait();
}

// Counts the polls the loop makes, whether or not they query the figures.
class Counting_Worker : public Ebbwatch_Worker {
  public:
    using Ebbwatch_Worker::Ebbwatch_Worker;
    void check_and_alarm() override {
        Ebbwatch_Worker::check_and_alarm();
        polls.increment();
    }
    Counter polls;
};

class Worker_Test : public testing::Test {
  protected:
    void SetUp() override {
        alarm_calls.reset();
        alarm_gate.close();
        alarm_blocks = false;
        figures->set(kInstalled_bytes, kInstalled_bytes);
    }

    std::unique_ptr<Counting_Worker> make_worker() {
        return std::make_unique<Counting_Worker>(std::make_unique<Fake_Memory_Probe>(figures));
    }

    // Stops a started worker and waits for its loop, and on Windows its thread, to end, as the
    // exported stop does: a test process that exits while the thread is still ending was killed by
    // wine's reaper under load.
    static void stop_and_wait(Ebbwatch_Worker& worker) {
        worker.request_stop();
        worker.wait_until_finished();
        ASSERT_TRUE(worker.is_finished());
    }

    std::shared_ptr<Fake_Figures> figures = std::make_shared<Fake_Figures>();
};

struct Poll_Case {
    std::uint64_t available_bytes;
    int alarms;
};

void PrintTo(const Poll_Case& c, std::ostream* out) { *out << c.available_bytes << " available"; }

class Poll_At_Boundary : public Worker_Test, public testing::WithParamInterface<Poll_Case> {};

TEST_P(Poll_At_Boundary, AlarmsOnlyAtOrBelowTheThreshold) {
    auto worker = make_worker();
    worker->set_alarm_function(&count_alarm);
    figures->set(kInstalled_bytes, GetParam().available_bytes);
    worker->check_and_alarm();
    EXPECT_EQ(alarm_calls.get(), GetParam().alarms);
    EXPECT_EQ(figures->reads.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, Poll_At_Boundary,
                         testing::Values(Poll_Case{kThreshold_bytes - 1, 1}, Poll_Case{kThreshold_bytes, 1},
                                         Poll_Case{kThreshold_bytes + 1, 0}, Poll_Case{0, 1}));

TEST_F(Worker_Test, PollWithoutAlarmFunctionQueriesNothing) {
    auto worker = make_worker();
    figures->set(kInstalled_bytes, 0);
    worker->check_and_alarm();
    EXPECT_EQ(figures->reads.load(), 0);
    EXPECT_EQ(alarm_calls.get(), 0);
}

TEST_F(Worker_Test, SmallInstalledMemoryAlarmsOnlyWhenNothingIsAvailable) {
    auto worker = make_worker();
    worker->set_alarm_function(&count_alarm);
    figures->set(99, 1);
    worker->check_and_alarm();
    EXPECT_EQ(alarm_calls.get(), 0);
    figures->set(99, 0);
    worker->check_and_alarm();
    EXPECT_EQ(alarm_calls.get(), 1);
}

struct Failure_Case {
    bool query_fails;
    std::uint64_t installed_bytes;
    const wchar_t* message;
};

void PrintTo(const Failure_Case& c, std::ostream* out) {
    *out << (c.query_fails ? "query fails" : "zero installed");
}

class Failed_Query : public Worker_Test, public testing::WithParamInterface<Failure_Case> {};

TEST_P(Failed_Query, RaisesTheLibraryExceptionNeverAnAlarm) {
    auto worker = make_worker();
    worker->set_alarm_function(&count_alarm);
    figures->fails = GetParam().query_fails;
    figures->set(GetParam().installed_bytes, 0);
    try {
        worker->check_and_alarm();
        FAIL() << "no exception";
    } catch (const Ebbwatch_Worker_Exception& failure) {
        EXPECT_EQ(failure.get_message(), GetParam().message);
        const Ebbwatch_Worker_Exception copy = failure;
        EXPECT_EQ(copy.get_message(), GetParam().message);
    }
    EXPECT_EQ(alarm_calls.get(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Failed_Query,
    testing::Values(Failure_Case{true, kInstalled_bytes, L"Failed to retrieve memory status.\n"},
                    Failure_Case{false, 0,
                                 L"Failed to retrieve memory status: installed zero bytes of memory.\n"}));

TEST_F(Worker_Test, PollCallsTheFunctionItReadAtItsStart) {
    auto worker = make_worker();
    worker->set_alarm_function(&count_alarm);
    figures->set(kInstalled_bytes, 0);
    // The host clears the function while the poll is querying the figures.
    figures->during_read = [&] { worker->set_alarm_function(nullptr); };
    worker->check_and_alarm();
    EXPECT_EQ(alarm_calls.get(), 1);
    figures->during_read = nullptr;
    worker->check_and_alarm();
    EXPECT_EQ(alarm_calls.get(), 1);
}

TEST_F(Worker_Test, KeepsPollingWithoutQueryingUntilAFunctionIsRegistered) {
    auto worker = make_worker();
    figures->set(kInstalled_bytes, 0);
    worker->start();
    ASSERT_TRUE(worker->polls.wait_for_at_least(3));
    EXPECT_EQ(figures->reads.load(), 0);
    worker->set_alarm_function(&count_alarm);
    EXPECT_TRUE(alarm_calls.wait_for_at_least(1));
    stop_and_wait(*worker);
}

TEST_F(Worker_Test, AlarmRepeatsAtEveryPollWhileMemoryStaysLow) {
    auto worker = make_worker();
    figures->set(kInstalled_bytes, kThreshold_bytes);
    worker->set_alarm_function(&count_alarm);
    worker->start();
    EXPECT_TRUE(alarm_calls.wait_for_at_least(5));
    stop_and_wait(*worker);
    const int calls_at_stop = alarm_calls.get();
    EXPECT_EQ(worker->polls.get(), calls_at_stop);
}

// The wait between polls is one that a stop cuts short: with an interval of an hour, the loop
// still ends as soon as it is asked to, and before any poll. (Before, the worker slept the interval
// out and terminate_ebbwatch polled for its end in 1 ms sleeps: 18 ms median, and here an hour.)
TEST_F(Worker_Test, StopCutsTheWaitBetweenPollsShort) {
    Corvale::Testing::Hooks_Override<Corvale::Ebbwatch::Worker_Hooks> hooks{
        Corvale::Ebbwatch::writable_worker_hooks()};
    hooks->poll_interval_ms = kHour_ms;
    auto worker = make_worker();
    worker->set_alarm_function(&count_alarm);
    worker->start();
    worker->request_stop();
    auto ended = std::async(std::launch::async, [&] { worker->wait_until_finished(); });
    ASSERT_EQ(ended.wait_for(kFarLessThanTheInterval), std::future_status::ready)
        << "the stop waited for the poll interval to run out";
    EXPECT_TRUE(worker->is_finished());
    EXPECT_EQ(worker->polls.get(), 0);
}

// Records when each poll of a loop run on the test's thread began and ended, on the clock of the
// poll grid, and stops the loop after kPolls polls. The poll kOverrunningPoll runs past the next
// grid point, as a slow alarm function would.
class Grid_Recording_Worker : public Ebbwatch_Worker {
  public:
    static constexpr std::size_t kPolls = 5;
    static constexpr std::size_t kOverrunningPoll = 2;
    using Ebbwatch_Worker::Ebbwatch_Worker;
    void check_and_alarm() override {
        const std::uint64_t began_ns = now_ns();
        Ebbwatch_Worker::check_and_alarm();
        if (polls == kOverrunningPoll) {
            const std::uint64_t past_next_point_ns = next_grid_point_ns(began_ns, kInterval_ns) + 1;
            while (now_ns() < past_next_point_ns) {
            }
        }
        began[polls] = began_ns;
        ended[polls] = now_ns();
        if (++polls == kPolls) request_stop();
    }
    static std::uint64_t now_ns() { return Corvale::Platform::monotonic_now_ns().value_or(0); }
    static constexpr std::uint64_t kInterval_ns =
        std::uint64_t{Corvale::Ebbwatch::kPollInterval_ms} * 1'000'000;
    std::array<std::uint64_t, kPolls> began{};
    std::array<std::uint64_t, kPolls> ended{};
    std::size_t polls = 0;
};

// Each poll waits for the first point of the grid after the loop's start or the previous poll's
// end: never before it, and a poll that overran its slot skips to the next point.
TEST_F(Worker_Test, PollsWaitForTheNextPointOfTheSharedGrid) {
    Grid_Recording_Worker worker(std::make_unique<Fake_Memory_Probe>(figures));
    worker.set_alarm_function(&count_alarm);
    ASSERT_TRUE(Corvale::Platform::monotonic_now_ns().has_value());
    const std::uint64_t loop_began_ns = Grid_Recording_Worker::now_ns();
    worker.run();
    ASSERT_EQ(worker.polls, Grid_Recording_Worker::kPolls);
    std::uint64_t previous_end_ns = loop_began_ns;
    for (std::size_t i = 0; i < Grid_Recording_Worker::kPolls; ++i) {
        EXPECT_GE(worker.began[i], next_grid_point_ns(previous_end_ns, Grid_Recording_Worker::kInterval_ns))
            << "poll " << i << " came before its grid point";
        previous_end_ns = worker.ended[i];
    }
}

TEST_F(Worker_Test, StopBeforeTheLoopStartsMeansNoPoll) {
    auto worker = make_worker();
    worker->set_alarm_function(&count_alarm);
    worker->request_stop();
    worker->start();
    worker->wait_until_finished();
    ASSERT_TRUE(worker->is_finished());
    EXPECT_EQ(worker->polls.get(), 0);
    EXPECT_EQ(figures->reads.load(), 0);
}

TEST_F(Worker_Test, BlockingAlarmHoldsTheStopUntilItReturns) {
    auto worker = make_worker();
    figures->set(kInstalled_bytes, 0);
    alarm_blocks = true;
    worker->set_alarm_function(&blocking_alarm);
    worker->start();
    ASSERT_TRUE(alarm_calls.wait_for_at_least(1));
    worker->request_stop();
    // The worker is inside the alarm function, so its loop cannot have ended.
    EXPECT_FALSE(worker->is_finished());
    alarm_gate.open();
    worker->wait_until_finished();
    ASSERT_TRUE(worker->is_finished());
    EXPECT_EQ(alarm_calls.get(), 1);
}

TEST_F(Worker_Test, FailedQueryOnTheThreadIsReportedAndEndsTheLoop) {
    auto worker = make_worker();
    figures->fails = true;
    worker->set_alarm_function(&count_alarm);
    testing::internal::CaptureStdout();
    Corvale::Platform::forget_console();
    worker->start();
    worker->wait_until_finished();
    const bool finished = worker->is_finished();
    const std::string output = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(finished);
    EXPECT_EQ(output, "Failed to retrieve memory status.\n");
    EXPECT_EQ(worker->polls.get(), 0) << "the poll that threw never completed";
    EXPECT_EQ(alarm_calls.get(), 0);
}

#ifdef __GLIBC__
// How an alarm function leaves the worker's thread without returning.
struct Thread_Exit_Case {
    const char* name;
    void (*alarm)();
};

void PrintTo(const Thread_Exit_Case& c, std::ostream* out) { *out << c.name; }

std::atomic<bool> thread_left_by_alarm{false};

void alarm_calling_pthread_exit() {
    thread_left_by_alarm = true;
    pthread_exit(nullptr);
}

void alarm_cancelling_its_thread() {
    thread_left_by_alarm = true;
    pthread_cancel(pthread_self());
    pthread_testcancel();
}

class Thread_Left_By_Alarm : public Worker_Test, public testing::WithParamInterface<Thread_Exit_Case> {};

// glibc unwinds the thread with an exception the worker must let through; swallowed, glibc aborted
// the host ("FATAL: exception not rethrown"). The loop's end is still reported.
TEST_P(Thread_Left_By_Alarm, EndsTheLoopWithoutAbortingTheHost) {
    thread_left_by_alarm = false;
    auto worker = make_worker();
    figures->set(kInstalled_bytes, 0);
    worker->set_alarm_function(GetParam().alarm);
    worker->start();
    worker->wait_until_finished();
    EXPECT_TRUE(worker->is_finished());
    EXPECT_TRUE(thread_left_by_alarm.load());
    EXPECT_EQ(worker->polls.get(), 0) << "the poll that left the thread never completed";
}

INSTANTIATE_TEST_SUITE_P(Ways, Thread_Left_By_Alarm,
                         testing::Values(Thread_Exit_Case{"PthreadExit", &alarm_calling_pthread_exit},
                                         Thread_Exit_Case{"Cancellation", &alarm_cancelling_its_thread}),
                         [](const testing::TestParamInfo<Thread_Exit_Case>& c) { return std::string(c.param.name); });
#endif

TEST_F(Worker_Test, ThreadThatCannotStartIsReportedByStart) {
    auto worker = make_worker();
    Corvale::Testing::Hooks_Override<Corvale::Ebbwatch::Worker_Hooks> hooks{
        Corvale::Ebbwatch::writable_worker_hooks()};
    hooks->start_thread = [](Corvale::Platform::Thread_Start&, std::size_t) noexcept {
        return Corvale::Platform::kThreadStartFailed;
    };
    EXPECT_THROW(worker->start(), Ebbwatch_Worker_Exception);
}

}  // namespace
