// Replaces the global operator new so tests can fail one allocation and count them all.
#include "failing_allocator.h"

#include <cstdlib>
#include <new>

namespace {

// Routes the replaced forms of operator new through one function, which counts the request and
// throws std::bad_alloc once if the calling thread asked for that. The matching deletes hand
// blocks to std::free, because std::malloc supplied them. The failure flag belongs to one thread,
// while the counter is shared by all threads and includes requests that fail.
thread_local bool fail_next = false;
std::atomic<std::uint64_t> allocations{0};

void* allocate(std::size_t size_bytes) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (fail_next) {
        // Cleared before the throw, so that allocations made while the exception is handled can
        // succeed.
        fail_next = false;
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would look like exhausted memory, so a request for zero
    // bytes asks for one.
    if (void* memory = std::malloc(size_bytes == 0 ? 1 : size_bytes)) return memory;
    throw std::bad_alloc();
}

}  // namespace

namespace Corvale::Testing {

void fail_next_allocation_on_this_thread() noexcept { fail_next = true; }

std::uint64_t allocation_count() noexcept { return allocations.load(std::memory_order_relaxed); }

}  // namespace Corvale::Testing

void* operator new(std::size_t size_bytes) { return allocate(size_bytes); }
void* operator new[](std::size_t size_bytes) { return allocate(size_bytes); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void* operator new(std::size_t size_bytes, const std::nothrow_t&) noexcept {
    try {
        return allocate(size_bytes);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size_bytes, const std::nothrow_t& tag) noexcept { return operator new(size_bytes, tag); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
