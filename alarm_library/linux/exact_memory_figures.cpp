// Reading the exact figures: /proc/meminfo, then the memory cgroup's limit, usage and file cache.
#include "exact_memory_figures.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include "alarm_threshold.h"
#include "text_fields.h"

namespace Corvale::Platform {

namespace {

constexpr std::uint64_t kBytesPerKiB = 1024;
// calculate_min_free_kbytes() in mm/page_alloc.c keeps min_free_kbytes within these (the ceiling
// was 64 MiB before Linux 5.7; a cgroup that large has a low watermark far below the cache's half
// anyway).
constexpr std::uint64_t kMinFreeFloor_kib = 128;
constexpr std::uint64_t kMinFreeCeiling_kib = 262144;
// vm.watermark_scale_factor's default, in ten-thousandths of the memory.
constexpr std::uint64_t kWatermarkScaleFactor = 10;
constexpr std::uint64_t kWatermarkScaleDivisor = 10000;
constexpr std::size_t kNoV2Level = static_cast<std::size_t>(-1);

std::optional<std::uint64_t> kib_to_bytes(std::optional<std::uint64_t> kib) noexcept {
    if (!kib || *kib > std::numeric_limits<std::uint64_t>::max() / kBytesPerKiB) return std::nullopt;
    return *kib * kBytesPerKiB;
}

std::uint64_t integer_square_root(std::uint64_t value) noexcept {
    std::uint64_t root = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(value)));
    while (root > 0 && root > value / root) --root;
    while ((root + 1) <= value / (root + 1)) ++root;
    return root;
}

// What the kernel's estimate takes as reclaimable of an amount: all but the smaller of its half and
// the low watermarks.
std::uint64_t reclaimable_part(std::uint64_t amount_bytes, std::uint64_t low_watermark_bytes) noexcept {
    return amount_bytes - std::min(amount_bytes / 2, low_watermark_bytes);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

// The figures of a cgroup whose limit is below the host's memory: the host's own headroom caps
// the cgroup's.
Memory_Sample cgroup_sample(const Memory_Sample& host, std::uint64_t limit_bytes, std::uint64_t usage_bytes,
                            const Cgroup_Reclaimable& reclaimable) noexcept {
    return Memory_Sample{
        limit_bytes,
        std::min(host.available_bytes, cgroup_available_bytes(limit_bytes, usage_bytes, reclaimable))};
}

}  // namespace

std::optional<Memory_Sample> parse_host_figures(std::string_view meminfo) noexcept {
    const std::optional<std::uint64_t> total_bytes = kib_to_bytes(find_field(meminfo, "MemTotal:"));
    const std::optional<std::uint64_t> available_bytes = kib_to_bytes(find_field(meminfo, "MemAvailable:"));
    if (!total_bytes || !available_bytes) return std::nullopt;
    // Hugetlb: (Linux 4.16 on) is every huge page size's pool; older kernels give the default
    // size's alone. A pool's pages are never free for ordinary allocations, and MemAvailable
    // leaves them out.
    std::optional<std::uint64_t> pool_bytes;
    if (const std::optional<std::uint64_t> hugetlb_kib = find_field(meminfo, "Hugetlb:")) {
        pool_bytes = kib_to_bytes(hugetlb_kib);
        if (!pool_bytes) return std::nullopt;
    } else {
        const std::optional<std::uint64_t> pages = find_field(meminfo, "HugePages_Total:");
        const std::optional<std::uint64_t> page_bytes = kib_to_bytes(find_field(meminfo, "Hugepagesize:"));
        std::uint64_t product = 0;
        if (pages && page_bytes) {
            if (__builtin_mul_overflow(*pages, *page_bytes, &product)) return std::nullopt;
        }
        pool_bytes = product;
    }
    return Memory_Sample{minus_floored(*total_bytes, *pool_bytes), *available_bytes};
}

