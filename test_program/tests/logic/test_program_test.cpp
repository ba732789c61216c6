// Ebbwatch_Test's logic over the Qt backend, against the fake library beside this test program,
// and the backend's calls from other threads.
#include <dlfcn.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "allocation_refusal.h"
#include "fake_ebbwatch.h"
#include "testing/hooks_override.h"
#include "writable_hooks.h"
#include "layer_qt.h"
#include "program_file.h"
#include "resource.h"
#include "test_app.h"
#include "test_dialog.h"
#include "test_run.h"
#include "thread_order_delays.h"

// Qt's hook table for debugging tools (qhooks_p.h), exported by QtCore: entry 1 is the table's
// size, and entry 3, when set, is called with every QObject as it is constructed, on the thread
// constructing it.
extern quintptr qtHookData[];

namespace {

// Long enough for any condition here on a loaded machine, even under the thread sanitizer.
constexpr std::chrono::seconds kConditionDeadline_s{30};

constexpr char kAlarmText[] = "call_back_alarm_function is called: test done well.\n";

void after_press_delay() {
    if (thread_order_delays.press_delay.count() > 0) std::this_thread::sleep_for(thread_order_delays.press_delay);
}

// Waits, servicing the UI, until condition holds; false if it did not within the deadline. UI thread.
// The conditions here are changed by threads that do not wake the UI thread's waits: a timer looks
// at them again every millisecond.
bool wait_until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kConditionDeadline_s;
    QTimer look_again;
    look_again.start(std::chrono::milliseconds(1));
    wait_keeping_ui_serviced([&] { return condition() || std::chrono::steady_clock::now() > deadline; });
    return condition();
}

QMessageBox* visible_box() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) return box;
    return nullptr;
}

void dismiss(QMessageBox* box) {
    ASSERT_NE(box, nullptr);
    box->button(QMessageBox::Ok)->click();
}

std::string beside_test_program(const char* file_name) {
    return path_beside_program(file_name);
}

QPushButton* button_of(CEbbwatchTestDlg& dialog) {
    return qobject_cast<QPushButton*>(widget_of(dialog.start_button));
}

// The memory-pressure thread's passes, seen through the block allocator: each pass allocates twice
// (the block and its copy in the list), and a pass is over once its second allocation is made.
std::atomic<std::size_t> blocks_before_test{0};
std::atomic<std::size_t> allocations_in_test{0};
std::atomic<unsigned char* (*)(std::uint32_t)> pass_allocator{allocate_zeroed_bytes};
std::atomic<std::size_t> alarm_at_pass{0};  // pass of the current test that raises the alarm; 0 for none
std::atomic<std::size_t> passes_seen{0};
// A guard against a loop that does not stop: it is stopped here, and the test fails on it.
constexpr std::size_t kRunawayPasses = 200;
std::atomic<bool> ran_away{false};

void observe_pass(std::size_t pass) {
    if (thread_order_delays.pass_delay.count() > 0) std::this_thread::sleep_for(thread_order_delays.pass_delay);
    passes_seen = pass;
    if (pass == alarm_at_pass.load()) {
        fake_request_alarm();
        // The alarm function sets the flag first thing, on the fake's worker thread.
        while (!stop_test.load()) std::this_thread::yield();
    }
    if (pass >= kRunawayPasses) {
        ran_away = true;
        stop_test = true;
    }
}

// The allocator of the tests' blocks: pass_allocator's bytes, with each pass's end observed.
unsigned char* allocate_observing_passes(std::uint32_t size) {
    unsigned char* bytes = pass_allocator.load()(size);
    const std::size_t allocations = allocations_in_test.fetch_add(1) + 1;
    if (allocations % 2 == 0) observe_pass(allocations / 2);
    return bytes;
}

// The button's state each time terminate_ebbwatch is entered.
std::atomic<CButton*> watched_button{nullptr};
std::atomic<int> terminates_with_button_enabled{0};
std::atomic<int> terminates_with_button_disabled{0};

void record_button_at_terminate() {
    CButton* button = watched_button.load();
    if (button == nullptr) return;
    if (button->IsWindowEnabled())
        ++terminates_with_button_enabled;
    else
        ++terminates_with_button_disabled;
}

std::atomic<int> allocations_left{0};

