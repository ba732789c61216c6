// The diagnostic line on Linux: after the host's buffered output, in UTF-8, the stream untouched;
// and the sleep, which a sandbox that refuses clock_nanosleep must not turn into a spin.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <string>

#include "alarm_pace.h"
#include "fake_memory_probe.h"
#include "platform.h"
#include "seccomp_child.h"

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

// The worker's wait when its probe has none of its own: between two alarms it sleeps the poll
// interval, where a sleep that gives up at once made it call the alarm function some 160,000
// times a second.
TEST_P(Sleep_Without_Clock_Nanosleep, KeepsTheWorkersPace) {
    const Child_Outcome outcome = run_refusing(kClockNanosleepCall, GetParam(), [] {
        auto figures = std::make_shared<Fake_Figures>();
        figures->set(1'000'000, 0);
        Corvale::Ebbwatch::Ebbwatch_Worker worker(std::make_unique<Fake_Memory_Probe>(figures));
        const std::chrono::nanoseconds between = time_between_alarms(worker);
        std::printf("%d alarms in %lld ns\n", kPacedAlarms, static_cast<long long>(between.count()));
        if (between.count() < 0) return 2;
        return between >= kPacedAlarms * std::chrono::milliseconds(Corvale::Ebbwatch::kPollInterval_ms) ? 0
                                                                                                        : 1;
    });
    ASSERT_TRUE(outcome.ran);
    if (!outcome.filtered) GTEST_SKIP() << "no seccomp filter can be installed here";
    ASSERT_EQ(outcome.signal, 0) << "the child hung or crashed";
    EXPECT_EQ(outcome.exit_code, 0) << outcome.output;
}

INSTANTIATE_TEST_SUITE_P(Refusals, Sleep_Without_Clock_Nanosleep, testing::Values(ENOSYS, EPERM),
                         [](const testing::TestParamInfo<int>& c) {
                             return std::string(c.param == ENOSYS ? "NotImplemented" : "NotPermitted");
                         });

}  // namespace
