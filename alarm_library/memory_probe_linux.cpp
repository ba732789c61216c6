// Memory figures on Linux: MemTotal and MemAvailable, or the memory cgroup's limit and headroom.
#include "memory_probe_linux.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>
#include <utility>

#include "memory_test.h"

namespace Corvale::Platform {

namespace {

constexpr std::uint64_t kBytesPerKiB = 1024;

// cgroup v1 reports "no limit" as the largest page-aligned counter, LONG_MAX rounded down to the
// page size (9223372036854771712 with 4 KiB pages); anything this close to it is unlimited, for
// page sizes up to 1 MiB.
constexpr std::uint64_t kCgroupV1UnlimitedFloor = std::numeric_limits<std::int64_t>::max() - ((1u << 20) - 1);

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

constexpr std::uint64_t minus_floored(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The figures of a cgroup whose limit is below the host's memory: the inactive file cache counts as
// free, and the host's own headroom caps the cgroup's.
Memory_Sample cgroup_sample(const Memory_Sample& host, std::uint64_t limit_bytes, std::uint64_t usage_bytes,
                            std::uint64_t inactive_file_bytes) noexcept {
    const std::uint64_t used_bytes = minus_floored(usage_bytes, inactive_file_bytes);
    return Memory_Sample{limit_bytes, std::min(host.available_bytes, minus_floored(limit_bytes, used_bytes))};
}

enum class Text_Read { read, missing, failed };

// Reads a whole file of any length into text. Throws std::bad_alloc.
Text_Read read_text_file(const std::string& path, std::string& text) {
    const File file(path);
    if (!file.is_open()) return file.is_missing() ? Text_Read::missing : Text_Read::failed;
    return file.read_all(text) ? Text_Read::read : Text_Read::failed;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = text.find(separator, begin);
        parts.push_back(text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
        if (end == std::string_view::npos) return parts;
        begin = end + 1;
    }
}

bool contains(const std::vector<std::string_view>& items, std::string_view wanted) {
    return std::find(items.begin(), items.end(), wanted) != items.end();
}

// mountinfo escapes space, tab, newline and backslash in paths as \ooo.
std::string unescape_mount_path(std::string_view escaped) {
    std::string path;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == '\\' && i + 3 < escaped.size() &&
            escaped.substr(i + 1, 3).find_first_not_of("01234567") == std::string_view::npos) {
            path.push_back(static_cast<char>((escaped[i + 1] - '0') * 64 + (escaped[i + 2] - '0') * 8 +
                                             (escaped[i + 3] - '0')));
            i += 3;
        } else {
            path.push_back(escaped[i]);
        }
    }
    return path;
}

int system_open(const char* path, int flags) noexcept { return ::open(path, flags); }

ssize_t system_pread(int fd, void* buffer, std::size_t size_bytes, off_t offset_bytes) noexcept {
    return ::pread(fd, buffer, size_bytes, offset_bytes);
}

int system_sysinfo(struct sysinfo* info) noexcept { return ::sysinfo(info); }

long system_file_system_type(int fd) noexcept {
    struct statfs about {};
    return ::fstatfs(fd, &about) == 0 ? static_cast<long>(about.f_type) : -1;
}

// A boost adds at most max(pageblock, high x factor / 10000) pages to a zone's high watermark
// (boost_watermark() in mm/page_alloc.c); 1024 pages is at least a pageblock with 4 KiB pages
// (512) and with 2 MiB huge pages on x86-64 and arm64 alike.
constexpr std::uint64_t kBoostFloor_pages = 1024;
constexpr std::uint64_t kBoostFactorScale = 10000;

// Free and total memory from sysinfo(2), in bytes.
struct System_Figures {
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;
};

std::optional<System_Figures> read_system_figures() noexcept {
    struct sysinfo info {};
    if (probe_io.system_info(&info) != 0) return std::nullopt;
    const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    const std::uint64_t total = info.totalram;
    const std::uint64_t free = info.freeram;
    if (total > std::numeric_limits<std::uint64_t>::max() / unit) return std::nullopt;
    return System_Figures{total * unit, free * unit};
}

std::string_view trim_left(std::string_view text) noexcept {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    return text;
}

// The largest number of "protection: (0, 3018, 9034)"; nullopt when it is not such a list.
std::optional<std::uint64_t> largest_protection(std::string_view list) noexcept {
    list = trim_left(list);
    if (list.empty() || list.front() != '(' || list.back() != ')') return std::nullopt;
    list = list.substr(1, list.size() - 2);
    std::uint64_t largest = 0;
    while (!list.empty()) {
        const std::size_t comma = std::min(list.find(','), list.size());
        std::string_view entry = trim_left(list.substr(0, comma));
        const std::optional<std::uint64_t> value = parse_u64(entry);
        if (!value) return std::nullopt;
        largest = std::max(largest, *value);
        list.remove_prefix(std::min(comma + 1, list.size()));
    }
    return largest;
}

}  // namespace

