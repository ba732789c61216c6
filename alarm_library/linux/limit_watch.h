// The limit watch: inotify on the cgroup's limit files and the vm sysctls behind the kernel reserve
// bound, and the wait between polls that sleeps on it. While no write is seen, the limit last read
// still holds. This file is private to the library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Corvale::Platform {

// Worker's thread, after open.
class Limit_Watch {
public:
    Limit_Watch() noexcept = default;
    Limit_Watch(const Limit_Watch&) = delete;
    Limit_Watch& operator=(const Limit_Watch&) = delete;
    ~Limit_Watch();

    // Watches the limit files and the vm sysctls under <proc_root>/sys/vm that recompute the
    // kernel's reserve for writes; watches nothing when any of them that exists cannot be watched.
    // Closes any earlier watch first.
    void open(const std::vector<std::string>& limit_paths, const std::string& proc_root) noexcept;
    // Watches nothing and forgets what was noted and remembered, as before open.
    void close() noexcept;
    bool is_watching() const noexcept { return watch_fd >= 0; }

    // Sleeps duration_ms on the watch, so a quiet interval costs the sleep alone and the next poll
    // need not ask the watch again. An event or a signal cuts nothing short: the rest of the interval
    // is slept. A plain sleep while nothing is watched.
    void wait_ms(std::uint32_t duration_ms) noexcept;
    // At the start of a poll: empties the watch's queue, unless the last wait ended with it empty,
    // and notes an event in it; a write after this is seen at the next poll.
    void note_events() noexcept;
    // True when a watched file may have been written since the last call: an event noted, or nothing
    // watched. A change forgets the remembered limit.
    bool files_changed() noexcept;

    // The limit remembered, while the watch vouches for it; false when none is.
    bool recall_limit(std::optional<std::uint64_t>& limit) const noexcept;
    // Remembers the limit just read (nullopt: none), for as long as nothing watched is written.
    void remember_limit(std::optional<std::uint64_t> limit) noexcept;
    void forget_limit() noexcept { limit_known = false; }

private:
    // Empties the watch's queue; true when it held an event, and when the watch failed (it is then
    // dropped). Only while watch_fd >= 0.
    bool drain() noexcept;
    // Closes the watch and the wait's epoll descriptor; from then on every poll reads the limits.
    void drop() noexcept;

    // inotify IN_MODIFY watches; -1 when nothing is watched.
    int watch_fd = -1;
    int wait_fd = -1;           // epoll(7) instance holding watch_fd, while watch_fd >= 0
    bool watch_waited = false;  // the last wait ended with the watch's queue empty
    bool watch_fired = false;   // an event was noted and not yet acted on
    bool limit_known = false;
    std::optional<std::uint64_t> known_limit;
};

}  // namespace Corvale::Platform
