// The program's test run (test_run.cpp) over the Qt backend, against the fake library: the
// memory-pressure loop and its blocks, the alarm function, and a block that cannot be allocated.
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMessageBox>

#include <atomic>
#include <new>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "allocation_refusal.h"
#include "qt_program_fixture.h"

namespace {

std::atomic<int> allocations_left{0};

unsigned char* allocation_failing_when_none_left(std::uint32_t size) {
    if (allocations_left.fetch_sub(1) <= 0) throw std::bad_alloc();
    return new unsigned char[size]();
}

TEST_F(Test_Program, PressDisablesTheButtonStartsTheWatchAndAppendsBlocks) {
    CEbbwatchTestDlg dialog;
    run_dialog(dialog, [&] {
        start_test(dialog);
        const Fake_Counts counts = fake_counts();
        EXPECT_EQ(counts.register_calls, 1);
        EXPECT_EQ(counts.registered, &call_back_alarm_function);
        EXPECT_TRUE(counts.watching);
        EXPECT_TRUE(wait_until([] { return passes_seen.load() >= 3; }));
        EXPECT_FALSE(button_of(dialog)->isEnabled());
        fake_request_alarm();
        ASSERT_TRUE(wait_until([] { return visible_box() != nullptr; }));
        dismiss(visible_box());
        ASSERT_TRUE(wait_until([] { return pressure_threads_running() == 0; }));
    });
    EXPECT_GE(dialog.start_button.blocks.size(), 3u);
    for (const Memory_Block& block : dialog.start_button.blocks) {
        ASSERT_EQ(block.size, kBlockSize_bytes);
        EXPECT_EQ(block.data[0], 0);
        EXPECT_EQ(block.data[kBlockSize_bytes - 1], 0);
    }
}

TEST_F(Test_Program, AlarmShowsItsMessageAndReenablesTheButtonBeforeTerminating) {
    CEbbwatchTestDlg dialog;
    run_dialog(dialog, [&] {
        start_test(dialog, 2);
        ASSERT_TRUE(wait_until([] { return visible_box() != nullptr; }));
        QMessageBox* box = visible_box();
        EXPECT_EQ(box->windowTitle().toStdString(), "Ebbwatch_Test");
        EXPECT_EQ(box->text().toStdString(), kAlarmText);
        EXPECT_EQ(box->icon(), QMessageBox::Warning);
        EXPECT_EQ(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
        // Owned by nothing and modal to nothing: the dialog stays usable.
        EXPECT_EQ(box->parentWidget(), nullptr);
        EXPECT_EQ(box->windowModality(), Qt::NonModal);
        // Ctrl+C copies the box as a Windows message box does.
        QKeyEvent copy(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier);
        QApplication::sendEvent(box, &copy);
        const std::string rule = "---------------------------\n";
        EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
                  rule + "Ebbwatch_Test\n" + rule + kAlarmText + "\n" + rule + "OK   \n" + rule);
        // The loop ends and enables the button while the message is still shown; its
        // terminate_ebbwatch waits for the message.
        EXPECT_TRUE(wait_until([&] { return button_of(dialog)->isEnabled(); }));
        EXPECT_TRUE(wait_until([] { return fake_counts().terminates_in_progress == 1; }));
        EXPECT_EQ(visible_box(), box);
        EXPECT_TRUE(fake_counts().watching);
        dismiss(box);
        ASSERT_TRUE(wait_until([] { return pressure_threads_running() == 0; }));
        const Fake_Counts counts = fake_counts();
        EXPECT_FALSE(counts.watching);
        EXPECT_EQ(counts.terminate_true_results, 1);
        EXPECT_EQ(counts.alarm_calls_finished, 1);
        EXPECT_TRUE(stop_test);
    });
    EXPECT_EQ(terminates_with_button_enabled, 1);
    EXPECT_EQ(terminates_with_button_disabled, 0);
}

// The pass at which the alarm function sets stop_test, and the blocks held when the loop has ended.
struct Stop_Case {
    std::size_t alarm_at_pass;
    std::size_t blocks_kept;
};

class Alarm_Stops_The_Loop : public Test_Program, public ::testing::WithParamInterface<Stop_Case> {};

TEST_P(Alarm_Stops_The_Loop, AfterThePassInWhichItCame) {
    CEbbwatchTestDlg dialog;
    run_dialog(dialog, [&] {
        start_test(dialog, GetParam().alarm_at_pass);
        ASSERT_TRUE(wait_until([] { return visible_box() != nullptr; }));
        ASSERT_TRUE(wait_until([&] { return button_of(dialog)->isEnabled(); }));
        dismiss(visible_box());
        ASSERT_TRUE(wait_until([] { return pressure_threads_running() == 0; }));
    });
    EXPECT_EQ(dialog.start_button.blocks.size(), GetParam().blocks_kept);
}

INSTANTIATE_TEST_SUITE_P(Passes, Alarm_Stops_The_Loop,
                         ::testing::Values(Stop_Case{1, 1},  // a test always keeps its first block
                                           Stop_Case{4, 4}));

// How memory runs out at the third block: for that block only, or for good, when from then on
// every allocation of the memory-pressure thread fails too.
struct Run_Out_Case {
    const char* name;
    unsigned char* (*allocate)(std::uint32_t size);
    bool for_good;
};

class Block_That_Cannot_Be_Allocated : public Test_Program,
                                       public ::testing::WithParamInterface<Run_Out_Case> {};

TEST_P(Block_That_Cannot_Be_Allocated, EndsTheTestLikeAnAlarmWithoutTakingMoreMemory) {
    // Two blocks of two allocations each (the temporary and its copy), then none.
    allocations_left = 4;
    set_block_allocations_before_running_out(4);
    pass_allocator = GetParam().allocate;
    // The hook asks the UI thread for the button's state, which takes memory of its own.
    if (GetParam().for_good) fake_set_terminate_hook(nullptr);
    const int refused_before = refused_allocation_count();
    CEbbwatchTestDlg dialog;
    run_dialog(dialog, [&] {
        start_test(dialog);
        ASSERT_TRUE(wait_until([] { return pressure_threads_running() == 0; }));
        EXPECT_TRUE(button_of(dialog)->isEnabled());
        EXPECT_TRUE(stop_test);
        const Fake_Counts counts = fake_counts();
        EXPECT_EQ(counts.terminate_true_results, 1);
        EXPECT_FALSE(counts.watching);
        EXPECT_EQ(visible_box(), nullptr);
    });
    EXPECT_EQ(dialog.start_button.blocks.size(), 2u);
    if (!GetParam().for_good) {
        EXPECT_EQ(terminates_with_button_enabled, 1);
    }
    // For good, the third block's allocation is refused, and nothing after it.
    EXPECT_EQ(refused_allocation_count() - refused_before, GetParam().for_good ? 1 : 0)
        << "the end of the test took memory";
}

INSTANTIATE_TEST_SUITE_P(Memory, Block_That_Cannot_Be_Allocated,
                         ::testing::Values(Run_Out_Case{"ForOneBlock", allocation_failing_when_none_left,
                                                        false},
                                           Run_Out_Case{"ForGood", allocate_block_until_run_out, true}),
                         [](const ::testing::TestParamInfo<Run_Out_Case>& param_info) {
                             return std::string(param_info.param.name);
                         });

TEST(Alarm_Function, LetsNoExceptionEscapeWhenItsMessageCannotBeMade) {
    stop_test = false;
    bool escaped = false;
    // Off the UI thread the box is posted to it, which takes memory before anything is shown.
    std::thread worker([&escaped] {
        refuse_allocations_on_this_thread();
        try {
            call_back_alarm_function();
        } catch (...) {
            escaped = true;
        }
    });
    worker.join();
    EXPECT_FALSE(escaped);
    EXPECT_TRUE(stop_test);
}

TEST_F(Test_Program, SecondTestStartsOnTopOfTheFirstTestsBlocks) {
    CEbbwatchTestDlg dialog;
    std::size_t first_test_blocks = 0;
    run_dialog(dialog, [&] {
        for (int test = 0; test < 2; ++test) {
            start_test(dialog, 2);
            EXPECT_EQ(blocks_before_test.load(), first_test_blocks);
            ASSERT_TRUE(wait_until([] { return visible_box() != nullptr; }));
            dismiss(visible_box());
            ASSERT_TRUE(wait_until([] { return pressure_threads_running() == 0; }));
            if (test == 0) first_test_blocks = dialog.start_button.blocks.size();
        }
    });
    EXPECT_EQ(first_test_blocks, 2u);
    EXPECT_EQ(dialog.start_button.blocks.size(), 4u);
    EXPECT_EQ(fake_counts().entrance_calls, 2);
    EXPECT_EQ(fake_counts().terminate_true_results, 2);
}

}  // namespace
