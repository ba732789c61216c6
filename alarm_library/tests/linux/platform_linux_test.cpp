// The diagnostic line on Linux: after the host's buffered output, in UTF-8, the stream untouched,
// and never into a file the host opened under descriptor 1 later; the sleep, which a sandbox that
// refuses some sleeping calls must not turn into a spin; and the worker's thread: its signals, its
// timer slack and its stack.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <future>
#include <ostream>
#include <thread>
#include <vector>
#include <memory>
#include <optional>
#include <string>

#include "alarm_pace.h"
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
    Corvale::Platform::Thread_Start start{};
    std::promise<void> seen;
};

void look_at_own_thread(void* view_cell) {
    auto* view = static_cast<Thread_View*>(view_cell);
    pthread_sigmask(SIG_SETMASK, nullptr, &view->own_mask);
    view->timer_slack_ns = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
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
        view.start = Corvale::Platform::Thread_Start{&look_at_own_thread, &view, {}};
        started = Corvale::Platform::start_detached_thread(view.start, Corvale::Ebbwatch::kWorkerStack_bytes) !=
                  Corvale::Platform::kThreadStartFailed;
    });
    starter.join();
    return started && view.seen.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

// The worker blocks the asynchronous signals only: a fault of its own reaches the host's handler
// (before, every signal was blocked and a SIGSEGV in the alarm function killed the host). In the
// host's code it has the host's mask, so a process started there is not deaf to SIGTERM.
TEST(Worker_Thread, BlocksOnlyAsynchronousSignalsAndRunsHostCodeUnderTheStartersMask) {
    Thread_View view;
    ASSERT_TRUE(view_thread_started_by_host(view));
    for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
        EXPECT_EQ(sigismember(&view.own_mask, signal), 0) << strsignal(signal) << " blocked in the worker";
        EXPECT_EQ(sigismember(&view.mask_in_host_code, signal), 0) << strsignal(signal);
    }
    for (const int signal : {SIGTERM, SIGINT, SIGUSR1, SIGCHLD, SIGALRM}) {
        EXPECT_EQ(sigismember(&view.own_mask, signal), 1) << strsignal(signal) << " open in the worker";
    }
    EXPECT_EQ(sigismember(&view.mask_in_host_code, SIGUSR1), 1) << "the starter's own block was lost";
    for (const int signal : {SIGTERM, SIGINT, SIGCHLD}) {
        EXPECT_EQ(sigismember(&view.mask_in_host_code, signal), 0) << strsignal(signal) << " blocked in host code";
    }
    EXPECT_EQ(sigismember(&view.mask_after_host_code, SIGTERM), 1) << "the worker's mask came not back";
}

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

}  // namespace
