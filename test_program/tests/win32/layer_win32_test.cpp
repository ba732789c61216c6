// Tests of the layer's Win32 backend under wine: the program's dialog over template 102, calls from
// other threads that must not deadlock against a waiting UI thread, message boxes without an owner,
// and loading the library from the program's folder only. The main thread is the UI thread.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "allocation_refusal.h"
#include "testing/hooks_override.h"
#include "writable_hooks.h"
#include "layer_win32.h"
#include "test_app.h"
#include "test_dialog.h"
#include "test_run.h"

namespace {

// Long enough for a loaded machine; every wait ends as soon as its condition holds.
constexpr DWORD kDeadline_ms = 30000;
constexpr DWORD kPollStep_ms = 5;

// Polls condition from the calling thread until it holds or the deadline passes.
bool eventually(const std::function<bool()>& condition) {
    const ULONGLONG start = GetTickCount64();
    while (!condition()) {
        if (GetTickCount64() - start > kDeadline_ms) return false;
        Sleep(kPollStep_ms);
    }
    return true;
}

// Waits on the UI thread, servicing it, until condition holds; false after the deadline. The
// conditions here are changed by threads that do not wake the UI thread's waits: a thread timer
// looks at them again every step.
bool eventually_on_ui_thread(const std::function<bool()>& condition) {
    const ULONGLONG start = GetTickCount64();
    bool timed_out = false;
    const UINT_PTR look_again = SetTimer(nullptr, 0, kPollStep_ms, nullptr);
    wait_keeping_ui_serviced([&] {
        timed_out = GetTickCount64() - start > kDeadline_ms;
        return timed_out || condition();
    });
    KillTimer(nullptr, look_again);
    return !timed_out;
}

struct Thread_Windows {
    HWND other_than;        // a window not to report
    HWND dialog = nullptr;  // a visible #32770 top-level window of the thread
};

HWND visible_dialog_of_thread(DWORD thread_id, HWND other_than = nullptr) {
    Thread_Windows found{other_than};
    EnumThreadWindows(
        thread_id,
        [](HWND window, LPARAM context) -> BOOL {
            auto* windows = reinterpret_cast<Thread_Windows*>(context);
            wchar_t name[16] = L"";
            GetClassNameW(window, name, 16);
            if (std::wstring(name) == L"#32770" && IsWindowVisible(window) && window != windows->other_than) {
                windows->dialog = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found.dialog;
}

// Waits for a message box of the thread other than the window given, ready once its OK button is.
HWND await_message_box(DWORD thread_id, HWND other_than = nullptr) {
    HWND box = nullptr;
    const bool shown = eventually([&] {
        box = visible_dialog_of_thread(thread_id, other_than);
        return box != nullptr && GetDlgItem(box, IDOK) != nullptr && IsWindowVisible(GetDlgItem(box, IDOK));
    });
    return shown ? box : nullptr;
}

HWND static_text_of(HWND box) {
    HWND child = nullptr;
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

// Runs the program's dialog modally while driver runs on a thread of its own with the dialog's
// window; the driver ends the dialog (WM_CLOSE) when it is done. Returns DoModal's result.
INT_PTR run_dialog_with(CEbbwatchTestDlg& dialog, const std::function<void(HWND)>& driver) {
    const DWORD ui_thread = GetCurrentThreadId();
    std::thread driving([&] {
        HWND window = nullptr;
        const bool found = eventually([&] { return (window = visible_dialog_of_thread(ui_thread)) != nullptr; });
        EXPECT_TRUE(found) << "the dialog did not appear";
        if (!found) return;
        driver(window);
        PostMessageW(window, WM_CLOSE, 0, 0);
    });
    const INT_PTR result = dialog.DoModal();
    driving.join();
    return result;
}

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

// The program's button is enabled from the memory-pressure thread while the UI thread may itself be
// waiting; the call must be carried out by the UI thread's wait, not block on it.
class Win32CrossThread : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(is_ui_thread());
        dialog_window = CreateWindowExW(0, L"#32770", L"", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(dialog_window, nullptr);
        button_window = CreateWindowExW(0, L"Button", L"Start test", WS_CHILD | WS_VISIBLE, 0, 0, 50, 14, dialog_window,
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
        EXPECT_EQ(GetWindow(box, GW_OWNER), main_window) << "on the UI thread the box belongs to the main window";
        EXPECT_FALSE(IsWindowEnabled(main_window)) << "and is modal to it";
        EXPECT_NE(text_of(static_text_of(box)).find(L"help"), std::wstring::npos);
        SendMessageW(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
        EXPECT_TRUE(eventually([&] { return IsWindowEnabled(main_window) != FALSE; }));
    });
    AfxGetApp()->m_pMainWnd = nullptr;
}

TEST(Win32Application, NameIsTheProgramFileWithoutItsExtension) {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring name = path;
    name = name.substr(name.find_last_of(L'\\') + 1);
    name = name.substr(0, name.find_last_of(L'.'));
    EXPECT_EQ(std::wstring(AfxGetApp()->m_pszAppName), name);
}

TEST(Win32Library, LoadsFromTheProgramsFolderOnly) {
    // Ebbwatch.dll is built beside this test; kernel32.dll is found by any search, never beside it.
    Library_Module* library = load_library_beside_program(L"Ebbwatch.dll");
    ASSERT_NE(library, nullptr);
    wchar_t program[MAX_PATH], loaded[MAX_PATH];
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    GetModuleFileNameW(reinterpret_cast<HMODULE>(library), loaded, MAX_PATH);
    std::wstring program_folder = program, loaded_folder = loaded;
    program_folder.erase(program_folder.find_last_of(L'\\'));
    loaded_folder.erase(loaded_folder.find_last_of(L'\\'));
    EXPECT_EQ(_wcsicmp(program_folder.c_str(), loaded_folder.c_str()), 0);
    EXPECT_NE(find_library_function(library, "entrance"), nullptr);
    EXPECT_NE(find_library_function(library, "set_call_back_alarm_function"), nullptr);
    EXPECT_NE(find_library_function(library, "terminate_ebbwatch"), nullptr);
    EXPECT_EQ(find_library_function(library, "Entrance"), nullptr);

    EXPECT_EQ(load_library_beside_program(L"kernel32.dll"), nullptr) << "no search path is used";
    EXPECT_EQ(load_library_beside_program(L"no_such_library.dll"), nullptr);
}

TEST(Win32Threads, BeginThreadRunsTheProcOnAnotherThread) {
    static std::atomic<bool> ran_elsewhere{false};
    ran_elsewhere = false;
    const UINT_PTR handle = begin_thread([](void*) { ran_elsewhere = !is_ui_thread(); }, 0, nullptr);
    EXPECT_NE(handle, static_cast<UINT_PTR>(-1));
    EXPECT_TRUE(eventually([] { return ran_elsewhere.load(); }));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    start_win32_layer();
    const int result = RUN_ALL_TESTS();
    stop_win32_layer();
    // Under wine, leaving through ExitProcess after every test had passed was seen to hang now and
    // then (about 1 run in 8 on a loaded machine, until the test's timeout): threads the tests leave
    // behind are stopped there while the display driver detaches. Nothing is left to clean up, so
    // the process ends without the detach.
    std::fflush(stdout);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(result));
    return result;
}
