// The diagnostic line on Linux: after the host's buffered output, in UTF-8, the stream untouched,
// and never into a file the host opened under descriptor 1 later; the sleep, which a sandbox that
// refuses some sleeping calls must not turn into a spin; and the worker's thread: its signals, its
// timer slack and its stack.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>
#include <memory>
#include <optional>
#include <string>

#include "alarm_pace.h"
#include "ebbwatch/ebbwatch.h"
#include "fake_memory_probe.h"
#include "platform.h"
#include "seccomp_child.h"
#include "user_emulation.h"

// AddressSanitizer keeps SIGSEGV for itself unless told to let the program's handler have it, as
// the fault test's host installs one. Ignored without AddressSanitizer.
extern "C" const char* __asan_default_options() { return "allow_user_segv_handler=1"; }

namespace {

using namespace Corvale::Testing;

TEST(Console_Line, FollowsTheHostsBufferedOutputAndLeavesItsOrientationAlone) {
    testing::internal::CaptureStdout();
    std::fputs("host text without a line end, ", stdout);
    const int orientation_before = std::fwide(stdout, 0);
    Corvale::Platform::write_console_line(L"Failed to retrieve memory status.\n");
    const int orientation_after = std::fwide(stdout, 0);
    std::fputs("more host text\n", stdout);
    std::fflush(stdout);
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(output, "host text without a line end, Failed to retrieve memory status.\nmore host text\n");
    EXPECT_EQ(orientation_after, orientation_before);
}

TEST(Console_Line, EncodesWideTextAsUtf8) {
    testing::internal::CaptureStdout();
    Corvale::Platform::write_console_line(L"\u00e9\u20ac\U0001F600\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\n");
}

TEST(Console_Line, LongLinesArriveWhole) {
    const std::wstring line = std::wstring(1000, L'x') + L"\n";
    testing::internal::CaptureStdout();
    Corvale::Platform::write_console_line(line.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(1000, 'x') + "\n");
}

constexpr std::uint32_t kSleep_ms = 20;

// The C library's nanosleep is clock_nanosleep underneath: a sandbox that refuses the one refuses
// both.
class Sleep_Without_Clock_Nanosleep : public testing::TestWithParam<int> {};

TEST_P(Sleep_Without_Clock_Nanosleep, SleepsItsTime) {
    const Child_Outcome outcome = run_refusing(kClockNanosleepCall, GetParam(), [] {
        const auto started = std::chrono::steady_clock::now();
        if (!Corvale::Platform::sleep_ms(kSleep_ms)) return 2;
        return std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(kSleep_ms) ? 0 : 1;
    });
    ASSERT_TRUE(outcome.ran);
    if (!outcome.filtered) GTEST_SKIP() << "no seccomp filter can be installed here";
    ASSERT_EQ(outcome.signal, 0) << "the child hung or crashed";
    EXPECT_NE(outcome.exit_code, 2) << "sleep_ms reported no way of sleeping";
    EXPECT_EQ(outcome.exit_code, 0) << "sleep_ms returned early";
}

INSTANTIATE_TEST_SUITE_P(Refusals, Sleep_Without_Clock_Nanosleep, testing::Values(ENOSYS, EPERM),
                         [](const testing::TestParamInfo<int>& c) {
                             return std::string(c.param == ENOSYS ? "NotImplemented" : "NotPermitted");
                         });

// A sandbox's refusals of the worker's sleeping calls.
struct Worker_Refusal_Case {
    const char* name;
    Syscalls refused;
    int error;
};

void PrintTo(const Worker_Refusal_Case& c, std::ostream* out) { *out << c.name; }

class Worker_Wait_Refused : public testing::TestWithParam<Worker_Refusal_Case> {};

// The worker's wait between polls, whichever calls are refused: between two alarms it sleeps until
// the next point of the poll grid, where a wait that gives up at once made it call the alarm
// function some 160,000 times a second. The first alarm may come late in its slot, so the
// kPacedAlarms waits after it span more than kPacedAlarms - 1 intervals, however late it came.
TEST_P(Worker_Wait_Refused, KeepsTheWorkersPace) {
    const Worker_Refusal_Case& c = GetParam();
    const Child_Outcome outcome = run_refusing(c.refused, c.error, [] {
        auto figures = std::make_shared<Fake_Figures>();
        figures->set(1'000'000, 0);
        Corvale::Ebbwatch::Ebbwatch_Worker worker(std::make_unique<Fake_Memory_Probe>(figures));
        const std::chrono::nanoseconds between = time_between_alarms(worker);
        std::printf("%d alarms in %lld ns\n", kPacedAlarms, static_cast<long long>(between.count()));
        if (between.count() < 0) return 2;
        const auto interval = std::chrono::milliseconds(Corvale::Ebbwatch::kPollInterval_ms);
        return between > (kPacedAlarms - 1) * interval ? 0 : 1;
    });
    ASSERT_TRUE(outcome.ran);
    if (!outcome.filtered) GTEST_SKIP() << "no seccomp filter can be installed here";
    ASSERT_EQ(outcome.signal, 0) << "the child hung or crashed";
    EXPECT_EQ(outcome.exit_code, 0) << outcome.output;
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, Worker_Wait_Refused,
    testing::Values(Worker_Refusal_Case{"ClockNanosleepNotImplemented", kClockNanosleepCall, ENOSYS},
                    Worker_Refusal_Case{"ClockNanosleepNotPermitted", kClockNanosleepCall, EPERM},
                    Worker_Refusal_Case{"WakeableFutexWaitNotPermitted", kTimedFutexWait, EPERM},
                    Worker_Refusal_Case{"WakeableFutexWaitTryAgain", kTimedFutexWait, EAGAIN},
                    Worker_Refusal_Case{"WakeableFutexWaitInterrupted", kTimedFutexWait, EINTR},
                    Worker_Refusal_Case{"WakeableFutexWaitReturnsAtOnce", kTimedFutexWait, 0},
                    Worker_Refusal_Case{"AllButPselect", kTimedFutexWait + kClockNanosleepCall + kNanosleepCall +
                                                             kPpollCall, ENOSYS}),
    [](const testing::TestParamInfo<Worker_Refusal_Case>& c) { return std::string(c.param.name); });

// With every sleeping call refused the worker says so once and ends its loop rather than spin.
TEST(Worker_Wait_Refused_Entirely, ReportsOnceAndEndsTheLoop) {
    const Child_Outcome outcome = run_refusing(
        kTimedFutexWait + kClockNanosleepCall + kNanosleepCall + kPpollCall + kSelectCalls, EPERM, [] {
            auto figures = std::make_shared<Fake_Figures>();
            figures->set(1'000'000, 0);
            Corvale::Ebbwatch::Ebbwatch_Worker worker(std::make_unique<Fake_Memory_Probe>(figures));
            return time_between_alarms(worker).count() < 0 && !worker.is_finished() ? 1 : 0;
        });
    ASSERT_TRUE(outcome.ran);
    if (!outcome.filtered) GTEST_SKIP() << "no seccomp filter can be installed here";
    ASSERT_EQ(outcome.signal, 0) << "the child hung or crashed";
    EXPECT_EQ(outcome.output, "Failed to sleep between memory polls: every sleeping call was refused.\n");
}

constexpr std::uint64_t kHour_ns = 3'600'000'000'000;
constexpr std::uint64_t kShortWait_ns = 2'000'000;

std::uint64_t now_ns() {
    const std::optional<std::uint64_t> now = Corvale::Platform::monotonic_now_ns();
    if (!now) ADD_FAILURE() << "CLOCK_MONOTONIC cannot be read";
    return now.value_or(0);
}

// The wait to an absolute deadline: never back before it, at once for a deadline already past or a
// flag already raised, and cut short by a raise.
TEST(Wake_Flag_Deadline, TimesOutNoEarlierThanTheDeadline) {
    Corvale::Platform::Wake_Flag flag;
    const std::uint64_t deadline_ns = now_ns() + kShortWait_ns;
    EXPECT_EQ(flag.wait_until_ns(deadline_ns), Corvale::Platform::Wait_Outcome::timed_out);
    EXPECT_GE(now_ns(), deadline_ns);
}

TEST(Wake_Flag_Deadline, PastDeadlineTimesOut) {
    Corvale::Platform::Wake_Flag flag;
    EXPECT_EQ(flag.wait_until_ns(0), Corvale::Platform::Wait_Outcome::timed_out);
    EXPECT_EQ(flag.wait_until_ns(now_ns() - 1), Corvale::Platform::Wait_Outcome::timed_out);
}

TEST(Wake_Flag_Deadline, RaisedFlagEndsTheWaitAtOnce) {
    Corvale::Platform::Wake_Flag flag;
    flag.raise();
    EXPECT_EQ(flag.wait_until_ns(now_ns() + kHour_ns), Corvale::Platform::Wait_Outcome::raised);
}

TEST(Wake_Flag_Deadline, RaiseCutsAnHoursWaitShort) {
    Corvale::Platform::Wake_Flag flag;
    auto outcome = std::async(std::launch::async, [&] { return flag.wait_until_ns(now_ns() + kHour_ns); });
    flag.raise();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the raise did not end the wait";
    EXPECT_EQ(outcome.get(), Corvale::Platform::Wait_Outcome::raised);
}

// What a thread that start_detached_thread started saw of itself.
struct Thread_View {
    sigset_t own_mask{};
    sigset_t mask_in_host_code{};
    sigset_t mask_after_host_code{};
    int timer_slack_ns = -1;
    int policy = -1;
    int nice = -100;
    char name[16] = {};
    // Where the starter is put before it starts the thread.
    std::function<bool()> set_up_starter = [] { return true; };
    bool starter_set_up = false;
    Corvale::Platform::Thread_Start start{};
    std::promise<void> seen;
};

void look_at_own_thread(void* view_cell) {
    auto* view = static_cast<Thread_View*>(view_cell);
    pthread_sigmask(SIG_SETMASK, nullptr, &view->own_mask);
    view->timer_slack_ns = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    Corvale::Platform::prepare_worker_thread();
    sched_param parameters{};
    pthread_getschedparam(pthread_self(), &view->policy, &parameters);
    errno = 0;
    view->nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    pthread_getname_np(pthread_self(), view->name, sizeof view->name);
    {
        const Corvale::Platform::Host_Code_Scope host_code(view->start);
        pthread_sigmask(SIG_SETMASK, nullptr, &view->mask_in_host_code);
    }
    pthread_sigmask(SIG_SETMASK, nullptr, &view->mask_after_host_code);
    view->seen.set_value();
}

// A starter with a 200 ms timer slack and SIGUSR1 blocked, as a host's thread may be.
constexpr unsigned long kStartersTimerSlack_ns = 200'000'000;

// Starts a thread from a host-like starter and waits until it has looked at itself.
bool view_thread_started_by_host(Thread_View& view) {
    bool started = false;
    std::thread starter([&] {
        sigset_t host_mask;
        sigemptyset(&host_mask);
        sigaddset(&host_mask, SIGUSR1);
        pthread_sigmask(SIG_SETMASK, &host_mask, nullptr);
        ::prctl(PR_SET_TIMERSLACK, kStartersTimerSlack_ns, 0, 0, 0);
        view.starter_set_up = view.set_up_starter();
        if (!view.starter_set_up) return;
        view.start = Corvale::Platform::Thread_Start{&look_at_own_thread, &view, {}};
        started = Corvale::Platform::start_detached_thread(view.start, Corvale::Ebbwatch::kWorkerStack_bytes) !=
                  Corvale::Platform::kThreadStartFailed;
    });
    starter.join();
    return started && view.seen.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

// The worker blocks the asynchronous signals only: a fault of its own reaches the host's handler
// (before, every signal was blocked and a SIGSEGV in the alarm function killed the host). In the
// host's code too it keeps them blocked: a signal the host blocks on its own threads after entrance
// must not be taken there (before, it had its starter's mask, and a host reading SIGTERM from a
// signalfd was killed by it).
TEST(Worker_Thread, BlocksOnlyAsynchronousSignalsAlsoInHostCode) {
    Thread_View view;
    ASSERT_TRUE(view_thread_started_by_host(view));
    for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
        EXPECT_EQ(sigismember(&view.own_mask, signal), 0) << strsignal(signal) << " blocked in the worker";
        EXPECT_EQ(sigismember(&view.mask_in_host_code, signal), 0) << strsignal(signal);
    }
    for (const int signal : {SIGTERM, SIGINT, SIGUSR1, SIGCHLD, SIGALRM, SIGPIPE}) {
        EXPECT_EQ(sigismember(&view.own_mask, signal), 1) << strsignal(signal) << " open in the worker";
        EXPECT_EQ(sigismember(&view.mask_in_host_code, signal), 1) << strsignal(signal) << " open in host code";
        EXPECT_EQ(sigismember(&view.mask_after_host_code, signal), 1) << strsignal(signal);
    }
}

// The worker's name, and its scheduling whatever its starter's: a SCHED_IDLE or nice-19 starter
// gave a worker that made a fifth of the alarms of a normal one on a busy machine.
struct Starter_Case {
    const char* name;
    bool (*set_up)();  // false: the starter could not be put so here (the test is skipped)
};

void PrintTo(const Starter_Case& c, std::ostream* out) { *out << c.name; }

// True when this process may take a thread from nice 19 back to 0: without CAP_SYS_NICE or a high
// enough RLIMIT_NICE the worker keeps its starter's nice value, as documented.
bool may_raise_nice() {
    bool allowed = false;
    std::thread probe([&] {
        const id_t self = static_cast<id_t>(::gettid());
        allowed = ::setpriority(PRIO_PROCESS, self, 19) == 0 && ::setpriority(PRIO_PROCESS, self, 0) == 0;
    });
    probe.join();
    return allowed;
}

class Worker_Scheduling : public testing::TestWithParam<Starter_Case> {};

TEST_P(Worker_Scheduling, IsNormalAndNamedWhateverTheStarters) {
    if (!may_raise_nice()) GTEST_SKIP() << "this process may not raise a thread's nice value (no CAP_SYS_NICE)";
    Thread_View view;
    view.set_up_starter = GetParam().set_up;
    const bool started = view_thread_started_by_host(view);
    if (!view.starter_set_up) GTEST_SKIP() << "the starter could not be put at " << GetParam().name << " here";
    ASSERT_TRUE(started);
    EXPECT_EQ(view.policy, SCHED_OTHER);
    EXPECT_EQ(view.nice, 0);
    EXPECT_STREQ(view.name, Corvale::Platform::kWorkerThreadName);
}

bool set_starter_policy(int policy, int priority) {
    sched_param parameters{};
    parameters.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), policy, &parameters) == 0;
}

