// Threads, sleeping, the console line, the process id, fork-cleared words, the main module and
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

}  // namespace

std::uintptr_t start_detached_thread(const Thread_Start& start, std::size_t) noexcept {
    // _beginthread returns -1 (all bits set) when it starts no thread; the run-time closes the
    // handle itself when the thread ends, so the thread is detached. The stack is the executable's
    // default reservation (1 MiB from MSVC's and MinGW's linkers), committed page by page as it is
    // used: a size given here would be committed at once. No signals to block.
    return _beginthread(start.proc, 0, start.argument);
}

Thread_Id current_thread_id() noexcept { return GetCurrentThreadId(); }

bool sleep_ms(std::uint32_t duration_ms) noexcept {
    Sleep(duration_ms);  // reports no failure
    return true;
}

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
