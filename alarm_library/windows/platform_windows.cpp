// Threads, sleeping and waking, the console line, the process id, fork-cleared words, the main module and
// module pinning on Windows.
#include <windows.h>
#include <process.h>

#include <cstdio>

#include "platform.h"

namespace Corvale::Platform {

namespace {

// UTF-16 code units converted per WideCharToMultiByte call; a code unit gives at most 3 UTF-8 bytes.
constexpr int kChunk_units = 128;
constexpr int kChunkUtf8_bytes = kChunk_units * 3;

constexpr std::uint64_t kNanosecondsPer100ns = 100;
constexpr std::uint64_t kNanosecondsPerMillisecond = 1'000'000;
// The longest wait one WaitForSingleObject is given (INFINITE is 0xFFFFFFFF).
constexpr std::uint64_t kLongestWait_ms = 0xFFFFFFFEu;
// How late the system may serve a poll's timer to serve it with others (SetWaitableTimerEx's
// TolerableDelay): a tenth of the 10 ms poll interval. The system's clock tick (15.625 ms unless a
// program asked for a finer one) rounds every timer up to a tick anyway.
constexpr ULONG kTimerTolerableDelay_ms = 1;

bool is_high_surrogate(wchar_t unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }

void write_all(HANDLE output, const char* bytes, DWORD count_bytes) noexcept {
    while (count_bytes > 0) {
        DWORD written_bytes = 0;
        if (!WriteFile(output, bytes, count_bytes, &written_bytes, nullptr) || written_bytes == 0) return;
        bytes += written_bytes;
        count_bytes -= written_bytes;
    }
}

void write_console(HANDLE console, const wchar_t* line, std::size_t length_units) noexcept {
    while (length_units > 0) {
        const DWORD chunk = length_units > kChunk_units ? kChunk_units : static_cast<DWORD>(length_units);
        DWORD written_units = 0;
        if (!WriteConsoleW(console, line, chunk, &written_units, nullptr) || written_units == 0) return;
        line += written_units;
        length_units -= written_units;
    }
}

// A redirected standard output (file or pipe) gets UTF-8, chunk by chunk, never splitting a
// surrogate pair across two conversions.
void write_utf8(HANDLE output, const wchar_t* line, std::size_t length_units) noexcept {
    char bytes[kChunkUtf8_bytes];
    while (length_units > 0) {
        int chunk = length_units > kChunk_units ? kChunk_units : static_cast<int>(length_units);
        if (chunk > 1 && static_cast<std::size_t>(chunk) < length_units && is_high_surrogate(line[chunk - 1]))
            --chunk;
        const int converted_bytes =
            WideCharToMultiByte(CP_UTF8, 0, line, chunk, bytes, sizeof bytes, nullptr, nullptr);
        if (converted_bytes <= 0) return;
        write_all(output, bytes, static_cast<DWORD>(converted_bytes));
        line += chunk;
        length_units -= static_cast<std::size_t>(chunk);
    }
}

// Entry of a thread whose start record belongs to the caller: read once, never freed here.
unsigned __stdcall run_borrowed_start(void* start_record) {
    const Thread_Start* start = static_cast<const Thread_Start*>(start_record);
    void (*const proc)(void*) = start->proc;
    void* const argument = start->argument;
    proc(argument);
    return 0;
}

}  // namespace

std::uintptr_t start_detached_thread(Thread_Start& start, std::size_t) noexcept {
    // The stack is the executable's default reservation (1 MiB from MSVC's and MinGW's linkers),
    // committed page by page as it is used: a size given here would be committed at once. No signals
    // to block. The handle is kept, so that a wait can tell a thread the system ended (process exit)
    // from one still running; forget_thread closes it.
    if (start.proc == nullptr) return kThreadStartFailed;
    const std::uintptr_t thread = _beginthreadex(nullptr, 0, &run_borrowed_start, &start, 0, nullptr);
    return thread == 0 ? kThreadStartFailed : thread;
}

bool thread_has_ended(std::uintptr_t thread) noexcept {
    return thread != 0 && WaitForSingleObject(reinterpret_cast<HANDLE>(thread), 0) == WAIT_OBJECT_0;
}

void wait_for_thread_end(std::uintptr_t thread, std::uint32_t timeout_ms) noexcept {
    if (thread != 0) WaitForSingleObject(reinterpret_cast<HANDLE>(thread), timeout_ms);
}

void forget_thread(std::uintptr_t thread) noexcept {
    if (thread != 0) CloseHandle(reinterpret_cast<HANDLE>(thread));
}

Host_Code_Scope::Host_Code_Scope(const Thread_Start&) noexcept {}

Host_Code_Scope::~Host_Code_Scope() = default;

Cancellation_Deferred::Cancellation_Deferred() noexcept = default;

Cancellation_Deferred::~Cancellation_Deferred() = default;

Wake_Flag::Wake_Flag() noexcept
    : event(reinterpret_cast<std::uintptr_t>(CreateEventW(nullptr, TRUE, FALSE, nullptr))) {}

Wake_Flag::~Wake_Flag() {
    if (event != 0) CloseHandle(reinterpret_cast<HANDLE>(event));
    if (timer != 0) CloseHandle(reinterpret_cast<HANDLE>(timer));
}

void Wake_Flag::raise() noexcept {
    state.store(kRaised, std::memory_order_release);
    if (event != 0) SetEvent(reinterpret_cast<HANDLE>(event));
    state.store(kSettled, std::memory_order_release);
}

Wait_Outcome Wake_Flag::wait_ms(std::uint32_t duration_ms) noexcept {
    if (is_raised()) return Wait_Outcome::raised;
    if (event == 0) {
        Sleep(duration_ms);
    } else {
        WaitForSingleObject(reinterpret_cast<HANDLE>(event), duration_ms);
    }
    return is_raised() ? Wait_Outcome::raised : Wait_Outcome::timed_out;
}

Wait_Outcome Wake_Flag::wait_until_ns(std::uint64_t deadline_ns) noexcept {
    // A relative due time runs on the interrupt time, the clock of monotonic_now_ns, so processes
    // that share a deadline share the timer's expiry; the tolerable delay lets the system serve it
    // with the other timers due then. Each pass looks at the clock again: the two clocks may part
    // by the time spent in sleep, and the fallback rounds to whole milliseconds.
    // Made at the first wait, by the one waiter: a flag that is never waited on this way (a
    // worker's finished) holds none.
    if (timer == 0) {
        timer = reinterpret_cast<std::uintptr_t>(
            CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_MANUAL_RESET, TIMER_ALL_ACCESS));
    }
    for (;;) {
        if (is_raised()) return Wait_Outcome::raised;
        const std::optional<std::uint64_t> now_ns = monotonic_now_ns();
        if (!now_ns || *now_ns >= deadline_ns) return Wait_Outcome::timed_out;
        const std::uint64_t remaining_ns = deadline_ns - *now_ns;
        if (event != 0 && timer != 0) {
            LARGE_INTEGER due{};
            due.QuadPart =
                -static_cast<LONGLONG>((remaining_ns + kNanosecondsPer100ns - 1) / kNanosecondsPer100ns);
            const HANDLE both[] = {reinterpret_cast<HANDLE>(event), reinterpret_cast<HANDLE>(timer)};
            if (SetWaitableTimerEx(both[1], &due, 0, nullptr, nullptr, nullptr, kTimerTolerableDelay_ms) &&
                WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_FAILED) {
                continue;
            }
        }
        // Rounded up: a wait in whole milliseconds never ends before the deadline.
        const std::uint64_t remaining_ms =
            (remaining_ns + kNanosecondsPerMillisecond - 1) / kNanosecondsPerMillisecond;
        wait_ms(remaining_ms > kLongestWait_ms ? kLongestWait_ms : static_cast<std::uint32_t>(remaining_ms));
    }
}

