// Runs part of a test in a forked child under a seccomp filter that refuses chosen system calls, so
// that the test runner itself keeps every call: how the tests play a sandbox.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace Corvale::Testing {

// System call numbers; a group holds every call the C library may use for one service on this
// architecture.
using Syscalls = std::vector<long>;
Syscalls operator+(Syscalls a, const Syscalls& b);

extern const Syscalls kClockNanosleepCall;
extern const Syscalls kNanosleepCall;
extern const Syscalls kPpollCall;
extern const Syscalls kSelectCalls;  // pselect6, and select where it exists
// The futex calls that wait with a deadline (FUTEX_WAIT_BITSET, private). The C library's own
// locks, once-calls and thread joins wait on futexes without one: a sandbox that refused futex
// altogether would stop the C library itself (it aborts on the error), so none does.
extern const Syscalls kTimedFutexWait;
extern const Syscalls kEpollWaitCalls;    // epoll_wait where it exists, epoll_pwait, epoll_pwait2
extern const Syscalls kInotifyInitCalls;  // inotify_init1, and inotify_init where it exists

struct Child_Outcome {
    bool ran = false;       // the child was forked and waited for
    bool filtered = false;  // the filter was installed; false: seccomp is not available here
    int exit_code = -1;     // -1 when the child did not exit
    int signal = 0;         // the signal that ended it, 0 when none
    std::string output;     // what it wrote to standard output
};

// Forks a child that refuses each call in refused with error (seccomp's SECCOMP_RET_ERRNO), runs
// body and leaves with its result through _exit. A child still running after deadline_s seconds is
// ended by SIGALRM. Only on the architectures whose audit number this file knows (x86-64, AArch64);
// elsewhere, and where the kernel has no seccomp, filtered is false.
Child_Outcome run_refusing(const Syscalls& refused, int error, const std::function<int()>& body,
                           unsigned deadline_s = 60);

}  // namespace Corvale::Testing
