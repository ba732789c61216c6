// Replaces the global operator new and delete (all but the over-aligned forms) with malloc and
// free, refusing every allocation of a thread that has called refuse_allocations_on_this_thread().
// Each delete is replaced with its new, so that a sanitizer's allocator never frees what ours got.
#include "allocation_refusal.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

thread_local bool refusing = false;
std::atomic<int> refused{0};
std::atomic<int> block_allocations_left{0};

// The allocation, or null when it is refused or malloc has none.
void* allocate_unless_refused(std::size_t size) noexcept {
    if (refusing) {
        refused.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    return std::malloc(size == 0 ? 1 : size);
}

void* allocate_or_throw(std::size_t size) {
    void* memory = allocate_unless_refused(size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

}  // namespace

void refuse_allocations_on_this_thread() { refusing = true; }

int refused_allocation_count() { return refused.load(std::memory_order_relaxed); }

void set_block_allocations_before_running_out(int count) { block_allocations_left = count; }

unsigned char* allocate_block_until_run_out(std::uint32_t size) {
    if (block_allocations_left.fetch_sub(1) <= 0) refuse_allocations_on_this_thread();
    return new unsigned char[size]();
}

void* operator new(std::size_t size) { return allocate_or_throw(size); }

void* operator new[](std::size_t size) { return allocate_or_throw(size); }

void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_unless_refused(size); }

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate_unless_refused(size);
}

void operator delete(void* memory) noexcept { std::free(memory); }

void operator delete[](void* memory) noexcept { std::free(memory); }

void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
