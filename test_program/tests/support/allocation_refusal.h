// Memory that has run out for good, for one thread at a time: a test program linking
// allocation_refusal.cpp has its global allocation functions replaced by ones that can refuse.
#pragma once

#include <cstdint>

// From now on every allocation by operator new on the calling thread fails: the throwing forms
// throw std::bad_alloc, the nothrow forms return null. Lasts until the thread ends. Any thread.
void refuse_allocations_on_this_thread();

// The allocations refused since the program started, on every thread. Any thread.
int refused_allocation_count();

// For allocate_block_bytes (test_run.h): memory that lasts for count more block allocations. The
// next one fails, and so does every allocation of its thread from then on. Any thread.
void set_block_allocations_before_running_out(int count);
unsigned char* allocate_block_until_run_out(std::uint32_t size);