constexpr Probe_Io kSystemProbeIo{&system_open, &system_pread, &system_sysinfo, &system_file_system_type};
constinit Probe_Io probe_io = kSystemProbeIo;

Cgroup_Location find_memory_cgroup(const std::string& proc_root, const std::string& fs_root) {
    Cgroup_Location unreadable;
    unreadable.unreadable = true;
    std::string v1_path;
    std::string v2_path;
    bool have_v1 = false;
    bool have_v2 = false;
    std::string membership;
    switch (read_text_file(proc_root + "/self/cgroup", membership)) {
        case Text_Read::read: break;
        case Text_Read::missing: return {};
        case Text_Read::failed: return unreadable;
    }
    for (std::string_view line : split(membership, '\n')) {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        if (line.substr(0, first) == "0" && controllers.empty()) {
            have_v2 = true;
            v2_path = path;
        } else if (contains(split(controllers, ','), "memory")) {
            have_v1 = true;
            v1_path = path;
        }
    }
    if (!have_v1 && !have_v2) return {};

    std::string mounts;
    if (read_text_file(proc_root + "/self/mountinfo", mounts) != Text_Read::read) return unreadable;
    for (std::string_view line : split(mounts, '\n')) {
        const std::vector<std::string_view> fields = split(line, ' ');
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
        const std::string_view type = dash[1];
        const bool v1_match = have_v1 && type == "cgroup" && contains(split(dash[3], ','), "memory");
        const bool v2_match = !have_v1 && have_v2 && type == "cgroup2";
        if (!v1_match && !v2_match) continue;

        const std::string root = unescape_mount_path(fields[3]);
        const std::string& path = v1_match ? v1_path : v2_path;
        std::string below;
        if (root == "/") {
            below = path;
        } else if (path.compare(0, root.size(), root) == 0 &&
                   (path.size() == root.size() || path[root.size()] == '/')) {
            below = path.substr(root.size());
        }
        // Otherwise (a cgroup namespace, or a mount of a cgroup elsewhere) the mount's root is
        // the closest folder of the process's cgroup that can be reached.
        if (below == "/") below.clear();
        Cgroup_Location location;
        location.version = v1_match ? Cgroup_Version::v1 : Cgroup_Version::v2;
        location.mount_point = fs_root + unescape_mount_path(fields[4]);
        location.folder = location.mount_point + below;
        location.mount_is_root = root == "/";
        return location;
    }
    return {};
}

std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept {
    std::size_t i = 0;
    std::uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (i == 0) return std::nullopt;
    for (; i < text.size(); ++i) {
        if (!is_space(text[i])) return std::nullopt;
    }
    return value;
}

