// The sleeping calls, in the order they are tried, and the sleep that falls back from one to the next.
#include "monotonic_sleep.h"

#include <errno.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <iterator>

namespace Corvale::Platform {

namespace {

constexpr long kNanosecondsPerMillisecond = 1'000'000;
constexpr long kNanosecondsPerSecond = 1'000'000'000;

// The raw nanosleep and futex calls below take the kernel's own timespec: the C library's on a
// 64-bit system, and on a 32-bit one built without 64-bit time.
static_assert(sizeof(timespec::tv_sec) == sizeof(long), "the raw sleeping calls need the kernel's timespec");

// Outcome of one sleeping call: 0 when the deadline has passed, EINTR when it woke early (a signal,
// a spurious wake-up), otherwise the errno that refused it.
using Sleep_Call = int (*)(const timespec& deadline) noexcept;

// A call that sleeps a relative time has slept to the deadline when it returns 0: every one of
// them sleeps at least the time asked, measured on CLOCK_MONOTONIC. A clock that cannot be read
// refuses it.
template <int (*sleep_relative)(const timespec&) noexcept>
int until_deadline(const timespec& deadline) noexcept {
    timespec now{};
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return errno;
    timespec remaining{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
    if (remaining.tv_nsec < 0) {
        remaining.tv_nsec += kNanosecondsPerSecond;
        --remaining.tv_sec;
    }
    if (remaining.tv_sec < 0 || (remaining.tv_sec == 0 && remaining.tv_nsec == 0)) return 0;
    return sleep_relative(remaining) == 0 ? 0 : errno;
}

int absolute_clock_nanosleep(const timespec& deadline) noexcept {
    return ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
}

// The C library's nanosleep is clock_nanosleep underneath; only the raw call reaches the older
// entry point that a sandbox written before the C library moved may allow alone.
int raw_nanosleep(const timespec& remaining) noexcept {
#ifdef SYS_nanosleep
    return static_cast<int>(::syscall(SYS_nanosleep, &remaining, nullptr));
#else
    static_cast<void>(remaining);
    errno = ENOSYS;
    return -1;
#endif
}

int empty_ppoll(const timespec& remaining) noexcept {
    return ::ppoll(nullptr, 0, &remaining, nullptr) < 0 ? -1 : 0;
}

int empty_pselect(const timespec& remaining) noexcept {
    return ::pselect(0, nullptr, nullptr, nullptr, &remaining, nullptr) < 0 ? -1 : 0;
}

// Waits on a word of its own that nobody wakes, to an absolute deadline (FUTEX_WAIT_BITSET measures
// it on CLOCK_MONOTONIC). The C library's locks, once-calls and thread joins wait on futexes, and it
// aborts the process when one fails: a sandbox cannot refuse futex as a whole.
int futex_wait(const timespec& deadline) noexcept {
    int word = 0;
    if (::syscall(SYS_futex, &word, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, 0, &deadline, nullptr,
                  FUTEX_BITSET_MATCH_ANY) == 0) {
        return EINTR;  // woken, though nothing wakes it
    }
    if (errno == ETIMEDOUT) return 0;
    return errno == EAGAIN ? EINTR : errno;
}

constexpr Sleep_Call kSleepCalls[] = {&absolute_clock_nanosleep, &until_deadline<&raw_nanosleep>,
                                      &until_deadline<&empty_ppoll>, &until_deadline<&empty_pselect>,
                                      &futex_wait};
constexpr unsigned kSleepCallCount = std::size(kSleepCalls);

// The call that slept last, where the next sleep starts. Seccomp filters belong to threads, so a
// call refused on one thread may be allowed on another: a sleep goes round all of them before it
// gives up. Relaxed: it is a hint, any value of it is correct.
std::atomic<unsigned> first_call{0};

}  // namespace

bool monotonic_deadline_after(std::uint32_t duration_ms, timespec& deadline) noexcept {
    if (::clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) return false;
    deadline.tv_sec += static_cast<time_t>(duration_ms / 1000);
    deadline.tv_nsec += static_cast<long>(duration_ms % 1000) * kNanosecondsPerMillisecond;
    if (deadline.tv_nsec >= kNanosecondsPerSecond) {
        deadline.tv_nsec -= kNanosecondsPerSecond;
        ++deadline.tv_sec;
    }
    return true;
}

bool sleep_until(const timespec& deadline) noexcept {
    unsigned call = first_call.load(std::memory_order_relaxed);
    unsigned refused = 0;
    for (;;) {
        const int result = kSleepCalls[call](deadline);
        if (result == 0) return true;
        if (result == EINTR) continue;
        if (++refused == kSleepCallCount) return false;
        call = (call + 1) % kSleepCallCount;
        first_call.store(call, std::memory_order_relaxed);
    }
}

}  // namespace Corvale::Platform
