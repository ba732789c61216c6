// Threads, sleeping, the console line, the process id and module pinning on Linux.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "monotonic_sleep.h"
#include "platform.h"
#include "posix/detached_thread.h"

namespace Corvale::Platform {

namespace {

// Appends the UTF-8 form of one code point to out; returns the bytes written (at most 4).
std::size_t encode_utf8(char32_t code_point, char* out) noexcept {
    if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) code_point = 0xFFFD;
    if (code_point < 0x80) {
        out[0] = static_cast<char>(code_point);
        return 1;
    }
    if (code_point < 0x800) {
        out[0] = static_cast<char>(0xC0 | (code_point >> 6));
        out[1] = static_cast<char>(0x80 | (code_point & 0x3F));
        return 2;
    }
    if (code_point < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (code_point >> 12));
        out[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (code_point & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (code_point >> 18));
    out[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 4;
}

void write_all(const char* bytes, std::size_t count) noexcept {
    while (count > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes, count);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
}

}  // namespace

std::uintptr_t start_detached_thread(void (*proc)(void*), void* argument) noexcept {
    // The worker handles no signals: they are all blocked in it, so the host's handlers run on the
    // host's own threads.
    static_assert(kThreadStartFailed == Posix::kThreadStartFailed);
    return Posix::start_detached_thread(proc, argument, 0, Posix::Thread_Signals::all_blocked);
}

bool sleep_ms(std::uint32_t duration_ms) noexcept {
    timespec deadline{};
    return monotonic_deadline_after(duration_ms, deadline) && sleep_until(deadline);
}

void write_console_line(const wchar_t* line) noexcept {
    // The host may have made stdout wide-oriented or may never have used it: write the bytes
    // beneath the stream, after flushing what the host has buffered, under the stream's lock.
    flockfile(stdout);
    std::fflush(stdout);
    char chunk[256];
    std::size_t used = 0;
    for (const wchar_t* next = line; *next != L'\0'; ++next) {
        if (used + 4 > sizeof chunk) {
            write_all(chunk, used);
            used = 0;
        }
        used += encode_utf8(static_cast<char32_t>(*next), chunk + used);
    }
    write_all(chunk, used);
    funlockfile(stdout);
}

Process_Id current_process_id() noexcept { return static_cast<Process_Id>(::getpid()); }

bool main_module_available() noexcept {
    void* main_program = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
    if (main_program == nullptr) return false;
    dlclose(main_program);
    return true;
}

void pin_library() noexcept {
    Dl_info self{};
    if (dladdr(reinterpret_cast<const void*>(&pin_library), &self) == 0 || self.dli_fname == nullptr) return;
    // RTLD_NODELETE on a library already loaded makes every later dlclose leave it mapped.
    if (void* handle = dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(handle);
}

}  // namespace Corvale::Platform
