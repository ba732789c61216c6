// The few operating-system services the library needs, one implementation file per platform.
// This file is private to the library.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace Corvale::Platform {

// Physical-memory figures in bytes, as the alarm sees them.
struct Memory_Sample {
    std::uint64_t installed_bytes = 0;
    // Exact whenever it is at or below the alarm threshold of installed_bytes; above it a probe may
    // report a cheaper lower bound, which gives the same verdict.
    std::uint64_t available_bytes = 0;
};

// Reads the memory figures. Opened once when a worker starts; read on the worker's thread only.
class Memory_Probe {
  public:
    virtual ~Memory_Probe() = default;
    // Returns nullopt when the figures cannot be read; never a made-up value. Allocates nothing,
    // except at the poll that finds the process moved to another memory cgroup (Linux).
    virtual std::optional<Memory_Sample> read() noexcept = 0;
};

// Opens the platform's probe. Never returns null: a probe whose sources could not be opened
// reports every read as failed.
std::unique_ptr<Memory_Probe> open_memory_probe();

inline constexpr std::uintptr_t kThreadStartFailed = ~std::uintptr_t{0};

// The signal mask of the thread that started a thread (Linux: a sigset_t; unused elsewhere).
struct Starter_Signal_Mask {
    alignas(8) unsigned char bytes[128] = {};
    bool recorded = false;
};

// What a new thread runs: proc(argument).
struct Thread_Start {
    void (*proc)(void*) = nullptr;
    void* argument = nullptr;
    // Written by start_detached_thread on the starting thread; read by Host_Code_Scope.
    Starter_Signal_Mask starter_signals;
};

// Starts a detached thread running start.proc(start.argument). Where the platform has signals, the
// new thread blocks the asynchronous ones (synchronous ones, a fault in the thread, reach the
// host's handlers) and start.starter_signals records the calling thread's mask, for
// Host_Code_Scope; its timer slack is the kernel's default, not the caller's. stack_bytes is what
// proc and the functions it calls may use (0: the platform's default stack), whatever the C
// library keeps on the stack besides (its thread descriptor and static TLS); beneath the stack
// lies a guard page. The new thread reads start as it begins and neither allocates nor frees
// memory to do so: the caller keeps start alive and unchanged while the thread runs. Returns an
// opaque non-zero value, or kThreadStartFailed when no thread was started (proc then never runs).
// Calls into the dynamic loader: never call it under a lock that a library constructor may take.
// Any thread.
std::uintptr_t start_detached_thread(Thread_Start& start, std::size_t stack_bytes) noexcept;

// True once the thread start_detached_thread returned as thread has ended, whether it returned or
// the system ended it (Windows ends every other thread at process exit, before DLL detach).
// Where the platform cannot tell, false. Any thread, until forget_thread.
bool thread_has_ended(std::uintptr_t thread) noexcept;

// Waits at most timeout_ms for the thread start_detached_thread returned as thread to end, after it
// has done its work: a process that exits while one of its threads is still ending met wine's
// process reaper (SIGKILL half a second after the process's last thread had gone from wine's view,
// while the C library was still ending the thread). Windows only; elsewhere it returns at once.
// Any thread, until forget_thread.
void wait_for_thread_end(std::uintptr_t thread, std::uint32_t timeout_ms) noexcept;

// Lets go of what start_detached_thread kept for thread (Windows: its handle). Any thread, once.
void forget_thread(std::uintptr_t thread) noexcept;

// While alive, the calling thread, which start_detached_thread started with start, runs the host's
// code (the alarm function). Its own signal mask stays as it is, every asynchronous signal blocked:
// the host's signals go to the host's threads. A process it forks with fork(2) (also through
// system-like calls that fork) gets the mask start recorded from the starter instead, by a child
// handler of pthread_atfork; posix_spawn, which runs no such handler, gives the child the caller's
// mask unless the host sets one with posix_spawnattr_setsigmask. Cancellation is enabled (Linux):
// a cancel request takes effect at a cancellation point of the host's code and unwinds through the
// scope. Nothing where the platform has neither signals nor cancellation.
class Host_Code_Scope {
  public:
    explicit Host_Code_Scope(const Thread_Start& start) noexcept;
    ~Host_Code_Scope();
    Host_Code_Scope(const Host_Code_Scope&) = delete;
    Host_Code_Scope& operator=(const Host_Code_Scope&) = delete;

