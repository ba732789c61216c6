// Threads, sleeping and waking, the console line, the process id, fork-cleared words and module pinning on Linux.
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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

// How long a console line may hold up its writer, the worker included: a standard output whose
// reader has stopped reading (a full pipe) must not keep terminate_ebbwatch waiting. Past it the
// rest of the line is dropped.
constexpr int kConsoleLineWait_ms = 100;

// Milliseconds left until deadline on CLOCK_MONOTONIC; 0 once it has passed or the clock fails.
int ms_until(const timespec& deadline) noexcept {
    timespec now{};
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
    const long long left_ns = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1'000'000'000LL +
                              (deadline.tv_nsec - now.tv_nsec);
    return left_ns <= 0 ? 0 : static_cast<int>((left_ns + 999'999) / 1'000'000);
}

// Waits until fd takes bytes or deadline passes; false then, or when it never will (an error, a
// hang-up).
bool wait_writable(int fd, const timespec& deadline) noexcept {
    for (;;) {
        pollfd writable{fd, POLLOUT, 0};
        const int ready = ::poll(&writable, 1, ms_until(deadline));
        if (ready > 0) return (writable.revents & POLLOUT) != 0 && (writable.revents & (POLLERR | POLLHUP)) == 0;
        // A sandbox may refuse poll: the line goes on to the write, which the kind of file bounds.
        if (ready < 0 && errno != EINTR) return true;
        if (ms_until(deadline) == 0) return false;
    }
}

// Where the line's bytes go, and how a write there is kept from blocking without touching the
// host's open file (its O_NONBLOCK flag is shared by every descriptor on it, in every process).
struct Console_Target {
    int fd = STDOUT_FILENO;
    bool own = false;      // fd is a descriptor of the library's, closed after the line
    bool socket = false;   // written with send(MSG_DONTWAIT)
    bool atomic = false;   // a pipe reached through descriptor 1 itself: a write of at most PIPE_BUF
                           // bytes after poll's POLLOUT finds room for all of it
};

// A pipe or FIFO is opened afresh through /proc, a file description of the library's own that can
// be non-blocking; where /proc is missing, descriptor 1 itself takes writes of PIPE_BUF bytes at
// most, which a pipe that poll found writable takes whole (a host's thread writing at the same
// moment could still fill it: the one case that may block). Other files (terminals, regular files)
// are written as they are, after poll.
Console_Target open_console_target() noexcept {
    Console_Target target;
    struct stat console{};
    if (::fstat(STDOUT_FILENO, &console) != 0) return target;
    if (S_ISSOCK(console.st_mode)) {
        target.socket = true;
    } else if (S_ISFIFO(console.st_mode)) {
        const int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) {
            target.fd = fd;
            target.own = true;
        } else {
            target.atomic = true;
        }
    }
    return target;
}

// Writes bytes within deadline; what cannot be written by then is dropped.
void write_all(const Console_Target& target, const char* bytes, std::size_t count,
               const timespec& deadline) noexcept {
    while (count > 0) {
        if (!wait_writable(target.fd, deadline)) return;
        const std::size_t size = target.atomic && count > PIPE_BUF ? PIPE_BUF : count;
        const ssize_t written = target.socket ? ::send(target.fd, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                              : ::write(target.fd, bytes, size);
        if (written < 0 && (errno == EINTR || errno == EAGAIN)) {
            if (ms_until(deadline) == 0) return;
            continue;
        }
        if (written <= 0) return;
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
}

// The threads in a Host_Code_Scope and the masks their forked children get: one slot each, as few
// as the process has workers running the host's code at one time. A thread that finds no slot free
// runs the host's code all the same, and its children keep its own mask.
struct Forking_Thread {
    std::atomic<pthread_t> thread{};  // zero: the slot is free
    std::atomic<const sigset_t*> mask{nullptr};
};
constexpr std::size_t kForkingThreadSlots = 8;
Forking_Thread forking_threads[kForkingThreadSlots];

// A forked child's only thread is the one that forked: when that was a worker in the host's code,
// the child takes the mask its worker's starter had instead of the worker's own. Runs in the child,
// before fork returns there; async-signal-safe.
void give_child_the_starters_mask() noexcept {
    const pthread_t self = pthread_self();
    for (Forking_Thread& slot : forking_threads) {
        if (!pthread_equal(slot.thread.load(std::memory_order_relaxed), self)) continue;
        const sigset_t* const mask = slot.mask.load(std::memory_order_relaxed);
        if (mask != nullptr) pthread_sigmask(SIG_SETMASK, mask, nullptr);
        return;
    }
}

// The handler is registered once, as the first worker starts; the library stays mapped (pin_library),
// so it stays valid.
void register_fork_handler() noexcept {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] { pthread_atfork(nullptr, nullptr, &give_child_the_starters_mask); });
}

// A starter whose mask could not be read: the children get no asynchronous signal blocked.
const sigset_t* empty_mask() noexcept {
    static const sigset_t empty = [] {
        sigset_t set;
        sigemptyset(&set);
        return set;
    }();
    return &empty;
}

}  // namespace

