// Looks at and drives a running Ebbwatch_Test.exe from inside the same wine session, for the
// end-to-end script: finds the dialog and the alarm box, reports their state and posts WM_CLOSE.
// Every command prints key=value lines on standard output and exits 0 on success, 1 when the
// awaited state did not come within its deadline, 2 on a usage error.
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr int start_button_id = 1000;  // control id of "Start test" in dialog template 102
constexpr wchar_t dialog_class[] = L"#32770";
constexpr wchar_t alarm_title[] = L"Ebbwatch_Test";
constexpr DWORD poll_step_ms = 20;

std::string utf8(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        if (c == L'\n') {
            out += "\\n";
        } else if (c == L'\r') {
            out += "\\r";
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += '?';
        }
    }
    return out;
}

// The window's text as the window manager keeps it: no message is sent to the window's thread,
// which may be busy (a message box's thread while it builds the box).
std::wstring window_text(HWND window) {
    wchar_t buffer[512] = L"";
    GetWindowTextW(window, buffer, 512);
    return buffer;
}

std::wstring class_name(HWND window) {
    wchar_t buffer[64] = L"";
    GetClassNameW(window, buffer, 64);
    return buffer;
}

struct Found {
    HWND dialog = nullptr;  // the program's dialog: a #32770 window holding control 1000
    HWND alarm = nullptr;   // a #32770 window titled "Ebbwatch_Test" without control 1000
};

BOOL CALLBACK visit_top_level(HWND window, LPARAM context) {
    auto* found = reinterpret_cast<Found*>(context);
    if (class_name(window) != dialog_class || !IsWindowVisible(window)) return TRUE;
    if (GetDlgItem(window, start_button_id) != nullptr) {
        found->dialog = window;
    } else if (window_text(window) == alarm_title) {
        found->alarm = window;
    }
    return TRUE;
}

Found find_windows() {
    Found found;
    EnumWindows(visit_top_level, reinterpret_cast<LPARAM>(&found));
    return found;
}

// Polls find_windows until pick(found) is set or deadline_ms passes; returns the window or null.
template <typename Pick>
HWND await_window(DWORD deadline_ms, Pick pick) {
    DWORD start = GetTickCount();
    for (;;) {
        HWND window = pick(find_windows());
        if (window != nullptr || GetTickCount() - start > deadline_ms) return window;
        Sleep(poll_step_ms);
    }
}

HWND await_dialog(DWORD deadline_ms) {
    return await_window(deadline_ms, [](const Found& f) { return f.dialog; });
}