INSTANTIATE_TEST_SUITE_P(
    Starters, Worker_Scheduling,
    testing::Values(Starter_Case{"Normal", [] { return true; }},
                    Starter_Case{"Idle", [] { return set_starter_policy(SCHED_IDLE, 0); }},
                    Starter_Case{"Batch", [] { return set_starter_policy(SCHED_BATCH, 0); }},
                    Starter_Case{"Nice19",
                                 [] {
                                     return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19) == 0;
                                 }},
                    Starter_Case{"IdleAtNice19",
                                 [] {
                                     return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19) == 0 &&
                                            set_starter_policy(SCHED_IDLE, 0);
                                 }},
                    Starter_Case{"RealTimeFifo", [] { return set_starter_policy(SCHED_FIFO, 1); }},
                    Starter_Case{"RealTimeRoundRobin", [] { return set_starter_policy(SCHED_RR, 1); }}),
    [](const testing::TestParamInfo<Starter_Case>& c) { return std::string(c.param.name); });

// The worker's timer slack is the kernel's default, not its starter's: a 200 ms slack inherited from
// the thread that called entrance made the 10 ms poll about 200 ms (alarms fell from 97 a second to 5).
TEST(Worker_Thread, HasTheKernelsDefaultTimerSlack) {
    Thread_View view;
    ASSERT_TRUE(view_thread_started_by_host(view));
    EXPECT_EQ(view.timer_slack_ns, 50'000);
}

// Child side: a host with a SIGSEGV handler whose worker thread faults; the handler ends the child
// with 42.
[[noreturn]] void fault_on_a_worker_thread() {
    struct sigaction handler{};
    handler.sa_handler = [](int) { ::_exit(42); };
    sigaction(SIGSEGV, &handler, nullptr);
    sigaction(SIGILL, &handler, nullptr);
    // A page that faults when written: a plain SIGSEGV, which no sanitizer takes for its own error.
    static void* const forbidden = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    static Corvale::Platform::Thread_Start start{[](void*) { *static_cast<volatile int*>(forbidden) = 1; },
                                                 nullptr,
                                                 {}};
    Corvale::Platform::start_detached_thread(start, Corvale::Ebbwatch::kWorkerStack_bytes);
    for (;;) ::pause();
}

// A fault on the worker's thread reaches the host's handler instead of killing the process.
TEST(Worker_Thread, FaultReachesTheHostsHandler) {
    EXPECT_EXIT(fault_on_a_worker_thread(), testing::ExitedWithCode(42), "");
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

// What an alarm function is promised of the worker's stack.
constexpr std::size_t kPromisedAlarmStack_bytes = Corvale::Ebbwatch::kAlarmFunctionStack_bytes;

constexpr const char* kStaticTlsChildMark = "EBBWATCH_TEST_STATIC_TLS_CHILD";

// Child side: the stack left below the thread's entry, and 200 KiB of it used. Exit code 0 when
// both hold.
int measure_worker_stack() {
    static std::promise<std::size_t> usable_bytes;
    static Corvale::Platform::Thread_Start start{
        [](void*) {
            pthread_attr_t attributes;
            void* lowest = nullptr;
            std::size_t size_bytes = 0;
            if (pthread_getattr_np(pthread_self(), &attributes) != 0) return usable_bytes.set_value(0);
            pthread_attr_getstack(&attributes, &lowest, &size_bytes);
            pthread_attr_destroy(&attributes);
            volatile char top = 0;
            const auto top_address = reinterpret_cast<std::uintptr_t>(&top);
            use_stack(top_address, 200 * 1024);
            usable_bytes.set_value(top_address - reinterpret_cast<std::uintptr_t>(lowest));
        },
        nullptr,
        {}};
    if (Corvale::Platform::start_detached_thread(start, Corvale::Ebbwatch::kWorkerStack_bytes) ==
        Corvale::Platform::kThreadStartFailed)
        return 2;
    const std::size_t usable = usable_bytes.get_future().get();
    std::printf("usable stack below the thread's entry: %zu bytes\n", usable);
    return usable >= kPromisedAlarmStack_bytes + Corvale::Ebbwatch::kWorkerOwnStack_bytes / 2 ? 0 : 1;
}

// glibc carves the static TLS, and the surplus its tunables ask for, out of the thread's stack: the
// worker's stack is sized with it, so the alarm function keeps what it is promised. (Before, with
// a 128 KiB surplus an alarm function using 200 KiB crashed the host.)
TEST(Worker_Thread, StackHoldsThePromiseWhateverTheStaticTlsSurplus) {
    if (std::getenv(kStaticTlsChildMark) != nullptr) std::exit(measure_worker_stack());
    // The test starts its own program again; an emulator without a handler for the program's
    // architecture cannot, and is told by the system calls it shows.
    const std::string emulated = Corvale::Testing::syscall_numbers_unseen();
    if (!emulated.empty()) GTEST_SKIP() << "this program cannot be started again here: " << emulated;
    const std::string filter =
        std::string("--gtest_filter=") + testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() +
        "." + testing::UnitTest::GetInstance()->current_test_info()->name();
    std::vector<std::string> environment{std::string(kStaticTlsChildMark) + "=1",
                                         "GLIBC_TUNABLES=glibc.rtld.optional_static_tls=131072"};
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (std::strncmp(*variable, "GLIBC_TUNABLES=", 15) != 0) environment.emplace_back(*variable);
    }
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::vector<char*> argv{self.data(), const_cast<char*>(filter.c_str()), nullptr};
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "less stack than promised under a raised static TLS surplus";
}

// Descriptor 1 as a daemon leaves it: closed, or its data file opened under the number after the
// watch began.
struct Console_Case {
    const char* name;
    bool closed_when_remembered;
};

void PrintTo(const Console_Case& c, std::ostream* out) { *out << c.name; }

class Console_Taken_Over : public testing::TestWithParam<Console_Case> {};

// The line is dropped rather than written into the host's data file (before, "Failed to retrieve
// memory status." landed in it).
TEST_P(Console_Taken_Over, LineIsNotWrittenIntoTheFileNowUnderDescriptorOne) {
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    const int console = ::memfd_create("console", MFD_CLOEXEC);
    ASSERT_GE(console, 0);
    if (GetParam().closed_when_remembered) {
        ::close(STDOUT_FILENO);
    } else {
        ::dup2(console, STDOUT_FILENO);
    }
    Corvale::Platform::remember_console();
    Corvale::Platform::write_console_line(L"while the console is the console\n");
    ::close(STDOUT_FILENO);
    const int data_file = ::memfd_create("data", 0);  // takes the lowest free number
    const int data_descriptor = data_file == STDOUT_FILENO ? data_file : ::dup2(data_file, STDOUT_FILENO);
    Corvale::Platform::write_console_line(L"Failed to retrieve memory status.\n");
    struct stat data{};
    ::fstat(STDOUT_FILENO, &data);
    struct stat console_file{};
    ::fstat(console, &console_file);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    if (data_file != data_descriptor) ::close(data_file);
    ::close(console);
    Corvale::Platform::forget_console();
    EXPECT_EQ(data_descriptor, STDOUT_FILENO);
    EXPECT_EQ(data.st_size, 0) << "the library's line went into the host's file";
    EXPECT_EQ(console_file.st_size,
              GetParam().closed_when_remembered ? 0 : static_cast<off_t>(std::strlen("while the console is the console\n")));
}

INSTANTIATE_TEST_SUITE_P(Daemons, Console_Taken_Over,
                         testing::Values(Console_Case{"DataFileOpenedAfterEntrance", false},
                                         Console_Case{"ClosedAtEntrance", true}),
                         [](const testing::TestParamInfo<Console_Case>& c) { return std::string(c.param.name); });

// A gate between the test's main thread and the alarm function on the worker's thread, for the
// children below: the alarm function says it runs and waits to be let go.
struct Alarm_Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int alarms_entered = 0;
    int alarms_released = 0;

    // Alarm function side: counts itself in, waits until the test lets it go.
    void enter_and_wait() {
        std::unique_lock lock(mutex);
        const int number = ++alarms_entered;
        changed.notify_all();
        changed.wait(lock, [&] { return alarms_released >= number; });
    }
    void wait_for_alarm(int number) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return alarms_entered >= number; });
    }
    void release(int number) {
        {
            std::lock_guard lock(mutex);
            alarms_released = number;
        }
        changed.notify_all();
    }
};