std::optional<Cgroup_Reclaimable> parse_cgroup_reclaimable(std::string_view memory_stat,
                                                           Cgroup_Version version) noexcept {
    const bool v1 = version == Cgroup_Version::v1;
    const std::optional<std::uint64_t> active_file =
        find_field(memory_stat, v1 ? "total_active_file " : "active_file ");
    const std::optional<std::uint64_t> inactive_file =
        find_field(memory_stat, v1 ? "total_inactive_file " : "inactive_file ");
    if (!active_file || !inactive_file) return std::nullopt;
    Cgroup_Reclaimable reclaimable;
    if (__builtin_add_overflow(*active_file, *inactive_file, &reclaimable.file_bytes)) return std::nullopt;
    // v1's memory.stat counts no kernel memory.
    if (!v1) reclaimable.slab_bytes = find_field(memory_stat, "slab_reclaimable ").value_or(0);
    return reclaimable;
}

std::uint64_t cgroup_low_watermark_bytes(std::uint64_t limit_bytes) noexcept {
    const std::uint64_t limit_kib = limit_bytes / kBytesPerKiB;
    const std::uint64_t min_kib =
        std::clamp(integer_square_root(limit_kib * 16), kMinFreeFloor_kib, kMinFreeCeiling_kib);
    const std::uint64_t scaled_kib =
        limit_kib / kWatermarkScaleDivisor * kWatermarkScaleFactor +
        limit_kib % kWatermarkScaleDivisor * kWatermarkScaleFactor / kWatermarkScaleDivisor;
    return (min_kib + std::max(min_kib / 4, scaled_kib)) * kBytesPerKiB;
}

std::uint64_t cgroup_available_bytes(std::uint64_t limit_bytes, std::uint64_t usage_bytes,
                                     const Cgroup_Reclaimable& reclaimable) noexcept {
    const std::uint64_t low_bytes = cgroup_low_watermark_bytes(limit_bytes);
    const std::uint64_t available_bytes =
        saturating_add(minus_floored(limit_bytes, usage_bytes),
                       saturating_add(reclaimable_part(reclaimable.file_bytes, low_bytes),
                                      reclaimable_part(reclaimable.slab_bytes, low_bytes)));
    // The statistics are flushed lazily and may run ahead of the usage for a moment.
    return std::min(available_bytes, limit_bytes);
}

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
        bound_v2_level = kNoV2Level;
        for (std::string level = location.folder;;) {
            V2_Level files;
            for (const char* name : {"/memory.max", "/memory.high"}) {
                File limit = open_file(level + name);
                if (limit.is_open()) files.limits.push_back(std::move(limit));
            }
            if (!files.limits.empty()) {
                if (level.size() == location.folder.size()) bound_v2_level = v2_levels.size();
                files.usage_path = level + "/memory.current";
                files.stat_path = level + "/memory.stat";
                v2_levels.push_back(std::move(files));
            }
            if (level.size() <= location.mount_point.size()) break;
            level.erase(level.rfind('/'));
        }
        // The root cgroup, and one whose parent does not hand it the memory controller, have
        // neither memory.current nor memory.max: nothing narrows the host's figures.
        if (usage.is_open() || !v2_levels.empty()) version = Cgroup_Version::v2;
    }
    return location;
}

bool Exact_Memory_Figures::files_are_own() const noexcept {
    const auto own = [](const File& file) { return file.is_own(); };
    return meminfo.is_own() && usage.is_own() && stat.is_own() && v1_limit.is_own() &&
           std::all_of(v2_levels.begin(), v2_levels.end(), [&own](const V2_Level& level) {
               return std::all_of(level.limits.begin(), level.limits.end(), own);
           });
}

void Exact_Memory_Figures::forget_files() noexcept {
    meminfo.forget();
    usage.forget();
    stat.forget();
    v1_limit.forget();
    for (V2_Level& level : v2_levels) {
        for (File& limit : level.limits) limit.forget();
    }
}

