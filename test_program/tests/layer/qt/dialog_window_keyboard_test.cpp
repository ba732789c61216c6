// The dialog as a keyboard user meets it, over the Qt backend against the fake library: Enter
// presses the focused enabled button however the focus came to it and is the OK command otherwise,
// Escape is the Cancel command; and a close that waits for an alarm message the dialog covers
// brings that message to the front with the focus.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "fake_ebbwatch.h"
#include "layer_qt.h"
#include "qt_program_fixture.h"
#include "qt_ui.h"
#include "test_dialog.h"

namespace {

// A key as the keyboard gives it: through the window system to the window with the focus, and
// there to the focused widget or, with none, to the window itself. UI thread.
void type_key(Qt::Key key) { QTest::keyClick(static_cast<QWidget*>(nullptr), key); }

// Enter, the test it starts running: the button disabled, the focus on none of the dialog's widgets.
void test_running(CEbbwatchTestDlg& dialog) {
    const int entrances = fake_counts().entrance_calls;
    type_key(Qt::Key_Return);
    ASSERT_EQ(fake_counts().entrance_calls, entrances + 1) << "Enter started no test";
    ASSERT_FALSE(button_of(dialog)->isEnabled());
}

// A test run to its end: its alarm message shown and dismissed, the button enabled again, and the
// dialog active again with the focus back on the button.
void test_ended(CEbbwatchTestDlg& dialog) {
    test_running(dialog);
    if (::testing::Test::HasFatalFailure()) return;
    fake_request_alarm();
    ASSERT_TRUE(wait_until([] { return visible_box() != nullptr; }));
    dismiss(visible_box());
    ASSERT_TRUE(wait_until([] { return pressure_threads_running() == 0; }));
    ASSERT_TRUE(button_of(dialog)->isEnabled());
    // The window manager activates the dialog again as the message goes, and the window system gives
    // the focus back to the dialog's first control.
    widget_of(dialog)->activateWindow();
    ASSERT_TRUE(wait_until([&] { return QApplication::activeWindow() == widget_of(dialog); }));
    ASSERT_EQ(QApplication::focusWidget(), button_of(dialog));
}

// The test has ended and the focus is on none of the dialog's widgets.
void test_ended_focus_off_the_button(CEbbwatchTestDlg& dialog) {
    test_ended(dialog);
    if (::testing::Test::HasFatalFailure()) return;
    button_of(dialog)->clearFocus();
    ASSERT_EQ(QApplication::focusWidget(), nullptr);
}

// The program's fixture, with the steps run once the dialog is the active window, as keys go to
// the active window.
class Keyboard_User : public Test_Program {
  protected:
    void TearDown() override {
        Test_Program::TearDown();
        EXPECT_FALSE(fake_counts().watching) << "the library's worker outlived the dialog";
    }

