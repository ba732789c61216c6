// Loading Ebbwatch.dll, its fake memory query, wait-able counters and the standard output capture.
#include "library_harness.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "pe_image.h"

namespace ebbwatch_test {

// Lets tests observe and steer the library's worker thread. The worker calls the fake memory query
// and the counting alarm, each of which raises a counter; the test thread sleeps on that counter
// until it reaches a target. The fake's settings are shared globals, to be set before a watch
// starts.
void Event_Counter::raise() {
    {
        std::lock_guard guard(lock);
        ++count;
    }
    // Notified after the lock is released, so a woken waiter need not block on it at once.
    raised.notify_all();
}

int Event_Counter::value() {
    std::lock_guard guard(lock);
    return count;
}

bool Event_Counter::wait_for(int at_least) {
    std::unique_lock guard(lock);
    // The condition is tested before sleeping and after each wake, so a count already reached
    // returns at once and a spurious wake does no harm. False means the deadline passed first.
    return raised.wait_for(guard, kGenerousDeadline, [&] { return count >= at_least; });
}

Loaded_Library Loaded_Library::load() {
    Loaded_Library library;
    library.module = LoadLibraryW(path_beside_self(L"Ebbwatch.dll").c_str());
    if (library.module == nullptr) return library;
    library.entrance = bind_function<std::int32_t (*)()>(library.module, "entrance");
    library.set_call_back_alarm_function =
        bind_function<bool (*)(Alarm_Function)>(library.module, "set_call_back_alarm_function");
    library.terminate_ebbwatch = bind_function<bool (*)()>(library.module, "terminate_ebbwatch");
    return library;
}

Fake_Memory_Status fake_memory_status;
Event_Counter alarm_calls;

void count_alarm() { alarm_calls.raise(); }

BOOL WINAPI fake_global_memory_status_ex(MEMORYSTATUSEX* status) {
    // The record must be judged before the fake fills it in below. The loop starts behind
    // dwLength, at byte 4, and expects the other 60 bytes to be zero.
    bool prepared = status->dwLength == 64;
    const auto* bytes = reinterpret_cast<const unsigned char*>(status);
    for (std::size_t i = sizeof status->dwLength; i < sizeof *status; ++i)
        prepared = prepared && bytes[i] == 0;
    if (!prepared) fake_memory_status.every_record_prepared = false;

    BOOL result = FALSE;
    if (fake_memory_status.succeeds) {
        status->dwMemoryLoad = 50;
        status->ullTotalPhys = fake_memory_status.installed_bytes;
        status->ullAvailPhys = fake_memory_status.available_bytes;
        // Figures the alarm must ignore: far more page file and virtual memory than physical.
        status->ullTotalPageFile = status->ullAvailPageFile = 1ull << 40;
        status->ullTotalVirtual = status->ullAvailVirtual = 1ull << 46;
        result = TRUE;
    }
    // Raised last, so a waiter that sees the new count knows the record is filled.
    fake_memory_status.queries.raise();
    return result;
}

Stdout_Capture::Stdout_Capture() {
    std::fflush(stdout);
    wchar_t folder[MAX_PATH + 1];
    wchar_t path[MAX_PATH + 1];
    // With 0 as its number, GetTempFileNameW picks a unique name and creates the file, hence
    // CREATE_ALWAYS below.
    if (GetTempPathW(MAX_PATH + 1, folder) == 0 || GetTempFileNameW(folder, L"ebw", 0, path) == 0) {
        throw std::runtime_error("no temporary file name");
    }
    file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create the capture file");
    previous = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, file);
}

Stdout_Capture::~Stdout_Capture() {
    // Restored before the close, so the standard handle never names a closed file.
    SetStdHandle(STD_OUTPUT_HANDLE, previous);
    CloseHandle(file);
}

std::string Stdout_Capture::text() const {
    LARGE_INTEGER size{};
    GetFileSizeEx(file, &size);
    std::string bytes(static_cast<std::size_t>(size.QuadPart), '\0');
    OVERLAPPED from_start{};
    DWORD read_bytes = 0;
    // A read at offset 0 of an empty file fails with end of file, so it is skipped.
    if (!bytes.empty() &&
        !ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read_bytes, &from_start)) {
        throw std::runtime_error("cannot read the capture file");
    }
    bytes.resize(read_bytes);
    return bytes;
}

}  // namespace ebbwatch_test
