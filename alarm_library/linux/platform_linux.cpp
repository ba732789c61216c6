// Threads, sleeping and waking, the console line, the process id, fork-cleared words and module pinning on Linux.
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <new>

#include "monotonic_sleep.h"
#include "platform.h"
#include "posix/detached_thread.h"

namespace Corvale::Platform {

namespace {

constexpr std::uint64_t kNanosecondsPerSecond = 1'000'000'000;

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

// What a thread's stack must hold besides its frames when glibc cannot say: the TLS blocks of every
// loaded module (an upper bound of the static TLS) and an allowance for the thread's descriptor
// (struct pthread, about 2.3 KiB in 2.36) and the default static TLS surplus (about 1.7 KiB).
constexpr std::size_t kThreadDescriptorAllowance_bytes = 16 * 1024;

std::size_t loaded_tls_bytes() noexcept {
    std::size_t tls_bytes = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* module, std::size_t, void* sum) {
            for (ElfW(Half) i = 0; i < module->dlpi_phnum; ++i) {
                const ElfW(Phdr)& header = module->dlpi_phdr[i];
                if (header.p_type != PT_TLS) continue;
                const std::size_t align = header.p_align > 1 ? header.p_align : 1;
                *static_cast<std::size_t*>(sum) += (header.p_memsz + align - 1) / align * align;
            }
            return 0;
        },
        &tls_bytes);
    return tls_bytes + kThreadDescriptorAllowance_bytes;
}

// glibc's own answer to "how much of a thread's stack is not the thread's": a page, the static TLS
// with its whole surplus (which the tunable glibc.rtld.optional_static_tls raises, and a sanitizer's
// run-time fills) and PTHREAD_STACK_MIN. Looked up once; null where the C library has none.
using Minimum_Stack = std::size_t (*)(const pthread_attr_t*);

Minimum_Stack glibc_minimum_stack() noexcept {
    static const Minimum_Stack minimum =
        reinterpret_cast<Minimum_Stack>(dlsym(RTLD_DEFAULT, "__pthread_get_minstack"));
    return minimum;
}

// What a thread's stack must hold besides its frames: its descriptor and static TLS, which glibc
// carves out of the stack it is given (ThreadSanitizer's run-time alone has 768 KiB of TLS). Any
// thread; calls into the loader.
std::size_t thread_area_bytes() noexcept {
    if (const Minimum_Stack minimum = glibc_minimum_stack()) {
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) == 0) {
            const std::size_t bytes = minimum(&attributes);
            pthread_attr_destroy(&attributes);
            return bytes;
        }
    }
    return loaded_tls_bytes();
}

// Which file descriptor 1 was at the last remember_console.
enum class Console_State : int { not_remembered, file, closed };
std::atomic<Console_State> console_state{Console_State::not_remembered};
std::atomic<std::uint64_t> console_device{0};
std::atomic<std::uint64_t> console_inode{0};

// True when a line may go to descriptor 1 now.
bool console_is_remembered_file() noexcept {
    const Console_State state = console_state.load(std::memory_order_acquire);
    if (state == Console_State::not_remembered) return true;
    if (state == Console_State::closed) return false;
    struct stat now{};
    if (::fstat(STDOUT_FILENO, &now) != 0) return false;
    return static_cast<std::uint64_t>(now.st_dev) == console_device.load(std::memory_order_relaxed) &&
           static_cast<std::uint64_t>(now.st_ino) == console_inode.load(std::memory_order_relaxed);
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

std::uintptr_t start_detached_thread(Thread_Start& start, std::size_t stack_bytes) noexcept {
    static_assert(kThreadStartFailed == Posix::kThreadStartFailed);
    static_assert(sizeof(Starter_Signal_Mask::bytes) >= sizeof(sigset_t) &&
                  alignof(Starter_Signal_Mask) >= alignof(sigset_t));
    start.starter_signals.recorded =
        pthread_sigmask(SIG_SETMASK, nullptr, reinterpret_cast<sigset_t*>(start.starter_signals.bytes)) == 0;
    const std::size_t size_bytes = stack_bytes == 0 ? 0 : stack_bytes + thread_area_bytes();
    return Posix::start_detached_thread(start, size_bytes, Posix::Thread_Signals::asynchronous_blocked,
                                        Posix::Thread_Timer_Slack::kernel_default);
}

bool thread_has_ended(std::uintptr_t) noexcept { return false; }

void wait_for_thread_end(std::uintptr_t, std::uint32_t) noexcept {}

void forget_thread(std::uintptr_t) noexcept {}

Host_Code_Scope::Host_Code_Scope(const Thread_Start& start) noexcept {
    if (!start.starter_signals.recorded) return;
    own.recorded = pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(start.starter_signals.bytes),
                                   reinterpret_cast<sigset_t*>(own.bytes)) == 0;
}

Host_Code_Scope::~Host_Code_Scope() {
    if (own.recorded) pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(own.bytes), nullptr);
}

Wake_Flag::Wake_Flag() noexcept = default;

Wake_Flag::~Wake_Flag() = default;