void print_rect(const char* name, HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    std::printf("%s=%ld,%ld,%ld,%ld\n", name, r.left, r.top, r.right - r.left, r.bottom - r.top);
    std::printf("%s_center=%ld %ld\n", name, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

struct Child_List {
    std::vector<HWND> children;
};

BOOL CALLBACK collect_child(HWND window, LPARAM context) {
    reinterpret_cast<Child_List*>(context)->children.push_back(window);
    return TRUE;
}

int dialog_info(DWORD deadline_ms) {
    HWND dialog = await_dialog(deadline_ms);
    if (dialog == nullptr) return 1;
    HWND button = GetDlgItem(dialog, start_button_id);
    std::printf("title=%s\n", utf8(window_text(dialog)).c_str());
    std::printf("style=0x%08lX\n", static_cast<unsigned long>(GetWindowLongW(dialog, GWL_STYLE)));
    std::printf("exstyle_appwindow=%d\n", (GetWindowLongW(dialog, GWL_EXSTYLE) & WS_EX_APPWINDOW) != 0);
    std::printf("owner=%d\n", GetWindow(dialog, GW_OWNER) != nullptr);
    print_rect("dialog", dialog);
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    std::printf("work_area=%ld,%ld,%ld,%ld\n", work.left, work.top, work.right - work.left,
                work.bottom - work.top);
    std::printf("button_text=%s\n", utf8(window_text(button)).c_str());
    std::printf("button_style=0x%08lX\n", static_cast<unsigned long>(GetWindowLongW(button, GWL_STYLE)));
    std::printf("button_enabled=%d\n", IsWindowEnabled(button) ? 1 : 0);
    print_rect("button", button);
    return 0;
}

int await_button(bool enabled, DWORD deadline_ms) {
    DWORD start = GetTickCount();
    for (;;) {
        HWND dialog = find_windows().dialog;
        if (dialog != nullptr && (IsWindowEnabled(GetDlgItem(dialog, start_button_id)) != FALSE) == enabled) {
            std::printf("button_enabled=%d\n", enabled ? 1 : 0);
            return 0;
        }
        if (GetTickCount() - start > deadline_ms) return 1;
        Sleep(poll_step_ms);
    }
}

BOOL CALLBACK describe_top_level(HWND window, LPARAM) {
    if (IsWindowVisible(window)) {
        std::fprintf(stderr, "  visible top-level window: class %s, text \"%s\"\n",
                     utf8(class_name(window)).c_str(), utf8(window_text(window)).c_str());
    }
    return TRUE;
}

int alarm_info(DWORD deadline_ms) {
    HWND alarm = await_window(deadline_ms, [](const Found& f) { return f.alarm; });
    if (alarm == nullptr) {
        std::fprintf(stderr, "wine_probe: no visible dialog titled Ebbwatch_Test; what there is:\n");
        EnumWindows(describe_top_level, 0);
        return 1;
    }
    Child_List list;
    EnumChildWindows(alarm, collect_child, reinterpret_cast<LPARAM>(&list));
    int buttons = 0;
    for (HWND child : list.children) {
        std::wstring kind = class_name(child);
        std::wstring text = window_text(child);
        if (_wcsicmp(kind.c_str(), L"Button") == 0 && IsWindowVisible(child)) {
            ++buttons;
            std::printf("button=%s\n", utf8(text).c_str());
            if (GetDlgCtrlID(child) == IDOK) print_rect("ok", child);
        } else if (_wcsicmp(kind.c_str(), L"Static") == 0) {
            if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
                std::printf("icon=%d\n", SendMessageW(child, STM_GETICON, 0, 0) != 0);
            } else if (!text.empty()) {
                std::printf("text=%s\n", utf8(text).c_str());
            }
        }
    }
    std::printf("buttons=%d\n", buttons);
    std::printf("owner=%d\n", GetWindow(alarm, GW_OWNER) != nullptr);
    HWND dialog = find_windows().dialog;
    std::printf("dialog_enabled=%d\n", dialog != nullptr && IsWindowEnabled(dialog) ? 1 : 0);
    print_rect("alarm", alarm);
    return 0;
}

int await_alarm_gone(DWORD deadline_ms) {
    DWORD start = GetTickCount();
    while (find_windows().alarm != nullptr) {
        if (GetTickCount() - start > deadline_ms) return 1;
        Sleep(poll_step_ms);
    }
    return 0;
}

// The thread count and the Ebbwatch.dll module of the process that owns the dialog.
void print_process(HWND dialog) {
    DWORD pid = 0;
    GetWindowThreadProcessId(dialog, &pid);
    int threads = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot != INVALID_HANDLE_VALUE) {
        THREADENTRY32 entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
            if (entry.th32OwnerProcessID == pid) ++threads;
        }
        CloseHandle(snapshot);
    }
    std::printf("threads=%d\n", threads);
    std::wstring library;
    snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid);
    if (snapshot != INVALID_HANDLE_VALUE) {
        MODULEENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Module32FirstW(snapshot, &entry); more; more = Module32NextW(snapshot, &entry)) {
            if (_wcsicmp(entry.szModule, L"Ebbwatch.dll") == 0) library = entry.szExePath;
        }
        CloseHandle(snapshot);
    }
    std::printf("library=%s\n", utf8(library).c_str());
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (process != nullptr && GetProcessMemoryInfo(process, &counters, sizeof counters)) {
        std::printf("working_set_bytes=%llu\n", static_cast<unsigned long long>(counters.WorkingSetSize));
    }
    if (process != nullptr) CloseHandle(process);
}

int process_info(DWORD deadline_ms) {
    HWND dialog = await_dialog(deadline_ms);
    if (dialog == nullptr) return 1;
    print_process(dialog);
    return 0;
}

// After a press: waits for the button to be disabled, reports the process, then at once posts
// WM_CLOSE, so that a test against the real library ends before it has taken much memory.
int close_when_running(DWORD deadline_ms) {
    if (await_button(false, deadline_ms) != 0) return 1;
    HWND dialog = find_windows().dialog;
    print_process(dialog);
    PostMessageW(dialog, WM_CLOSE, 0, 0);
    std::printf("posted=WM_CLOSE\n");
    return 0;
}

// Clicks the button by message and returns once the click's handler has run on the program's
// UI thread, then reports the button and the process.
int click(DWORD deadline_ms) {
    HWND dialog = await_dialog(deadline_ms);
    if (dialog == nullptr) return 1;
    DWORD_PTR ignored = 0;
    if (!SendMessageTimeoutW(GetDlgItem(dialog, start_button_id), BM_CLICK, 0, 0, SMTO_NORMAL, deadline_ms,
                             &ignored))
        return 1;
    std::printf("button_enabled=%d\n", IsWindowEnabled(GetDlgItem(dialog, start_button_id)) ? 1 : 0);
    print_process(dialog);
    return 0;
}

int post_close(DWORD deadline_ms) {
    HWND dialog = await_dialog(deadline_ms);
    if (dialog == nullptr) return 1;
    PostMessageW(dialog, WM_CLOSE, 0, 0);
    std::printf("posted=WM_CLOSE\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: wine_probe COMMAND DEADLINE_MS\n"
                     "commands: dialog, enabled, disabled, alarm, alarm-gone, process, click, close, "
                     "close-when-running\n");
        return 2;
    }
    std::string command = argv[1];
    DWORD deadline_ms = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
    int result = 2;
    if (command == "dialog") result = dialog_info(deadline_ms);
    if (command == "enabled") result = await_button(true, deadline_ms);
    if (command == "disabled") result = await_button(false, deadline_ms);
    if (command == "alarm") result = alarm_info(deadline_ms);
    if (command == "alarm-gone") result = await_alarm_gone(deadline_ms);
    if (command == "process") result = process_info(deadline_ms);
    if (command == "close") result = post_close(deadline_ms);
    if (command == "click") result = click(deadline_ms);
    if (command == "close-when-running") result = close_when_running(deadline_ms);
    std::fflush(stdout);
    return result;
}
