// Waits with a deadline, the dialogs and message boxes of a thread, and the dialog run with a
// driver thread, for the Win32 suite's tests.
#include "win32_ui.h"

#include <thread>

#include <gtest/gtest.h>

#include "mfc_layer.h"

// The waits poll a condition against a deadline, either sleeping or servicing the UI thread. The
// window searches build on them: a message box is awaited by repeating the search for a visible
// dialog of its thread. The modal run puts its driver on a second thread, which finds the dialog
// the same way.
bool eventually(const std::function<bool()>& condition) {
    const ULONGLONG start = GetTickCount64();
    while (!condition()) {
        if (GetTickCount64() - start > kDeadline_ms) return false;
        Sleep(kPollStep_ms);
    }
    return true;
}

bool eventually_on_ui_thread(const std::function<bool()>& condition) {
    const ULONGLONG start = GetTickCount64();
    bool timed_out = false;
    // With no window and no callback, the timer only posts WM_TIMER to this thread, which wakes
    // the wait below. The returned id is what KillTimer needs.
    const UINT_PTR look_again = SetTimer(nullptr, 0, kPollStep_ms, nullptr);
    wait_keeping_ui_serviced([&] {
        timed_out = GetTickCount64() - start > kDeadline_ms;
        return timed_out || condition();
    });
    KillTimer(nullptr, look_again);
    return !timed_out;
}

namespace {

struct Thread_Windows {
    HWND other_than;        // a window not to report
    HWND dialog = nullptr;  // a visible #32770 top-level window of the thread
};

}  // namespace

HWND visible_dialog_of_thread(DWORD thread_id, HWND other_than) {
    Thread_Windows found{other_than};
    EnumThreadWindows(
        thread_id,
        [](HWND window, LPARAM context) -> BOOL {
            auto* windows = reinterpret_cast<Thread_Windows*>(context);
            wchar_t name[16] = L"";
            GetClassNameW(window, name, 16);
            // Message boxes share the class #32770 with other dialogs, so a caller looking for a
            // box passes the dialog already open as other_than.
            if (std::wstring(name) == L"#32770" && IsWindowVisible(window) && window != windows->other_than) {
                windows->dialog = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found.dialog;
}

HWND await_message_box(DWORD thread_id, HWND other_than) {
    HWND box = nullptr;
    const bool shown = eventually([&] {
        box = visible_dialog_of_thread(thread_id, other_than);
        return box != nullptr && GetDlgItem(box, IDOK) != nullptr && IsWindowVisible(GetDlgItem(box, IDOK));
    });
    // box may hold a dialog whose OK button never became ready, so it counts only if the wait
    // succeeded.
    return shown ? box : nullptr;
}

HWND static_text_of(HWND box) {
    HWND child = nullptr;
    // Each search resumes after the previous child, passing over statics without text, such as one
    // that holds an icon.
    while ((child = FindWindowExW(box, child, L"Static", nullptr)) != nullptr) {
        if (GetWindowTextLengthW(child) > 0) return child;
    }
    return nullptr;
}

std::wstring text_of(HWND window) {
    wchar_t text[256] = L"";
    GetWindowTextW(window, text, 256);
    return text;
}

INT_PTR run_dialog_with(CDialog& dialog, const std::function<void(HWND)>& driver) {
    // Taken here because inside the lambda the call would give the driver thread's id.
    const DWORD ui_thread = GetCurrentThreadId();
    std::thread driving([&] {
        HWND window = nullptr;
        const bool found =
            eventually([&] { return (window = visible_dialog_of_thread(ui_thread)) != nullptr; });
        EXPECT_TRUE(found) << "the dialog did not appear";
        if (!found) return;
        driver(window);
        // Posted, not sent, so the driver thread ends without waiting for the dialog to close.
        if (IsWindow(window)) PostMessageW(window, WM_CLOSE, 0, 0);
    });
    const INT_PTR result = dialog.DoModal();
    driving.join();
    return result;
}
