// Watching the limit files and the reserve's sysctls with inotify, sleeping on the watch in epoll,
// and telling the watch's descriptors from a host's by their fdinfo.
#include "limit_watch.h"

#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "monotonic_sleep.h"
#include "platform.h"
#include "text_fields.h"

namespace Corvale::Platform {

namespace {

// The descriptors of this process, whatever procfs the probe reads its figures from.
constexpr const char* kFdinfoFolder = "/proc/self/fdinfo/";
// Room in the fdinfo buffer: the four header lines, and one line of some 130 bytes per watch
// (an fhandle of up to 16 bytes shown in hex).
constexpr std::size_t kFdinfoHeader_bytes = 512;
constexpr std::size_t kFdinfoPerWatch_bytes = 256;

// The number after key in line, in the given base, after any spaces; nullopt when key is absent or
// no digit follows.
std::optional<std::uint64_t> number_after(std::string_view line, std::string_view key, int base) noexcept {
    const std::size_t at = line.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = trim_left(line.substr(at + key.size()));
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (const char c : rest) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (digit < 0) break;
        if (value > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(digit)) /
                        static_cast<unsigned>(base)) {
            return std::nullopt;
        }
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
        ++digits;
    }
    if (digits == 0) return std::nullopt;
    return value;
}

// Calls visit(line) for each line of text until it returns true; true when one did.
template <class Visit>
bool any_line(std::string_view text, Visit visit) noexcept {
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        if (visit(text.substr(0, end))) return true;
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return false;
}

// The inotify and epoll calls refuse with these when a sandbox denies them.
bool is_refusal(int error) noexcept { return error == ENOSYS || error == EPERM || error == EACCES; }

}  // namespace

std::optional<Inotify_Mark> find_inotify_mark(std::string_view fdinfo,
                                              std::uint64_t watch_descriptor) noexcept {
    std::optional<Inotify_Mark> found;
    any_line(fdinfo, [&](std::string_view line) noexcept {
        if (line.substr(0, 8) != "inotify ") return false;
        const std::optional<std::uint64_t> wd = number_after(line, " wd:", 16);
        const std::optional<std::uint64_t> inode = number_after(line, " ino:", 16);
        const std::optional<std::uint64_t> device = number_after(line, " sdev:", 16);
        if (!wd || *wd != watch_descriptor || !inode || !device) return false;
        found = Inotify_Mark{*wd, *inode, *device};
        return true;
    });
    return found;
}

bool lists_epoll_target(std::string_view fdinfo, int target_fd, std::uint64_t data) noexcept {
    return any_line(fdinfo, [&](std::string_view line) noexcept {
        if (line.substr(0, 4) != "tfd:") return false;
        const std::optional<std::uint64_t> fd = number_after(line, "tfd:", 10);
        const std::optional<std::uint64_t> registered = number_after(line, " data:", 16);
        return fd && registered && *fd == static_cast<std::uint64_t>(target_fd) && *registered == data;
    });
}

Limit_Watch::~Limit_Watch() { drop(); }

void Limit_Watch::open(const std::vector<std::string>& limit_paths, const std::string& proc_root) {
    // The sysctls whose writes recompute the kernel's reserve (and with it the reserve bound). THP
    // switches and memory hot-plug do so too; the probe's periodic check covers them.
    static constexpr const char* kReserveSysctls[] = {"min_free_kbytes", "watermark_scale_factor",
                                                      "lowmem_reserve_ratio", "watermark_boost_factor"};
    close();
    std::string path = proc_root + "/sys/vm/";
    const std::size_t folder_size = path.size();
    path.reserve(folder_size + sizeof "watermark_boost_factor");
    watch_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_fd < 0) return;
    bool watching = true;
    int first_watch = -1;
    std::size_t watches = 0;
    const auto add_watch = [&](const std::string& watched) {
        const int wd = ::inotify_add_watch(watch_fd, watched.c_str(), IN_MODIFY);
        // A file that is missing (a v2 level without memory.max) is not read either.
        if (wd < 0 && errno != ENOENT) watching = false;
        if (wd < 0) return;
        if (first_watch < 0) first_watch = wd;
        ++watches;
    };
    for (const std::string& limit_path : limit_paths) add_watch(limit_path);
    for (const char* name : kReserveSysctls) {
        // Within the capacity reserved above: no allocation once the descriptor is open.
        path.resize(folder_size);
        path += name;
        add_watch(path);
    }
    // The wait sleeps in epoll_wait(2): with the watch registered once, a quiet interval costs no
    // more than a plain sleep, where ppoll(2) would set up its poll table at every call. The
    // registration carries this watch's address, which no host's registration can.
    wait_fd = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event readable{};
    readable.events = EPOLLIN;
    readable.data.u64 = reinterpret_cast<std::uintptr_t>(this);
    if (!watching || first_watch < 0 || wait_fd < 0 ||
        ::epoll_ctl(wait_fd, EPOLL_CTL_ADD, watch_fd, &readable) != 0 ||
        !probe_io.file_identity(watch_fd, watch_identity) ||
        !probe_io.file_identity(wait_fd, wait_identity)) {
        close_new();
        return;
    }
    try {
        watch_fdinfo_path = kFdinfoFolder + std::to_string(watch_fd);
        wait_fdinfo_path = kFdinfoFolder + std::to_string(wait_fd);
        fdinfo_buffer.assign(kFdinfoHeader_bytes + kFdinfoPerWatch_bytes * watches, '\0');
    } catch (...) {
        close_new();
        throw;
    }
    // The first mark as the kernel lists it; a watch whose fdinfo cannot be read now could never
    // be told from a host's later, and is not kept.
    const File info(watch_fdinfo_path);
    const std::optional<std::string_view> text = info.read(fdinfo_buffer);
    const std::optional<Inotify_Mark> mark =
        text ? find_inotify_mark(*text, static_cast<std::uint64_t>(first_watch)) : std::nullopt;
    if (!mark) {
        close_new();
        return;
    }
    first_mark = *mark;
    if (!owns_descriptors()) close_new();
}

