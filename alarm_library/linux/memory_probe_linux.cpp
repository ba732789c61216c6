// The cheap-first policy: when a poll may take the cheap lower bound, when it reads the exact
// figures, and when the bound is checked against them.
#include "memory_probe_linux.h"

#include <algorithm>
#include <iterator>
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

Linux_Memory_Probe::~Linux_Memory_Probe() {
    // A host that has taken one descriptor may have opened any of the others' files again under
    // their numbers: once one is lost, none is closed.
    keep_files();
}

bool Linux_Memory_Probe::keep_files() noexcept {
    if (!files_lost && files_are_own()) return true;
    files_lost = true;
    membership_file.forget();
    exact.forget_files();
    reserve.forget_files();
    for (File& level : cheap.v1_limits) level.forget();
    for (File& sysctl : cheap.reserve_sysctls) sysctl.forget();
    return false;
}

void Linux_Memory_Probe::open_sources() noexcept {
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

bool Linux_Memory_Probe::follow_membership() noexcept {
    // Opening anew closes the descriptors held: only while each is still the probe's.
    if (!membership_changed() || !keep_files()) return false;
    open_sources();
    return true;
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
        if (version == Cgroup_Version::v1) {
            for (std::string level = location.folder;;) {
                const bool at_mount = level.size() <= location.mount_point.size();
                // A v1 root cgroup takes no limit.
                if (at_mount && location.mount_is_root) break;
                if (level.size() == location.folder.size()) {
                    // The cgroup's own limit file is open already, for the exact figures.
                    if (!exact.v1_limit_file().is_open()) return;
                    cheap.v1_leaf_limit = true;
                } else {
                    File limit(level + "/memory.limit_in_bytes");
                    if (!limit.is_open()) return;
                    cheap.v1_limits.push_back(std::move(limit));
                }
                if (at_mount) break;
                level.erase(level.rfind('/'));
            }
        }
        const char* const sysctls[] = {"/sys/vm/min_free_kbytes", "/sys/vm/watermark_scale_factor"};
        for (std::size_t i = 0; i < cheap.reserve_sysctls.size(); ++i) {
            cheap.reserve_sysctls[i] = File(proc_root + sysctls[i]);
            if (!cheap.reserve_sysctls[i].is_open() && !cheap.reserve_sysctls[i].is_missing()) return;
        }
    } catch (const std::bad_alloc&) {
        return;
    }
    // Opened before the first poll or by a check, which goes on to check the path: the reserve bound
    // is computed and the v1 chain compared before the bound answers.
    cheap.on = true;
}

bool Linux_Memory_Probe::files_are_own() const noexcept {
    const auto own = [](const File& file) { return file.is_own(); };
    return membership_file.is_own() && exact.files_are_own() && reserve.files_are_own() &&
           std::all_of(cheap.v1_limits.begin(), cheap.v1_limits.end(), own) &&
           std::all_of(cheap.reserve_sysctls.begin(), cheap.reserve_sysctls.end(), own);
}

bool Linux_Memory_Probe::reserve_sysctls_changed() noexcept {
    const File* const sysctls[] = {&cheap.reserve_sysctls[0], &cheap.reserve_sysctls[1],
                                   &reserve.boost_factor_file()};
    static_assert(std::size(sysctls) == std::tuple_size_v<decltype(cheap.reserve_sysctl_values)>);
    bool changed = false;
    for (std::size_t i = 0; i < std::size(sysctls); ++i) {
        if (!sysctls[i]->is_open()) continue;
        const std::optional<std::uint64_t> value = sysctls[i]->read_number();
        // One that cannot be read is taken as changed: the refresh that follows reads the
        // reserve's own sources and fails on what fails here too.
        if (!value || value != cheap.reserve_sysctl_values[i]) changed = true;
        cheap.reserve_sysctl_values[i] = value;
    }
    return changed;
}

bool Linux_Memory_Probe::read_limit(std::optional<std::uint64_t>& limit, bool fresh) noexcept {
    if (!fresh && cheap.limit_known) {
        limit = cheap.limit;
        return true;
    }
    limit.reset();
    cheap.limit_known = false;
    if (exact.cgroup_version() == Cgroup_Version::v1) {
        const auto take = [&limit](const File& level) {
            const std::optional<std::uint64_t> level_limit = level.read_number();
            if (level_limit) limit = std::min(limit.value_or(*level_limit), *level_limit);
            return level_limit.has_value();
        };
        if (cheap.v1_leaf_limit && !take(exact.v1_limit_file())) return false;
        if (!std::all_of(cheap.v1_limits.begin(), cheap.v1_limits.end(), take)) return false;
    } else if (!exact.read_v2_limit(limit)) {
        return false;
    }
    cheap.limit = limit;
    cheap.limit_known = true;
    return true;
}

