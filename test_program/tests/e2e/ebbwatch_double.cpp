// A stand-in for Ebbwatch.dll in the wine end-to-end run: wine reports the host machine's memory
// and ignores cgroups, so this double raises the alarm once the host process itself holds a set
// amount of memory, read from its own counters. It keeps the real library's contract (one watch,
// a 10 ms poll, repeated alarms while the condition lasts, a terminate that waits for the loop)
// and appends one line per event to ebbwatch_double.log beside itself for the run to check.
#include <windows.h>
#include <psapi.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <new>
#include <ebbwatch/ebbwatch.h>

namespace {

// 100 blocks of the test program's 2,000,000 bytes: a few tenths of a second of its pressure loop,
// well above the 10 to 20 MB the program holds under wine before a test.
constexpr SIZE_T alarm_at_bytes = 200'000'000;
constexpr DWORD poll_period_ms = 10;
constexpr DWORD wait_step_ms = 1;

struct Watch {
    std::atomic<bool> stop_requested{false};  // written by terminate_ebbwatch, read by the poll loop
    std::atomic<bool> finished{false};        // written by the poll loop, read by terminate_ebbwatch
    std::atomic<Alarm_Function> alarm_function{nullptr};
};

std::atomic<Watch*> current_watch{nullptr};  // (owned) created by entrance, destroyed by terminate_ebbwatch
HMODULE this_module = nullptr;

// The larger of the private bytes and the working set: on Windows the first, under wine the
// second (wine fills the working set from the process's resident set).
SIZE_T process_bytes() {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof counters)) {
        return 0;
    }
    return counters.PrivateUsage > counters.WorkingSetSize ? counters.PrivateUsage : counters.WorkingSetSize;
}

constexpr wchar_t kLogFileName[] = L"ebbwatch_double.log";

// Appends one line to the log in this DLL's folder; any thread. Failures are ignored.
void log_line(const char* text) {
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(this_module, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return;
    wchar_t* slash = wcsrchr(path, L'\\');
    if (slash == nullptr || static_cast<std::size_t>(slash + 1 - path) + std::size(kLogFileName) > MAX_PATH)
        return;
    wcscpy(slash + 1, kLogFileName);
    HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, text, static_cast<DWORD>(strlen(text)), &written, nullptr);
    WriteFile(file, "\n", 1, &written, nullptr);
    CloseHandle(file);
}

DWORD WINAPI poll_loop(void* argument) {
    auto* watch = static_cast<Watch*>(argument);
    while (!watch->stop_requested.load()) {
        Alarm_Function alarm = watch->alarm_function.load();
        if (alarm != nullptr) {
            SIZE_T bytes = process_bytes();
            if (bytes >= alarm_at_bytes) {
                char line[64];
                std::snprintf(line, sizeof line, "alarm %llu", static_cast<unsigned long long>(bytes));
                log_line(line);
                alarm();
            }
        }
        Sleep(poll_period_ms);
    }
    watch->finished.store(true);
    return 0;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) this_module = instance;
    return TRUE;
}

extern "C" int32_t entrance(void) {
    if (current_watch.load() != nullptr) {
        log_line("entrance kept");
        return 0;
    }
    auto* watch = new (std::nothrow) Watch;
    if (watch == nullptr) return 1;
    HANDLE thread = CreateThread(nullptr, 0, poll_loop, watch, 0, nullptr);
    if (thread == nullptr) {
        delete watch;
        return 1;
    }
    CloseHandle(thread);
    current_watch.store(watch);
    log_line("entrance");
    return 0;
}

extern "C" bool set_call_back_alarm_function(Alarm_Function alarm_function) {
    Watch* watch = current_watch.load();
    if (watch == nullptr) return false;
    watch->alarm_function.store(alarm_function);
    log_line("set_call_back_alarm_function");
    return true;
}

extern "C" bool terminate_ebbwatch(void) {
    Watch* watch = current_watch.load();
    if (watch == nullptr) return false;
    watch->stop_requested.store(true);
    while (!watch->finished.load()) Sleep(wait_step_ms);
    Watch* expected = watch;
    if (!current_watch.compare_exchange_strong(expected, nullptr)) return false;
    delete watch;
    log_line("terminate_ebbwatch true");
    return true;
}
