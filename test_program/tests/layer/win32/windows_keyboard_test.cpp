// The Win32 backend's dialogs under wine as a keyboard user meets them: Enter presses the push
// button that has the focus if it is enabled, however the focus came to it, and is the OK command
// otherwise; Escape is the Cancel command, also once the focused button has been disabled; and
// message boxes of other threads come in front of a dialog that covers them. Keys and clicks go in
// through SendInput, as the keyboard's and the mouse's do. The main thread is the UI thread.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "layer_win32.h"
#include "mfc_layer.h"
#include "resource.h"
#include "win32_ui.h"

namespace {

// A dialog over template 102 that counts what keys and clicks make it do. Its button disables
// itself when clicked, as the program's "Start test" does for the length of a test.
class Key_Dialog : public CDialog {
  public:
    Key_Dialog() : CDialog(IDD_EBBWATCH_TEST_DIALOG) {}

    // Counted once the button is disabled, so that a thread seeing the count sees the button so.
    void on_click() {
        button.EnableWindow(FALSE);
        ++clicks;
    }

    CButton button;
    std::atomic<int> clicks{0};
    std::atomic<int> oks{0};
    std::atomic<int> cancels{0};

  protected:
    void DoDataExchange(CDataExchange* exchange) override { DDX_Control(exchange, IDC_START_TEST, button); }
    void OnOK() override {
        ++oks;
        CDialog::OnOK();
    }
    void OnCancel() override {
        ++cancels;
        CDialog::OnCancel();
    }

    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(Key_Dialog, CDialog)
ON_BN_CLICKED(IDC_START_TEST, &Key_Dialog::on_click)
END_MESSAGE_MAP()

HWND focus_of(DWORD thread_id) {
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    return GetGUIThreadInfo(thread_id, &info) ? info.hwndFocus : nullptr;
}

// Which window has the foreground, and the focus of its thread, named after the windows given; for
// failure messages.
std::string foreground_named(HWND dialog, HWND box) {
    const auto name = [&](HWND window) -> std::string {
        if (window == nullptr) return "none";
        if (window == dialog) return "the dialog";
        if (window == box) return "the box";
        if (GetParent(window) == dialog) return "a control of the dialog";
        if (GetParent(window) == box) return "a control of the box";
        return "another window";
    };
    const HWND foreground = GetForegroundWindow();
    return "foreground: " + name(foreground) + ", its thread's focus: " +
           name(focus_of(GetWindowThreadProcessId(foreground, nullptr)));
}

// True when window a is above window b in the z-order of the top-level windows.
bool is_above(HWND a, HWND b) {
    for (HWND above = GetWindow(b, GW_HWNDPREV); above != nullptr; above = GetWindow(above, GW_HWNDPREV))
        if (above == a) return true;
    return false;
}

// The window manager's activations of top-level windows. Wine activates a window itself, at once,
// when it is shown or asked to (SetForegroundWindow). The window manager (openbox) activates a
// window it has just mapped too, later, when it gets to it (and the window that had the focus again
// when one is unmapped), through WM_TAKE_FOCUS, which wine's X11 driver passes on as
// WM_MOUSEACTIVATE for a left click on the menu (on the caption in older wine) before it activates
// the window; the tests' own clicks hit a client area. Such a late activation, arriving after the
// test had moved the foreground on to another window, took the foreground back, and a key went to
// the wrong window now and then (about one run in 18 on a loaded machine): after showing a window,
// a test waits for the window manager's activation of it before it moves the foreground on. An
// instance sees the messages of its thread's windows while it lives.
class Wm_Activations {
  public:
    Wm_Activations() : hook(SetWindowsHookExW(WH_CALLWNDPROC, &on_message, nullptr, GetCurrentThreadId())) {}
    ~Wm_Activations() {
        if (hook != nullptr) UnhookWindowsHookEx(hook);
    }
    Wm_Activations(const Wm_Activations&) = delete;
    Wm_Activations& operator=(const Wm_Activations&) = delete;

