// The program's dialog (test_dialog.cpp) over the Qt backend, against the fake library beside this
// test program: its icon and painting, the press that loads the library and starts a test, and the
// ways the dialog is closed while a test runs.
#include <dlfcn.h>
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPixmap>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qt_program_fixture.h"
#include "resource.h"

namespace {

TEST(Dialog, CarriesIcon128InEverySize) {
    CEbbwatchTestDlg dialog;
    ASSERT_NE(dialog.icon_handle, nullptr);
    EXPECT_EQ(dialog.icon_handle, AfxGetApp()->LoadIcon(IDR_MAINFRAME));  // shared, loaded once
    const QList<QSize> sizes = dialog.icon_handle->icon.availableSizes();
    for (const int size_px : {16, 24, 32, 48, 256})
        EXPECT_TRUE(sizes.contains(QSize(size_px, size_px))) << size_px;
    run_in_dialog(dialog, [&] {
        EXPECT_FALSE(widget_of(dialog)->windowIcon().isNull());
        // The cursor shown while the minimized window is dragged.
        EXPECT_EQ(dialog.SendMessage(WM_QUERYDRAGICON), reinterpret_cast<LRESULT>(dialog.icon_handle));
    });
}

TEST(Dialog, MinimizedPaintsTheIconCentredOnTheBackground) {
    CEbbwatchTestDlg dialog;
    run_in_dialog(dialog, [&] {
        QWidget* window = widget_of(dialog);
        const int icon_px = GetSystemMetrics(SM_CXICON);
        const QImage icon = dialog.icon_handle->icon.pixmap(QSize(icon_px, icon_px)).toImage();
        // An opaque pixel of the icon, to look for in the painted window.
        std::optional<QPoint> opaque;
        for (int y = icon_px / 4; y < icon_px && !opaque; ++y)
            for (int x = icon_px / 4; x < icon_px && !opaque; ++x)
                if (qAlpha(icon.pixel(x, y)) == 255 &&
                    icon.pixel(x, y) != window->palette().window().color().rgba())
                    opaque = QPoint(x, y);
        ASSERT_TRUE(opaque.has_value());
        const QPoint at((window->width() - icon_px + 1) / 2 + opaque->x(),
                        (window->height() - icon_px + 1) / 2 + opaque->y());

        const QImage restored = window->grab().toImage();
        EXPECT_NE(restored.pixel(at), icon.pixel(*opaque));

        window->setWindowState(Qt::WindowMinimized);
        ASSERT_TRUE(dialog.IsIconic());
        const QImage minimized = window->grab().toImage();
        EXPECT_EQ(minimized.pixel(at), icon.pixel(*opaque));
        EXPECT_EQ(minimized.pixel(2, window->height() - 3), window->palette().window().color().rgba());
    });
}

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
        const INT_PTR result = run_dialog(
            dialog,
            [&] {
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
            },
            false);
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
                         [](const ::testing::TestParamInfo<Close_Case>& param_info) {
                             return std::string(param_info.param.name);
                         });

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
    [](const ::testing::TestParamInfo<Unusable_Library_Case>& param_info) {
        return std::string(param_info.param.name);
    });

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
UINT_PTR failing_thread_start(void (*)(void*), unsigned, void*) { return static_cast<UINT_PTR>(-1); }

class Pressure_Thread_That_Cannot_Start : public Test_Program,
                                          public ::testing::WithParamInterface<Close_Case> {};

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
                         [](const ::testing::TestParamInfo<Close_Case>& param_info) {
                             return std::string(param_info.param.name);
                         });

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
    const INT_PTR result = run_dialog(
        dialog,
        [&] {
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
        },
        false);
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

}  // namespace