void Wake_Flag::raise() noexcept {
    state.store(kRaised, std::memory_order_release);
    wake_all(state);
    state.store(kSettled, std::memory_order_release);
}

Wait_Outcome Wake_Flag::wait_ms(std::uint32_t duration_ms) noexcept {
    if (is_raised()) return Wait_Outcome::raised;
    timespec deadline{};
    if (!monotonic_deadline_after(duration_ms, deadline)) return Wait_Outcome::cannot_sleep;
    switch (sleep_until(deadline, &state, kLowered)) {
        case Sleep_Outcome::refused:
            return Wait_Outcome::cannot_sleep;
        case Sleep_Outcome::woken:
            return Wait_Outcome::raised;
        case Sleep_Outcome::deadline_passed:
            break;
    }
    return is_raised() ? Wait_Outcome::raised : Wait_Outcome::timed_out;
}

Wait_Outcome Wake_Flag::wait_until_ns(std::uint64_t deadline_ns) noexcept {
    if (is_raised()) return Wait_Outcome::raised;
    // Every sleeping call of the chain takes the deadline as it is, on CLOCK_MONOTONIC: the futex
    // wait serves it with the thread's timer slack, so waits that share a deadline share a wake-up.
    const timespec deadline{static_cast<time_t>(deadline_ns / kNanosecondsPerSecond),
                            static_cast<long>(deadline_ns % kNanosecondsPerSecond)};
    switch (sleep_until(deadline, &state, kLowered)) {
        case Sleep_Outcome::refused:
            return Wait_Outcome::cannot_sleep;
        case Sleep_Outcome::woken:
            return Wait_Outcome::raised;
        case Sleep_Outcome::deadline_passed:
            break;
    }
    return is_raised() ? Wait_Outcome::raised : Wait_Outcome::timed_out;
}

void Wake_Flag::wait_until_settled(std::uintptr_t) noexcept {
    // No way of sleeping at all: the raise is waited for in yields.
    if (!wait_for_change(state, kLowered)) {
        while (!is_raised()) sched_yield();
    }
    // Between its wake and its last store the raising thread runs a few instructions.
    while (!is_settled()) sched_yield();
}

void prepare_worker_thread() noexcept {
    // Also done as the thread begins; said again for a worker that runs on a thread started
    // another way (tests).
    ::prctl(PR_SET_TIMERSLACK, Posix::kKernelDefaultTimerSlack_ns, 0, 0, 0);
}

std::optional<std::uint64_t> monotonic_now_ns() noexcept {
    timespec now{};
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(now.tv_sec) * kNanosecondsPerSecond +
           static_cast<std::uint64_t>(now.tv_nsec);
}

Thread_Id current_thread_id() noexcept { return static_cast<Thread_Id>(pthread_self()); }

bool sleep_ms(std::uint32_t duration_ms) noexcept {
    timespec deadline{};
    return monotonic_deadline_after(duration_ms, deadline) && sleep_until(deadline);
}

void forget_console() noexcept { console_state.store(Console_State::not_remembered, std::memory_order_release); }

void remember_console() noexcept {
    struct stat console{};
    if (::fstat(STDOUT_FILENO, &console) != 0) {
        console_state.store(Console_State::closed, std::memory_order_release);
        return;
    }
    console_device.store(static_cast<std::uint64_t>(console.st_dev), std::memory_order_relaxed);
    console_inode.store(static_cast<std::uint64_t>(console.st_ino), std::memory_order_relaxed);
    console_state.store(Console_State::file, std::memory_order_release);
}

void write_console_line(const wchar_t* line) noexcept {
    // The host may have made stdout wide-oriented or may never have used it: write the bytes
    // beneath the stream, after flushing what the host has buffered, under the stream's lock. A
    // descriptor 1 that is no longer the file it was at entrance is the host's: the line is dropped.
    if (!console_is_remembered_file()) return;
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

std::atomic<Process_Id>* fork_cleared_words(bool make) noexcept {
    // Where no page can be cleared on fork.
    static std::atomic<Process_Id> inherited_words[kForkClearedWordCount]{};
    static std::atomic<std::atomic<Process_Id>*> words{nullptr};
    std::atomic<Process_Id>* made = words.load(std::memory_order_acquire);
    if (made != nullptr || !make) return made;

    std::atomic<Process_Id>* fresh = inherited_words;
    const std::size_t page_bytes = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* page = mmap(nullptr, page_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED) {
        // A fork gives the child this page zeroed (Linux 4.14 and later; EINVAL before).
        if (madvise(page, page_bytes, MADV_WIPEONFORK) == 0) {
            fresh = static_cast<std::atomic<Process_Id>*>(page);
            for (std::size_t i = 0; i < kForkClearedWordCount; ++i)
                new (fresh + i) std::atomic<Process_Id>(0);
        } else {
            munmap(page, page_bytes);
        }
    }
    // Two threads may get here at once: the first to publish its words wins.
    std::atomic<Process_Id>* published = nullptr;
    if (words.compare_exchange_strong(published, fresh, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
        return fresh;
    }
    if (fresh != inherited_words) munmap(page, page_bytes);
    return published;
}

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
