// The Linux memory probe: /proc/meminfo, narrowed to the process's memory cgroup when it has a limit.
// This file is private to the library.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "platform.h"

struct sysinfo;

namespace Corvale::Platform {

// Parses an unsigned decimal number followed by nothing but white space. nullopt for anything
// else, including overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept;

// Finds "key value" at the start of a line of text (key includes its separator, "MemTotal:" or
// "inactive_file ") and parses the number that follows, ignoring a trailing unit. nullopt when the
// key is absent, its value is not a number or its line has no line feed (a text cut short).
std::optional<std::uint64_t> find_field(std::string_view text, std::string_view key) noexcept;

// The kernel calls the probe makes: open(2), pread(2), sysinfo(2) and the file system type from
// fstatfs(2) (-1 when it fails). Tests replace them to inject failed opens, short reads and memory
// figures. Set before a probe is opened; failures are reported through errno.
struct Probe_Io {
    int (*open_file)(const char* path, int flags) noexcept;
    ssize_t (*read_at)(int fd, void* buffer, std::size_t size_bytes, off_t offset_bytes) noexcept;
    int (*system_info)(struct sysinfo* info) noexcept;
    long (*file_system_type)(int fd) noexcept;
};
extern Probe_Io probe_io;
// The real calls.
extern const Probe_Io kSystemProbeIo;

// statfs(2) f_type of procfs (PROC_SUPER_MAGIC in linux/magic.h).
inline constexpr long kProcFileSystemType = 0x9fa0;

// The most pages the kernel's totalreserve_pages can hold, from the text of /proc/zoneinfo and
// vm.watermark_boost_factor (per ten thousand of the high watermark): per zone, the largest
// protection entry, the high watermark without its current boost and the most a boost can add;
// never below the sum of the low watermarks, which kernels before 4.5 subtract instead. nullopt
// when a zone lacks its high or low watermark, or the text has no zone.
std::optional<std::uint64_t> reserve_bound_pages(std::string_view zoneinfo, std::uint64_t boost_factor) noexcept;

// Polls between two checks of the cheap path against the exact figures (and refreshes of its
// reserve bound and of the v1 limit chain): once a second at the worker's 10 ms.
inline constexpr std::uint32_t kPollsPerCheck = 100;

// cheap_first: a lower bound from sysinfo and the cgroup's usage, exact figures only near the
// threshold. exact_only: the exact figures at every poll.
enum class Probe_Path { cheap_first, exact_only };

// A cgroup file holding one number: 20 digits at most, and a line feed.
inline constexpr std::size_t kNumberFile_bytes = 32;

// A file descriptor kept open for repeated preads.
class File {
public:
    File() noexcept = default;
    explicit File(const std::string& path) noexcept;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();
    bool is_open() const noexcept { return fd >= 0; }
    // True when the open failed because the file does not exist (ENOENT); any other failure (the
    // descriptor limit, permissions) means the file is there but cannot be read.
    bool is_missing() const noexcept;
    // statfs(2) f_type of the file's file system; -1 when it cannot be had.
    long file_system_type() const noexcept;
    // Reads the whole file from offset 0 into buffer, until pread reports its end; nullopt on a read
    // error, a closed file or a file longer than the buffer.
    template <std::size_t N>
    std::optional<std::string_view> read(std::array<char, N>& buffer) const noexcept {
        return read_into(buffer.data(), buffer.size());
    }
    std::optional<std::string_view> read(std::vector<char>& buffer) const noexcept {
        return read_into(buffer.data(), buffer.size());
    }
    // Reads a file that holds one line; the line without its line feed, nullopt when the read
    // fails, the line feed is missing or the line does not fit. The line feed ends the reading: a
    // read that stops short of it is read on, and one that reaches it has the whole line.
    template <std::size_t N>
    std::optional<std::string_view> read_line(std::array<char, N>& buffer) const noexcept {
        std::optional<std::string_view> text = read_into(buffer.data(), buffer.size(), '\n');
        if (!text || text->empty() || text->back() != '\n') return std::nullopt;
        text->remove_suffix(1);
        return text;
    }
    // Reads a file that holds one decimal number and its line feed; nullopt on a read error or
    // anything else in it.
    std::optional<std::uint64_t> read_number() const noexcept;
    // Reads the whole file, of any length, into text; false on a read error or a closed file.
    // For files read once, at start. Throws std::bad_alloc.
    bool read_all(std::string& text) const;

private:
    // Reads from offset 0 until pread reports the end, or until the text read so far ends in
    // last_byte when one is given.
    std::optional<std::string_view> read_into(char* buffer, std::size_t capacity,
                                              std::optional<char> last_byte = std::nullopt) const noexcept;
    int fd = -1;
    int open_error = 0;  // errno of a failed open
};

enum class Cgroup_Version { none, v1, v2 };

struct Cgroup_Location {
    Cgroup_Version version = Cgroup_Version::none;
    std::string mount_point;  // with fs_root in front
    std::string folder;       // the process's memory cgroup, at or below mount_point
    bool mount_is_root = false;  // the mount shows the hierarchy from its root cgroup
    // The process's cgroups could not be read: whether it has a memory cgroup is unknown.
    bool unreadable = false;
};

// Finds the process's memory cgroup from <proc_root>/self/cgroup and <proc_root>/self/mountinfo.
// A memory controller on a v1 hierarchy wins over the unified one, which then has no memory files.
// version none when there is neither, when <proc_root>/self/cgroup does not exist (a kernel
// without cgroups) or when the hierarchy is not mounted where the process can see it. unreadable
// when either file exists but cannot be read, or mountinfo is missing. Any thread; reads files
// and allocates (throws std::bad_alloc).
Cgroup_Location find_memory_cgroup(const std::string& proc_root, const std::string& fs_root);

// On the worker's thread after open; all files are found and opened by open(), so read() makes
// only kernel calls and allocates nothing. A memory cgroup that exists but cannot be read (its
// membership or mount table unreadable, a file of it that cannot be opened, an allocation that
// failed while finding it) makes every read fail: the probe never falls back to the host's figures
// in its place.
//
// The cheap path: free memory from sysinfo(2) less a bound R of the kernel's reserve is a lower
// bound of MemAvailable, and limit - usage one of limit - (usage - inactive file). When the smaller
// of the two is above the threshold the poll reads nothing else; otherwise the exact figures are
// read as on the exact path. Every kPollsPerCheck polls, and at the first, R and the v1 limit chain
// are refreshed and the bound is checked against the exact figures; a bound above them turns the
// cheap path off for good. Only when /proc/meminfo is procfs (not a FUSE view such as LXCFS).
class Linux_Memory_Probe final : public Memory_Probe {
public:
    // proc_root is where procfs is mounted ("/proc"); fs_root is put in front of the mount points
    // that mountinfo names ("" on a real system). Tests point both at fixture trees. Throws
    // std::bad_alloc only when the probe itself cannot be allocated.
    static std::unique_ptr<Linux_Memory_Probe> open(const std::string& proc_root, const std::string& fs_root,
                                                    Probe_Path path = Probe_Path::cheap_first);
    Linux_Memory_Probe(const Linux_Memory_Probe&) = delete;
    Linux_Memory_Probe& operator=(const Linux_Memory_Probe&) = delete;
    ~Linux_Memory_Probe() override;

