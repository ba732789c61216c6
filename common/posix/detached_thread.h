// Starting a detached POSIX thread on a function of the C shape void(void*), for the library's
// worker and the test program's threads. Header only; private to this tree.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace Corvale::Posix {

// The value start_detached_thread returns when no thread was started.
inline constexpr std::uintptr_t kThreadStartFailed = static_cast<std::uintptr_t>(-1);

// What a new thread runs: proc(argument).
struct Thread_Start {
    void (*proc)(void*);
    void* argument;
};

// Whether the new thread takes part in the process's asynchronous signals.
enum class Thread_Signals { inherited, all_blocked };

namespace Detail {

// Entry of a thread whose start record belongs to the caller: read once, never freed here.
template <class Start>
void* run_borrowed_start(void* start_record) {
    const Start* start = static_cast<const Start*>(start_record);
    void (*const proc)(void*) = start->proc;
    void* const argument = start->argument;
    proc(argument);
    return nullptr;
}

// Entry of a thread whose start record is a heap cell it owns.
inline void* run_owned_start(void* start_cell) {
    const Thread_Start start = *static_cast<Thread_Start*>(start_cell);
    delete static_cast<Thread_Start*>(start_cell);
    start.proc(start.argument);
    return nullptr;
}

// pthread_create of a detached thread at entry(entry_argument); the pthread_t as a number, or
// kThreadStartFailed.
inline std::uintptr_t create_detached(void* (*entry)(void*), void* entry_argument,
                                      std::size_t stack_size_bytes, Thread_Signals signals) noexcept {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return kThreadStartFailed;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (stack_size_bytes != 0) {
        pthread_attr_setstacksize(&attributes, stack_size_bytes);
        // One page, glibc's default, said outright: an overflow faults instead of writing below.
        pthread_attr_setguardsize(&attributes, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
    }
    // A thread inherits its creator's signal mask: block everything around its creation.
    sigset_t all_signals;
    sigset_t previous;
    sigfillset(&all_signals);
    const bool block = signals == Thread_Signals::all_blocked;
    if (block) pthread_sigmask(SIG_SETMASK, &all_signals, &previous);
    pthread_t thread{};
    const int error = pthread_create(&thread, &attributes, entry, entry_argument);
    if (block) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
    return error == 0 ? static_cast<std::uintptr_t>(thread) : kThreadStartFailed;
}

}  // namespace Detail

// Starts a detached thread running start.proc(start.argument) with a stack of stack_size_bytes (0:
// the default) and a guard page. Start is any record with the members proc, a void(*)(void*), and
// argument, a void*. The thread reads start as it begins and frees nothing: the caller keeps start
// alive and unchanged until then. Neither thread allocates, so the start gives the new thread no
// allocator arena of its own. Returns the pthread_t as a number, or kThreadStartFailed when
// start.proc is null or no thread could be had. Any thread; never throws.
template <class Start>
std::uintptr_t start_detached_thread(const Start& start, std::size_t stack_size_bytes,
                                     Thread_Signals signals) noexcept {
    if (start.proc == nullptr) return kThreadStartFailed;
    return Detail::create_detached(&Detail::run_borrowed_start<Start>, const_cast<Start*>(&start),
                                   stack_size_bytes, signals);
}

// Starts a detached thread running proc(argument) with a stack of stack_size_bytes (0: the
// default). proc and argument travel in a heap cell that the new thread frees. Returns the
// pthread_t as a number, or kThreadStartFailed when proc is null or no thread (or the few bytes of
// its start) could be had. Any thread; never throws.
inline std::uintptr_t start_detached_thread(void (*proc)(void*), void* argument, std::size_t stack_size_bytes,
                                            Thread_Signals signals) noexcept {
    if (proc == nullptr) return kThreadStartFailed;
    auto* start_cell = new (std::nothrow) Thread_Start{proc, argument};
    if (start_cell == nullptr) return kThreadStartFailed;
    const std::uintptr_t thread =
        Detail::create_detached(&Detail::run_owned_start, start_cell, stack_size_bytes, signals);
    if (thread == kThreadStartFailed) delete start_cell;
    return thread;
}

}  // namespace Corvale::Posix
