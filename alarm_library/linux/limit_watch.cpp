// Watching the limit files and the reserve's sysctls with inotify, and sleeping on the watch in epoll.
#include "limit_watch.h"

#include <sys/epoll.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "platform.h"

namespace Corvale::Platform {

namespace {

constexpr long kNanosecondsPerMillisecond = 1'000'000;
constexpr long kNanosecondsPerSecond = 1'000'000'000;

// Now plus duration_ms on CLOCK_MONOTONIC.
timespec deadline_after(std::uint32_t duration_ms) noexcept {
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(duration_ms / 1000);
    deadline.tv_nsec += static_cast<long>(duration_ms % 1000) * kNanosecondsPerMillisecond;
    if (deadline.tv_nsec >= kNanosecondsPerSecond) {
        deadline.tv_nsec -= kNanosecondsPerSecond;
        ++deadline.tv_sec;
    }
    return deadline;
}

}  // namespace

Limit_Watch::~Limit_Watch() { drop(); }

void Limit_Watch::open(const std::vector<std::string>& limit_paths, const std::string& proc_root) noexcept {
    // The sysctls whose writes recompute the kernel's reserve (and with it the reserve bound). THP
    // switches and memory hot-plug do so too; the probe's periodic check covers them.
    static constexpr const char* kReserveSysctls[] = {"min_free_kbytes", "watermark_scale_factor",
                                                      "lowmem_reserve_ratio", "watermark_boost_factor"};
    close();
    watch_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_fd < 0) return;
    bool watching = true;
    // A limit file that is missing (a v2 level without memory.max) is not read either.
    for (const std::string& path : limit_paths) {
        if (::inotify_add_watch(watch_fd, path.c_str(), IN_MODIFY) < 0 && errno != ENOENT) watching = false;
    }
    std::string path = proc_root + "/sys/vm/";
    const std::size_t folder_size = path.size();
    for (const char* name : kReserveSysctls) {
        path.resize(folder_size);
        path += name;
        if (::inotify_add_watch(watch_fd, path.c_str(), IN_MODIFY) < 0 && errno != ENOENT) watching = false;
    }
    // The wait sleeps in epoll_wait(2): with the watch registered once, a quiet interval costs no
    // more than a plain sleep, where ppoll(2) would set up its poll table at every call.
    wait_fd = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event readable{};
    readable.events = EPOLLIN;
    if (!watching || wait_fd < 0 || ::epoll_ctl(wait_fd, EPOLL_CTL_ADD, watch_fd, &readable) != 0) drop();
}

void Limit_Watch::close() noexcept {
    drop();
    watch_waited = false;
    watch_fired = false;
    limit_known = false;
}

void Limit_Watch::drop() noexcept {
    if (wait_fd >= 0) ::close(wait_fd);
    if (watch_fd >= 0) ::close(watch_fd);
    wait_fd = -1;
    watch_fd = -1;
}

void Limit_Watch::wait_ms(std::uint32_t duration_ms) noexcept {
    watch_waited = false;
    if (watch_fd < 0) {
        sleep_ms(duration_ms);
        return;
    }
    const timespec deadline = deadline_after(duration_ms);
    epoll_event event{};
    const int timeout_ms = static_cast<int>(std::min<std::uint32_t>(duration_ms, std::numeric_limits<int>::max()));
    if (::epoll_wait(wait_fd, &event, 1, timeout_ms) == 0) {
        // The whole interval passed with the queue empty: the next read need not ask it.
        watch_waited = true;
        return;
    }
    // An event, a signal or a failed epoll_wait ended the sleep early. The rest is slept, and the
    // read that follows empties the queue itself, so a write during the rest is seen there too.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

void Limit_Watch::note_events() noexcept {
    if (!std::exchange(watch_waited, false) && watch_fd >= 0) watch_fired = drain() || watch_fired;
}

bool Limit_Watch::drain() noexcept {
    alignas(struct inotify_event) char events[4096];
    bool changed = false;
    for (;;) {
        const ssize_t got = ::read(watch_fd, events, sizeof events);
        if (got > 0) {
            changed = true;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return changed;
        drop();
        return true;
    }
}

bool Limit_Watch::files_changed() noexcept {
    const bool changed = std::exchange(watch_fired, false) || watch_fd < 0;
    if (changed) limit_known = false;
    return changed;
}

bool Limit_Watch::recall_limit(std::optional<std::uint64_t>& limit) const noexcept {
    if (!limit_known) return false;
    limit = known_limit;
    return true;
}

void Limit_Watch::remember_limit(std::optional<std::uint64_t> limit) noexcept {
    known_limit = limit;
    limit_known = watch_fd >= 0;
}

}  // namespace Corvale::Platform
