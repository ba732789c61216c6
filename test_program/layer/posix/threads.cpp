// The layer's begin_thread on POSIX systems: a detached thread, as _beginthread makes on Windows.
#include "mfc_layer.h"
#include "posix/detached_thread.h"

UINT_PTR begin_thread(void (*proc)(void*), unsigned stack_size, void* argument) {
    static_assert(static_cast<UINT_PTR>(-1) == Corvale::Posix::kThreadStartFailed);
    return Corvale::Posix::start_detached_thread(proc, argument, stack_size,
                                                 Corvale::Posix::Thread_Signals::inherited);
}
