// The Win32 backend's windows (windows.cpp) under wine: the program's dialog over template 102,
// its icons, centring and minimized painting, and message boxes with and without an owner.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "layer_win32.h"
#include "test_app.h"
#include "test_dialog.h"
#include "win32_ui.h"

namespace {

TEST(Win32Dialog, OpensCentredWithItsIconsAndBoundButtonAndClosesThroughCancel) {
    CEbbwatchTestDlg dialog;
    const HICON icon = AfxGetApp()->LoadIcon(IDR_MAINFRAME);
    ASSERT_NE(icon, nullptr) << "icon 128 is missing";
    const INT_PTR result = run_dialog_with(dialog, [&](HWND window) {
        // Messages sent from here are handled on the UI thread inside DoModal.
        EXPECT_EQ(reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, ICON_BIG, 0)), icon);
        EXPECT_EQ(reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, ICON_SMALL, 0)), icon);
        EXPECT_EQ(reinterpret_cast<HICON>(SendMessageW(window, WM_QUERYDRAGICON, 0, 0)), icon);
        EXPECT_EQ(GetWindow(window, GW_OWNER), nullptr);
        EXPECT_EQ(text_of(window), L"");

        HWND button = GetDlgItem(window, IDC_START_TEST);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(text_of(button), L"Start test");
        EXPECT_EQ(hwnd_of(dialog.start_button), button) << "DDX_Control bound control 1000 to start_button";

        RECT placed{}, work{};
        GetWindowRect(window, &placed);
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
        EXPECT_NEAR((placed.left + placed.right) / 2, (work.left + work.right) / 2, 1);
        EXPECT_NEAR((placed.top + placed.bottom) / 2, (work.top + work.bottom) / 2, 1);
    });
    EXPECT_EQ(result, IDCANCEL) << "WM_CLOSE ends the dialog with the Cancel command";
    EXPECT_EQ(hwnd_of(dialog), nullptr) << "the window is gone after DoModal";
    EXPECT_EQ(hwnd_of(dialog.start_button), nullptr);
}

TEST(Win32Dialog, MinimizedDialogPaintsWithoutFailing) {
    CEbbwatchTestDlg dialog;
    run_dialog_with(dialog, [&](HWND window) {
        // wine maps the dialog's X window some time after it is shown, and a map that arrives once
        // the window is minimized restores it (about 1 run in 8 on a loaded machine): so the
        // minimize is asked for until it holds, and the paint counts only if the window was still
        // minimized after it.
        bool validated_while_minimized = false;
        EXPECT_TRUE(eventually([&] {
            if (IsIconic(window) == FALSE) {
                SendMessageW(window, WM_SYSCOMMAND, SC_MINIMIZE, 0);
                return false;
            }
            // The minimized branch of OnPaint: it must validate the window, or WM_PAINT would repeat.
            RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
            validated_while_minimized = GetUpdateRect(window, nullptr, FALSE) == FALSE;
            return IsIconic(window) != FALSE;
        })) << "the dialog never stayed minimized";
        EXPECT_TRUE(validated_while_minimized);
        SendMessageW(window, WM_SYSCOMMAND, SC_RESTORE, 0);
        EXPECT_TRUE(eventually([&] { return IsIconic(window) == FALSE; }));
    });
}

TEST(Win32MessageBox, FromAnotherThreadHasNoOwnerAndTheApplicationsNameAsTitle) {
    CEbbwatchTestDlg dialog;
    run_dialog_with(dialog, [&](HWND main_window) {
        AfxGetApp()->m_pMainWnd = &dialog;
        std::atomic<DWORD> box_thread{0};
        std::atomic<int> answer{0};
        std::thread alarm([&] {
            box_thread = GetCurrentThreadId();
            answer = AfxMessageBox(L"call_back_alarm_function is called: test done well.\n", MB_ICONWARNING);
        });
        EXPECT_TRUE(eventually([&] { return box_thread.load() != 0; }));
        HWND box = await_message_box(box_thread.load());
        EXPECT_NE(box, nullptr) << "no message box appeared";
        if (box != nullptr) {
            EXPECT_EQ(text_of(static_text_of(box)), L"call_back_alarm_function is called: test done well.\n");
            EXPECT_EQ(text_of(box), std::wstring(AfxGetApp()->m_pszAppName));
            EXPECT_EQ(GetWindow(box, GW_OWNER), nullptr);
            EXPECT_TRUE(IsWindowEnabled(main_window)) << "the box disables nothing";
            SendMessageW(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
        }
        alarm.join();
        EXPECT_EQ(answer.load(), IDOK);
        AfxGetApp()->m_pMainWnd = nullptr;
    });
}

TEST(Win32Application, F1ShowsTheHelpBoxModalToTheDialog) {
    CEbbwatchTestDlg dialog;
    AfxGetApp()->m_pMainWnd = &dialog;
    const DWORD ui_thread = GetCurrentThreadId();
    run_dialog_with(dialog, [&](HWND main_window) {
        // What the system sends the dialog when F1 is pressed in it; sent, since it carries a
        // pointer, from a thread of its own, which waits until the box is dismissed.
        std::thread f1([&] {
            HELPINFO help{};
            help.cbSize = sizeof help;
            help.iContextType = HELPINFO_WINDOW;
            help.hItemHandle = main_window;
            SendMessageW(main_window, WM_HELP, 0, reinterpret_cast<LPARAM>(&help));
        });
        HWND box = await_message_box(ui_thread, main_window);
        struct Joiner {
            std::thread& thread;
            ~Joiner() {
                if (thread.joinable()) thread.join();
            }
        } join_f1{f1};
        ASSERT_NE(box, nullptr) << "the Help command showed nothing";
        EXPECT_EQ(text_of(box), std::wstring(AfxGetApp()->m_pszAppName));
        EXPECT_EQ(GetWindow(box, GW_OWNER), main_window)
            << "on the UI thread the box belongs to the main window";
        EXPECT_FALSE(IsWindowEnabled(main_window)) << "and is modal to it";
        EXPECT_NE(text_of(static_text_of(box)).find(L"help"), std::wstring::npos);
        SendMessageW(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
        EXPECT_TRUE(eventually([&] { return IsWindowEnabled(main_window) != FALSE; }));
    });
    AfxGetApp()->m_pMainWnd = nullptr;
}

}  // namespace