std::uintptr_t start_detached_thread(Thread_Start& start, std::size_t stack_bytes) noexcept {
    static_assert(kThreadStartFailed == Posix::kThreadStartFailed);
    static_assert(sizeof(Starter_Signal_Mask::bytes) >= sizeof(sigset_t) &&
                  alignof(Starter_Signal_Mask) >= alignof(sigset_t));
    start.starter_signals.recorded =
        pthread_sigmask(SIG_SETMASK, nullptr, reinterpret_cast<sigset_t*>(start.starter_signals.bytes)) == 0;
    const std::size_t size_bytes = stack_bytes == 0 ? 0 : stack_bytes + thread_area_bytes();
    register_fork_handler();
    return Posix::start_detached_thread(start, size_bytes, Posix::Thread_Signals::asynchronous_blocked,
                                        Posix::Thread_Timer_Slack::kernel_default);
}

bool thread_has_ended(std::uintptr_t) noexcept { return false; }

void wait_for_thread_end(std::uintptr_t, std::uint32_t) noexcept {}

void forget_thread(std::uintptr_t) noexcept {}

Host_Code_Scope::Host_Code_Scope(const Thread_Start& start) noexcept {
    const sigset_t* const mask = start.starter_signals.recorded
                                     ? reinterpret_cast<const sigset_t*>(start.starter_signals.bytes)
                                     : empty_mask();
    const pthread_t self = pthread_self();
    for (std::size_t i = 0; i < kForkingThreadSlots; ++i) {
        pthread_t vacant{};
        if (!forking_threads[i].thread.compare_exchange_strong(vacant, self, std::memory_order_relaxed)) continue;
        forking_threads[i].mask.store(mask, std::memory_order_relaxed);
        fork_slot = i;
        break;
    }
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &previous_cancel_state);
}

Host_Code_Scope::~Host_Code_Scope() {
    // Also on the unwind of a cancellation in the host's code.
    pthread_setcancelstate(previous_cancel_state, nullptr);
    if (fork_slot == kNoForkSlot) return;
    forking_threads[fork_slot].mask.store(nullptr, std::memory_order_relaxed);
    forking_threads[fork_slot].thread.store(pthread_t{}, std::memory_order_relaxed);
}

Cancellation_Deferred::Cancellation_Deferred() noexcept {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_state);
}

Cancellation_Deferred::~Cancellation_Deferred() { pthread_setcancelstate(previous_state, nullptr); }

Wake_Flag::Wake_Flag() noexcept = default;

Wake_Flag::~Wake_Flag() = default;

void Wake_Flag::raise() noexcept {
    state.store(kRaised, std::memory_order_release);
    wake_all(state);
    state.store(kSettled, std::memory_order_release);
}

