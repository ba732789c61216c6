// The forked child under a seccomp filter, and the groups of system calls the tests refuse.
#include "seccomp_child.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <endian.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

// ThreadSanitizer ends a child of a multi-threaded fork that starts a thread, unless told not to;
// children here start the worker's. Ignored without ThreadSanitizer.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }

namespace Corvale::Testing {

namespace {

#if defined(__x86_64__)
constexpr __u32 kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr __u32 kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr __u32 kAuditArch = 0;
#endif

// Exit code of a child whose filter could not be installed.
constexpr int kNoFilter = 125;

// Stands for kTimedFutexWait in a list of call numbers, which are never negative.
constexpr long kTimedFutexWaitEntry = -1;
static_assert(__BYTE_ORDER == __LITTLE_ENDIAN, "the filter reads the low word of futex's operation first");
constexpr __u32 kTimedFutexWaitOp = FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG;

// Installs a filter that answers every call in refused with error and allows the rest; calls of
// another architecture's numbering (x32, compat) are allowed as they are.
bool install_filter(const Syscalls& refused, int error) {
    if (kAuditArch == 0) return false;
    const sock_filter refuse =
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<__u32>(error) & SECCOMP_RET_DATA));
    std::vector<sock_filter> program;
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    bool timed_futex_wait = false;
    for (const long call : refused) {
        if (call == kTimedFutexWaitEntry) {
            timed_futex_wait = true;
            continue;
        }
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(call), 0, 1));
        program.push_back(refuse);
    }
    if (timed_futex_wait) {
        // futex's operation is its second argument; its low word on a little-endian machine.
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_futex, 0, 3));
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])));
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kTimedFutexWaitOp, 0, 1));
        program.push_back(refuse);
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

}  // namespace

Syscalls operator+(Syscalls a, const Syscalls& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Syscalls kClockNanosleepCall{SYS_clock_nanosleep};
#ifdef SYS_nanosleep
const Syscalls kNanosleepCall{SYS_nanosleep};
#else
const Syscalls kNanosleepCall{};
#endif
const Syscalls kPpollCall{SYS_ppoll};
#ifdef SYS_select
const Syscalls kSelectCalls{SYS_pselect6, SYS_select};
#else
const Syscalls kSelectCalls{SYS_pselect6};
#endif
const Syscalls kTimedFutexWait{kTimedFutexWaitEntry};
const Syscalls kEpollWaitCalls{
#ifdef SYS_epoll_wait
    SYS_epoll_wait,
#endif
#ifdef SYS_epoll_pwait2
    SYS_epoll_pwait2,
#endif
    SYS_epoll_pwait};
const Syscalls kInotifyInitCalls{
#ifdef SYS_inotify_init
    SYS_inotify_init,
#endif
    SYS_inotify_init1};

Child_Outcome run_refusing(const Syscalls& refused, int error, const std::function<int()>& body,
                           unsigned deadline_s) {
    Child_Outcome outcome;
    const int output = ::memfd_create("child-output", MFD_CLOEXEC);
    if (output < 0) return outcome;
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(output);
        return outcome;
    }
    if (child == 0) {
        ::alarm(deadline_s);
        ::dup2(output, STDOUT_FILENO);
        if (!install_filter(refused, error)) ::_exit(kNoFilter);
        const int result = body();
        std::fflush(nullptr);
        ::_exit(result);
    }
    int status = 0;
    pid_t waited = -1;
    do {
        waited = ::waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    char chunk[4096];
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(output, chunk, sizeof chunk, at);
        if (got <= 0) break;
        outcome.output.append(chunk, static_cast<std::size_t>(got));
        at += got;
    }
    ::close(output);
    if (waited != child) return outcome;
    outcome.ran = true;
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoFilter) return outcome;
    outcome.filtered = true;
    if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    return outcome;
}

}  // namespace Corvale::Testing
