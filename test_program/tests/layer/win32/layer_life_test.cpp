// The Win32 backend's threads (layer_life.cpp) under wine.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>

#include "layer_win32.h"
#include "win32_ui.h"

namespace {

TEST(Win32Threads, BeginThreadRunsTheProcOnAnotherThread) {
    // Static, so that the lambda can set it without a capture and a late thread still finds it
    // alive.
    static std::atomic<bool> ran_elsewhere{false};
    // The initialiser runs only once, so a repeated run of the test needs this reset.
    ran_elsewhere = false;
    const UINT_PTR handle = begin_thread([](void*) { ran_elsewhere = !is_ui_thread(); }, 0, nullptr);
    EXPECT_NE(handle, static_cast<UINT_PTR>(-1));
    EXPECT_TRUE(eventually([] { return ran_elsewhere.load(); }));
}

}  // namespace
