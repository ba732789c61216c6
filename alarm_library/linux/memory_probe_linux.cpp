// The cheap-first policy: when a poll may take the cheap lower bound, when it reads the exact
// figures, and when the bound is checked against them.
#include "memory_probe_linux.h"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

#include "alarm_threshold.h"

namespace Corvale::Platform {

std::unique_ptr<Linux_Memory_Probe> Linux_Memory_Probe::open(const std::string& proc_root,
                                                             const std::string& fs_root, Probe_Strategy strategy) {
    auto probe = std::unique_ptr<Linux_Memory_Probe>(new Linux_Memory_Probe());
    const Cgroup_Location location = probe->exact.open(proc_root, fs_root);
    if (strategy == Probe_Strategy::cheap_first && !probe->exact.unreadable()) probe->open_cheap_path(proc_root, location);
    return probe;
}

Linux_Memory_Probe::~Linux_Memory_Probe() = default;

void Linux_Memory_Probe::open_cheap_path(const std::string& proc_root, const Cgroup_Location& location) noexcept {
    // A /proc/meminfo that is not the kernel's (LXCFS, a FUSE view of a container's share) has
    // figures that sysinfo's do not bound.
    if (exact.meminfo_file_system_type() != kProcFileSystemType || !read_system_figures()) return;
    const Cgroup_Version version = exact.cgroup_version();
    try {
        if (!reserve.open(proc_root)) return;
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
                    cheap.v1_limits.push_back(std::move(limit));
                }
                if (at_mount) break;
                level.erase(level.rfind('/'));
            }
        }
        watch.open(limit_paths, proc_root);
    } catch (const std::bad_alloc&) {
        return;
    }
    // The first poll is a check: it computes the reserve bound and compares the v1 chain.
    cheap.polls_to_check = 0;
    cheap.on = true;
}

bool Linux_Memory_Probe::wait_ms(std::uint32_t duration_ms) noexcept {
    if (watch.wait_ms(duration_ms)) return true;
    if (!cannot_sleep) write_console_line(kCannotSleepLine);
    cannot_sleep = true;
    return false;
}

bool Linux_Memory_Probe::files_are_own() const noexcept {
    return exact.files_are_own() && reserve.files_are_own() &&
           std::all_of(cheap.v1_limits.begin(), cheap.v1_limits.end(), [](const File& level) { return level.is_own(); });
}

bool Linux_Memory_Probe::read_limit(std::optional<std::uint64_t>& limit) noexcept {
    if (watch.recall_limit(limit)) return true;
    limit.reset();
    if (exact.cgroup_version() == Cgroup_Version::v1) {
        for (const File& level : cheap.v1_limits) {
            const std::optional<std::uint64_t> level_limit = level.read_number();
            if (!level_limit) return false;
            limit = std::min(limit.value_or(*level_limit), *level_limit);
        }
    } else if (!exact.read_v2_limit(limit)) {
        return false;
    }
    watch.remember_limit(limit);
    return true;
}

std::optional<Memory_Sample> Linux_Memory_Probe::read() noexcept {
    if (exact.unreadable() || files_lost || cannot_sleep) return std::nullopt;
    const bool check_files = polls_to_file_check == 0;
    polls_to_file_check = check_files ? kPollsPerCheck - 1 : polls_to_file_check - 1;
    const std::optional<Memory_Sample> sample = read_figures();
    if ((check_files || (sample && Ebbwatch::is_low(*sample))) && !files_are_own()) {
        files_lost = true;
        return std::nullopt;
    }
    return sample;
}

std::optional<Memory_Sample> Linux_Memory_Probe::read_figures() noexcept {
    if (!cheap.on) return exact.read();
    // The watch is emptied before anything is read: a write after this is seen at the next poll.
    watch.note_events();
    if (cheap.polls_to_check == 0) return read_checked();
    --cheap.polls_to_check;
    // A hidden ancestor with a smaller limit than the visible chain: only memory.stat knows it.
    if (exact.cgroup_version() == Cgroup_Version::v1 && !cheap.v1_chain_matches) return exact.read();
    const std::optional<Memory_Sample> bound = read_bound();
    if (bound && !Ebbwatch::is_low(*bound)) return bound;
    return exact.read();
}

std::optional<Memory_Sample> Linux_Memory_Probe::read_checked() noexcept {
    cheap.polls_to_check = kPollsPerCheck - 1;
    watch.forget_limit();
    const std::optional<System_Figures> system = read_system_figures();
    if (!system || !reserve.refresh(system->total_bytes)) {
        cheap.on = false;
        return exact.read();
    }
    const std::optional<Memory_Sample> bound = read_bound();
    // Limits at or above the v1 sentinel, and no level at all, count as none.
    constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t chain_limit = kNoLimit;
    bool chain_read = true;
    for (const File& level : cheap.v1_limits) {
        const std::optional<std::uint64_t> level_limit = level.read_number();
        if (!level_limit) {
            chain_read = false;
            break;
        }
        if (*level_limit < kCgroupV1UnlimitedFloor) chain_limit = std::min(chain_limit, *level_limit);
    }
    const std::optional<Memory_Sample> exact_sample = exact.read();
    if (!exact_sample) return exact_sample;
    const bool v1 = exact.cgroup_version() == Cgroup_Version::v1;
    if (v1) {
        const std::optional<std::uint64_t> exact_v1_limit = exact.last_v1_limit();
        const std::uint64_t exact_limit =
            exact_v1_limit && *exact_v1_limit < kCgroupV1UnlimitedFloor ? *exact_v1_limit : kNoLimit;
        cheap.v1_chain_matches = chain_read && exact_v1_limit.has_value() && chain_limit == exact_limit;
    }
    // A kernel whose figures break the bound, or whose sysinfo total differs from MemTotal, has the
    // cheap path off from now on. The two are read a moment apart: memory taken in between can turn
    // it off needlessly, and memory freed can hide a broken bound from one check, not from all.
    if (bound && (!v1 || cheap.v1_chain_matches) &&
        (bound->installed_bytes != exact_sample->installed_bytes ||
         bound->available_bytes > exact_sample->available_bytes)) {
        cheap.on = false;
    }
    return exact_sample;
}

std::optional<Memory_Sample> Linux_Memory_Probe::read_bound() noexcept {
    const bool watched_changed = watch.files_changed();
    const std::optional<System_Figures> system = read_system_figures();
    if (!system) return std::nullopt;
    // A changed total memory, and writes to the sysctls watched, change the kernel's reserve.
    const bool reserve_stale =
        reserve.is_stale_for(system->total_bytes) || (watched_changed && watch.is_watching());
    if (reserve_stale && !reserve.refresh(system->total_bytes)) {
        cheap.on = false;
        return std::nullopt;
    }
    const Memory_Sample host{system->total_bytes, minus_floored(system->free_bytes, reserve.bytes())};
    if (exact.cgroup_version() == Cgroup_Version::none) return host;
    std::optional<std::uint64_t> limit;
    if (!read_limit(limit)) return std::nullopt;
    if (!limit || *limit >= kCgroupV1UnlimitedFloor || *limit >= host.installed_bytes) return host;
    const std::optional<std::uint64_t> usage_bytes = exact.read_usage();
    if (!usage_bytes) return std::nullopt;
    return Memory_Sample{*limit, std::min(host.available_bytes, minus_floored(*limit, *usage_bytes))};
}

std::unique_ptr<Memory_Probe> open_memory_probe() { return Linux_Memory_Probe::open("/proc", ""); }

}  // namespace Corvale::Platform