void Limit_Watch::close() noexcept {
    drop();
    last_wait = Wait_End::none;
    watch_fired = false;
    limit_known = false;
}

bool Limit_Watch::owns_descriptors() noexcept {
    if (watch_fd < 0 || !is_same_file(watch_fd, watch_identity) || !is_same_file(wait_fd, wait_identity))
        return false;
    const File wait_info(wait_fdinfo_path);
    std::optional<std::string_view> text = wait_info.read(fdinfo_buffer);
    if (!text || !lists_epoll_target(*text, watch_fd, reinterpret_cast<std::uintptr_t>(this))) return false;
    const File watch_info(watch_fdinfo_path);
    text = watch_info.read(fdinfo_buffer);
    return text && find_inotify_mark(*text, first_mark.watch_descriptor) == first_mark;
}

void Limit_Watch::close_new() noexcept {
    if (wait_fd >= 0) probe_io.close_file(wait_fd);
    if (watch_fd >= 0) probe_io.close_file(watch_fd);
    wait_fd = -1;
    watch_fd = -1;
}

void Limit_Watch::forget_descriptors() noexcept {
    wait_fd = -1;
    watch_fd = -1;
}

void Limit_Watch::drop() noexcept {
    if (watch_fd < 0) return;
    if (owns_descriptors()) {
        close_new();
    } else {
        forget_descriptors();
    }
}

bool Limit_Watch::wait_ms(std::uint32_t duration_ms) noexcept {
    last_wait = Wait_End::none;
    if (watch_fd < 0) return sleep_ms(duration_ms);
    timespec deadline{};
    if (!monotonic_deadline_after(duration_ms, deadline)) return false;
    epoll_event event{};
    const int timeout_ms =
        static_cast<int>(std::min<std::uint32_t>(duration_ms, std::numeric_limits<int>::max()));
    const int woke = ::epoll_wait(wait_fd, &event, 1, timeout_ms);
    if (woke == 0) {
        // The whole interval passed with the queue empty: the next read need not ask it.
        last_wait = Wait_End::quiet;
        return true;
    }
    // An event, a signal or a failure ended the sleep early. The rest is slept, and the read that
    // follows empties the queue itself, so a write during the rest is seen there too.
    if (woke_early_and_kept(woke)) last_wait = Wait_End::woke_checked;
    return sleep_until(deadline);
}

bool Limit_Watch::woke_early_and_kept(int woke) noexcept {
    // A refused wait will be refused at every poll. A failure may also mean that the host closed
    // the descriptors and reused their numbers, and an event may be the host's.
    if (woke < 0 && is_refusal(errno)) {
        drop();
        return false;
    }
    if (owns_descriptors()) return true;
    forget_descriptors();
    return false;
}

void Limit_Watch::note_events() noexcept {
    const Wait_End ended = std::exchange(last_wait, Wait_End::none);
    if (watch_fd < 0 || ended == Wait_End::quiet) return;
    if (ended == Wait_End::none) {
        // No wait since the last poll: the epoll instance is asked as a wait would ask it, without
        // sleeping, and the queue is read only when it reports something.
        epoll_event event{};
        const int ready = ::epoll_wait(wait_fd, &event, 1, 0);
        if (ready == 0 || !woke_early_and_kept(ready)) return;
    }
    watch_fired = drain() || watch_fired;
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