std::optional<std::uint64_t> find_field(std::string_view text, std::string_view key) noexcept {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t line_end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, line_end - at);
        if (line.substr(0, key.size()) == key) {
            if (line_end == text.size()) return std::nullopt;
            std::string_view value = line.substr(key.size());
            while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
            std::size_t digits = 0;
            while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9') ++digits;
            // Keep only a unit word (" kB") after the number.
            const std::string_view rest = value.substr(digits);
            if (!rest.empty() && !is_space(rest.front())) return std::nullopt;
            return parse_u64(value.substr(0, digits));
        }
        at = line_end + 1;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> reserve_bound_pages(std::string_view zoneinfo, std::uint64_t boost_factor) noexcept {
    struct Zone {
        std::optional<std::uint64_t> high, low;
        std::uint64_t boost = 0, protection = 0;
    };
    std::uint64_t reserve_pages = 0;
    std::uint64_t low_pages = 0;
    bool any_zone = false;
    std::optional<Zone> zone;
    // Adds up the zone read so far; false when it lacks its watermarks.
    const auto close_zone = [&]() noexcept {
        if (!zone) return true;
        if (!zone->high || !zone->low || zone->boost > *zone->high) return false;
        const std::uint64_t high = *zone->high - zone->boost;
        const std::uint64_t boost_room =
            std::max(kBoostFloor_pages, (high * boost_factor + kBoostFactorScale - 1) / kBoostFactorScale);
        reserve_pages += zone->protection + high + boost_room;
        low_pages += *zone->low;
        any_zone = true;
        return true;
    };
    for (std::size_t at = 0; at < zoneinfo.size();) {
        const std::size_t line_end = std::min(zoneinfo.find('\n', at), zoneinfo.size());
        const std::string_view line = zoneinfo.substr(at, line_end - at);
        at = line_end + 1;
        if (line.substr(0, 5) == "Node ") {
            if (!close_zone()) return std::nullopt;
            zone = Zone{};
            continue;
        }
        if (!zone) continue;
        // "        high     16845"; the per-CPU lists' "high:" lines have a colon and do not count.
        const std::string_view content = trim_left(line);
        const std::size_t key_end = std::min(content.find_first_of(" \t"), content.size());
        const std::string_view key = content.substr(0, key_end);
        const std::string_view value = content.substr(key_end);
        if (key == "protection:") {
            const std::optional<std::uint64_t> largest = largest_protection(value);
            if (!largest) return std::nullopt;
            zone->protection = *largest;
            continue;
        }
        std::optional<std::uint64_t>* target = key == "high" ? &zone->high : key == "low" ? &zone->low : nullptr;
        if (key == "boost") {
            const std::optional<std::uint64_t> boost = parse_u64(trim_left(value));
            if (!boost) return std::nullopt;
            zone->boost = *boost;
        } else if (target) {
            *target = parse_u64(trim_left(value));
            if (!*target) return std::nullopt;
        }
    }
    if (!close_zone() || !any_zone) return std::nullopt;
    return std::max(reserve_pages, low_pages);
}

File::File(const std::string& path) noexcept : fd(probe_io.open_file(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd < 0) open_error = errno;
}

File::File(File&& other) noexcept : fd(other.fd), open_error(other.open_error) { other.fd = -1; }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        fd = other.fd;
        open_error = other.open_error;
        other.fd = -1;
    }
    return *this;
}

bool File::is_missing() const noexcept { return fd < 0 && open_error == ENOENT; }

long File::file_system_type() const noexcept { return fd < 0 ? -1 : probe_io.file_system_type(fd); }

File::~File() {
    if (fd >= 0) ::close(fd);
}

std::optional<std::uint64_t> File::read_number() const noexcept {
    std::array<char, kNumberFile_bytes> number;
    const std::optional<std::string_view> line = read_line(number);
    return line ? parse_u64(*line) : std::nullopt;
}

