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

// A sleeping call's outcome when it returned before the deadline without an error.
constexpr int kReturnedEarly = -1;

// The raw nanosleep and futex calls below take the kernel's own timespec: the C library's on a
// 64-bit system, and on a 32-bit one built without 64-bit time.
static_assert(sizeof(timespec::tv_sec) == sizeof(long), "the raw sleeping calls need the kernel's timespec");

// What a sleep waits for besides its deadline: word's value no longer being expected. Null word:
// the deadline alone.
struct Wake_Word {
    const std::atomic<std::uint32_t>* word;
    std::uint32_t expected;
};

// One sleeping call: 0 when it says the deadline has passed, otherwise why it returned early: the
// errno it failed with, or kReturnedEarly when it returned without one (a futex wake-up). A
// sandbox's filter may answer any errno, or 0 without sleeping: sleep_until trusts neither and
// looks at the clock and the word itself.
using Sleep_Call = int (*)(const timespec& deadline, const Wake_Word& wake) noexcept;

// A call that sleeps a relative time has slept to the deadline when it returns 0: every one of
// them sleeps at least the time asked, measured on CLOCK_MONOTONIC. A clock that cannot be read
// refuses it.
template <int (*sleep_relative)(const timespec&) noexcept>
int until_deadline(const timespec& deadline, const Wake_Word&) noexcept {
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

int absolute_clock_nanosleep(const timespec& deadline, const Wake_Word&) noexcept {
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

// Waits on the wake word, or on a word of its own that nobody wakes, to an absolute deadline
// (FUTEX_WAIT_BITSET measures it on CLOCK_MONOTONIC): the one call that a change of the word ends at
// once. The C library's locks, once-calls and thread joins wait on futexes, and it aborts the
// process when one fails: a sandbox cannot refuse futex as a whole, but it may refuse waits with a
// deadline.
int futex_wait(const timespec& deadline, const Wake_Word& wake) noexcept {
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                      std::atomic<std::uint32_t>::is_always_lock_free,
                  "the futex word is the atomic's own");
    std::uint32_t own_word = 0;
    const void* word = wake.word != nullptr ? static_cast<const void*>(wake.word) : &own_word;
    if (::syscall(SYS_futex, word, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, wake.expected, &deadline, nullptr,
                  FUTEX_BITSET_MATCH_ANY) == 0) {
        return kReturnedEarly;
    }
    return errno == ETIMEDOUT ? 0 : errno;
}

bool has_passed(const timespec& deadline) noexcept {
    timespec now{};
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return false;
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

constexpr Sleep_Call kSleepCalls[] = {&futex_wait, &absolute_clock_nanosleep, &until_deadline<&raw_nanosleep>,
                                      &until_deadline<&empty_ppoll>, &until_deadline<&empty_pselect>};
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

Sleep_Outcome sleep_until(const timespec& deadline, const std::atomic<std::uint32_t>* word,
                          std::uint32_t expected) noexcept {
    const Wake_Word wake{word, expected};
    // With a word, the one call that a change cuts short comes first, whatever slept last.
    unsigned call = word != nullptr ? 0 : first_call.load(std::memory_order_relaxed);
    unsigned refused = 0;
    for (;;) {
        if (word != nullptr && word->load(std::memory_order_acquire) != expected) return Sleep_Outcome::woken;
        static_cast<void>(kSleepCalls[call](deadline, wake));
        // Whatever ended the call before the deadline without a change of the word (a refusal, EINTR
        // or EAGAIN, a wake-up that left the word as it was) counts against it, and the sleep goes
        // on with the next call: trying the same one again could return at once for ever and spin.
        if (word != nullptr && word->load(std::memory_order_acquire) != expected) return Sleep_Outcome::woken;
        if (has_passed(deadline)) return Sleep_Outcome::deadline_passed;
        if (++refused == kSleepCallCount) return Sleep_Outcome::refused;
        call = (call + 1) % kSleepCallCount;
        first_call.store(call, std::memory_order_relaxed);
    }
}

bool sleep_until(const timespec& deadline) noexcept {
    return sleep_until(deadline, nullptr, 0) != Sleep_Outcome::refused;
}

bool wait_for_change(const std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
    for (;;) {
        if (word.load(std::memory_order_acquire) != expected) return true;
        ::syscall(SYS_futex, &word, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected, nullptr, nullptr,
                  FUTEX_BITSET_MATCH_ANY);
        if (word.load(std::memory_order_acquire) != expected) return true;
        // Returned with the word unchanged, failed, or refused by a filter with any errno or none
        // (which would come back at once for ever): the word is looked at again after every
        // millisecond of a sleep that can be had.
        timespec deadline{};
        if (!monotonic_deadline_after(1, deadline)) return false;
        if (sleep_until(deadline, &word, expected) == Sleep_Outcome::refused) return false;
    }
}

void wake_all(const std::atomic<std::uint32_t>& word) noexcept {
    ::syscall(SYS_futex, &word, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace Corvale::Platform