void Wake_Flag::wait_until_settled(std::uintptr_t thread) noexcept {
    // The system ends every thread but one at process exit and then detaches the DLLs: a host that
    // stops the watch from a static destructor or DllMain would otherwise wait for a loop that no
    // thread runs any more.
    while (!is_raised() && !thread_has_ended(thread)) {
        if (event == 0) {
            Sleep(1);
        } else if (thread != 0) {
            const HANDLE both[] = {reinterpret_cast<HANDLE>(event), reinterpret_cast<HANDLE>(thread)};
            WaitForMultipleObjects(2, both, FALSE, INFINITE);
        } else {
            WaitForSingleObject(reinterpret_cast<HANDLE>(event), INFINITE);
        }
    }
    // Between its SetEvent and its last store the raising thread runs a few instructions.
    while (!is_settled() && !thread_has_ended(thread)) SwitchToThread();
}

void prepare_worker_thread() noexcept {
    // A thread starts at its process's priority class with the normal relative priority; said
    // outright, whatever the starter's own.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
    // SetThreadDescription came with Windows 10 1607: looked up, so that the library loads on older
    // systems (and under wine versions without it). The name is what debuggers and tools show.
    using Set_Thread_Description = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    if (const HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
        const auto set_description = reinterpret_cast<Set_Thread_Description>(
            reinterpret_cast<void (*)()>(GetProcAddress(kernel, "SetThreadDescription")));
        if (set_description != nullptr) set_description(GetCurrentThread(), kWorkerThreadNameWide);
    }
}

void cancellation_point() {}

std::optional<std::uint64_t> monotonic_now_ns() noexcept {
    ULONGLONG now_100ns = 0;
    if (!QueryUnbiasedInterruptTime(&now_100ns)) return std::nullopt;
    return static_cast<std::uint64_t>(now_100ns) * kNanosecondsPer100ns;
}

Thread_Id current_thread_id() noexcept { return GetCurrentThreadId(); }

bool sleep_ms(std::uint32_t duration_ms) noexcept {
    Sleep(duration_ms);  // reports no failure
    return true;
}

void remember_console() noexcept {}

void forget_console() noexcept {}

void write_console_line(const wchar_t* line) noexcept {
    // The bytes go beneath the C stream, after what the host has buffered there, so the stream's
    // mode and orientation stay the host's.
    _lock_file(stdout);
    std::fflush(stdout);
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output != nullptr && output != INVALID_HANDLE_VALUE) {
        const std::size_t length_units = wcslen(line);
        DWORD console_mode = 0;
        if (GetConsoleMode(output, &console_mode)) {
            write_console(output, line, length_units);
        } else {
            write_utf8(output, line, length_units);
        }
    }
    _unlock_file(stdout);
}

Process_Id current_process_id() noexcept { return GetCurrentProcessId(); }

std::atomic<Process_Id>* fork_cleared_words(bool) noexcept {
    // Windows has no fork: plain words, which only this process ever sees.
    static std::atomic<Process_Id> words[kForkClearedWordCount]{};
    return words;
}

bool main_module_available() noexcept { return GetModuleHandleW(nullptr) != nullptr; }

void pin_library() noexcept {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&pin_library), &self);
}

}  // namespace Corvale::Platform