Alarm_Gate* signal_gate = nullptr;

// The figures of a machine out of memory, so that the alarm function is called at every poll.
constexpr std::uint64_t kLowInstalled_bytes = 1'000'000;

// Ends a child that hangs (a signal that never reaches its signalfd, a cancel that never takes
// effect), so that the test fails instead of hanging.
constexpr unsigned kChildDeadline_s = 30;

// Exit codes of the signal child.
constexpr int kWatchNotStarted = 3;
constexpr int kWrongSignal = 4;

// Child side: a host that calls entrance, then blocks SIGTERM and SIGCHLD on its threads and reads
// them from a signalfd, while the alarm function runs again and again. Each signal is sent to the
// process while the alarm function is in the middle of a call, so that the worker's thread is the
// only one that could take it: it must stay pending for the signalfd.
int read_signals_while_the_alarm_runs() {
    ::alarm(kChildDeadline_s);
    auto figures = std::make_shared<Fake_Figures>();
    figures->set(kLowInstalled_bytes, 0);
    Fake_Probe_Services services(figures);
    Alarm_Gate gate;
    signal_gate = &gate;
    if (entrance() != 0) return kWatchNotStarted;
    sigset_t host_signals;
    sigemptyset(&host_signals);
    sigaddset(&host_signals, SIGTERM);
    sigaddset(&host_signals, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &host_signals, nullptr);
    const int signals = ::signalfd(-1, &host_signals, SFD_CLOEXEC);
    if (signals < 0 || !set_call_back_alarm_function([] { signal_gate->enter_and_wait(); })) return kWatchNotStarted;
    constexpr int kRounds = 3;
    for (int round = 1; round <= 2 * kRounds; ++round) {
        gate.wait_for_alarm(round);
        const bool terminate_round = round <= kRounds;
        pid_t child = -1;
        if (terminate_round) {
            ::kill(::getpid(), SIGTERM);
        } else {
            child = ::fork();
            if (child == 0) ::_exit(0);
        }
        signalfd_siginfo taken{};
        const ssize_t got = ::read(signals, &taken, sizeof taken);
        if (child > 0) ::waitpid(child, nullptr, 0);
        if (got != static_cast<ssize_t>(sizeof taken) ||
            taken.ssi_signo != static_cast<std::uint32_t>(terminate_round ? SIGTERM : SIGCHLD)) {
            return kWrongSignal;
        }
        gate.release(round);
    }
    gate.release(1'000'000);
    set_call_back_alarm_function(nullptr);
    return terminate_ebbwatch() ? 0 : 1;
}