namespace {

// Sleeps on a Wake_Flag's word until it is no longer lowered or the deadline passes.
Wait_Outcome wait_for_flag_until(const timespec& deadline, const std::atomic<std::uint32_t>& word,
                                 std::uint32_t lowered) noexcept {
    switch (sleep_until(deadline, &word, lowered)) {
        case Sleep_Outcome::refused:
            return Wait_Outcome::cannot_sleep;
        case Sleep_Outcome::woken:
            return Wait_Outcome::raised;
        case Sleep_Outcome::deadline_passed:
            break;
    }
    return word.load(std::memory_order_acquire) != lowered ? Wait_Outcome::raised : Wait_Outcome::timed_out;
}

}  // namespace

Wait_Outcome Wake_Flag::wait_ms(std::uint32_t duration_ms) noexcept {
    if (is_raised()) return Wait_Outcome::raised;
    timespec deadline{};
    if (!monotonic_deadline_after(duration_ms, deadline)) return Wait_Outcome::cannot_sleep;
    return wait_for_flag_until(deadline, state, kLowered);
}

Wait_Outcome Wake_Flag::wait_until_ns(std::uint64_t deadline_ns) noexcept {
    if (is_raised()) return Wait_Outcome::raised;
    // Every sleeping call of the chain takes the deadline as it is, on CLOCK_MONOTONIC: the futex
    // wait serves it with the thread's timer slack, so waits that share a deadline share a wake-up.
    const timespec deadline{static_cast<time_t>(deadline_ns / kNanosecondsPerSecond),
                            static_cast<long>(deadline_ns % kNanosecondsPerSecond)};
    return wait_for_flag_until(deadline, state, kLowered);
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
    // The library's own code has cancellation points (pread, write, the sleeps) under noexcept
    // frames: a cancel request waits for cancellation_point or the host's code.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    // Also done as the thread begins; said again for a worker that runs on a thread started
    // another way (tests).
    ::prctl(PR_SET_TIMERSLACK, Posix::kKernelDefaultTimerSlack_ns, 0, 0, 0);
    pthread_setname_np(pthread_self(), kWorkerThreadName);
    // Set here rather than through the thread's attributes, where a refusal would fail the start:
    // a process that may not leave SCHED_IDLE or raise its nice value (no CAP_SYS_NICE, RLIMIT_NICE
    // too low) keeps its starter's. Lowering is always allowed: a real-time starter's worker runs
    // at SCHED_OTHER. The nice value is the thread's own on Linux (setpriority on its id).
    const sched_param normal{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 0);
}

void cancellation_point() {
    int previous = PTHREAD_CANCEL_DISABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &previous);
    pthread_testcancel();
    pthread_setcancelstate(previous, nullptr);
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
    // Neither the stream's lock nor a flush may block for longer than kConsoleLineWait_ms.
    if (!console_is_remembered_file()) return;
    timespec deadline{};
    if (!monotonic_deadline_after(kConsoleLineWait_ms, deadline)) return;
    // A host's thread may hold the lock while it is stuck in a write to the same stalled file.
    while (ftrylockfile(stdout) != 0) {
        if (ms_until(deadline) == 0) return;
        timespec one_ms{0, 1'000'000};
        ::nanosleep(&one_ms, nullptr);
    }
    const Console_Target target = open_console_target();
    // The host's buffered bytes go first where the file takes them now; a pipe that is full holds
    // them back and the line goes alone, rather than a flush that could block.
    if (!target.own && !target.socket && !target.atomic) {
        std::fflush(stdout);
    } else if (__fpending(stdout) > 0 && __fpending(stdout) <= PIPE_BUF &&
               wait_writable(STDOUT_FILENO, deadline)) {
        std::fflush(stdout);
    }
    char chunk[256];
    std::size_t used = 0;
    for (const wchar_t* next = line; *next != L'\0'; ++next) {
        if (used + 4 > sizeof chunk) {
            write_all(target, chunk, used, deadline);
            used = 0;
        }
        used += encode_utf8(static_cast<char32_t>(*next), chunk + used);
    }
    write_all(target, chunk, used, deadline);
    if (target.own) ::close(target.fd);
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