    // Figures at or below the threshold are exact; above it they may be the cheap lower bound.
    std::optional<Memory_Sample> read() noexcept override;
    // Sleeps on the watch, so a quiet interval costs the sleep alone and the next read need not ask
    // the watch again. An event or a signal cuts nothing short: the rest of the interval is slept.
    void wait_ms(std::uint32_t duration_ms) noexcept override;

    Cgroup_Version cgroup_version() const noexcept { return version; }
    bool cheap_path_on() const noexcept { return cheap_on; }
    // R, as last computed; 0 before the first read.
    std::uint64_t reserve_bound_bytes() const noexcept { return reserve_bytes; }

private:
    // Finds and opens the memory cgroup's files; sets unreadable when they exist but cannot be had.
    Cgroup_Location open_cgroup(const std::string& proc_root, const std::string& fs_root);
    // Opens what the cheap path reads besides; leaves it off when anything is missing.
    void open_cheap_path(const std::string& proc_root, const Cgroup_Location& location) noexcept;
    std::optional<Memory_Sample> read_exact() noexcept;
    std::optional<Memory_Sample> read_cgroup_v1(const Memory_Sample& host) noexcept;
    std::optional<Memory_Sample> read_cgroup_v2(const Memory_Sample& host) noexcept;
    // The smallest memory.max of the chain, nullopt in limit for none; false when one cannot be read.
    bool read_v2_limit(std::optional<std::uint64_t>& limit) const noexcept;
    // The cheap figures: installed as the exact path gives it, available a lower bound of its.
    std::optional<Memory_Sample> read_bound() noexcept;
    // A poll that refreshes R and the v1 chain check and checks the bound against the exact figures.
    std::optional<Memory_Sample> read_checked() noexcept;
    // Recomputes R from zoneinfo; false when it cannot be had.
    bool refresh_reserve(std::uint64_t total_bytes) noexcept;
    // Watches the limit files and the vm sysctls behind R for writes; leaves watch_fd -1 when not.
    void open_watch(const std::vector<std::string>& limit_paths, const std::string& proc_root) noexcept;
    // Empties the watch's queue; true when it held an event, and when the watch failed (it is then
    // dropped). Only while watch_fd >= 0.
    bool drain_watch() noexcept;
    // Closes the watch and the wait's epoll descriptor; from then on every poll reads the limits.
    void drop_watch() noexcept;
    // True when a watched file may have been written since the last call: an event noted by a
    // read, or nothing watched.
    bool watched_files_changed() noexcept;
    // The smallest limit of the chain (v1 sentinels included; nullopt for none), read afresh unless
    // the watch vouches for the last one; false when a limit cannot be read.
    bool read_limit(std::optional<std::uint64_t>& limit) noexcept;

