// Starting a detached POSIX thread on a function of the C shape void(void*), for the library's
// worker and the test program's threads. Header only; private to this tree.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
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

// The new thread's signal mask: its creator's, or its creator's with every asynchronous signal
// blocked too. The synchronous ones (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS) a thread
// raises by its own fault; blocked, the kernel would kill the process instead of running the
// process's handler.
enum class Thread_Signals { inherited, asynchronous_blocked };

// The new thread's timer slack: its creator's (which the kernel hands down), or the kernel's
// default of 50 microseconds (prctl(2), PR_SET_TIMERSLACK).
enum class Thread_Timer_Slack { inherited, kernel_default };

inline constexpr unsigned long kKernelDefaultTimerSlack_ns = 50'000;

// The signals a thread raises by its own fault.
inline constexpr int kSynchronousSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

// Every signal but the synchronous ones.
inline void asynchronous_signals(sigset_t& set) noexcept {
    sigfillset(&set);
    for (const int signal : kSynchronousSignals) sigdelset(&set, signal);
}

namespace Detail {

inline void set_timer_slack(Thread_Timer_Slack slack) noexcept {
    if (slack == Thread_Timer_Slack::kernel_default) ::prctl(PR_SET_TIMERSLACK, kKernelDefaultTimerSlack_ns, 0, 0, 0);
}

// Entry of a thread whose start record belongs to the caller: read once, never freed here.
template <class Start, Thread_Timer_Slack kSlack>
void* run_borrowed_start(void* start_record) {
    set_timer_slack(kSlack);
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
    // A thread inherits its creator's signal mask: block the asynchronous signals around its
    // creation, on top of the creator's own.
    sigset_t asynchronous;
    sigset_t previous;
    asynchronous_signals(asynchronous);
    const bool block = signals == Thread_Signals::asynchronous_blocked;
    if (block) pthread_sigmask(SIG_BLOCK, &asynchronous, &previous);
    pthread_t thread{};
    const int error = pthread_create(&thread, &attributes, entry, entry_argument);
    if (block) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
    return error == 0 ? static_cast<std::uintptr_t>(thread) : kThreadStartFailed;
}

}  // namespace Detail

// Starts a detached thread running start.proc(start.argument) with a stack of stack_size_bytes (0:
// the default) and a guard page. Start is any record with the members proc, a void(*)(void*), and
// argument, a void*. slack: see Thread_Timer_Slack. The thread reads start as it begins and frees nothing: the caller keeps start
// alive and unchanged until then. Neither thread allocates, so the start gives the new thread no
// allocator arena of its own. Returns the pthread_t as a number, or kThreadStartFailed when
// start.proc is null or no thread could be had. Any thread; never throws.
template <class Start>
std::uintptr_t start_detached_thread(const Start& start, std::size_t stack_size_bytes, Thread_Signals signals,
                                     Thread_Timer_Slack slack = Thread_Timer_Slack::inherited) noexcept {
    if (start.proc == nullptr) return kThreadStartFailed;
    void* (*const entry)(void*) = slack == Thread_Timer_Slack::kernel_default
                                      ? &Detail::run_borrowed_start<Start, Thread_Timer_Slack::kernel_default>
                                      : &Detail::run_borrowed_start<Start, Thread_Timer_Slack::inherited>;
    return Detail::create_detached(entry, const_cast<Start*>(&start), stack_size_bytes, signals);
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
