// Reading the exact figures: /proc/meminfo, then the memory cgroup's limit, usage and file cache.
#include "exact_memory_figures.h"

#include <algorithm>
#include <new>
#include <utility>

#include "alarm_threshold.h"
#include "text_fields.h"

namespace Corvale::Platform {

namespace {

constexpr std::uint64_t kBytesPerKiB = 1024;

// The figures of a cgroup whose limit is below the host's memory: the inactive file cache counts as
// free, and the host's own headroom caps the cgroup's.
Memory_Sample cgroup_sample(const Memory_Sample& host, std::uint64_t limit_bytes, std::uint64_t usage_bytes,
                            std::uint64_t inactive_file_bytes) noexcept {
    const std::uint64_t used_bytes = minus_floored(usage_bytes, inactive_file_bytes);
    return Memory_Sample{limit_bytes, std::min(host.available_bytes, minus_floored(limit_bytes, used_bytes))};
}

}  // namespace

Cgroup_Location Exact_Memory_Figures::open(const std::string& proc_root,
                                           const std::string& fs_root) noexcept {
    try {
        meminfo = File(proc_root + "/meminfo");
        return open_cgroup(proc_root, fs_root);
    } catch (const std::bad_alloc&) {
        is_unreadable = true;
        return {};
    }
}

Cgroup_Location Exact_Memory_Figures::open_cgroup(const std::string& proc_root, const std::string& fs_root) {
    Cgroup_Location location = find_memory_cgroup(proc_root, fs_root);
    if (location.unreadable) {
        is_unreadable = true;
        return location;
    }
    // A file that exists but cannot be opened (the descriptor limit, a sandbox) leaves the cgroup's
    // figures unknown.
    const auto open_file = [this](const std::string& path) {
        File file(path);
        if (!file.is_open() && !file.is_missing()) is_unreadable = true;
        return file;
    };
    if (location.version == Cgroup_Version::v1) {
        usage = open_file(location.folder + "/memory.usage_in_bytes");
        stat = open_file(location.folder + "/memory.stat");
        v1_limit = open_file(location.folder + "/memory.limit_in_bytes");
        version = Cgroup_Version::v1;
        // Every v1 memory cgroup, the root included, has these files: none at all means the
        // process's cgroup is not where it was looked for.
        if (!usage.is_open() && !stat.is_open() && !v1_limit.is_open()) is_unreadable = true;
    } else if (location.version == Cgroup_Version::v2) {
        usage = open_file(location.folder + "/memory.current");
        stat = open_file(location.folder + "/memory.stat");
        // A limit anywhere between the process's cgroup and the root caps it, the throttling one
        // (memory.high) as much as the hard one.
        for (std::string level = location.folder;;) {
            for (const char* name : {"/memory.max", "/memory.high"}) {
                File limit = open_file(level + name);
                if (limit.is_open()) v2_limits.push_back(std::move(limit));
            }
            if (level.size() <= location.mount_point.size()) break;
            level.erase(level.rfind('/'));
        }
        // The root cgroup, and one whose parent does not hand it the memory controller, have
        // neither memory.current nor memory.max: nothing narrows the host's figures.
        if (usage.is_open() || !v2_limits.empty()) version = Cgroup_Version::v2;
    }
    return location;
}

bool Exact_Memory_Figures::files_are_own() const noexcept {
    return meminfo.is_own() && usage.is_own() && stat.is_own() && v1_limit.is_own() &&
           std::all_of(v2_limits.begin(), v2_limits.end(), [](const File& level) { return level.is_own(); });
}

void Exact_Memory_Figures::forget_files() noexcept {
    meminfo.forget();
    usage.forget();
    stat.forget();
    v1_limit.forget();
    for (File& level : v2_limits) level.forget();
}

std::optional<Memory_Sample> Exact_Memory_Figures::read() noexcept {
    const std::optional<std::string_view> text = meminfo.read(buffer);
    if (!text) return std::nullopt;
    const std::optional<std::uint64_t> total_kib = find_field(*text, "MemTotal:");
    const std::optional<std::uint64_t> available_kib = find_field(*text, "MemAvailable:");
    if (!total_kib || !available_kib) return std::nullopt;
    constexpr std::uint64_t kMaxKiB = std::numeric_limits<std::uint64_t>::max() / kBytesPerKiB;
    if (*total_kib > kMaxKiB || *available_kib > kMaxKiB) return std::nullopt;
    const Memory_Sample host{*total_kib * kBytesPerKiB, *available_kib * kBytesPerKiB};

    switch (version) {
        case Cgroup_Version::v1:
            return read_cgroup_v1(host);
        case Cgroup_Version::v2:
            return read_cgroup_v2(host);
        case Cgroup_Version::none:
            break;
    }
    return host;
}

std::optional<Memory_Sample> Exact_Memory_Figures::read_cgroup_v1(const Memory_Sample& host) noexcept {
    // memory.stat holds both the limit that counts (the smallest of the cgroup and its ancestors)
    // and the inactive file cache; it is read whole at every poll.
    const std::optional<std::string_view> stat_text = stat.read(buffer);
    if (stat.is_open() && !stat_text) return std::nullopt;
    std::optional<std::uint64_t> limit;
    if (stat_text) limit = find_field(*stat_text, "hierarchical_memory_limit ");
    if (!limit) limit = v1_limit.read_number();
    last_read_v1_limit = limit;
    if (!limit) return std::nullopt;
    if (*limit >= kCgroupV1UnlimitedFloor || *limit >= host.installed_bytes) return host;

    if (!stat_text) return std::nullopt;
    const std::optional<std::uint64_t> inactive_file = find_field(*stat_text, "total_inactive_file ");
    const std::optional<std::uint64_t> usage_bytes = usage.read_number();
    if (!inactive_file || !usage_bytes) return std::nullopt;
    return cgroup_sample(host, *limit, *usage_bytes, *inactive_file);
}

bool Exact_Memory_Figures::read_v2_limit(std::optional<std::uint64_t>& limit) const noexcept {
    limit.reset();
    for (const File& level : v2_limits) {
        std::array<char, kNumberFile_bytes> number;
        const std::optional<std::string_view> value = level.read_line(number);
        if (!value) return false;
        const std::optional<Limit_Value> level_limit = parse_limit(*value);
        if (!level_limit) return false;
        if (level_limit->unlimited) continue;
        limit = std::min(limit.value_or(level_limit->bytes), level_limit->bytes);
    }
    return true;
}

std::optional<Memory_Sample> Exact_Memory_Figures::read_cgroup_v2(const Memory_Sample& host) noexcept {
    std::optional<std::uint64_t> limit;
    if (!read_v2_limit(limit)) return std::nullopt;
    if (!limit || *limit >= host.installed_bytes) return host;

    const std::optional<std::uint64_t> current = usage.read_number();
    if (!current) return std::nullopt;
    // Usage past the limit (memory.high is exceeded while the kernel throttles) leaves nothing
    // available: the differences below are floored at 0.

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

}  // namespace Corvale::Platform
