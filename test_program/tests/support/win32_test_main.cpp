// The Win32 suite's test entry: the main thread is the UI thread, with the layer started for it.
#include <windows.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "layer_win32.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    start_win32_layer();
    const int result = RUN_ALL_TESTS();
    stop_win32_layer();
    // Under wine, leaving through ExitProcess after every test had passed was seen to hang now and
    // then (about 1 run in 8 on a loaded machine, until the test's timeout): threads the tests leave
    // behind are stopped there while the display driver detaches. Nothing is left to clean up, so
    // the process ends without the detach.
    std::fflush(stdout);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(result));
    return result;
}