// Before, each alarm call switched the worker to the mask its starter had at entrance: a SIGTERM the
// host had blocked since killed it (status 143), and a SIGCHLD was lost.
TEST(Worker_Signals, HostsSignalsBlockedAfterEntranceReachItsSignalfdWhileTheAlarmRuns) {
    EXPECT_EXIT(std::exit(read_signals_while_the_alarm_runs()), testing::ExitedWithCode(0), "");
}

std::atomic<int> forked_child_result{-1};

// The child forked from the alarm function: 0 when its mask is the starter's at entrance (SIGUSR1
// blocked, SIGTERM and SIGCHLD open), 1 otherwise.
void fork_and_look_at_the_childs_mask() {
    if (forked_child_result.load() != -1) return;
    const pid_t child = ::fork();
    if (child == 0) {
        sigset_t mask;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        const bool starters = sigismember(&mask, SIGUSR1) == 1 && sigismember(&mask, SIGTERM) == 0 &&
                              sigismember(&mask, SIGCHLD) == 0 && sigismember(&mask, SIGINT) == 0;
        ::_exit(starters ? 0 : 1);
    }
    int status = 0;
    const bool exited = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status);
    forked_child_result.store(exited ? WEXITSTATUS(status) : 2);
}

// Child side: a host with SIGUSR1 blocked at entrance that blocks SIGTERM after it; the alarm
// function forks.
int fork_from_the_alarm_function() {
    ::alarm(kChildDeadline_s);
    auto figures = std::make_shared<Fake_Figures>();
    figures->set(kLowInstalled_bytes, 0);
    Fake_Probe_Services services(figures);
    sigset_t at_entrance;
    sigemptyset(&at_entrance);
    sigaddset(&at_entrance, SIGUSR1);
    pthread_sigmask(SIG_SETMASK, &at_entrance, nullptr);
    if (entrance() != 0) return kWatchNotStarted;
    sigset_t after;
    sigemptyset(&after);
    sigaddset(&after, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &after, nullptr);
    if (!set_call_back_alarm_function(&fork_and_look_at_the_childs_mask)) return kWatchNotStarted;
    while (forked_child_result.load() == -1) Corvale::Platform::sleep_ms(1);
    terminate_ebbwatch();
    return 10 + forked_child_result.load();
}

