// The limit watch: inotify on the cgroup's limit files and the vm sysctls behind the kernel reserve
// bound, and the wait between polls that sleeps on it. While no write is seen, the limit last read
// still holds. This file is private to the library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe_io.h"

namespace Corvale::Platform {

// One watch of an inotify descriptor as its /proc/self/fdinfo lists it ("inotify wd:1 ino:68d7
// sdev:15 mask:2 ..."): the watch descriptor and the inode and device, in the kernel's numbering,
// of the file watched.
struct Inotify_Mark {
    std::uint64_t watch_descriptor = 0;
    std::uint64_t inode = 0;
    std::uint64_t device = 0;
    bool operator==(const Inotify_Mark&) const = default;
};

// The mark of watch_descriptor in an inotify descriptor's fdinfo text; nullopt when it has none.
std::optional<Inotify_Mark> find_inotify_mark(std::string_view fdinfo,
                                              std::uint64_t watch_descriptor) noexcept;

// True when an epoll descriptor's fdinfo text lists target_fd registered with data ("tfd:        3
// events:       19 data:     7ffd12345678  pos:0 ...").
bool lists_epoll_target(std::string_view fdinfo, int target_fd, std::uint64_t data) noexcept;

// Worker's thread, after open.
//
// Its two descriptors, the inotify instance and the epoll instance the wait sleeps in, share one
// device and inode with every other anonymous-inode descriptor (a host's eventfd, epoll, timerfd),
// so their identity is checked further in /proc/self/fdinfo: the epoll instance must hold the
// inotify descriptor under this watch's own data, and the inotify instance must hold the first
// mark it was given. The check is made where a wait ends early or fails, before the queue is read,
// and before either is closed; one that fails leaves both forgotten, never read or closed.
class Limit_Watch {
  public:
    Limit_Watch() noexcept = default;
    Limit_Watch(const Limit_Watch&) = delete;
    Limit_Watch& operator=(const Limit_Watch&) = delete;
    ~Limit_Watch();

    // Watches the limit files and the vm sysctls under <proc_root>/sys/vm that recompute the
    // kernel's reserve for writes; watches nothing when any of them that exists cannot be watched,
    // when none can, or when the descriptors' identity cannot be read back. Closes any earlier watch
    // first. Throws std::bad_alloc.
    void open(const std::vector<std::string>& limit_paths, const std::string& proc_root);
    // Watches nothing and forgets what was noted and remembered, as before open.
    void close() noexcept;
    bool is_watching() const noexcept { return watch_fd >= 0; }

    // Sleeps duration_ms on the watch, so a quiet interval costs the sleep alone and the next poll
    // need not ask the watch again. An event or a signal cuts nothing short: the rest of the interval
    // is slept. A plain sleep while nothing is watched, and from the first time the wait is refused
    // (a sandbox) on. False, at once, when the thread cannot be made to sleep (see sleep_until).
    bool wait_ms(std::uint32_t duration_ms) noexcept;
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
    // How the last wait ended, and so what the next poll must do with the queue.
    enum class Wait_End {
        none,          // no wait since the last poll: the queue is asked before it is read
        quiet,         // the whole interval passed with the queue empty: nothing to read
        woke_checked,  // an event, a signal or a failure cut it short; the descriptors were checked
    };

    // After an epoll_wait that returned woke (not 0): true when the queue may be read. A refused
    // wait drops the watch, and descriptors that are no longer the watch's own are forgotten.
    bool woke_early_and_kept(int woke) noexcept;
    // True when both descriptors are still the watch's own (see the class comment). One fstat each,
    // then the two fdinfo files read; false also when they cannot be read.
    bool owns_descriptors() noexcept;
    // Empties the watch's queue; true when it held an event, and when the watch failed (it is then
    // dropped). Only while watch_fd >= 0, after owns_descriptors.
    bool drain() noexcept;
    // Closes the descriptors if they are still the watch's own, forgets them otherwise; from then on
    // every poll reads the limits.
    void drop() noexcept;
    // Closes both descriptors, unchecked: only in open, which has just made them.
    void close_new() noexcept;
    // Stops using both descriptors without closing them: they are another's now.
    void forget_descriptors() noexcept;

    // inotify IN_MODIFY watches; -1 when nothing is watched.
    int watch_fd = -1;
    int wait_fd = -1;  // epoll(7) instance holding watch_fd, while watch_fd >= 0
    File_Identity watch_identity;
    File_Identity wait_identity;
    Inotify_Mark first_mark;  // the first watch added, as fdinfo listed it at open
    // /proc/self/fdinfo/<fd> of each descriptor, made at open, and a buffer that holds either text.
    std::string watch_fdinfo_path;
    std::string wait_fdinfo_path;
    std::vector<char> fdinfo_buffer;
    Wait_End last_wait = Wait_End::none;
    bool watch_fired = false;  // an event was noted and not yet acted on
    bool limit_known = false;
    std::optional<std::uint64_t> known_limit;
};

}  // namespace Corvale::Platform