  private:
    static constexpr std::size_t kNoForkSlot = ~std::size_t{0};
    int previous_cancel_state = 0;        // Linux: the thread's cancel state before the scope
    std::size_t fork_slot = kNoForkSlot;  // Linux: where a forked child finds the starter's mask
};

// While alive, a cancel request to the calling thread waits (Linux: its cancellation is disabled,
// and the previous state comes back after): the library's calls that may block (open, pread, write,
// the sleeps) lie under frames that cannot let a forced unwind through. Around each exported
// function, whatever thread calls it, the worker's in the alarm function too. Nothing elsewhere.
class Cancellation_Deferred {
  public:
    Cancellation_Deferred() noexcept;
    ~Cancellation_Deferred();
    Cancellation_Deferred(const Cancellation_Deferred&) = delete;
    Cancellation_Deferred& operator=(const Cancellation_Deferred&) = delete;

  private:
    [[maybe_unused]] int previous_state = 0;
};

// What a timed wait on a Wake_Flag ended with.
enum class Wait_Outcome { raised, timed_out, cannot_sleep };

// A flag raised once, by any thread, that threads can sleep on and that wakes them at once when
// raised. Linux: a futex word; Windows: an event (Sleep polling where none could be made).
class Wake_Flag {
  public:
    Wake_Flag() noexcept;
    ~Wake_Flag();
    Wake_Flag(const Wake_Flag&) = delete;
    Wake_Flag& operator=(const Wake_Flag&) = delete;

    // Raises the flag and wakes every waiter. Any thread. A thread that has seen is_settled() may
    // destroy the flag: raise() touches it no more then.
    void raise() noexcept;
    // True once raise() has been called (acquire).
    bool is_raised() const noexcept { return state.load(std::memory_order_acquire) != kLowered; }
    // True once raise() has made its last access to the flag (acquire).
    bool is_settled() const noexcept { return state.load(std::memory_order_acquire) == kSettled; }
    // Sleeps until the flag is raised or duration_ms has passed on the monotonic clock, whichever
    // comes first; signals cut nothing short. cannot_sleep, at once, when a sandbox refuses every
    // way of sleeping (Linux: the wakeable futex wait first, then clock_nanosleep, nanosleep,
    // ppoll, pselect, which only the deadline ends). Any thread.
    Wait_Outcome wait_ms(std::uint32_t duration_ms) noexcept;
    // The same up to deadline_ns on monotonic_now_ns()'s clock: a deadline already past returns
    // timed_out without sleeping. The timer is one the system may serve late by a little to wake
    // the machine once for many (Linux: the thread's timer slack; Windows: a coalescable timer's
    // tolerable delay), never early. Any thread, one at a time (Windows arms the flag's one timer;
    // a second waiter may wake late, never early).
    Wait_Outcome wait_until_ns(std::uint64_t deadline_ns) noexcept;
    // Sleeps until the flag is settled, or until thread (start_detached_thread's value, 0 for
    // none) has ended without settling it. Any thread but the one that raises it.
    void wait_until_settled(std::uintptr_t thread) noexcept;

  private:
    static constexpr std::uint32_t kLowered = 0;
    static constexpr std::uint32_t kRaised = 1;   // raise() is still waking the waiters
    static constexpr std::uint32_t kSettled = 2;  // raise() has returned, or is about to without a further access

    std::atomic<std::uint32_t> state{kLowered};
    // Windows: a manual-reset event, 0 when none could be made. Linux sleeps on state itself.
    [[maybe_unused]] std::uintptr_t event = 0;
    // Windows: the coalescable manual-reset waitable timer of wait_until_ns, made at its first call;
    // 0 until then, or when none could be made (the wait then falls back to whole milliseconds).
    // Unused on Linux.
    [[maybe_unused]] std::uintptr_t timer = 0;
};