    INT_PTR run_dialog(CEbbwatchTestDlg& dialog, const std::function<void()>& steps,
                       bool dismiss_leftovers = true) {
        return Test_Program::run_dialog(
            dialog,
            [&] {
                if (wait_until([&] { return QApplication::activeWindow() == widget_of(dialog); }))
                    steps();
                else
                    ADD_FAILURE() << "the dialog was never the active window";
            },
            dismiss_leftovers);
    }
};

// What a key does: press the button, which starts a test, or end the dialog with OK or Cancel.
enum class Effect { starts_a_test, ok, cancel };

struct Key_Case {
    const char* name;
    // Brings the focus where the case needs it, inside the dialog's loop.
    std::function<void(CEbbwatchTestDlg&)> before;
    Qt::Key key;
    Effect effect;
};

const Key_Case key_cases[] = {
    // The focus the dialog gives its first control.
    {"EnterAtStart", [](CEbbwatchTestDlg&) {}, Qt::Key_Return, Effect::starts_a_test},
    {"EnterWhileTheButtonIsDisabled", test_running, Qt::Key_Return, Effect::ok},
    {"EscapeWhileTheButtonIsDisabled", test_running, Qt::Key_Escape, Effect::cancel},
    {"EnterOnceTheTestHasEnded", test_ended, Qt::Key_Return, Effect::starts_a_test},
    {"EnterWithTheFocusOffTheEnabledButton", test_ended_focus_off_the_button, Qt::Key_Return, Effect::ok},
    {"EnterAfterTabToTheButton",
     [](CEbbwatchTestDlg& dialog) {
         test_ended_focus_off_the_button(dialog);
         if (::testing::Test::HasFatalFailure()) return;
         type_key(Qt::Key_Tab);
         ASSERT_EQ(QApplication::focusWidget(), button_of(dialog));
     },
     Qt::Key_Return, Effect::starts_a_test},
    // Pressed with the mouse and released off it: the button has the focus and was not clicked.
    {"EnterAfterAClickGaveTheButtonTheFocus",
     [](CEbbwatchTestDlg& dialog) {
         test_ended_focus_off_the_button(dialog);
         if (::testing::Test::HasFatalFailure()) return;
         QPushButton* button = button_of(dialog);
         QTest::mousePress(button, Qt::LeftButton, {}, button->rect().center());
         QTest::mouseRelease(button, Qt::LeftButton, {}, button->rect().bottomRight() + QPoint(20, 20));
         ASSERT_EQ(QApplication::focusWidget(), button);
         ASSERT_EQ(fake_counts().entrance_calls, 1);
     },
     Qt::Key_Return, Effect::starts_a_test},
    // The window system gives the focus back to the button as the dialog is activated again.
    {"EnterAfterTheDialogIsActivatedAgain",
     [](CEbbwatchTestDlg& dialog) {
         QWidget other;
         other.show();
         other.activateWindow();
         ASSERT_TRUE(wait_until([&] { return QApplication::activeWindow() == &other; }));
         widget_of(dialog)->activateWindow();
         ASSERT_TRUE(wait_until([&] { return QApplication::activeWindow() == widget_of(dialog); }));
         ASSERT_EQ(QApplication::focusWidget(), button_of(dialog));
     },
     Qt::Key_Return, Effect::starts_a_test},
};

class Keys : public Keyboard_User, public ::testing::WithParamInterface<Key_Case> {};

TEST_P(Keys, PressTheFocusedEnabledButtonOrGiveTheCommand) {
    int entrances_before_key = -1;
    bool still_open_after_key = false;
    INT_PTR result = 0;
    {
        CEbbwatchTestDlg dialog;
        result = run_dialog(dialog, [&] {
            GetParam().before(dialog);
            if (::testing::Test::HasFatalFailure()) return;
            entrances_before_key = fake_counts().entrance_calls;
            type_key(GetParam().key);
            still_open_after_key = widget_of(dialog) != nullptr && widget_of(dialog)->isVisible();
            if (GetParam().effect == Effect::starts_a_test && still_open_after_key) {
                EXPECT_FALSE(button_of(dialog)->isEnabled());
                fake_request_alarm();
            }
        });
    }
    ASSERT_GE(entrances_before_key, 0);
    const int entrances_by_key = fake_counts().entrance_calls - entrances_before_key;
    switch (GetParam().effect) {
        case Effect::starts_a_test:
            EXPECT_EQ(entrances_by_key, 1) << "the key did not press the button";
            EXPECT_TRUE(still_open_after_key);
            EXPECT_EQ(result, IDABORT_BY_TEST);
            break;
        case Effect::ok:
        case Effect::cancel:
            EXPECT_EQ(entrances_by_key, 0) << "the key pressed the button";
            EXPECT_FALSE(still_open_after_key);
            EXPECT_EQ(result, GetParam().effect == Effect::ok ? IDOK : IDCANCEL);
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Focus, Keys, ::testing::ValuesIn(key_cases),
                         [](const ::testing::TestParamInfo<Key_Case>& param_info) {
                             return std::string(param_info.param.name);
                         });

// A close by the user, and the result DoModal gives for it.
struct Close_Case {
    const char* name;
    std::function<void(QWidget& window)> close;
    INT_PTR result;
};

const Close_Case close_cases[] = {
    // The close box and Alt+F4, through the window manager: WM_CLOSE, which waits in OnClose.
    {"CloseBox", [](QWidget& window) { window.close(); }, IDCANCEL},
    // Escape and Enter end the dialog, and the end waits as the dialog is destroyed.
    {"Escape", [](QWidget&) { type_key(Qt::Key_Escape); }, IDCANCEL},
    // Enter is the OK command while the focus is off the button (which, enabled by the test's end,
    // got it back as the dialog was activated).
    {"Enter",
     [](QWidget& window) {
         if (QWidget* focused = window.focusWidget()) focused->clearFocus();
         type_key(Qt::Key_Return);
     },
     IDOK},
};

class Closing_With_The_Alarm_Message_Covered : public Keyboard_User,
                                               public ::testing::WithParamInterface<Close_Case> {};

TEST_P(Closing_With_The_Alarm_Message_Covered, BringsTheMessageToTheFrontWithTheFocus) {
    bool box_active_at_dismissal = false;
    bool dialog_was_active_before_close = false;
    QMessageBox* box = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + kConditionDeadline_s;
    // The user, who dismisses the message once it is the active window (or at the deadline, so
    // that the close ends either way).
    QTimer user;
    QObject::connect(&user, &QTimer::timeout, [&] {
        if (box == nullptr || visible_box() != box) return;
        box_active_at_dismissal = QApplication::activeWindow() == box;
        if (box_active_at_dismissal || std::chrono::steady_clock::now() > deadline) {
            user.stop();
            box->button(QMessageBox::Ok)->click();
        }
    });
    INT_PTR result = 0;
    {
        CEbbwatchTestDlg dialog;
        result = run_dialog(
            dialog,
            [&] {
                test_running(dialog);
                if (::testing::Test::HasFatalFailure()) return;
                fake_request_alarm();
                ASSERT_TRUE(wait_until([] { return visible_box() != nullptr; }));
                // The loop has ended, and its terminate call waits for the message.
                ASSERT_TRUE(wait_until([] { return fake_counts().terminates_in_progress == 1; }));
                ASSERT_TRUE(wait_until([&] { return button_of(dialog)->isEnabled(); }));
                QWidget* window = widget_of(dialog);
                window->activateWindow();
                dialog_was_active_before_close =
                    wait_until([&] { return QApplication::activeWindow() == window; });
                box = visible_box();
                EXPECT_EQ(box->parentWidget(), nullptr);
                user.start(5);
                GetParam().close(*window);
            },
            false);
    }
    EXPECT_TRUE(dialog_was_active_before_close);
    EXPECT_EQ(result, GetParam().result);
    EXPECT_TRUE(box_active_at_dismissal) << "the close waited for a message it left behind the dialog";
    const Fake_Counts counts = fake_counts();
    EXPECT_EQ(counts.alarm_calls_finished, 1);
    EXPECT_EQ(counts.terminate_true_results, 1);
}

INSTANTIATE_TEST_SUITE_P(Ways, Closing_With_The_Alarm_Message_Covered, ::testing::ValuesIn(close_cases),
                         [](const ::testing::TestParamInfo<Close_Case>& param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace
