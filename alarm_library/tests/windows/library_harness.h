// Test helpers for Ebbwatch.dll under Windows: loading and binding it, a stand-in for its memory
// query, counters that tests can wait on, and a capture of standard output.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "ebbwatch/ebbwatch.h"

namespace ebbwatch_test {

// Long enough for a loaded CI machine running wine; a passing test never waits for it.
inline constexpr std::chrono::seconds kGenerousDeadline{20};

// A count that one thread raises and another waits on.
class Event_Counter {
  public:
    void raise();
    int value();
    // True once the count has reached at_least; false if kGenerousDeadline passed first.
    bool wait_for(int at_least);

  private:
    std::mutex lock;
    std::condition_variable raised;
    int count = 0;
};

// Ebbwatch.dll loaded from beside the test program, with its three functions bound by name.
struct Loaded_Library {
    HMODULE module = nullptr;
    std::int32_t (*entrance)() = nullptr;
    bool (*set_call_back_alarm_function)(Alarm_Function) = nullptr;
    bool (*terminate_ebbwatch)() = nullptr;

    // Leaves module null (and the functions null) when the library cannot be loaded.
    static Loaded_Library load();
    bool complete() const {
        return module != nullptr && entrance && set_call_back_alarm_function && terminate_ebbwatch;
    }
};

// Binds a function of module by name; null when the module has no such export.
template <typename Function>
Function bind_function(HMODULE module, const char* name) {
    // GetProcAddress's type is a placeholder; void (*)() converts to any function pointer type.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// What GlobalMemoryStatusEx reports while the fake stands in for it, and what it has seen.
struct Fake_Memory_Status {
    std::atomic<bool> succeeds{true};
    std::atomic<std::uint64_t> installed_bytes{0};
    std::atomic<std::uint64_t> available_bytes{0};
    // False once a query came with a record whose dwLength was not 64 or whose other bytes were
    // not all zero.
    std::atomic<bool> every_record_prepared{true};
    Event_Counter queries;
};
extern Fake_Memory_Status fake_memory_status;

// Stands in for GlobalMemoryStatusEx in Ebbwatch.dll's import table; reads fake_memory_status.
BOOL WINAPI fake_global_memory_status_ex(MEMORYSTATUSEX* status);

// Counts calls on the worker's thread.
extern Event_Counter alarm_calls;
void count_alarm();

// Sends the process's standard output handle to a temporary file while it lives. Output written
// through the C stream still goes where it went before.
class Stdout_Capture {
  public:
    Stdout_Capture();
    Stdout_Capture(const Stdout_Capture&) = delete;
    Stdout_Capture& operator=(const Stdout_Capture&) = delete;
    ~Stdout_Capture();
    // Everything written to the handle so far.
    std::string text() const;

  private:
    HANDLE file = INVALID_HANDLE_VALUE;
    HANDLE previous = nullptr;
};

}  // namespace ebbwatch_test
