// Memory that has run out for good, for one thread at a time: a test program linking
// allocation_refusal.cpp has its global allocation functions replaced by ones that can refuse.
#pragma once

// From now on every allocation by operator new on the calling thread fails: the throwing forms
// throw std::bad_alloc, the nothrow forms return null. Lasts until the thread ends. Any thread.
void refuse_allocations_on_this_thread();

// The allocations refused since the program started, on every thread. Any thread.
int refused_allocation_count();