std::optional<std::string_view> File::read_into(char* buffer, std::size_t capacity,
                                                std::optional<char> last_byte) const noexcept {
    if (fd < 0) return std::nullopt;
    // A read may hand over less than asked (a signal, a file that changes its size); only a read of
    // nothing marks the end. A full buffer is checked for one byte more: a file that does not fit is
    // a failed read, never a cut one.
    std::size_t used = 0;
    for (;;) {
        char beyond = 0;
        const bool full = used == capacity;
        const ssize_t got = full ? probe_io.read_at(fd, &beyond, 1, static_cast<off_t>(used))
                                 : probe_io.read_at(fd, buffer + used, capacity - used, static_cast<off_t>(used));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return std::string_view(buffer, used);
        if (full) return std::nullopt;
        used += static_cast<std::size_t>(got);
        if (last_byte && buffer[used - 1] == *last_byte) return std::string_view(buffer, used);
    }
}

bool File::read_all(std::string& text) const {
    text.clear();
    if (fd < 0) return false;
    std::array<char, 4096> chunk;
    for (;;) {
        const ssize_t got = probe_io.read_at(fd, chunk.data(), chunk.size(), static_cast<off_t>(text.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        text.append(chunk.data(), static_cast<std::size_t>(got));
    }
}

std::unique_ptr<Linux_Memory_Probe> Linux_Memory_Probe::open(const std::string& proc_root,
                                                             const std::string& fs_root, Probe_Path path) {
    auto probe = std::unique_ptr<Linux_Memory_Probe>(new Linux_Memory_Probe());
    try {
        probe->meminfo = File(proc_root + "/meminfo");
        const Cgroup_Location location = probe->open_cgroup(proc_root, fs_root);
        if (path == Probe_Path::cheap_first && !probe->unreadable) probe->open_cheap_path(proc_root, location);
    } catch (const std::bad_alloc&) {
        probe->unreadable = true;
    }
    return probe;
}

Cgroup_Location Linux_Memory_Probe::open_cgroup(const std::string& proc_root, const std::string& fs_root) {
    Cgroup_Location location = find_memory_cgroup(proc_root, fs_root);
    if (location.unreadable) {
        unreadable = true;
        return location;
    }
    // A file that exists but cannot be opened (the descriptor limit, a sandbox) leaves the cgroup's
    // figures unknown.
    const auto open_file = [this](const std::string& path) {
        File file(path);
        if (!file.is_open() && !file.is_missing()) unreadable = true;
        return file;
    };
    if (location.version == Cgroup_Version::v1) {
        usage = open_file(location.folder + "/memory.usage_in_bytes");
        stat = open_file(location.folder + "/memory.stat");
        v1_limit = open_file(location.folder + "/memory.limit_in_bytes");
        version = Cgroup_Version::v1;
        // Every v1 memory cgroup, the root included, has these files: none at all means the
        // process's cgroup is not where it was looked for.
        if (!usage.is_open() && !stat.is_open() && !v1_limit.is_open()) unreadable = true;
    } else if (location.version == Cgroup_Version::v2) {
        usage = open_file(location.folder + "/memory.current");
        stat = open_file(location.folder + "/memory.stat");
        // A limit anywhere between the process's cgroup and the root caps it.
        for (std::string level = location.folder;;) {
            File limit = open_file(level + "/memory.max");
            if (limit.is_open()) v2_limits.push_back(std::move(limit));
            if (level.size() <= location.mount_point.size()) break;
            level.erase(level.rfind('/'));
        }
        // The root cgroup, and one whose parent does not hand it the memory controller, have
        // neither memory.current nor memory.max: nothing narrows the host's figures.
        if (usage.is_open() || !v2_limits.empty()) version = Cgroup_Version::v2;
    }
    return location;
}

void Linux_Memory_Probe::open_cheap_path(const std::string& proc_root, const Cgroup_Location& location) noexcept {
    // A /proc/meminfo that is not the kernel's (LXCFS, a FUSE view of a container's share) has
    // figures that sysinfo's do not bound.
    if (meminfo.file_system_type() != kProcFileSystemType || !read_system_figures()) return;
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (page_size <= 0) return;
    page_size_bytes = static_cast<std::uint64_t>(page_size);
    try {
        zoneinfo = File(proc_root + "/zoneinfo");
        std::string text;
        if (!zoneinfo.read_all(text)) return;
        // The per-CPU lists make zoneinfo grow with the CPUs that come online; room for twice as many.
        constexpr std::size_t kZoneinfoFloor_bytes = 16384;
        zoneinfo_buffer.assign(std::max(2 * text.size(), kZoneinfoFloor_bytes), '\0');
        boost_factor = File(proc_root + "/sys/vm/watermark_boost_factor");
        if (!boost_factor.is_open() && !boost_factor.is_missing()) return;
        std::vector<std::string> limit_paths;
        if (version != Cgroup_Version::none) {
            for (std::string level = location.folder;;) {
                const bool at_mount = level.size() <= location.mount_point.size();
                // A v1 root cgroup takes no limit.
                if (at_mount && location.mount_is_root && version == Cgroup_Version::v1) break;
                limit_paths.push_back(level + (version == Cgroup_Version::v1 ? "/memory.limit_in_bytes" : "/memory.max"));
                if (version == Cgroup_Version::v1) {
                    File limit(limit_paths.back());
                    if (!limit.is_open()) return;
                    v1_limits.push_back(std::move(limit));
                }
                if (at_mount) break;
                level.erase(level.rfind('/'));
            }
        }
        open_watch(limit_paths, proc_root);
    } catch (const std::bad_alloc&) {
        return;
    }
    // The first poll is a check: it computes R and compares the v1 chain.
    polls_to_check = 0;
    cheap_on = true;
}

Linux_Memory_Probe::~Linux_Memory_Probe() {
    drop_watch();
}

void Linux_Memory_Probe::open_watch(const std::vector<std::string>& limit_paths, const std::string& proc_root) noexcept {
    // The sysctls whose writes recompute the kernel's reserve (and with it R). THP switches and
    // memory hot-plug do so too; the refresh every kPollsPerCheck polls covers them.
    static constexpr const char* kReserveSysctls[] = {"min_free_kbytes", "watermark_scale_factor",
                                                      "lowmem_reserve_ratio", "watermark_boost_factor"};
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
    if (!watching || wait_fd < 0 || ::epoll_ctl(wait_fd, EPOLL_CTL_ADD, watch_fd, &readable) != 0) drop_watch();
}

void Linux_Memory_Probe::drop_watch() noexcept {
    if (wait_fd >= 0) ::close(wait_fd);
    if (watch_fd >= 0) ::close(watch_fd);
    wait_fd = -1;
    watch_fd = -1;
}

bool Linux_Memory_Probe::watched_files_changed() noexcept { return std::exchange(watch_fired, false) || watch_fd < 0; }

void Linux_Memory_Probe::wait_ms(std::uint32_t duration_ms) noexcept {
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

bool Linux_Memory_Probe::drain_watch() noexcept {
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
        drop_watch();
        return true;
    }
}

bool Linux_Memory_Probe::read_limit(std::optional<std::uint64_t>& limit) noexcept {
    if (limit_known) {
        limit = known_limit;
        return true;
    }
    limit.reset();
    if (version == Cgroup_Version::v1) {
        for (const File& level : v1_limits) {
            const std::optional<std::uint64_t> level_limit = level.read_number();
            if (!level_limit) return false;
            limit = std::min(limit.value_or(*level_limit), *level_limit);
        }
    } else if (!read_v2_limit(limit)) {
        return false;
    }
    known_limit = limit;
    limit_known = watch_fd >= 0;
    return true;
}

std::optional<Memory_Sample> Linux_Memory_Probe::read() noexcept {
    if (unreadable) return std::nullopt;
    if (!cheap_on) return read_exact();
    // The watch is emptied before anything is read: a write after this is seen at the next poll.
    if (!std::exchange(watch_waited, false) && watch_fd >= 0) watch_fired = drain_watch() || watch_fired;
    if (polls_to_check == 0) return read_checked();
    --polls_to_check;
    // A hidden ancestor with a smaller limit than the visible chain: only memory.stat knows it.
    if (version == Cgroup_Version::v1 && !v1_chain_matches) return read_exact();
    const std::optional<Memory_Sample> bound = read_bound();
    if (bound && !Ebbwatch::is_low(*bound)) return bound;
    return read_exact();
}

std::optional<Memory_Sample> Linux_Memory_Probe::read_checked() noexcept {
    polls_to_check = kPollsPerCheck - 1;
    limit_known = false;
    const std::optional<System_Figures> system = read_system_figures();
    if (!system || !refresh_reserve(system->total_bytes)) {
        cheap_on = false;
        return read_exact();
    }
    const std::optional<Memory_Sample> bound = read_bound();
    // Limits at or above the v1 sentinel, and no level at all, count as none.
    constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t chain_limit = kNoLimit;
    bool chain_read = true;
    for (const File& level : v1_limits) {
        const std::optional<std::uint64_t> level_limit = level.read_number();
        if (!level_limit) {
            chain_read = false;
            break;
        }
        if (*level_limit < kCgroupV1UnlimitedFloor) chain_limit = std::min(chain_limit, *level_limit);
    }
    const std::optional<Memory_Sample> exact = read_exact();
    if (!exact) return exact;
    if (version == Cgroup_Version::v1) {
        const std::uint64_t exact_limit =
            exact_v1_limit && *exact_v1_limit < kCgroupV1UnlimitedFloor ? *exact_v1_limit : kNoLimit;
        v1_chain_matches = chain_read && exact_v1_limit.has_value() && chain_limit == exact_limit;
    }
    // A kernel whose figures break the bound, or whose sysinfo total differs from MemTotal, has the
    // cheap path off from now on. The two are read a moment apart: memory taken in between can turn
    // it off needlessly, and memory freed can hide a broken bound from one check, not from all.
    if (bound && (version != Cgroup_Version::v1 || v1_chain_matches) &&
        (bound->installed_bytes != exact->installed_bytes || bound->available_bytes > exact->available_bytes)) {
        cheap_on = false;
    }
    return exact;
}

bool Linux_Memory_Probe::refresh_reserve(std::uint64_t total_bytes) noexcept {
    std::uint64_t factor = 0;
    if (boost_factor.is_open()) {
        const std::optional<std::uint64_t> read_factor = boost_factor.read_number();
        if (!read_factor) return false;
        factor = *read_factor;
    }
    const std::optional<std::string_view> text = zoneinfo.read(zoneinfo_buffer);
    if (!text) return false;
    const std::optional<std::uint64_t> pages = reserve_bound_pages(*text, factor);
    if (!pages || *pages > std::numeric_limits<std::uint64_t>::max() / page_size_bytes) return false;
    reserve_bytes = *pages * page_size_bytes;
    reserve_total_bytes = total_bytes;
    return true;
}

std::optional<Memory_Sample> Linux_Memory_Probe::read_bound() noexcept {
    const bool watched_changed = watched_files_changed();
    if (watched_changed) limit_known = false;
    const std::optional<System_Figures> system = read_system_figures();
    if (!system) return std::nullopt;
    // Memory hot-plug and deferred page initialisation change the zones and with them the reserve,
    // and so do writes to the sysctls watched.
    const bool reserve_stale = system->total_bytes != reserve_total_bytes || (watched_changed && watch_fd >= 0);
    if (reserve_stale && !refresh_reserve(system->total_bytes)) {
        cheap_on = false;
        return std::nullopt;
    }
    const Memory_Sample host{system->total_bytes, minus_floored(system->free_bytes, reserve_bytes)};
    if (version == Cgroup_Version::none) return host;
    std::optional<std::uint64_t> limit;
    if (!read_limit(limit)) return std::nullopt;
    if (!limit || *limit >= kCgroupV1UnlimitedFloor || *limit >= host.installed_bytes) return host;
    const std::optional<std::uint64_t> usage_bytes = usage.read_number();
    if (!usage_bytes) return std::nullopt;
    return Memory_Sample{*limit, std::min(host.available_bytes, minus_floored(*limit, *usage_bytes))};
}

std::optional<Memory_Sample> Linux_Memory_Probe::read_exact() noexcept {
    const std::optional<std::string_view> text = meminfo.read(buffer);
    if (!text) return std::nullopt;
    const std::optional<std::uint64_t> total_kib = find_field(*text, "MemTotal:");
    const std::optional<std::uint64_t> available_kib = find_field(*text, "MemAvailable:");
    if (!total_kib || !available_kib) return std::nullopt;
    constexpr std::uint64_t kMaxKiB = std::numeric_limits<std::uint64_t>::max() / kBytesPerKiB;
    if (*total_kib > kMaxKiB || *available_kib > kMaxKiB) return std::nullopt;
    const Memory_Sample host{*total_kib * kBytesPerKiB, *available_kib * kBytesPerKiB};

    switch (version) {
        case Cgroup_Version::v1: return read_cgroup_v1(host);
        case Cgroup_Version::v2: return read_cgroup_v2(host);
        case Cgroup_Version::none: break;
    }
    return host;
}

std::optional<Memory_Sample> Linux_Memory_Probe::read_cgroup_v1(const Memory_Sample& host) noexcept {
    // memory.stat holds both the limit that counts (the smallest of the cgroup and its ancestors)
    // and the inactive file cache; it is read whole at every poll.
    const std::optional<std::string_view> stat_text = stat.read(buffer);
    if (stat.is_open() && !stat_text) return std::nullopt;
    std::optional<std::uint64_t> limit;
    if (stat_text) limit = find_field(*stat_text, "hierarchical_memory_limit ");
    if (!limit) limit = v1_limit.read_number();
    exact_v1_limit = limit;
    if (!limit) return std::nullopt;
    if (*limit >= kCgroupV1UnlimitedFloor || *limit >= host.installed_bytes) return host;

    if (!stat_text) return std::nullopt;
    const std::optional<std::uint64_t> inactive_file = find_field(*stat_text, "total_inactive_file ");
    const std::optional<std::uint64_t> usage_bytes = usage.read_number();
    if (!inactive_file || !usage_bytes) return std::nullopt;
    return cgroup_sample(host, *limit, *usage_bytes, *inactive_file);
}

bool Linux_Memory_Probe::read_v2_limit(std::optional<std::uint64_t>& limit) const noexcept {
    limit.reset();
    for (const File& level : v2_limits) {
        std::array<char, kNumberFile_bytes> number;
        const std::optional<std::string_view> value = level.read_line(number);
        if (!value) return false;
        if (*value == "max") continue;
        const std::optional<std::uint64_t> level_limit = parse_u64(*value);
        if (!level_limit) return false;
        limit = std::min(limit.value_or(*level_limit), *level_limit);
    }
    return true;
}

std::optional<Memory_Sample> Linux_Memory_Probe::read_cgroup_v2(const Memory_Sample& host) noexcept {
    std::optional<std::uint64_t> limit;
    if (!read_v2_limit(limit)) return std::nullopt;
    if (!limit || *limit >= host.installed_bytes) return host;

    const std::optional<std::uint64_t> current = usage.read_number();
    if (!current) return std::nullopt;

    // Counting the inactive file cache as used gives a lower bound of what is available; when even
    // that is above the threshold, memory.stat cannot change the verdict.
    const std::uint64_t lower_bound = std::min(host.available_bytes, minus_floored(*limit, *current));
    if (lower_bound > Ebbwatch::alarm_threshold_bytes(*limit)) return Memory_Sample{*limit, lower_bound};

    const std::optional<std::string_view> stat_text = stat.read(buffer);
    if (!stat_text) return std::nullopt;
    const std::optional<std::uint64_t> inactive_file = find_field(*stat_text, "inactive_file ");
    if (!inactive_file) return std::nullopt;
    return cgroup_sample(host, *limit, *current, *inactive_file);
}

std::unique_ptr<Memory_Probe> open_memory_probe() { return Linux_Memory_Probe::open("/proc", ""); }

}  // namespace Corvale::Platform
