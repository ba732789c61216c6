// Memory figures on Linux: MemTotal and MemAvailable, or the memory cgroup's limit and headroom.
#include "memory_probe_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>

#include "memory_test.h"

namespace Corvale::Platform {

namespace {

constexpr std::uint64_t kBytesPerKiB = 1024;

// cgroup v1 reports "no limit" as the largest page-aligned counter, LONG_MAX rounded down to the
// page size (9223372036854771712 with 4 KiB pages); anything this close to it is unlimited, for
// page sizes up to 1 MiB.
constexpr std::uint64_t kCgroupV1UnlimitedFloor = std::numeric_limits<std::int64_t>::max() - ((1u << 20) - 1);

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

}  // namespace

constexpr Probe_File_Io kSystemFileIo{&system_open, &system_pread};
constinit Probe_File_Io probe_file_io = kSystemFileIo;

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

File::File(const std::string& path) noexcept : fd(probe_file_io.open_file(path.c_str(), O_RDONLY | O_CLOEXEC)) {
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

File::~File() {
    if (fd >= 0) ::close(fd);
}

std::optional<std::uint64_t> File::read_number() const noexcept {
    std::array<char, kNumberFile_bytes> number;
    const std::optional<std::string_view> line = read_line(number);
    return line ? parse_u64(*line) : std::nullopt;
}

std::optional<std::string_view> File::read_into(char* buffer, std::size_t capacity) const noexcept {
    if (fd < 0) return std::nullopt;
    // A read may hand over less than asked (a signal, a file that changes its size); only a read of
    // nothing marks the end. A full buffer is checked for one byte more: a file that does not fit is
    // a failed read, never a cut one.
    std::size_t used = 0;
    for (;;) {
        char beyond = 0;
        const bool full = used == capacity;
        const ssize_t got = full ? probe_file_io.read_at(fd, &beyond, 1, static_cast<off_t>(used))
                                 : probe_file_io.read_at(fd, buffer + used, capacity - used, static_cast<off_t>(used));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return std::string_view(buffer, used);
        if (full) return std::nullopt;
        used += static_cast<std::size_t>(got);
    }
}

bool File::read_all(std::string& text) const {
    text.clear();
    if (fd < 0) return false;
    std::array<char, 4096> chunk;
    for (;;) {
        const ssize_t got = probe_file_io.read_at(fd, chunk.data(), chunk.size(), static_cast<off_t>(text.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        text.append(chunk.data(), static_cast<std::size_t>(got));
    }
}

std::unique_ptr<Linux_Memory_Probe> Linux_Memory_Probe::open(const std::string& proc_root,
                                                             const std::string& fs_root) {
    auto probe = std::unique_ptr<Linux_Memory_Probe>(new Linux_Memory_Probe());
    try {
        probe->meminfo = File(proc_root + "/meminfo");
        probe->open_cgroup(proc_root, fs_root);
    } catch (const std::bad_alloc&) {
        probe->unreadable = true;
    }
    return probe;
}

void Linux_Memory_Probe::open_cgroup(const std::string& proc_root, const std::string& fs_root) {
    const Cgroup_Location location = find_memory_cgroup(proc_root, fs_root);
    if (location.unreadable) {
        unreadable = true;
        return;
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
}

std::optional<Memory_Sample> Linux_Memory_Probe::read() noexcept {
    if (unreadable) return std::nullopt;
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
    if (!limit) return std::nullopt;
    if (*limit >= kCgroupV1UnlimitedFloor || *limit >= host.installed_bytes) return host;

    if (!stat_text) return std::nullopt;
    const std::optional<std::uint64_t> inactive_file = find_field(*stat_text, "total_inactive_file ");
    const std::optional<std::uint64_t> usage_bytes = usage.read_number();
    if (!inactive_file || !usage_bytes) return std::nullopt;
    return cgroup_sample(host, *limit, *usage_bytes, *inactive_file);
}

std::optional<Memory_Sample> Linux_Memory_Probe::read_cgroup_v2(const Memory_Sample& host) noexcept {
    std::optional<std::uint64_t> limit;
    for (const File& level : v2_limits) {
        std::array<char, kNumberFile_bytes> number;
        const std::optional<std::string_view> value = level.read_line(number);
        if (!value) return std::nullopt;
        if (*value == "max") continue;
        const std::optional<std::uint64_t> level_limit = parse_u64(*value);
        if (!level_limit) return std::nullopt;
        limit = std::min(limit.value_or(*level_limit), *level_limit);
    }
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
