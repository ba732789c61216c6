// The Qt suite's fixture for the program's dialog against the fake library: it runs the dialog
// modally, presses its button, follows the memory-pressure thread's passes and the button's state
// at each terminate_ebbwatch, and winds down whatever a test leaves running.
#pragma once

#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "fake_ebbwatch.h"
#include "writable_hooks.h"
#include "layer_qt.h"
#include "qt_ui.h"
#include "test_dialog.h"
#include "test_run.h"

inline constexpr char kAlarmText[] = "call_back_alarm_function is called: test done well.\n";

// The path of a file in the test program's folder.
std::string beside_test_program(const char* file_name);

QPushButton* button_of(CEbbwatchTestDlg& dialog);

// Holds the UI thread after a press when the command line asks for it (thread_order_delays.h).
void after_press_delay();

// The memory-pressure thread's passes, seen through the block allocator: each pass allocates twice
// (the block and its copy in the list), and a pass is over once its second allocation is made.
extern std::atomic<std::size_t> blocks_before_test;
extern std::atomic<std::size_t> allocations_in_test;
extern std::atomic<unsigned char* (*)(std::uint32_t)> pass_allocator;
extern std::atomic<std::size_t> alarm_at_pass;  // pass of the current test that raises the alarm; 0 for none
extern std::atomic<std::size_t> passes_seen;
// Set when the loop did not stop: it is stopped at a runaway pass, and the test fails on it.
extern std::atomic<bool> ran_away;

// The allocator of the tests' blocks: pass_allocator's bytes, with each pass's end observed.
unsigned char* allocate_observing_passes(std::uint32_t size);

// The button's state each time terminate_ebbwatch is entered.
extern std::atomic<CButton*> watched_button;
extern std::atomic<int> terminates_with_button_enabled;
extern std::atomic<int> terminates_with_button_disabled;

// The fake's terminate hook that counts the button's state into the two counts above.
void record_button_at_terminate();

class Test_Program : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_reset(false);
        fake_set_terminate_hook(record_button_at_terminate);
        stop_test = false;
        ran_away = false;
        alarm_at_pass = 0;
        passes_seen = 0;
        terminates_with_button_enabled = 0;
        terminates_with_button_disabled = 0;
        pass_allocator = allocate_zeroed_bytes;
        allocations_in_test = 0;
        app_hooks_->allocate_block_bytes = allocate_observing_passes;
        ASSERT_EQ(pressure_threads_running(), 0);
    }

    void TearDown() override {
        dismisser_.stop();
        EXPECT_FALSE(ran_away) << "the memory-pressure loop did not stop";
        EXPECT_EQ(pressure_threads_running(), 0);
        fake_set_terminate_hook(nullptr);
        watched_button = nullptr;
    }

    Hooks_Override<App_Hooks> app_hooks_{writable_app_hooks()};

    // Runs the dialog modally with steps inside its loop and returns DoModal's result. Whatever
    // the steps leave running is wound down: every message box is dismissed from then on, and the
    // dialog is ended.
    INT_PTR run_dialog(CEbbwatchTestDlg& dialog, const std::function<void()>& steps,
                       bool dismiss_leftovers = true) {
        QTimer::singleShot(0, [&, dismiss_leftovers] {
            watched_button = &dialog.start_button;
            steps();
            if (dismiss_leftovers) start_dismissing_boxes();
            if (widget_of(dialog) != nullptr) dialog.EndDialog(IDABORT_BY_TEST);
        });
        return dialog.DoModal();
    }

    void start_dismissing_boxes() {
        QObject::connect(&dismisser_, &QTimer::timeout, [] {
            if (QMessageBox* box = visible_box()) box->button(QMessageBox::Ok)->click();
        });
        dismisser_.start(5);
    }

    // Presses the button and checks that a test started: button disabled, watch started. The
    // test's alarm comes at pass alarm_pass (0: none); it is set before the press, since the
    // memory-pressure thread may be past any pass by the time the press returns.
    void start_test(CEbbwatchTestDlg& dialog, std::size_t alarm_pass = 0) {
        blocks_before_test = dialog.start_button.blocks.size();
        allocations_in_test = 0;
        alarm_at_pass = alarm_pass;
        const int entrances = fake_counts().entrance_calls;
        button_of(dialog)->click();
        after_press_delay();
        EXPECT_FALSE(button_of(dialog)->isEnabled());
        EXPECT_EQ(fake_counts().entrance_calls, entrances + 1);
    }

    static constexpr int IDABORT_BY_TEST = 3;
    QTimer dismisser_;
};
