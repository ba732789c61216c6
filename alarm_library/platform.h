// The few operating-system services the library needs, one implementation file per platform.
// This file is private to the library.
#pragma once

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
    // Returns nullopt when the figures cannot be read; never a made-up value. Allocates nothing.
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

// Starts a detached thread running proc(argument). Returns an opaque non-zero value, or
// kThreadStartFailed when no thread was started (proc then never runs).
std::uintptr_t start_detached_thread(void (*proc)(void*), void* argument) noexcept;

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

// Keeps the library mapped until the process ends, so that a worker thread never runs code that
// an unload removed. Idempotent; any thread.
void pin_library() noexcept;

}  // namespace Corvale::Platform