    bool watching() const { return hook != nullptr; }
    // Forgets every activation: a window handle may be reused by a later test's window.
    static void forget_all() {
        const std::lock_guard<std::mutex> lock(guard);
        counts.clear();
    }
    // How many times the window manager has activated the window.
    static int count(HWND window) {
        const std::lock_guard<std::mutex> lock(guard);
        const auto found = counts.find(window);
        return found != counts.end() ? found->second : 0;
    }
    // Waits until the window manager has activated the window at least the given number of times;
    // false at the deadline.
    static bool await(HWND window, int times = 1) {
        return eventually([&] {
            const std::lock_guard<std::mutex> lock(guard);
            const auto found = counts.find(window);
            return found != counts.end() && found->second >= times;
        });
    }

  private:
    static LRESULT CALLBACK on_message(int code, WPARAM sent_by_other_thread, LPARAM message) {
        const auto* sent = reinterpret_cast<const CWPSTRUCT*>(message);
        const WORD hit = LOWORD(sent->lParam);
        if (code == HC_ACTION && sent->message == WM_MOUSEACTIVATE && (hit == HTMENU || hit == HTCAPTION) &&
            HIWORD(sent->lParam) == WM_LBUTTONDOWN) {
            const std::lock_guard<std::mutex> lock(guard);
            ++counts[sent->hwnd];
        }
        return CallNextHookEx(nullptr, code, sent_by_other_thread, message);
    }

