// The worker that polls the memory figures on a thread of its own and raises the alarm.
// This file is private to the library.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ebbwatch/ebbwatch.h"
#include "platform.h"

namespace Corvale::Ebbwatch {

// The worker's seams: where its memory figures come from and how its thread is started. The
// defaults are the platform's own; only tests and benchmarks write them, through
// writable_worker_hooks(), while no worker starts.
struct Worker_Hooks {
    std::unique_ptr<Platform::Memory_Probe> (*open_memory_probe)() = &Platform::open_memory_probe;
    std::uintptr_t (*start_thread)(Platform::Thread_Start&, std::size_t) noexcept = &Platform::start_detached_thread;
    // The wait between polls; tests make it long to see that a stop cuts it short.
    std::uint32_t poll_interval_ms = 10;
    // Polls on the grid of the interval that every process shares (poll_grid.h); the benchmark
    // turns it off to measure what the grid saves, and the worker then sleeps the interval from
    // the end of each poll.
    bool poll_on_grid = true;
};
const Worker_Hooks& worker_hooks();
// For tests and benchmarks only.
Worker_Hooks& writable_worker_hooks();

inline constexpr std::uint32_t kPollInterval_ms = 10;

// Written on the worker's thread when no way of sleeping between polls is left.
inline constexpr const wchar_t* kCannotSleepLine =
    L"Failed to sleep between memory polls: every sleeping call was refused.\n";

// The worker thread's stack, besides what the platform keeps there for the thread itself (on
// Linux its descriptor and TLS). The worker's own frames, its poll, a failed query's exception and
// its line on standard output included, reach 6.6 KiB at the deepest (measured with
// ThreadSanitizer and AddressSanitizer too); kWorkerOwnStack_bytes leaves them room fivefold. The
// rest is the alarm function's, which runs on this thread.
inline constexpr std::size_t kWorkerOwnStack_bytes = 32 * 1024;
inline constexpr std::size_t kAlarmFunctionStack_bytes = 224 * 1024;
inline constexpr std::size_t kWorkerStack_bytes = kWorkerOwnStack_bytes + kAlarmFunctionStack_bytes;

// How long wait_until_finished waits, after the loop's end, for the thread itself to end (Windows).
inline constexpr std::uint32_t kThreadEndWait_ms = 1000;

// Created and destroyed on the host's thread; its own thread runs run(), check_and_alarm() and the
// memory test. stop_requested and alarm_function are written by the host and read by the worker,
// finished the other way round; each is stored with release and loaded with acquire ordering, so
// a host that has seen finished may destroy the worker. stop_requested wakes the worker from its
// wait between polls at once, and finished the thread waiting for the loop's end.
class Ebbwatch_Worker {
  public:
    Ebbwatch_Worker() noexcept;
    // Polls the given probe instead of opening the platform's own in start().
    explicit Ebbwatch_Worker(std::unique_ptr<Platform::Memory_Probe> probe) noexcept;
    Ebbwatch_Worker(const Ebbwatch_Worker&) = delete;
    Ebbwatch_Worker& operator=(const Ebbwatch_Worker&) = delete;

    // One poll: calls the alarm function read at its start when the alarm condition holds.
    // Worker's thread. Throws Ebbwatch_Worker_Exception when the figures cannot be read.
    virtual void check_and_alarm();
    virtual bool is_alarm_condition();
    // Throws Ebbwatch_Worker_Exception when the figures cannot be read or report no memory.
    virtual bool is_memory_low();
    // Frees the object only; it neither stops nor waits for the thread.
    virtual ~Ebbwatch_Worker();
    // Opens the memory probe and starts the thread; returns once the thread has been requested.
    // Host's thread. Throws Ebbwatch_Worker_Exception when no thread could be started, and
    // std::bad_alloc; either way no thread runs, and finished is set.
    virtual void start();
    // Also wakes the worker from its wait between polls. Any thread.
    virtual void request_stop() noexcept;
    // True once the loop has ended and the thread touches the worker no more. Any thread.
    virtual bool is_finished() noexcept;
    virtual void set_alarm_function(Alarm_Function f) noexcept;
    // The polling loop, sleep then poll, until a stop is requested; sets finished as its very last
    // access to the worker, also when the memory test throws (its message goes to standard output),
    // when no way of sleeping is left (kCannotSleepLine), and when the alarm function leaves the
    // thread by pthread_exit or cancellation (the unwind goes on after finished is set). A cancel
    // request takes effect only in the alarm function or at the loop's one cancellation point,
    // after each wait (Platform::cancellation_point); nowhere in the library's other code.
    virtual void run();

    // Sleeps until the loop has ended (is_finished()), or until the system has ended the worker's
    // thread without it (Windows, at process exit), in a wait that the loop's end cuts short; on
    // Windows then up to kThreadEndWait_ms more, until the thread itself has ended. Host's thread,
    // never the worker's own.
    void wait_until_finished() noexcept;

    // True on the thread that runs this worker's loop, while it runs it: in the alarm function.
    // Any thread.
    bool runs_on_calling_thread() noexcept;

  private:
    // Until the next point of the poll grid (next_grid_point_ns: never zero, at most the poll
    // interval), cut short by a stop request; false when the thread cannot be made to sleep, which
    // ends the loop (kCannotSleepLine is written once).
    bool wait_for_next_poll() noexcept;

    Platform::Wake_Flag stop_requested;
    Platform::Wake_Flag finished;
    std::atomic<std::uintptr_t> thread_handle{0};  // 0 until a thread has started
    std::atomic<Alarm_Function> alarm_function{nullptr};
    // What the thread runs: worker_thread_proc with this worker's address. It lives as long as the
    // worker, so the thread neither allocates nor frees anything to begin.
    Platform::Thread_Start thread_start;
    // The id of the thread in run(), written as run() begins.
    std::atomic<Platform::Thread_Id> thread_id{0};
    std::unique_ptr<Platform::Memory_Probe> memory_probe;  // (owned) read on the worker's thread only
};

}  // namespace Corvale::Ebbwatch