    Linux_Memory_Probe() = default;

    File meminfo;
    bool unreadable = false;
    Cgroup_Version version = Cgroup_Version::none;
    File usage;                     // v1 memory.usage_in_bytes, v2 memory.current
    File stat;                      // memory.stat
    File v1_limit;                  // memory.limit_in_bytes, when memory.stat has no hierarchical limit
    std::vector<File> v2_limits;    // memory.max of the cgroup and of every ancestor that has one
    // /proc/meminfo is about 1.5 KiB and memory.stat under 2 KiB on 6.x kernels.
    std::array<char, 8192> buffer{};
    std::optional<std::uint64_t> exact_v1_limit;  // the limit the last exact v1 read used

    bool cheap_on = false;
    std::uint32_t polls_to_check = 0;
    File zoneinfo;
    File boost_factor;              // vm.watermark_boost_factor; missing before Linux 5.0
    std::vector<char> zoneinfo_buffer;
    std::uint64_t page_size_bytes = 0;
    std::uint64_t reserve_bytes = 0;        // R
    std::uint64_t reserve_total_bytes = 0;  // sysinfo's total memory when R was computed
    // memory.limit_in_bytes of the cgroup and of every ancestor visible in the mount; their
    // smallest is the limit unless a hidden ancestor has a smaller one.
    std::vector<File> v1_limits;
    bool v1_chain_matches = false;  // the chain's smallest limit was the exact path's at the last check
    // inotify IN_MODIFY watches on the chain's limit files and the vm sysctls behind R: while none
    // has fired, the limit last read still holds. -1 when nothing is watched.
    int watch_fd = -1;
    int wait_fd = -1;           // epoll(7) instance holding watch_fd, while watch_fd >= 0
    bool watch_waited = false;  // the last wait ended with the watch's queue empty
    bool watch_fired = false;   // an event was noted and not yet acted on
    bool limit_known = false;
    std::optional<std::uint64_t> known_limit;
};

}  // namespace Corvale::Platform