// The name the worker's thread shows in ps, top and debuggers.
inline constexpr char kWorkerThreadName[] = "ebbwatch";
inline constexpr wchar_t kWorkerThreadNameWide[] = L"ebbwatch";

// Sets up the calling thread, a worker start_detached_thread started, for the library's work,
// whatever its starter's settings: named kWorkerThreadName; the normal scheduling (Linux: the
// SCHED_OTHER policy at nice 0, also from a SCHED_IDLE, SCHED_BATCH, real-time or niced starter,
// where the process may make the change: leaving SCHED_IDLE and raising the nice value take
// CAP_SYS_NICE or a high enough RLIMIT_NICE, and without them the thread keeps its starter's;
// Windows: THREAD_PRIORITY_NORMAL); its timer slack the kernel's default; cancellation disabled
// (Linux) but in a Host_Code_Scope and at cancellation_point. Worker's thread.
void prepare_worker_thread() noexcept;

// Where a cancel request pending on the calling worker thread takes effect (Linux: pthread_testcancel,
// with cancellation enabled for that call alone; the forced unwind starts here, so callers let it
// through: nothing between here and the thread's entry may be noexcept). Nothing elsewhere. Worker's
// thread.
void cancellation_point();

// Now, in nanoseconds, on the clock whose instants every process of the machine shares and that
// never goes back (Linux: CLOCK_MONOTONIC; Windows: the unbiased interrupt time, the clock of
// relative timers); nullopt when it cannot be read. Any thread.
std::optional<std::uint64_t> monotonic_now_ns() noexcept;

// A thread's id; 0 is no thread's.
using Thread_Id = std::uint64_t;

// The calling thread's id, unique among the process's running threads. Any thread; cannot fail.
Thread_Id current_thread_id() noexcept;

// Sleeps at least duration_ms milliseconds on the calling thread. False, at once, when no way of
// sleeping is allowed (a sandbox that refuses every sleeping call).
bool sleep_ms(std::uint32_t duration_ms) noexcept;

// Writes one diagnostic line (it ends with its own line feed) to standard output, after anything
// the host has buffered there, without changing how the host's stream is oriented. Once
// remember_console has been called, only while standard output is still the file it was then
// (Linux: descriptor 1's device and inode): a line is dropped rather than written into a file the
// host opened under that number later. Any thread.
void write_console_line(const wchar_t* line) noexcept;

// Notes which file standard output is now (none, when it is closed), for write_console_line. Any
// thread; the last call counts.
void remember_console() noexcept;

// Forgets what remember_console noted: lines go wherever standard output leads (tests).
void forget_console() noexcept;

// True when the handle of the process's main executable can be obtained.
bool main_module_available() noexcept;

// A process's id; a forked child's differs from its parent's.
using Process_Id = std::uint32_t;

// The calling process's id. Any thread; cannot fail.
Process_Id current_process_id() noexcept;

inline constexpr std::size_t kForkClearedWordCount = 2;

// kForkClearedWordCount words that a forked child finds zeroed, whatever its parent stored in
// them, even when the child has its parent's process id (pid 1 of a new pid namespace). Where the
// platform cannot have them cleared by a fork (Linux before 4.14, or no page to spare), they are
// plain memory that a child inherits as it was: callers store process ids in them, never 0, and
// take a word holding another process's id for a cleared one. Zero until first stored; the same
// words on every call. They are made by the first call with make true (a page on Linux, kept
// until the process ends); until then a call with make false returns null. Any thread; a call
// with make true never returns null.
std::atomic<Process_Id>* fork_cleared_words(bool make) noexcept;

// Keeps the library mapped until the process ends, so that a worker thread never runs code that
// an unload removed. Idempotent; any thread.
void pin_library() noexcept;

}  // namespace Corvale::Platform
