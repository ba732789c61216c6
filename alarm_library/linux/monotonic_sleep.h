// Sleeping until a CLOCK_MONOTONIC deadline by whichever of the kernel's sleeping calls the process
// is allowed to make. This file is private to the library.
#pragma once

#include <time.h>

#include <cstdint>

namespace Corvale::Platform {

// Now plus duration_ms on CLOCK_MONOTONIC; false when the clock cannot be read.
bool monotonic_deadline_after(std::uint32_t duration_ms, timespec& deadline) noexcept;

// Sleeps until deadline on CLOCK_MONOTONIC; signals cut nothing short. A sandbox may refuse a call
// (seccomp answering ENOSYS or EPERM): the sleep then goes on with the next of clock_nanosleep(2),
// nanosleep(2), ppoll(2) and pselect(2) with no descriptors, and a futex(2) wait that nothing
// wakes, and the process remembers the first call that slept for the next sleep. Returns false,
// without sleeping on, only when every call was refused: the caller has no way to wait and must
// not poll again. Any thread; makes no allocation.
bool sleep_until(const timespec& deadline) noexcept;

}  // namespace Corvale::Platform
