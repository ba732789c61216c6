// Lets a test make the next allocation of its own thread fail, and counts allocations.
#pragma once

#include <atomic>
#include <cstdint>

namespace Corvale::Testing {

// The next operator new on the calling thread throws std::bad_alloc.
void fail_next_allocation_on_this_thread() noexcept;

// operator new calls on any thread since the program started.
std::uint64_t allocation_count() noexcept;

}  // namespace Corvale::Testing
