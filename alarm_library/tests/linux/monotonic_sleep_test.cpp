// Sleeping to a deadline however many of the sleeping calls a sandbox refuses.
#include "monotonic_sleep.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ostream>
#include <string>

#include "seccomp_child.h"

namespace {

using namespace Corvale::Testing;
using Corvale::Platform::monotonic_deadline_after;
using Corvale::Platform::sleep_until;

// A child that sleeps as it should spends at least 3 x 20 = 60 ms, far below the 10 s of
// kSpinDeadline_s, so being ended by that limit points to a spin and not to a slow sleep.
constexpr std::uint32_t kSleep_ms = 20;
constexpr int kSleeps = 3;

// Reads the clock itself, so that the child does not rely on what sleep_until says about its own
// sleep.
bool is_past(const timespec& deadline) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Nanoseconds count only when the seconds are equal: a deadline of 5 s + 990,000,000 ns is
    // past at 6 s + 10,000,000 ns although the nanoseconds are fewer. Exactly at the deadline
    // counts as past.
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// What each exit code of the child below means.
constexpr const char* kSleepFailures[] = {nullptr, "the clock could not be read",
                                          "sleep_until reported no way of sleeping",
                                          "sleep_until returned before its deadline"};

// Child side: sleeps kSleeps times to a deadline kSleep_ms away; the exit code says what went wrong.
int sleep_to_deadlines() {
    // The first failure ends the loop, so the exit code names the first thing that went wrong.
    for (int sleep = 0; sleep < kSleeps; ++sleep) {
        // Every round needs a new deadline: the previous one has already passed and would leave
        // nothing to sleep for.
        timespec deadline{};
        // The codes returned here are indexes into kSleepFailures, so a new code needs its text at
        // the same position there.
        if (!monotonic_deadline_after(kSleep_ms, deadline)) return 1;
        if (!sleep_until(deadline)) return 2;
        if (!is_past(deadline)) return 3;
    }
    return 0;
}

// The same on a wake word that nobody changes: only the deadline may end each sleep.
int sleep_on_word_to_deadlines() {
    // The word holds 0 and each sleep below is given 0 along with it, so the two agree throughout
    // and no change of the word can end a sleep.
    const std::atomic<std::uint32_t> word{0};
    for (int sleep = 0; sleep < kSleeps; ++sleep) {
        timespec deadline{};
        if (!monotonic_deadline_after(kSleep_ms, deadline)) return 1;
        // Only a refusal is told apart here. Any other outcome goes on to the clock check, so a
        // false wake-up before the deadline ends as 3, not 2.
        if (sleep_until(deadline, &word, 0) == Corvale::Platform::Sleep_Outcome::refused) return 2;
        if (!is_past(deadline)) return 3;
    }
    return 0;
}

// A child that tries the same refused call again and again never reaches its deadlines: it is ended
// by SIGALRM after this long instead of the default minute.
constexpr unsigned kSpinDeadline_s = 10;

// One sandbox: the calls it refuses and the errno they fail with, where 0 makes them return at
// once as if they had succeeded. The name becomes part of the test's name, so it must be unique
// within its suite and hold only letters, digits and underscores.
struct Refusal_Case {
    const char* name;
    Syscalls refused;
    int error;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Refusal_Case. Without it a failing case would be printed as raw bytes.
void PrintTo(const Refusal_Case& c, std::ostream* out) { *out << c.name; }

class Sleep_Refused : public testing::TestWithParam<Refusal_Case> {};

TEST_P(Sleep_Refused, StillSleepsToTheDeadline) {
    const Refusal_Case& c = GetParam();
    const Child_Outcome outcome = run_refusing(c.refused, c.error, &sleep_to_deadlines);
    ASSERT_TRUE(outcome.ran);
    // Without the filter no call was refused, so a pass would prove nothing: the test is skipped
    // instead.
    if (!outcome.filtered) GTEST_SKIP() << "no seccomp filter can be installed here";
    ASSERT_EQ(outcome.signal, 0) << "the child hung or crashed";
    ASSERT_GE(outcome.exit_code, 0);
    // An ASSERT, as the test must stop here before an unknown code is used as an index: the table
    // has four entries, for codes 0 to 3.
    ASSERT_LT(static_cast<std::size_t>(outcome.exit_code), std::size(kSleepFailures));
    // The message is evaluated only on failure, so the null entry for code 0 is never streamed.
    EXPECT_EQ(outcome.exit_code, 0) << kSleepFailures[outcome.exit_code];
}

// Each case refuses one call more, down to the futex wait.
INSTANTIATE_TEST_SUITE_P(
    Calls, Sleep_Refused,
    testing::Values(Refusal_Case{"ClockNanosleepNotImplemented", kClockNanosleepCall, ENOSYS},
                    Refusal_Case{"ClockNanosleepNotPermitted", kClockNanosleepCall, EPERM},
                    Refusal_Case{"AndNanosleep", kClockNanosleepCall + kNanosleepCall, EPERM},
                    Refusal_Case{"AndPpoll", kClockNanosleepCall + kNanosleepCall + kPpollCall, ENOSYS},
                    Refusal_Case{"AndSelect",
                                 kClockNanosleepCall + kNanosleepCall + kPpollCall + kSelectCalls, EPERM}),
    [](const testing::TestParamInfo<Refusal_Case>& c) { return std::string(c.param.name); });

// Errors a filter may answer for a sleeping call besides ENOSYS and EPERM, and 0 without sleeping:
// none may be taken for a wake-up or the deadline, nor tried again at once for ever.
class Sleep_Answered : public testing::TestWithParam<Refusal_Case> {};

TEST_P(Sleep_Answered, SleepsToTheDeadlineWithoutAWord) {
    const Refusal_Case& c = GetParam();
    // Same child as in Sleep_Refused, but with the short limit, since an error such as EINTR
    // invites an immediate retry.
    const Child_Outcome outcome = run_refusing(c.refused, c.error, &sleep_to_deadlines, kSpinDeadline_s);
    ASSERT_TRUE(outcome.ran);
    if (!outcome.filtered) GTEST_SKIP() << "no seccomp filter can be installed here";
    ASSERT_EQ(outcome.signal, 0) << "the child spun on one call until it was ended";
    ASSERT_GE(outcome.exit_code, 0);
    ASSERT_LT(static_cast<std::size_t>(outcome.exit_code), std::size(kSleepFailures));
    EXPECT_EQ(outcome.exit_code, 0) << kSleepFailures[outcome.exit_code];
}

TEST_P(Sleep_Answered, SleepsToTheDeadlineOnAWord) {
    const Refusal_Case& c = GetParam();
    // Runs the same cases with a wake word, where the outcome comes from the overload that can
    // also report a wake-up.
    const Child_Outcome outcome =
        run_refusing(c.refused, c.error, &sleep_on_word_to_deadlines, kSpinDeadline_s);
    ASSERT_TRUE(outcome.ran);
    if (!outcome.filtered) GTEST_SKIP() << "no seccomp filter can be installed here";
    ASSERT_EQ(outcome.signal, 0) << "the child spun on one call until it was ended";
    ASSERT_GE(outcome.exit_code, 0);
    ASSERT_LT(static_cast<std::size_t>(outcome.exit_code), std::size(kSleepFailures));
    EXPECT_EQ(outcome.exit_code, 0) << kSleepFailures[outcome.exit_code];
}

// Each row runs under both tests above, so the ten rows make twenty tests. Sums of call sets
// refuse them together with the same error; the last row leaves only the select calls to sleep
// with.
INSTANTIATE_TEST_SUITE_P(
    Errors, Sleep_Answered,
    testing::Values(
        Refusal_Case{"FutexTryAgain", kTimedFutexWait, EAGAIN},
        Refusal_Case{"FutexInterrupted", kTimedFutexWait, EINTR},
        Refusal_Case{"FutexBadAddress", kTimedFutexWait, EFAULT},
        Refusal_Case{"FutexInvalid", kTimedFutexWait, EINVAL},
        Refusal_Case{"FutexNotPermitted", kTimedFutexWait, EPERM},
        Refusal_Case{"FutexNotImplemented", kTimedFutexWait, ENOSYS},
        Refusal_Case{"FutexReturnsAtOnce", kTimedFutexWait, 0},
        Refusal_Case{"FutexAndClockNanosleepInterrupted", kTimedFutexWait + kClockNanosleepCall, EINTR},
        Refusal_Case{"FutexAndClockNanosleepReturnAtOnce", kTimedFutexWait + kClockNanosleepCall, 0},
        Refusal_Case{"AllButSelectTryAgain",
                     kTimedFutexWait + kClockNanosleepCall + kNanosleepCall + kPpollCall, EAGAIN}),
    [](const testing::TestParamInfo<Refusal_Case>& c) { return std::string(c.param.name); });

// Every call refused with each error a filter may answer: reported, never spun on.
class Every_Call_Answered : public testing::TestWithParam<int> {};

TEST_P(Every_Call_Answered, IsReported) {
    const Child_Outcome outcome = run_refusing(
        kClockNanosleepCall + kNanosleepCall + kPpollCall + kSelectCalls + kTimedFutexWait, GetParam(),
        [] {
            const std::atomic<std::uint32_t> word{0};
            timespec deadline{};
            if (!monotonic_deadline_after(kSleep_ms, deadline)) return 1;
            // Both forms must own up to the refusal: the one with a word by its outcome, the one
            // without by returning false.
            if (sleep_until(deadline, &word, 0) != Corvale::Platform::Sleep_Outcome::refused) return 2;
            // The deadline is reused on purpose: a refusal comes back without sleeping, so it
            // should still lie ahead for this call. True would mean a claimed sleep, hence 2.
            return sleep_until(deadline) ? 2 : 0;
        },
        kSpinDeadline_s);
    ASSERT_TRUE(outcome.ran);
    if (!outcome.filtered) GTEST_SKIP() << "no seccomp filter can be installed here";
    ASSERT_EQ(outcome.signal, 0) << "the child spun on one call until it was ended";
    // This check and the next only put a name to the failure; the last one decides. Exit code 2,
    // for example, fails both the second and the third.
    EXPECT_NE(outcome.exit_code, 1) << "the clock could not be read";
    EXPECT_NE(outcome.exit_code, 2) << "sleep_until claimed to have slept";
    EXPECT_EQ(outcome.exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(Errors, Every_Call_Answered,
                         testing::Values(EAGAIN, EINTR, EFAULT, EINVAL, EPERM, ENOSYS),
                         [](const testing::TestParamInfo<int>& c) {
                             // GoogleTest needs a distinct name for each value. The default stands
                             // for ENOSYS, the one listed value without a case; a further errno
                             // would need its own case, or it would get the same name twice.
                             switch (c.param) {
                                 case EAGAIN:
                                     return std::string("TryAgain");
                                 case EINTR:
                                     return std::string("Interrupted");
                                 case EFAULT:
                                     return std::string("BadAddress");
                                 case EINVAL:
                                     return std::string("Invalid");
                                 case EPERM:
                                     return std::string("NotPermitted");
                                 default:
                                     return std::string("NotImplemented");
                             }
                         });

// A plain TEST, run once and not for each Refusal_Case. Its suite is Sleep_Refused, while the
// parameterised one is registered as Calls/Sleep_Refused, so the two do not clash.
TEST(Sleep_Refused, EveryCallRefusedIsReported) {
    const Child_Outcome outcome = run_refusing(
        kClockNanosleepCall + kNanosleepCall + kPpollCall + kSelectCalls + kTimedFutexWait, EPERM, [] {
            timespec deadline{};
            if (!monotonic_deadline_after(kSleep_ms, deadline)) return 1;
            return sleep_until(deadline) ? 2 : 0;
        });
    ASSERT_TRUE(outcome.ran);
    if (!outcome.filtered) GTEST_SKIP() << "no seccomp filter can be installed here";
    ASSERT_EQ(outcome.signal, 0) << "the child hung or crashed";
    EXPECT_NE(outcome.exit_code, 1) << "the clock could not be read";
    EXPECT_NE(outcome.exit_code, 2) << "sleep_until claimed to have slept";
    EXPECT_EQ(outcome.exit_code, 0);
}

}  // namespace
