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
    // The wait before the next read, at least duration_ms milliseconds. A probe that watches its
    // sources for changes learns of them here, while the thread sleeps anyway. False, at once, when
    // the thread cannot be made to sleep at all: the caller must not poll again.
    virtual bool wait_ms(std::uint32_t duration_ms) noexcept;
};

// Opens the platform's probe. Never returns null: a probe whose sources could not be opened
// reports every read as failed.
std::unique_ptr<Memory_Probe> open_memory_probe();

inline constexpr std::uintptr_t kThreadStartFailed = ~std::uintptr_t{0};

// What a new thread runs: proc(argument).
struct Thread_Start {
    void (*proc)(void*) = nullptr;
    void* argument = nullptr;
};

// Starts a detached thread running start.proc(start.argument), with all asynchronous signals
// blocked where the platform has them. stack_bytes is what proc and the functions it calls may
// use (0: the platform's default stack); beneath the stack lies a guard page. The new thread
// reads start as it begins and neither allocates nor frees memory to do so: the caller keeps
// start alive and unchanged until proc runs. Returns an opaque non-zero value, or
// kThreadStartFailed when no thread was started (proc then never runs). Any thread.
std::uintptr_t start_detached_thread(const Thread_Start& start, std::size_t stack_bytes) noexcept;

// A thread's id; 0 is no thread's.
using Thread_Id = std::uint64_t;

// The calling thread's id, unique among the process's running threads. Any thread; cannot fail.
Thread_Id current_thread_id() noexcept;

// Sleeps at least duration_ms milliseconds on the calling thread. False, at once, when no way of
// sleeping is allowed (a sandbox that refuses every sleeping call).
bool sleep_ms(std::uint32_t duration_ms) noexcept;

inline bool Memory_Probe::wait_ms(std::uint32_t duration_ms) noexcept { return sleep_ms(duration_ms); }

// Writes one diagnostic line (it ends with its own line feed) to standard output, after anything
// the host has buffered there, without changing how the host's stream is oriented. Any thread.
void write_console_line(const wchar_t* line) noexcept;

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
