// The Win32 backend's calls from other threads to the UI thread (posted_calls.cpp) under wine: carried
// out by the waiting UI thread, dropped once the UI has stopped, and made ready in advance so that
// the end of a test that ran out of memory allocates nothing.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "allocation_refusal.h"
#include "writable_hooks.h"
#include "layer_win32.h"
#include "test_dialog.h"
#include "test_run.h"
#include "win32_ui.h"

namespace {

// The program's button is enabled from the memory-pressure thread while the UI thread may itself be
// waiting; the call must be carried out by the UI thread's wait, not block on it.
class Win32CrossThread : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(is_ui_thread());
        dialog_window =
            CreateWindowExW(0, L"#32770", L"", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(dialog_window, nullptr);
        button_window =
            CreateWindowExW(0, L"Button", L"Start test", WS_CHILD | WS_VISIBLE, 0, 0, 50, 14, dialog_window,
                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_START_TEST)), nullptr, nullptr);
        ASSERT_NE(button_window, nullptr);
        // DDX_Control needs a dialog object with a window: the host is given this one by hand.
        host.attach_native_window(new Native_Window{dialog_window, DefDlgProcW, {}});
        CDataExchange exchange(&host, FALSE);
        DDX_Control(&exchange, IDC_START_TEST, button);
        ASSERT_EQ(hwnd_of(button), button_window);
    }
    void TearDown() override {
        if (dialog_window != nullptr) DestroyWindow(dialog_window);
    }

    CDialog host{IDD_EBBWATCH_TEST_DIALOG};
    CButton button;
    HWND dialog_window = nullptr;
    HWND button_window = nullptr;
};

TEST_F(Win32CrossThread, EnableWindowFromAnotherThreadIsCarriedOutByTheWaitingUiThread) {
    std::atomic<bool> returned{false};
    BOOL was_disabled = TRUE;
    std::thread other([&] {
        EXPECT_FALSE(is_ui_thread());
        was_disabled = button.EnableWindow(FALSE);
        returned = true;
    });
    const bool serviced = eventually_on_ui_thread([&] { return returned.load(); });
    other.join();
    ASSERT_TRUE(serviced) << "the call from the other thread was not carried out while the UI thread waited";
    EXPECT_FALSE(was_disabled) << "the button was enabled before";
    EXPECT_FALSE(IsWindowEnabled(button_window));
    EXPECT_FALSE(button.IsWindowEnabled());
}

TEST_F(Win32CrossThread, BlockingWorkOnTheUiThreadStillServicesOtherThreadsCalls) {
    // As in the dialog's close handler: the UI thread waits for work that itself needs the UI thread.
    BOOL was_disabled = FALSE;
    EnableWindow(button_window, FALSE);
    call_keeping_ui_serviced([&] {
        std::thread pressure([&] { was_disabled = button.EnableWindow(TRUE); });
        pressure.join();
    });
    EXPECT_TRUE(was_disabled);
    EXPECT_TRUE(IsWindowEnabled(button_window));
}

TEST_F(Win32CrossThread, CallsAfterTheUiHasStoppedReturnAtOnce) {
    stop_win32_layer();
    BOOL result = TRUE;
    std::atomic<bool> returned{false};
    std::thread other([&] {
        result = button.EnableWindow(FALSE);
        returned = true;
    });
    const bool returned_in_time = eventually([&] { return returned.load(); });
    if (!returned_in_time) start_win32_layer();  // releases nothing, but lets the other tests run
    other.join();
    start_win32_layer();
    ASSERT_TRUE(returned_in_time);
    EXPECT_FALSE(result);
    EXPECT_TRUE(IsWindowEnabled(button_window)) << "a call after the end is dropped";
}

TEST(Win32Program, MemoryRunOutForGoodEndsTheTestWithoutAllocating) {
    // Two blocks of two allocations each (the temporary and its copy); from the third on the
    // memory-pressure thread can allocate nothing at all.
    set_block_allocations_before_running_out(4);
    Hooks_Override<App_Hooks> app_hooks(writable_app_hooks());
    app_hooks->allocate_block_bytes = allocate_block_until_run_out;
    const int refused_before = refused_allocation_count();
    CEbbwatchTestDlg dialog;
    run_dialog_with(dialog, [&](HWND window) {
        HWND button = GetDlgItem(window, IDC_START_TEST);
        ASSERT_NE(button, nullptr);
        SendMessageW(button, BM_CLICK, 0, 0);
        // The press counts the thread before it returns; the thread ends once it has enabled the
        // button again and stopped the watch.
        EXPECT_TRUE(eventually([] { return pressure_threads_running() == 0; }));
        EXPECT_TRUE(IsWindowEnabled(button));
        EXPECT_TRUE(stop_test.load());
    });
    EXPECT_EQ(dialog.start_button.blocks.size(), 2u);
    // The third block's, and nothing after it.
    EXPECT_EQ(refused_allocation_count() - refused_before, 1) << "the end of the test took memory";
}

}  // namespace
