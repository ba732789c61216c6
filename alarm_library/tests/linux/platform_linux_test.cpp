// The diagnostic line on Linux: after the host's buffered output, in UTF-8, the stream untouched.
#include <gtest/gtest.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "platform.h"

namespace {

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

}  // namespace