// The worker keeps every asynchronous signal blocked in the alarm function, but a process forked
// there gets an ordinary mask: the one the thread that called entrance had.
TEST(Worker_Signals, ProcessForkedInTheAlarmFunctionGetsTheStartersMask) {
    EXPECT_EXIT(std::exit(fork_from_the_alarm_function()), testing::ExitedWithCode(10), "");
}

// Where a cancel request reaches the worker.
enum class Cancel_Mode { while_sleeping, while_the_alarm_computes, from_the_alarm_function };

struct Cancel_Case {
    const char* name;
    Cancel_Mode mode;
};

void PrintTo(const Cancel_Case& c, std::ostream* out) { *out << c.name; }

std::atomic<Cancel_Mode> cancel_mode{Cancel_Mode::while_sleeping};
std::atomic<pthread_t> alarm_thread{};
std::atomic<bool> alarm_seen{false};
std::atomic<bool> cancel_sent{false};

// Records its thread at its first call; then, by mode: returns at once (the worker goes back to
// sleep), computes until the test has sent its cancel request (no cancellation point on the way), or
// cancels its own thread and returns.
void alarm_for_cancel() {
    if (alarm_seen.load()) return;
    alarm_thread.store(pthread_self());
    alarm_seen.store(true);
    switch (cancel_mode.load()) {
        case Cancel_Mode::while_sleeping:
            break;
        case Cancel_Mode::while_the_alarm_computes:
            while (!cancel_sent.load()) {
            }
            break;
        case Cancel_Mode::from_the_alarm_function:
            pthread_cancel(pthread_self());
            break;
    }
}