unsigned char* allocation_failing_when_none_left(std::uint32_t size) {
    if (allocations_left.fetch_sub(1) <= 0) throw std::bad_alloc();
    return new unsigned char[size]();
}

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
    INT_PTR run_dialog(CEbbwatchTestDlg& dialog, const std::function<void()>& steps, bool dismiss_leftovers = true) {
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

// The voluntary context switches of thread thread_id so far (each one a sleep that something woke
// from), from /proc; -1 when they cannot be read.
long voluntary_switches(pid_t thread_id) {
    std::ifstream status("/proc/self/task/" + std::to_string(thread_id) + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return -1;
}

// How long the UI thread's wake-ups are counted, and the most it may have meanwhile: a wait that
// looked at its condition every 2 ms woke 500 times a second; one that sleeps until its event, none
// but the few of the close itself.
constexpr std::chrono::seconds kWakeUpCount_s{1};
constexpr long kMostWakeUpsPerCount = 50;

TEST_F(Test_Program, CloseWaitingForAnOpenAlarmBoxLeavesTheUiThreadAsleep) {
    const pid_t ui_thread_id = gettid();
    ASSERT_GE(voluntary_switches(ui_thread_id), 0);
    long wake_ups = -1;
    CEbbwatchTestDlg dialog;
    run_dialog(dialog, [&] {
        start_test(dialog);
        fake_request_alarm();
        ASSERT_TRUE(wait_until([] { return visible_box() != nullptr; }));
        // The close waits inside OnClose for the memory-pressure thread, whose terminate call waits
        // for the worker, which waits for the box: a thread of the test's own counts the UI
        // thread's wake-ups meanwhile, then dismisses the box through the layer.
        std::thread counter([&] {
            const long before = voluntary_switches(ui_thread_id);
            std::this_thread::sleep_for(kWakeUpCount_s);
            wake_ups = voluntary_switches(ui_thread_id) - before;
            Prepared_Ui_Call dismiss_box([] {
                if (QMessageBox* box = visible_box()) box->button(QMessageBox::Ok)->click();
            });
            dismiss_box.run();
        });
        widget_of(dialog)->close();
        counter.join();
    });
    std::printf("UI thread wake-ups in %lld s of a close waiting for an open alarm box: %ld\n",
                static_cast<long long>(kWakeUpCount_s.count()), wake_ups);
    EXPECT_LE(wake_ups, kMostWakeUpsPerCount);
    EXPECT_EQ(pressure_threads_running(), 0);
}

TEST_F(Test_Program, AlarmBeforeThePressureThreadStartsIsNotUndone) {
    fake_reset(true);
    fake_set_terminate_hook(record_button_at_terminate);
    CEbbwatchTestDlg dialog;
    run_dialog(dialog, [&] {
        // The fake's registration returns only once its worker is inside the alarm function.
        start_test(dialog);
        EXPECT_EQ(fake_counts().alarm_calls_started, 1);
        ASSERT_TRUE(wait_until([] { return visible_box() != nullptr; }));
        // The loop ends on that alarm while its message is still shown.
        EXPECT_TRUE(wait_until([&] { return button_of(dialog)->isEnabled(); }));
        EXPECT_NE(visible_box(), nullptr);
        EXPECT_LE(passes_seen.load(), 2u);
        dismiss(visible_box());
        ASSERT_TRUE(wait_until([] { return pressure_threads_running() == 0; }));
        EXPECT_FALSE(fake_counts().watching);
    });
}

// How memory runs out at the third block: for that block only, or for good, when from then on
// every allocation of the memory-pressure thread fails too.
struct Run_Out_Case {
    const char* name;
    unsigned char* (*allocate)(std::uint32_t size);
    bool for_good;
};

class Block_That_Cannot_Be_Allocated : public Test_Program, public ::testing::WithParamInterface<Run_Out_Case> {};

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

INSTANTIATE_TEST_SUITE_P(
    Memory, Block_That_Cannot_Be_Allocated,
    ::testing::Values(Run_Out_Case{"ForOneBlock", allocation_failing_when_none_left, false},
                      Run_Out_Case{"ForGood", allocate_block_until_run_out, true}),
    [](const ::testing::TestParamInfo<Run_Out_Case>& param_info) { return std::string(param_info.param.name); });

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

TEST_F(Test_Program, PressWhileThePreviousWorkerIsEndingDoesNothing) {
    {
        CEbbwatchTestDlg dialog;
        run_dialog(dialog, [&] {
        start_test(dialog, 1);
        ASSERT_TRUE(wait_until([] { return visible_box() != nullptr; }));
        ASSERT_TRUE(wait_until([] { return fake_counts().terminates_in_progress == 1; }));
        ASSERT_TRUE(button_of(dialog)->isEnabled());
        // The worker is still in place, inside the alarm function, and about to be destroyed.
        button_of(dialog)->click();
        EXPECT_EQ(fake_counts().entrance_calls, 1);
        EXPECT_EQ(fake_counts().register_calls, 1);
        EXPECT_EQ(pressure_threads_running(), 1);
        EXPECT_TRUE(button_of(dialog)->isEnabled());
        dismiss(visible_box());
        ASSERT_TRUE(wait_until([] { return pressure_threads_running() == 0; }));
        // Once the previous test has ended, a press starts a watched test again.
        start_test(dialog);
        EXPECT_TRUE(fake_counts().watching);
        });
    }
    // The second test was stopped as the dialog went.
    EXPECT_EQ(fake_counts().terminate_true_results, 2);
}

// How the dialog is closed, and the result DoModal gives for it.
struct Close_Case {
    const char* name;
    std::function<void(QWidget&)> close;
    INT_PTR result;
    int terminate_calls;  // the memory-pressure thread's, plus OnClose's for the close box
};

void press_key(QWidget& window, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(&window, &press);
}

const Close_Case close_cases[] = {
    {"CloseBox", [](QWidget& window) { window.close(); }, IDCANCEL, 2},
    {"Escape", [](QWidget& window) { press_key(window, Qt::Key_Escape); }, IDCANCEL, 1},
    // Enter is the OK command only while no enabled push button has the focus; whether the button,
    // disabled by the press and enabled by the loop's end, has it back depends on the order in
    // which the window system handled the two, so the focus is taken off it first.
    {"Enter",
     [](QWidget& window) {
         if (QWidget* focused = window.focusWidget()) focused->clearFocus();
         press_key(window, Qt::Key_Return);
     },
     IDOK, 1},
};

class Closing_During_A_Test : public Test_Program, public ::testing::WithParamInterface<Close_Case> {};

TEST_P(Closing_During_A_Test, LetsThePressureThreadEndFirstWithOneTerminateAtATime) {
    INT_PTR result = 0;
    {
        CEbbwatchTestDlg dialog;
        result = run_dialog(dialog, [&] {
            start_test(dialog);
            ASSERT_TRUE(wait_until([] { return passes_seen.load() >= 2; }));
            GetParam().close(*widget_of(dialog));
        });
        EXPECT_EQ(result, GetParam().result);
    }
    // The dialog, its button and the blocks are gone: no memory-pressure thread may be left.
    EXPECT_EQ(pressure_threads_running(), 0);
    const Fake_Counts counts = fake_counts();
    EXPECT_EQ(counts.terminate_calls, GetParam().terminate_calls);
    EXPECT_EQ(counts.terminate_true_results, 1);
    EXPECT_EQ(counts.most_terminates_at_once, 1);
    EXPECT_FALSE(counts.watching);
}

TEST_P(Closing_During_A_Test, WhileTheAlarmMessageIsShownWaitsForItsDismissal) {
    std::atomic<bool> dialog_open_at_dismissal{false};
    bool dismissed = false;
    QTimer user;  // dismisses the message once the close is under way
    {
        CEbbwatchTestDlg dialog;
        QWidget* window = nullptr;
        const INT_PTR result = run_dialog(dialog, [&] {
            start_test(dialog, 1);
            ASSERT_TRUE(wait_until([] { return visible_box() != nullptr; }));
            ASSERT_TRUE(wait_until([] { return fake_counts().terminates_in_progress == 1; }));
            window = widget_of(dialog);
            QObject::connect(&user, &QTimer::timeout, [&] {
                if (dismissed || visible_box() == nullptr) return;
                dialog_open_at_dismissal = widget_of(dialog) != nullptr;
                dismissed = true;
                dismiss(visible_box());
            });
            user.start(20);
            GetParam().close(*window);
        }, false);
        EXPECT_EQ(result, GetParam().result);
    }
    EXPECT_TRUE(dismissed);
    // The close box waits inside OnClose, with the dialog open; Escape and Enter end the dialog
    // first and wait as the button is destroyed.
    EXPECT_EQ(dialog_open_at_dismissal.load(), GetParam().terminate_calls == 2);
    const Fake_Counts counts = fake_counts();
    EXPECT_EQ(counts.most_terminates_at_once, 1);
    EXPECT_EQ(counts.terminate_true_results, 1);
    EXPECT_EQ(counts.alarm_calls_finished, 1);
    EXPECT_EQ(pressure_threads_running(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, Closing_During_A_Test, ::testing::ValuesIn(close_cases),
                         [](const ::testing::TestParamInfo<Close_Case>& param_info) { return std::string(param_info.param.name); });

TEST_F(Test_Program, CloseBoxWithoutATestEndsTheDialogThroughOnClose) {
    CEbbwatchTestDlg dialog;
    const INT_PTR result = run_dialog(dialog, [&] { widget_of(dialog)->close(); });
    EXPECT_EQ(result, IDCANCEL);
    // Nothing bound yet: OnClose has no terminate_ebbwatch to call.
    EXPECT_EQ(fake_counts().terminate_calls, 0);
    EXPECT_TRUE(stop_test);
}

// A library file the press cannot use, and whether the press must leave it untouched.
struct Unusable_Library_Case {
    const char* name;
    const wchar_t* file_name;
    const char* loaded_file;  // the file the press loads, or null when it loads none
};

class Unusable_Library : public Test_Program, public ::testing::WithParamInterface<Unusable_Library_Case> {};

TEST_P(Unusable_Library, LeavesTheButtonEnabledAndDoesNothing) {
    app_hooks_->library_file_name = GetParam().file_name;
    CEbbwatchTestDlg dialog;
    run_dialog(dialog, [&] {
        button_of(dialog)->click();
        EXPECT_TRUE(button_of(dialog)->isEnabled());
        EXPECT_EQ(pressure_threads_running(), 0);
        EXPECT_EQ(visible_box(), nullptr);
    });
    EXPECT_TRUE(dialog.start_button.blocks.empty());
    EXPECT_FALSE(stop_test);
    EXPECT_EQ(fake_counts().entrance_calls, 0);
    if (GetParam().loaded_file == nullptr) return;
    // The library was loaded, but none of its functions was called.
    void* loaded = dlopen(beside_test_program(GetParam().loaded_file).c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(loaded, nullptr);
    void* calls = dlsym(loaded, "partial_fake_calls");
    ASSERT_NE(calls, nullptr);
    int (*partial_fake_calls)() = nullptr;
    std::memcpy(&partial_fake_calls, &calls, sizeof calls);
    EXPECT_EQ(partial_fake_calls(), 0);
    dlclose(loaded);
}

INSTANTIATE_TEST_SUITE_P(
    Files, Unusable_Library,
    ::testing::Values(Unusable_Library_Case{"Missing", L"libEbbwatch_absent.so", nullptr},
                      Unusable_Library_Case{"WithoutEntrance", L"libfake_ebbwatch_no_entrance.so",
                                            "libfake_ebbwatch_no_entrance.so"},
                      Unusable_Library_Case{"WithoutRegister", L"libfake_ebbwatch_no_register.so",
                                            "libfake_ebbwatch_no_register.so"},
                      Unusable_Library_Case{"WithoutTerminate", L"libfake_ebbwatch_no_terminate.so",
                                            "libfake_ebbwatch_no_terminate.so"},
                      // Only the program's own folder is searched: no folders in the name.
                      Unusable_Library_Case{"InAFolder", L"../test_program_tests/libEbbwatch.so.2", nullptr}),
    [](const ::testing::TestParamInfo<Unusable_Library_Case>& param_info) { return std::string(param_info.param.name); });

// A folder of the test's own made the current directory for the test's length, holding a copy of
// the fake library under a name that is not beside the program.
class Library_In_The_Current_Directory : public Test_Program {
protected:
    void SetUp() override {
        Test_Program::SetUp();
        char folder_template[] = "/tmp/ebbwatch_cwd_XXXXXX";
        ASSERT_NE(mkdtemp(folder_template), nullptr);
        folder_ = folder_template;
        copy_path_ = folder_ + "/" + copy_name;
        std::ifstream source(beside_test_program("libEbbwatch.so.2"), std::ios::binary);
        std::ofstream copy(copy_path_, std::ios::binary);
        copy << source.rdbuf();
        copy.close();
        ASSERT_TRUE(source.good() && copy.good());
        char previous[4096];
        ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
        previous_directory_ = previous;
        ASSERT_EQ(chdir(folder_.c_str()), 0);
    }

    void TearDown() override {
        if (!previous_directory_.empty()) {
            EXPECT_EQ(chdir(previous_directory_.c_str()), 0);
        }
        if (!copy_path_.empty()) std::remove(copy_path_.c_str());
        if (!folder_.empty()) rmdir(folder_.c_str());
        Test_Program::TearDown();
    }

    static constexpr char copy_name[] = "libEbbwatch_current_directory_only.so";
    std::string folder_;
    std::string copy_path_;
    std::string previous_directory_;
};

TEST_F(Library_In_The_Current_Directory, IsNotLoaded) {
    app_hooks_->library_file_name = L"libEbbwatch_current_directory_only.so";
    // The copy is there to be found through the current directory, under a name and path that
    // would load it.
    ASSERT_EQ(access(copy_name, R_OK), 0);
    ASSERT_NE(access(beside_test_program(copy_name).c_str(), F_OK), 0);
    CEbbwatchTestDlg dialog;
    run_dialog(dialog, [&] {
        button_of(dialog)->click();
        EXPECT_TRUE(button_of(dialog)->isEnabled());
        EXPECT_EQ(pressure_threads_running(), 0);
    });
    EXPECT_EQ(dlopen(copy_path_.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "the copy was loaded";
    EXPECT_TRUE(dialog.start_button.blocks.empty());
}

// begin_thread's failure, for the memory-pressure thread's start.
UINT_PTR failing_thread_start(void (*)(void*), unsigned, void*) {
    return static_cast<UINT_PTR>(-1);
}

class Pressure_Thread_That_Cannot_Start : public Test_Program, public ::testing::WithParamInterface<Close_Case> {};

// Escape and Enter end the dialog without OnClose: only the press itself can stop the watch.
TEST_P(Pressure_Thread_That_Cannot_Start, StopsTheWatchAtOnceSoThatNoCloseLeavesItRunning) {
    app_hooks_->begin_pressure_thread = failing_thread_start;
    INT_PTR result = 0;
    {
        CEbbwatchTestDlg dialog;
        result = run_dialog(dialog, [&] {
            button_of(dialog)->click();
            EXPECT_EQ(dialog.start_button.pressure_thread_handle, static_cast<UINT_PTR>(-1));
            // Not counted as running, or closing would wait for it for ever.
            EXPECT_EQ(pressure_threads_running(), 0);
            const Fake_Counts counts = fake_counts();
            EXPECT_EQ(counts.entrance_calls, 1);
            EXPECT_EQ(counts.terminate_true_results, 1);
            EXPECT_FALSE(counts.watching);
            // Nothing runs: the button is ready for another try.
            EXPECT_TRUE(button_of(dialog)->isEnabled());
            GetParam().close(*widget_of(dialog));
        });
    }
    EXPECT_EQ(result, GetParam().result);
    const Fake_Counts counts = fake_counts();
    EXPECT_FALSE(counts.watching) << "the library's worker outlived the dialog";
    EXPECT_EQ(counts.terminate_calls, GetParam().terminate_calls);  // the press's, plus OnClose's
    EXPECT_EQ(counts.terminate_true_results, 1);
    EXPECT_EQ(counts.most_terminates_at_once, 1);
    if (counts.watching) terminate_ebbwatch();  // leaves the fake idle for the next test
}

INSTANTIATE_TEST_SUITE_P(Ways, Pressure_Thread_That_Cannot_Start, ::testing::ValuesIn(close_cases),
                         [](const ::testing::TestParamInfo<Close_Case>& param_info) { return std::string(param_info.param.name); });

TEST_F(Test_Program, PressureThreadThatCannotStartWaitsForAnAlarmMessageShownMeanwhile) {
    // The fake's registration returns only once its worker is inside the alarm function.
    fake_reset(true);
    app_hooks_->begin_pressure_thread = failing_thread_start;
    bool dismissed = false;
    QTimer user;  // dismisses the message while the press waits for the watch to stop
    CEbbwatchTestDlg dialog;
    run_dialog(dialog, [&] {
        QObject::connect(&user, &QTimer::timeout, [&] {
            if (dismissed || visible_box() == nullptr || fake_counts().terminates_in_progress != 1) return;
            dismissed = true;
            dismiss(visible_box());
        });
        user.start(5);
        button_of(dialog)->click();
        EXPECT_TRUE(dismissed);
        const Fake_Counts counts = fake_counts();
        EXPECT_EQ(counts.alarm_calls_finished, 1);
        EXPECT_EQ(counts.terminate_true_results, 1);
        EXPECT_FALSE(counts.watching);
        EXPECT_TRUE(button_of(dialog)->isEnabled());
    });
    // Leaves the fake idle for the next test; run_dialog's dismisser takes any message left.
    if (fake_counts().watching) call_keeping_ui_serviced([] { terminate_ebbwatch(); });
}

// terminate_ebbwatch held at its start until released, so that OnClose's wait lasts as long as the
// test needs. The deadline keeps a faulty program from hanging the test.
std::atomic<int> held_terminates{0};
std::atomic<bool> release_terminates{false};

void hold_terminate() {
    ++held_terminates;
    const auto deadline = std::chrono::steady_clock::now() + kConditionDeadline_s;
    while (!release_terminates.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(Test_Program, SecondCloseAndPressWhileOnCloseWaitsDoNothing) {
    held_terminates = 0;
    release_terminates = false;
    bool acted = false;
    int entrances_during_close = -1;
    bool dialog_open_during_close = false;
    QTimer user;  // acts once OnClose is inside its terminate call
    CEbbwatchTestDlg dialog;
    const INT_PTR result = run_dialog(dialog, [&] {
        // A whole test first, so that the functions are bound and the button is enabled.
        start_test(dialog, 1);
        ASSERT_TRUE(wait_until([] { return visible_box() != nullptr; }));
        dismiss(visible_box());
        ASSERT_TRUE(wait_until([] { return pressure_threads_running() == 0; }));
        ASSERT_TRUE(button_of(dialog)->isEnabled());

        fake_set_terminate_hook(hold_terminate);
        QObject::connect(&user, &QTimer::timeout, [&] {
            if (acted || held_terminates.load() != 1) return;
            acted = true;
            dialog_open_during_close = widget_of(dialog) != nullptr;
            // No memory-pressure thread runs: only the closing state keeps this press from
            // starting a test that the closing dialog would leave behind.
            button_of(dialog)->click();
            entrances_during_close = fake_counts().entrance_calls;
            release_terminates = true;
            // As the window system delivers a second close: Qt itself ignores a close of a widget
            // that is closing, so the message goes to the dialog object directly.
            dialog.SendMessage(WM_CLOSE);
        });
        user.start(5);
        widget_of(dialog)->close();
        EXPECT_TRUE(acted);
    }, false);
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_TRUE(dialog_open_during_close);
    EXPECT_EQ(entrances_during_close, 1);
    const Fake_Counts counts = fake_counts();
    EXPECT_EQ(counts.entrance_calls, 1);
    // The memory-pressure thread's and the first close's; the second close made none.
    EXPECT_EQ(counts.terminate_calls, 2);
    EXPECT_EQ(held_terminates.load(), 1);
    EXPECT_EQ(counts.most_terminates_at_once, 1);
}

// ---- The backend's calls from other threads ---------------------------------------------------------

constexpr std::size_t kHookDataSizeIndex = 1;
constexpr std::size_t kAddQObjectHookIndex = 3;

std::atomic<std::thread::id> watched_thread{};
std::atomic<int> objects_made_on_watched_thread{0};

void count_objects_of_watched_thread(QObject*) {
    if (std::this_thread::get_id() == watched_thread.load()) ++objects_made_on_watched_thread;
}

// Qt adopts a thread that asks it for its QThread: it makes a QThread object for it and cleans up
// after it when it ends, which may be while the application object is being destroyed.
TEST(Layer_Qt_Threads, CallsFromOtherThreadsDoNotMakeQtAdoptThem) {
    ASSERT_GT(qtHookData[kHookDataSizeIndex], kAddQObjectHookIndex);
    ASSERT_EQ(qtHookData[kAddQObjectHookIndex], 0u) << "another tool holds Qt's hook";
    objects_made_on_watched_thread = 0;
    qtHookData[kAddQObjectHookIndex] = reinterpret_cast<quintptr>(&count_objects_of_watched_thread);
    std::atomic<bool> said_ui_thread{true};
    std::atomic<bool> returned{false};
    // As the library's worker and the memory-pressure thread do: ask for the thread, enable a
    // window, show a message box.
    std::thread other([&] {
        watched_thread = std::this_thread::get_id();
        said_ui_thread = is_ui_thread();
        CButton unbound;
        unbound.EnableWindow(TRUE);
        AfxMessageBox(L"From another thread.", MB_ICONINFORMATION);
        returned = true;
    });
    const bool box_shown = wait_until([] { return visible_box() != nullptr; });
    if (box_shown) dismiss(visible_box());
    const bool returned_in_time = wait_until([&] { return returned.load(); });
    other.join();
    qtHookData[kAddQObjectHookIndex] = 0;
    watched_thread = std::thread::id();
    EXPECT_TRUE(box_shown);
    EXPECT_TRUE(returned_in_time);
    EXPECT_FALSE(said_ui_thread);
    EXPECT_TRUE(is_ui_thread());
    EXPECT_EQ(objects_made_on_watched_thread.load(), 0) << "Qt adopted the thread";
}

// Polls condition on the calling thread, servicing nothing, until it holds; false if it did not
// within the deadline.
bool poll_until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kConditionDeadline_s;
    while (!condition() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return condition();
}

// How the start of call_keeping_ui_serviced's helper thread fails.
struct Helper_Start_Failure {
    const char* name;
    std::thread (*start)(std::function<void()> body);
};

const Helper_Start_Failure helper_start_failures[] = {
    {"NoThreadLeft",
     [](std::function<void()>) -> std::thread {
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
     }},
    {"NoMemoryLeft", [](std::function<void()>) -> std::thread { throw std::bad_alloc(); }},
};

class Helper_Thread_That_Cannot_Start : public ::testing::TestWithParam<Helper_Start_Failure> {
protected:
    void SetUp() override { layer_hooks_->start_helper_thread = GetParam().start; }

    Hooks_Override<Layer_Hooks> layer_hooks_{writable_layer_hooks()};
};

// As OnClose's terminate_ebbwatch while the library's worker waits in the alarm function for its
// message: the work waits for a thread that waits for a box only the UI thread can dismiss.
TEST_P(Helper_Thread_That_Cannot_Start, WorkWaitingForABoxRunsOnlyOnceTheBoxIsDismissed) {
    std::atomic<bool> box_returned{false};
    std::thread alarm([&] {
        AfxMessageBox(L"From the library's worker.", MB_ICONWARNING);
        box_returned = true;
    });
    ASSERT_TRUE(wait_until([] { return visible_box() != nullptr; }));
    bool calling = false;
    QTimer user;  // dismisses the box once the call is under way
    QObject::connect(&user, &QTimer::timeout, [&] {
        if (calling && visible_box() != nullptr) dismiss(visible_box());
    });
    user.start(5);
    bool box_returned_before_work = false;
    calling = true;
    EXPECT_NO_THROW(call_keeping_ui_serviced([&] { box_returned_before_work = poll_until([&] { return box_returned.load(); }); }));
    EXPECT_TRUE(box_returned_before_work) << "the work ran while the box waited for the UI thread";
    EXPECT_TRUE(wait_until([&] { return box_returned.load(); }));
    alarm.join();
}

// A box asked for while the work runs on the UI thread would never be shown: it returns at once.
TEST_P(Helper_Thread_That_Cannot_Start, BoxAskedForWhileTheWorkRunsReturnsAtOnce) {
    std::atomic<bool> box_returned{false};
    std::thread alarm;
    bool box_returned_during_work = false;
    EXPECT_NO_THROW(call_keeping_ui_serviced([&] {
        alarm = std::thread([&] {
            AfxMessageBox(L"From the library's worker.", MB_ICONWARNING);
            box_returned = true;
        });
        box_returned_during_work = poll_until([&] { return box_returned.load(); });
    }));
    EXPECT_TRUE(box_returned_during_work) << "the box waited for the UI thread, which waited for the work";
    // A box shown after all is dismissed, so that its thread ends.
    EXPECT_TRUE(wait_until([&] {
        if (QMessageBox* box = visible_box()) dismiss(box);
        return box_returned.load();
    }));
    if (alarm.joinable()) alarm.join();
}

INSTANTIATE_TEST_SUITE_P(
    Failures, Helper_Thread_That_Cannot_Start, ::testing::ValuesIn(helper_start_failures),
    [](const ::testing::TestParamInfo<Helper_Start_Failure>& param_info) { return std::string(param_info.param.name); });

}  // namespace