std::optional<Memory_Sample> Exact_Memory_Figures::read() noexcept {
    const std::optional<std::string_view> text = meminfo.read(buffer);
    if (!text) return std::nullopt;
    const std::optional<Memory_Sample> parsed = parse_host_figures(*text);
    if (!parsed) return std::nullopt;
    const Memory_Sample host = *parsed;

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
    // and the file cache of the cgroup's hierarchy; it is read whole at every poll.
    const std::optional<std::string_view> stat_text = stat.read(buffer);
    if (stat.is_open() && !stat_text) return std::nullopt;
    std::optional<std::uint64_t> limit;
    if (stat_text) limit = find_field(*stat_text, "hierarchical_memory_limit ");
    if (!limit) limit = v1_limit.read_number();
    last_read_v1_limit = limit;
    if (!limit) return std::nullopt;
    if (*limit >= kCgroupV1UnlimitedFloor || *limit >= host.installed_bytes) return host;

    if (!stat_text) return std::nullopt;
    const std::optional<Cgroup_Reclaimable> reclaimable =
        parse_cgroup_reclaimable(*stat_text, Cgroup_Version::v1);
    const std::optional<std::uint64_t> usage_bytes = usage.read_number();
    if (!reclaimable || !usage_bytes) return std::nullopt;
    return cgroup_sample(host, *limit, *usage_bytes, *reclaimable);
}

bool Exact_Memory_Figures::read_v2_limit(std::optional<std::uint64_t>& limit) noexcept {
    limit.reset();
    std::size_t binding_level = bound_v2_level;
    for (std::size_t index = 0; index < v2_levels.size(); ++index) {
        for (const File& file : v2_levels[index].limits) {
            std::array<char, kNumberFile_bytes> number;
            const std::optional<std::string_view> value = file.read_line(number);
            if (!value) return false;
            const std::optional<Limit_Value> level_limit = parse_limit(*value);
            if (!level_limit) return false;
            if (level_limit->unlimited) continue;
            // An ancestor's usage includes its descendants': of equal limits, the outermost is
            // reached first.
            if (!limit || level_limit->bytes <= *limit) binding_level = index;
            limit = std::min(limit.value_or(level_limit->bytes), level_limit->bytes);
        }
    }
    return !limit || bind_v2_level(binding_level);
}

bool Exact_Memory_Figures::bind_v2_level(std::size_t level) noexcept {
    if (level == bound_v2_level) return true;
    usage = File(v2_levels[level].usage_path);
    stat = File(v2_levels[level].stat_path);
    bound_v2_level = level;
    return usage.is_open();
}

std::optional<Memory_Sample> Exact_Memory_Figures::read_cgroup_v2(const Memory_Sample& host) noexcept {
    std::optional<std::uint64_t> limit;
    if (!read_v2_limit(limit)) return std::nullopt;
    if (!limit || *limit >= host.installed_bytes) return host;

    const std::optional<std::uint64_t> current = usage.read_number();
    if (!current) return std::nullopt;
    // Usage past the limit (memory.high is exceeded while the kernel throttles) leaves nothing
    // available: the differences below are floored at 0.

    // Counting all of the cgroup's memory as used gives a lower bound of what is available; when
    // even that is above the threshold, memory.stat cannot change the verdict.
    const std::uint64_t lower_bound = std::min(host.available_bytes, minus_floored(*limit, *current));
    if (lower_bound > Ebbwatch::alarm_threshold_bytes(*limit)) return Memory_Sample{*limit, lower_bound};

    const std::optional<std::string_view> stat_text = stat.read(buffer);
    if (!stat_text) return std::nullopt;
    const std::optional<Cgroup_Reclaimable> reclaimable =
        parse_cgroup_reclaimable(*stat_text, Cgroup_Version::v2);
    if (!reclaimable) return std::nullopt;
    return cgroup_sample(host, *limit, *current, *reclaimable);
}

}  // namespace Corvale::Platform