// Exit codes of the cancel child.
constexpr int kStillWatching = 4;
constexpr int kNotTerminated = 5;

int cancel_the_worker(Cancel_Mode mode) {
    ::alarm(kChildDeadline_s);
    auto figures = std::make_shared<Fake_Figures>();
    figures->set(kLowInstalled_bytes, 0);
    Fake_Probe_Services services(figures);
    cancel_mode.store(mode);
    if (entrance() != 0 || !set_call_back_alarm_function(&alarm_for_cancel)) return kWatchNotStarted;
    while (!alarm_seen.load()) Corvale::Platform::sleep_ms(1);
    if (mode != Cancel_Mode::from_the_alarm_function) pthread_cancel(alarm_thread.load());
    cancel_sent.store(true);
    // The cancelled watch has ended: the host hears so at its next call.
    while (set_call_back_alarm_function(&alarm_for_cancel)) Corvale::Platform::sleep_ms(1);
    if (set_call_back_alarm_function(&alarm_for_cancel)) return kStillWatching;
    return terminate_ebbwatch() ? 0 : kNotTerminated;
}

class Worker_Cancelled : public testing::TestWithParam<Cancel_Case> {};

// Before, the forced unwind started at one of the library's own cancellation points under a
// noexcept frame ("terminate called without an active exception", status 134), or, where none was
// reached, the cancel never took effect.
TEST_P(Worker_Cancelled, EndsTheWatchWithoutAborting) {
    EXPECT_EXIT(std::exit(cancel_the_worker(GetParam().mode)), testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Worker_Cancelled,
    testing::Values(Cancel_Case{"WhileItSleeps", Cancel_Mode::while_sleeping},
                    Cancel_Case{"WhileTheAlarmFunctionComputes", Cancel_Mode::while_the_alarm_computes},
                    Cancel_Case{"FromTheAlarmFunction", Cancel_Mode::from_the_alarm_function}),
    [](const testing::TestParamInfo<Cancel_Case>& c) { return std::string(c.param.name); });

std::atomic<int> entrance_result{-1};

// A host's thread with a cancel request pending calls entrance, which opens the probe's files (open
// is a cancellation point), and then reaches a cancellation point of its own.
void* enter_with_a_cancel_pending(void*) {
    pthread_cancel(pthread_self());
    entrance_result.store(entrance());
    pthread_testcancel();
    entrance_result.store(-2);
    return nullptr;
}

int cancel_a_host_thread_in_entrance() {
    ::alarm(kChildDeadline_s);
    pthread_t host{};
    if (pthread_create(&host, nullptr, &enter_with_a_cancel_pending, nullptr) != 0) return kWatchNotStarted;
    void* result = nullptr;
    pthread_join(host, &result);
    if (result != PTHREAD_CANCELED) return 6;
    if (entrance_result.load() != 0) return 7;
    return terminate_ebbwatch() ? 0 : kNotTerminated;
}

// A cancel request to a host's thread waits until the exported function returns. Before, the forced
// unwind started in the probe's open and met entrance's own catch clause, which aborted the host.
TEST(Exports_Cancelled, ACancelPendingOnTheCallerWaitsUntilEntranceReturns) {
    EXPECT_EXIT(std::exit(cancel_a_host_thread_in_entrance()), testing::ExitedWithCode(0), "");
}

// A pipe whose reader never reads, filled to the brim through a non-blocking file of its own, so
// that the pipe's write end keeps its blocking flags. Closes nothing; -1 on failure.
int full_pipe_write_end() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
    const std::string own_path = "/proc/self/fd/" + std::to_string(ends[1]);
    const int filler = ::open(own_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (filler < 0) return -1;
    const std::vector<char> block(4096, 'h');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    const int full = errno == EAGAIN ? ends[1] : -1;
    ::close(filler);
    return full;
}

// Exit codes of the stalled-output child.
constexpr int kNoPipe = 3;
constexpr int kFlagsChanged = 4;

// A host in a sandbox that refuses every sleeping call, its standard output a full pipe whose
// reader never reads (a supervisor that stopped draining it): the worker's line cannot be written.
// Before, its blocking write held the worker, and terminate_ebbwatch waited for ever.
TEST(Console_Line, StalledOutputNeitherHoldsTheStopNorChangesTheHostsFile) {
    const Child_Outcome outcome = run_refusing(
        kTimedFutexWait + kClockNanosleepCall + kNanosleepCall + kPpollCall + kSelectCalls, EPERM,
        [] {
            const int full = full_pipe_write_end();
            if (full < 0 || ::dup2(full, STDOUT_FILENO) != STDOUT_FILENO) return kNoPipe;
            const int flags_before = ::fcntl(STDOUT_FILENO, F_GETFL);
            if (entrance() != 0) return kNoPipe;
            if (!terminate_ebbwatch()) return 1;
            Corvale::Platform::write_console_line(L"A line into the full pipe from the host's thread.\n");
            return ::fcntl(STDOUT_FILENO, F_GETFL) == flags_before ? 0 : kFlagsChanged;
        },
        kChildDeadline_s);
    ASSERT_TRUE(outcome.ran);
    if (!outcome.filtered) GTEST_SKIP() << "no seccomp filter can be installed here";
    ASSERT_EQ(outcome.signal, 0) << "terminate_ebbwatch hung on the worker's line";
    EXPECT_NE(outcome.exit_code, kNoPipe) << "no full pipe could be made";
    EXPECT_NE(outcome.exit_code, kFlagsChanged) << "the host's open file had its flags changed";
    EXPECT_EQ(outcome.exit_code, 0);
}

// A pipe with room: the line arrives whole and the write end keeps its flags.
TEST(Console_Line, ReachesAPipeWithRoom) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const int saved = ::dup(STDOUT_FILENO);
    std::fflush(stdout);
    ASSERT_EQ(::dup2(ends[1], STDOUT_FILENO), STDOUT_FILENO);
    const int flags_before = ::fcntl(STDOUT_FILENO, F_GETFL);
    Corvale::Platform::write_console_line(L"Failed to retrieve memory status.\n");
    const int flags_after = ::fcntl(STDOUT_FILENO, F_GETFL);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(ends[1]);
    std::string arrived;
    char chunk[256];
    for (ssize_t got; (got = ::read(ends[0], chunk, sizeof chunk)) > 0;)
        arrived.append(chunk, static_cast<std::size_t>(got));
    ::close(ends[0]);
    EXPECT_EQ(arrived, "Failed to retrieve memory status.\n");
    EXPECT_EQ(flags_after, flags_before);
}

}  // namespace
