// Lets a test make the next allocation of its own thread fail, and counts allocations.
#pragma once

#include <atomic>
#include <cstdint>

namespace Corvale::Testing {

// The next operator new on the calling thread throws std::bad_alloc.
void fail_next_allocation_on_this_thread() noexcept;

// The allocation after the next successes_first ones on the calling thread throws std::bad_alloc.
void fail_allocation_on_this_thread_after(std::uint64_t successes_first) noexcept;

// Forgets a failure asked for on the calling thread; true when it had not happened yet.
bool cancel_allocation_failure_on_this_thread() noexcept;

// operator new calls on any thread since the program started.
std::uint64_t allocation_count() noexcept;

}  // namespace Corvale::Testing
