// Sleeping until a CLOCK_MONOTONIC deadline by whichever of the kernel's sleeping calls the process
// is allowed to make. This file is private to the library.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

namespace Corvale::Platform {

// Now plus duration_ms on CLOCK_MONOTONIC; false when the clock cannot be read.
bool monotonic_deadline_after(std::uint32_t duration_ms, timespec& deadline) noexcept;

// How sleep_until ended.
enum class Sleep_Outcome { deadline_passed, woken, refused };

// Sleeps until deadline on CLOCK_MONOTONIC, or, with a word, until the word no longer holds
// expected (looked at before every call; a wake_all on it ends the futex wait at once). Signals cut
// nothing short. A sandbox may refuse a call (seccomp answering any errno, EAGAIN and EINTR
// included, or 0 without sleeping), and a call may return early for a signal or a wake-up that left
// the word as it was: the sleep then goes on with the next of a futex(2) wait on the word (on a word of its own without one),
// clock_nanosleep(2), nanosleep(2), and ppoll(2) and pselect(2) with no descriptors; only the futex
// wait is cut short by the word, the others sleep to the deadline. The process remembers the first
// call that slept for the next sleep without a word; a sleep with a word starts with the futex
// wait. refused, without sleeping on, only when every call in turn returned before the deadline
// with the word unchanged: the caller has no way to wait (a signal storm may end it so as well). Any thread; makes no allocation.
Sleep_Outcome sleep_until(const timespec& deadline, const std::atomic<std::uint32_t>* word,
                          std::uint32_t expected) noexcept;

// The same without a word: false only when every call was refused.
bool sleep_until(const timespec& deadline) noexcept;

// Sleeps until word no longer holds expected, with no deadline: in a futex wait, or where a sandbox
// refuses that, in sleeps of a millisecond. False when no way of sleeping is left. Any thread.
bool wait_for_change(const std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept;

// Wakes every thread sleeping on word in sleep_until or wait_for_change. word need not be alive any
// more: the call reads nothing from it. Any thread.
void wake_all(const std::atomic<std::uint32_t>& word) noexcept;

}  // namespace Corvale::Platform
