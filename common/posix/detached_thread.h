// Starting a detached POSIX thread on a function of the C shape void(void*): one trampoline for the
// library's worker and the test program's threads. Header only; private to this tree.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace Corvale::Posix {

// The value start_detached_thread returns when no thread was started.
inline constexpr std::uintptr_t kThreadStartFailed = static_cast<std::uintptr_t>(-1);

namespace Detail {

struct Thread_Start {
    void (*proc)(void*);
    void* argument;
};

inline void* thread_trampoline(void* start_cell) {
    const Thread_Start start = *static_cast<Thread_Start*>(start_cell);
    delete static_cast<Thread_Start*>(start_cell);
    start.proc(start.argument);
    return nullptr;
}

}  // namespace Detail

// Whether the new thread takes part in the process's asynchronous signals.
enum class Thread_Signals { inherited, all_blocked };

// Starts a detached thread running proc(argument) with a stack of stack_size_bytes (0: the
// default). Returns the pthread_t as a number, or kThreadStartFailed when proc is null or no thread
// (or the few bytes of its start) could be had. Any thread; never throws.
inline std::uintptr_t start_detached_thread(void (*proc)(void*), void* argument, std::size_t stack_size_bytes,
                                            Thread_Signals signals) noexcept {
    if (proc == nullptr) return kThreadStartFailed;
    auto* start_cell = new (std::nothrow) Detail::Thread_Start{proc, argument};
    if (start_cell == nullptr) return kThreadStartFailed;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        delete start_cell;
        return kThreadStartFailed;
    }
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (stack_size_bytes != 0) pthread_attr_setstacksize(&attributes, stack_size_bytes);
    // A thread inherits its creator's signal mask: block everything around its creation.
    sigset_t all_signals;
    sigset_t previous;
    sigfillset(&all_signals);
    const bool block = signals == Thread_Signals::all_blocked;
    if (block) pthread_sigmask(SIG_SETMASK, &all_signals, &previous);
    pthread_t thread{};
    const int error = pthread_create(&thread, &attributes, &Detail::thread_trampoline, start_cell);
    if (block) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        delete start_cell;
        return kThreadStartFailed;
    }
    return static_cast<std::uintptr_t>(thread);
}

}  // namespace Corvale::Posix