std::optional<Memory_Sample> Linux_Memory_Probe::read() noexcept {
    if (files_lost) return std::nullopt;
    const bool check = polls_to_check == 0;
    polls_to_check = check ? kPollsPerCheck - 1 : polls_to_check - 1;
    if (check) follow_membership();
    std::optional<Memory_Sample> sample;
    if (!exact.unreadable()) sample = read_figures(check);
    if (!sample) {
        // A cgroup removed after the process was moved out of it fails every read of its files:
        // the read is made again in the cgroup the process is in now.
        if (!keep_files() || !follow_membership() || exact.unreadable()) return std::nullopt;
        polls_to_check = kPollsPerCheck - 1;
        sample = read_figures(true);
    }
    if ((check || !sample || Ebbwatch::is_low(*sample)) && !keep_files()) return std::nullopt;
    return sample;
}

std::optional<Memory_Sample> Linux_Memory_Probe::read_figures(bool check) noexcept {
    if (!cheap.on) return exact.read();
    if (check) return read_checked();
    const bool fresh = cheap.polls_to_limit_read == 0;
    cheap.polls_to_limit_read = fresh ? kPollsPerLimitRead - 1 : cheap.polls_to_limit_read - 1;
    // A hidden ancestor with a smaller limit than the visible chain: only memory.stat knows it.
    if (exact.cgroup_version() == Cgroup_Version::v1 && !cheap.v1_chain_matches) return exact.read();
    const std::optional<Memory_Sample> bound = read_bound(fresh);
    if (bound && !Ebbwatch::is_low(*bound)) return bound;
    return exact.read();
}

std::optional<Memory_Sample> Linux_Memory_Probe::read_checked() noexcept {
    cheap.polls_to_limit_read = kPollsPerLimitRead - 1;
    const std::optional<System_Figures> system = read_system_figures();
    reserve_sysctls_changed();
    if (!system || !reserve.refresh(system->total_bytes)) {
        turn_cheap_path_off();
        return exact.read();
    }
    const std::optional<Memory_Sample> bound = read_bound(true);
    // Limits at or above the v1 sentinel, and no level at all, count as none.
    constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t chain_limit = kNoLimit;
    const bool chain_read = cheap.limit_known;
    if (cheap.limit && *cheap.limit < kCgroupV1UnlimitedFloor) chain_limit = *cheap.limit;
    const std::optional<Memory_Sample> exact_sample = exact.read();
    if (!exact_sample) return exact_sample;
    const bool v1 = exact.cgroup_version() == Cgroup_Version::v1;
    if (v1) {
        const std::optional<std::uint64_t> exact_v1_limit = exact.last_v1_limit();
        const std::uint64_t exact_limit =
            exact_v1_limit && *exact_v1_limit < kCgroupV1UnlimitedFloor ? *exact_v1_limit : kNoLimit;
        cheap.v1_chain_matches = chain_read && exact_v1_limit.has_value() && chain_limit == exact_limit;
    }
    // A kernel whose figures break the bound, or whose sysinfo total is below the installed memory
    // (MemTotal less the HugeTLB pool), has the cheap path off from now on: a threshold from a
    // larger installed memory is higher, and a bound above it is above the exact one too. The two
    // are read a moment apart, and memory charged in between breaks the bound of that one check: a
    // check that fails is made again at the next poll, and only kCheckAttempts in a row turn the
    // path off.
    if (bound && (!v1 || cheap.v1_chain_matches) &&
        (bound->installed_bytes < exact_sample->installed_bytes ||
         bound->available_bytes > exact_sample->available_bytes)) {
        ++failed_check_count;
        if (++cheap.failed_checks_in_a_row >= kCheckAttempts) {
            turn_cheap_path_off();
        } else {
            polls_to_check = 0;
        }
    } else if (bound) {
        cheap.failed_checks_in_a_row = 0;
    }
    return exact_sample;
}

std::optional<Memory_Sample> Linux_Memory_Probe::read_bound(bool fresh) noexcept {
    const std::optional<System_Figures> system = read_system_figures();
    if (!system) return std::nullopt;
    // A changed total memory, and a sysctl written, change the kernel's reserve.
    const bool sysctls_changed = fresh && reserve_sysctls_changed();
    if ((sysctls_changed || reserve.is_stale_for(system->total_bytes)) &&
        !reserve.refresh(system->total_bytes)) {
        turn_cheap_path_off();
        return std::nullopt;
    }
    const Memory_Sample host{system->total_bytes, minus_floored(system->free_bytes, reserve.bytes())};
    if (exact.cgroup_version() == Cgroup_Version::none) return host;
    std::optional<std::uint64_t> limit;
    if (!read_limit(limit, fresh)) return std::nullopt;
    if (!limit || *limit >= kCgroupV1UnlimitedFloor || *limit >= host.installed_bytes) return host;
    const std::optional<std::uint64_t> usage_bytes = exact.read_usage();
    if (!usage_bytes) return std::nullopt;
    return Memory_Sample{*limit, std::min(host.available_bytes, minus_floored(*limit, *usage_bytes))};
}

std::unique_ptr<Memory_Probe> open_memory_probe() { return Linux_Memory_Probe::open("/proc", ""); }

}  // namespace Corvale::Platform
