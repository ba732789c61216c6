// The cheap-first policy: when a poll may take the cheap lower bound, when it reads the exact
// figures, and when the bound is checked against them.
#include "memory_probe_linux.h"

#include <algorithm>
#include <limits>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "alarm_threshold.h"

namespace Corvale::Platform {

std::unique_ptr<Linux_Memory_Probe> Linux_Memory_Probe::open(const std::string& proc_root,
                                                             const std::string& fs_root,
                                                             Probe_Strategy strategy) {
    auto probe = std::unique_ptr<Linux_Memory_Probe>(new Linux_Memory_Probe());
    probe->proc_root = proc_root;
    probe->fs_root = fs_root;
    probe->cheap_path_allowed = strategy == Probe_Strategy::cheap_first;
    probe->membership_file = File(proc_root + "/self/cgroup");
    probe->open_sources();
    return probe;
}

Linux_Memory_Probe::~Linux_Memory_Probe() = default;

void Linux_Memory_Probe::open_sources() noexcept {
    watch.close();
    cheap = Cheap_Path();
    reserve = Kernel_Reserve_Bound();
    exact = Exact_Memory_Figures();
    Cgroup_Location location = exact.open(proc_root, fs_root);
    membership = std::move(location.membership);
    try {
        membership_buffer.assign(std::max(kMembershipBuffer_bytes, 2 * membership.size()), '\0');
    } catch (const std::bad_alloc&) {
        // A buffer too small reads as a changed membership at the next check, which opens
        // everything again.
        membership_buffer.clear();
    }
    if (cheap_path_allowed && !exact.unreadable()) open_cheap_path(location);
}

bool Linux_Memory_Probe::membership_changed() noexcept {
    // Without /proc/self/cgroup the kernel has no cgroups to move the process between.
    if (!membership_file.is_open()) return false;
    const std::optional<std::string_view> now = membership_file.read(membership_buffer);
    return !now || *now != membership;
}

void Linux_Memory_Probe::follow_membership() noexcept {
    if (membership_changed()) open_sources();
}

void Linux_Memory_Probe::turn_cheap_path_off() noexcept {
    cheap.on = false;
    cheap_path_allowed = false;
}

void Linux_Memory_Probe::open_cheap_path(const Cgroup_Location& location) noexcept {
    // A /proc/meminfo that is not the kernel's (LXCFS, a FUSE view of a container's share) has
    // figures that sysinfo's do not bound.
    if (exact.meminfo_file_system_type() != kProcFileSystemType || !read_system_figures()) return;
    const Cgroup_Version version = exact.cgroup_version();
    try {
        if (!reserve.open(proc_root, fs_root + "/sys")) return;
        std::vector<std::string> limit_paths;
        if (version != Cgroup_Version::none) {
            for (std::string level = location.folder;;) {
                const bool at_mount = level.size() <= location.mount_point.size();
                // A v1 root cgroup takes no limit.
                if (at_mount && location.mount_is_root && version == Cgroup_Version::v1) break;
                limit_paths.push_back(
                    level + (version == Cgroup_Version::v1 ? "/memory.limit_in_bytes" : "/memory.max"));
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
    // Opened before the first poll or by a check, which goes on to check the path: the reserve bound
    // is computed and the v1 chain compared before the bound answers.
    cheap.on = true;
}

bool Linux_Memory_Probe::wait_ms(std::uint32_t duration_ms) noexcept {
    if (watch.wait_ms(duration_ms)) return true;
    if (!cannot_sleep) write_console_line(kCannotSleepLine);
    cannot_sleep = true;
    return false;
}

bool Linux_Memory_Probe::files_are_own() const noexcept {
    return membership_file.is_own() && exact.files_are_own() && reserve.files_are_own() &&
           std::all_of(cheap.v1_limits.begin(), cheap.v1_limits.end(),
                       [](const File& level) { return level.is_own(); });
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
    if (files_lost || cannot_sleep) return std::nullopt;
    const bool check = polls_to_check == 0;
    polls_to_check = check ? kPollsPerCheck - 1 : polls_to_check - 1;
    if (check) follow_membership();
    if (exact.unreadable()) return std::nullopt;
    const std::optional<Memory_Sample> sample = read_figures(check);
    if ((check || (sample && Ebbwatch::is_low(*sample))) && !files_are_own()) {
        files_lost = true;
        return std::nullopt;
    }
    return sample;
}

std::optional<Memory_Sample> Linux_Memory_Probe::read_figures(bool check) noexcept {
    if (!cheap.on) return exact.read();
    // The watch is emptied before anything is read: a write after this is seen at the next poll.
    watch.note_events();
    if (check) return read_checked();
    // A hidden ancestor with a smaller limit than the visible chain: only memory.stat knows it.
    if (exact.cgroup_version() == Cgroup_Version::v1 && !cheap.v1_chain_matches) return exact.read();
    const std::optional<Memory_Sample> bound = read_bound();
    if (bound && !Ebbwatch::is_low(*bound)) return bound;
    return exact.read();
}

std::optional<Memory_Sample> Linux_Memory_Probe::read_checked() noexcept {
    watch.forget_limit();
    const std::optional<System_Figures> system = read_system_figures();
    if (!system || !reserve.refresh(system->total_bytes)) {
        turn_cheap_path_off();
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
        turn_cheap_path_off();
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
        turn_cheap_path_off();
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
