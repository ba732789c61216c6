// Replaces the global operator new so tests can fail one allocation and count them all.
#include "failing_allocator.h"

#include <cstdlib>
#include <new>

namespace {

// The replaced forms of operator new all go through allocate, which counts the call and then
// either throws or takes memory from malloc; the matching deletes hand it to free. The countdown
// to a failure belongs to one thread, so a test cannot make another thread's allocation fail,
// while the count is shared by all threads. A test arms the countdown, runs the code and cancels
// what is left.
constexpr std::uint64_t kNoFailure = ~std::uint64_t{0};
// Allocations on this thread that still succeed before one fails.
thread_local std::uint64_t successes_before_failure = kNoFailure;
std::atomic<std::uint64_t> allocations{0};

void* allocate(std::size_t size_bytes) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    // The sentinel is tested first so that an unarmed thread never counts down. Armed with 2,
    // calls find 2, 1 and 0: two succeed and the third throws, leaving the thread unarmed.
    if (successes_before_failure != kNoFailure && successes_before_failure-- == 0) {
        successes_before_failure = kNoFailure;
        throw std::bad_alloc();
    }
    // malloc may return null for zero bytes, which would look like exhaustion, so one byte is
    // asked for.
    if (void* memory = std::malloc(size_bytes == 0 ? 1 : size_bytes)) return memory;
    throw std::bad_alloc();
}

}  // namespace

namespace Corvale::Testing {

void fail_next_allocation_on_this_thread() noexcept { successes_before_failure = 0; }

void fail_allocation_on_this_thread_after(std::uint64_t successes_first) noexcept {
    successes_before_failure = successes_first;
}

// False also covers a failure that already fired, since allocate disarms itself before throwing.
bool cancel_allocation_failure_on_this_thread() noexcept {
    const bool pending = successes_before_failure != kNoFailure;
    successes_before_failure = kNoFailure;
    return pending;
}

std::uint64_t allocation_count() noexcept { return allocations.load(std::memory_order_relaxed); }

}  // namespace Corvale::Testing

void* operator new(std::size_t size_bytes) { return allocate(size_bytes); }
void* operator new[](std::size_t size_bytes) { return allocate(size_bytes); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
// A failure asked for by a test reaches nothrow callers as null, and still counts as an
// allocation.
void* operator new(std::size_t size_bytes, const std::nothrow_t&) noexcept {
    try {
        return allocate(size_bytes);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size_bytes, const std::nothrow_t& tag) noexcept {
    return operator new(size_bytes, tag);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