    HHOOK hook;
    static inline std::mutex guard;
    static inline std::map<HWND, int> counts;
};

// Brings the window to the foreground as the user does, and, with raise, to the top of the
// z-order; false at the deadline. The request is made again only after a second without effect:
// the window manager handles each one in turn, and one still queued behind the granted one would
// take the activation back later, from whatever the test has put in front meanwhile.
bool bring_to_foreground(HWND window, HWND raised_over = nullptr) {
    constexpr ULONGLONG kRequestAgainAfter_ms = 1000;
    const auto granted = [&] {
        return GetForegroundWindow() == window && (raised_over == nullptr || is_above(window, raised_over));
    };
    const ULONGLONG start = GetTickCount64();
    while (GetTickCount64() - start < kDeadline_ms) {
        if (raised_over != nullptr) SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        SetForegroundWindow(window);
        const ULONGLONG asked = GetTickCount64();
        while (GetTickCount64() - asked < kRequestAgainAfter_ms) {
            if (granted()) return true;
            Sleep(kPollStep_ms);
        }
    }
    return granted();
}

// One key, pressed and released, through the system's input queue to the focus of the foreground
// thread, as the keyboard's keys go.
void type_key(WORD virtual_key) {
    INPUT keys[2] = {};
    keys[0].type = INPUT_KEYBOARD;
    keys[0].ki.wVk = virtual_key;
    keys[1] = keys[0];
    keys[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, keys, sizeof(INPUT));
}

// Moves the mouse to x, y on the screen, with the left button's change of state if any.
void mouse_at(int x, int y, DWORD button_flags) {
    INPUT mouse{};
    mouse.type = INPUT_MOUSE;
    // Absolute positions are given in 65536ths of the primary screen.
    mouse.mi.dx = MulDiv(x, 65535, GetSystemMetrics(SM_CXSCREEN) - 1);
    mouse.mi.dy = MulDiv(y, 65535, GetSystemMetrics(SM_CYSCREEN) - 1);
    mouse.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | button_flags;
    SendInput(1, &mouse, sizeof(INPUT));
}

// Runs the dialog modally while driver runs on a thread of its own once the dialog's window is the
// foreground window; the driver is given the window and the UI thread. A dialog the driver leaves
// open is closed. Returns DoModal's result.
INT_PTR run_in_the_foreground(Key_Dialog& dialog, const std::function<void(HWND, DWORD)>& driver) {
    const DWORD ui_thread = GetCurrentThreadId();
    Wm_Activations::forget_all();
    const Wm_Activations activations;
    EXPECT_TRUE(activations.watching()) << "no hook on the UI thread: " << GetLastError();
    return run_dialog_with(dialog, [&](HWND window) {
        const bool foreground = bring_to_foreground(window);
        EXPECT_TRUE(foreground) << "the dialog did not come to the foreground";
        const bool activated = Wm_Activations::await(window);
        EXPECT_TRUE(activated) << "the window manager did not activate the dialog";
        if (foreground && activated) driver(window, ui_thread);
    });
}

// The clicks, OK and Cancel commands the dialog has had.
int effects_of(const Key_Dialog& dialog) { return dialog.clicks + dialog.oks + dialog.cancels; }

// Types the key and waits until the dialog has done one thing more; false at the deadline.
bool type_key_for_an_effect(Key_Dialog& dialog, WORD virtual_key) {
    const int before = effects_of(dialog);
    type_key(virtual_key);
    return eventually([&] { return effects_of(dialog) > before; });
}

// Enter at the start: the button is clicked and disables itself; the dialog keeps the focus.
void button_clicked_and_disabled(Key_Dialog& dialog, HWND window, DWORD ui_thread) {
    ASSERT_TRUE(type_key_for_an_effect(dialog, VK_RETURN));
    ASSERT_EQ(dialog.clicks, 1) << "Enter did not press the focused button";
    ASSERT_FALSE(IsWindowEnabled(GetDlgItem(window, IDC_START_TEST)));
    ASSERT_EQ(focus_of(ui_thread), window) << "the focus went nowhere with the disabled button";
}

// The button is enabled again from another thread, as the memory-pressure thread does; the focus
// stays with the dialog.
void button_enabled_again(Key_Dialog& dialog, HWND window, DWORD ui_thread) {
    button_clicked_and_disabled(dialog, window, ui_thread);
    if (::testing::Test::HasFatalFailure()) return;
    dialog.button.EnableWindow(TRUE);
    ASSERT_TRUE(IsWindowEnabled(GetDlgItem(window, IDC_START_TEST)));
    ASSERT_EQ(focus_of(ui_thread), window);
}

enum class Effect { click, ok, cancel };

struct Key_Case {
    const char* name;
    // Brings the focus where the case needs it; on the driver thread.
    std::function<void(Key_Dialog&, HWND window, DWORD ui_thread)> before;
    WORD key;
    Effect effect;
};

const Key_Case key_cases[] = {
    // The focus the dialog manager gives the first control, which does not make it the default.
    {"EnterAtStart", [](Key_Dialog&, HWND, DWORD) {}, VK_RETURN, Effect::click},
    {"EnterWhileTheButtonIsDisabled", button_clicked_and_disabled, VK_RETURN, Effect::ok},
    {"EscapeWhileTheButtonIsDisabled", button_clicked_and_disabled, VK_ESCAPE, Effect::cancel},
    {"EnterWithTheFocusOffTheEnabledButton", button_enabled_again, VK_RETURN, Effect::ok},
    {"EnterAfterTabToTheButton",
     [](Key_Dialog& dialog, HWND window, DWORD ui_thread) {
         button_enabled_again(dialog, window, ui_thread);
         if (::testing::Test::HasFatalFailure()) return;
         type_key(VK_TAB);
         ASSERT_TRUE(eventually([&] { return focus_of(ui_thread) == GetDlgItem(window, IDC_START_TEST); }));
     },
     VK_RETURN, Effect::click},
    // Pressed with the mouse and released off it: the button has the focus and was not clicked.
    {"EnterAfterAClickGaveTheButtonTheFocus",
     [](Key_Dialog& dialog, HWND window, DWORD ui_thread) {
         button_enabled_again(dialog, window, ui_thread);
         if (::testing::Test::HasFatalFailure()) return;
         const HWND button = GetDlgItem(window, IDC_START_TEST);
         RECT placed{};
         GetWindowRect(button, &placed);
         const int x = (placed.left + placed.right) / 2, y = (placed.top + placed.bottom) / 2;
         mouse_at(x, y, MOUSEEVENTF_LEFTDOWN);
         ASSERT_TRUE(eventually([&] { return focus_of(ui_thread) == button; }));
         mouse_at(x, placed.bottom + 40, 0);
         mouse_at(x, placed.bottom + 40, MOUSEEVENTF_LEFTUP);
         ASSERT_TRUE(eventually([&] {
             GUITHREADINFO info{};
             info.cbSize = sizeof info;
             return GetGUIThreadInfo(ui_thread, &info) && info.hwndCapture == nullptr;
         })) << "the button kept the mouse";
         ASSERT_EQ(focus_of(ui_thread), button);
         ASSERT_EQ(dialog.clicks, 1);
     },
     VK_RETURN, Effect::click},
};

class Win32Keys : public ::testing::TestWithParam<Key_Case> {};

TEST_P(Win32Keys, PressTheFocusedEnabledButtonOrGiveTheCommand) {
    Key_Dialog dialog;
    bool effect_seen = false;
    int clicks_before_key = -1;
    const INT_PTR result = run_in_the_foreground(dialog, [&](HWND window, DWORD ui_thread) {
        GetParam().before(dialog, window, ui_thread);
        if (::testing::Test::HasFatalFailure()) return;
        clicks_before_key = dialog.clicks;
        effect_seen = type_key_for_an_effect(dialog, GetParam().key);
    });
    if (HasFatalFailure()) return;
    ASSERT_TRUE(effect_seen) << "the key did nothing";
    switch (GetParam().effect) {
        case Effect::click:
            EXPECT_EQ(dialog.clicks, clicks_before_key + 1) << "the key did not press the button";
            EXPECT_EQ(dialog.oks, 0);
            EXPECT_EQ(result, IDCANCEL) << "the dialog stayed open until it was closed";
            break;
        case Effect::ok:
            EXPECT_EQ(dialog.clicks, clicks_before_key);
            EXPECT_EQ(dialog.oks, 1);
            EXPECT_EQ(result, IDOK);
            break;
        case Effect::cancel:
            EXPECT_EQ(dialog.clicks, clicks_before_key);
            EXPECT_EQ(dialog.cancels, 1);
            EXPECT_EQ(result, IDCANCEL);
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Focus, Win32Keys, ::testing::ValuesIn(key_cases),
                         [](const ::testing::TestParamInfo<Key_Case>& param_info) {
                             return std::string(param_info.param.name);
                         });

// A message box on a thread of its own, as the library's worker shows the alarm message; dismissed
// with its OK button when the test is done with it.
class Other_Threads_Box {
  public:
    Other_Threads_Box()
        : thread_([this] {
              const Wm_Activations activations;
              thread_id_ = GetCurrentThreadId();
              AfxMessageBox(L"call_back_alarm_function is called: test done well.\n", MB_ICONWARNING);
              returned_ = true;
          }) {}
    ~Other_Threads_Box() {
        dismiss();
        thread_.join();
    }

    // The box once it is shown; null if it was not within the deadline.
    HWND await_shown() {
        if (!eventually([&] { return thread_id_.load() != 0; })) return nullptr;
        return await_message_box(thread_id_.load());
    }
    // The box once it is shown and the window manager has activated it; null if that was not
    // within the deadline.
    HWND await_activated() {
        const HWND box = await_shown();
        return box != nullptr && Wm_Activations::await(box) ? box : nullptr;
    }
    bool returned() const { return returned_; }
    void dismiss() {
        if (returned_) return;
        const HWND box = await_shown();
        if (box != nullptr) SendMessageW(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
        eventually([&] { return returned_.load(); });
    }

  private:
    std::atomic<DWORD> thread_id_{0};
    std::atomic<bool> returned_{false};
    std::thread thread_;
};

// The alarm message takes the activation; the button, enabled again meanwhile, gets the focus back
// from the dialog manager as the user brings the dialog to the front again.
TEST(Win32Keys, EnterAfterTheDialogIsActivatedAgainPressesTheButtonThatGotTheFocusBack) {
    Key_Dialog dialog;
    bool clicked_again = false;
    run_in_the_foreground(dialog, [&](HWND window, DWORD ui_thread) {
        button_clicked_and_disabled(dialog, window, ui_thread);
        if (::testing::Test::HasFatalFailure()) return;
        Other_Threads_Box alarm;
        const HWND box = alarm.await_activated();
        ASSERT_NE(box, nullptr) << "the box was not shown and activated by the window manager";
        ASSERT_TRUE(eventually([&] { return GetForegroundWindow() == box; }));
        dialog.button.EnableWindow(TRUE);
        ASSERT_TRUE(bring_to_foreground(window)) << "the dialog did not come to the foreground";
        const HWND button = GetDlgItem(window, IDC_START_TEST);
        ASSERT_TRUE(eventually([&] { return focus_of(ui_thread) == button; }))
            << "the button did not get the focus back (focus: " << focus_of(ui_thread) << ")";
        clicked_again = type_key_for_an_effect(dialog, VK_RETURN) && dialog.clicks == 2;
        EXPECT_TRUE(clicked_again) << "Enter did not press the button that has the focus ("
                                   << foreground_named(window, box) << "; the box "
                                   << (alarm.returned() ? "returned" : "is still shown") << ")";
    });
    EXPECT_EQ(dialog.oks, 0);
}

// The box is shown first and the dialog over it, so that the window manager, which activates each
// window it maps, has the dialog active and above the box, as after a user's click on the dialog.
// Under wine 8 SetForegroundWindow changes wine's foreground but not the window manager's focus: a
// dialog brought to the front that way left the window manager's focus on the box, so that the box's
// hiding by bring_other_threads_boxes_to_front made the window manager give the focus to the dialog,
// late, and whether it then activated the box shown anew depended on the order of events. And a
// window of one thread that loses the X focus to a window of another thread while it is wine's
// foreground window makes the desktop the foreground window, and keys go nowhere: the focus's move
// from the box to the dialog could reach the box's thread only after the box had been shown anew.
// The window manager activates the box shown anew every time once its focus is on the dialog, after
// the box's thread has seen any earlier move of the focus: the test waits for that activation before
// it types.
TEST(Win32Boxes, OfOtherThreadsComeInFrontOfTheDialogCoveringThemWithTheFocus) {
    Other_Threads_Box alarm;
    const HWND box = alarm.await_activated();
    ASSERT_NE(box, nullptr) << "the box was not shown and activated by the window manager";
    Key_Dialog dialog;
    run_in_the_foreground(dialog, [&](HWND window, DWORD) {
        ASSERT_TRUE(is_above(window, box)) << "the dialog does not cover the box";
        const int box_activations = Wm_Activations::count(box);
        Prepared_Ui_Call bring_to_front([] { bring_other_threads_boxes_to_front(); });
        bring_to_front.run();
        EXPECT_TRUE(Wm_Activations::await(box, box_activations + 1))
            << "the window manager did not activate the box shown anew";
        EXPECT_TRUE(eventually([&] { return GetForegroundWindow() == box && is_above(box, window); }))
            << "the box stayed behind the dialog";
        EXPECT_EQ(GetWindow(box, GW_OWNER), nullptr);
        EXPECT_TRUE(IsWindowEnabled(window)) << "the box disables nothing";
        // With the focus, the box takes Enter as its OK.
        type_key(VK_RETURN);
        EXPECT_TRUE(eventually([&] { return alarm.returned(); }))
            << "Enter did not reach the box (" << foreground_named(window, box)
            << "; the dialog's OK commands: " << dialog.oks << ", clicks: " << dialog.clicks << ")";
    });
    EXPECT_EQ(dialog.oks, 0) << "Enter reached the dialog";
}

}  // namespace
