// The exact memory figures: MemTotal and MemAvailable from /proc/meminfo, narrowed to the memory
// cgroup's limit and headroom when it has a limit below them. This file is private to the library.
//
// Which limits count: on cgroup v2 both memory.max and memory.high, at every level from the
// process's cgroup up to the mount's root. memory.max is where the OOM killer takes over;
// memory.high is where the kernel starts reclaiming and throttling the cgroup's allocations
// (systemd's MemoryHigh=, Kubernetes' memory QoS), so a host past it crawls instead of failing:
// the smaller of the two is the memory it has. On cgroup v1 the hierarchical memory limit counts;
// memory.soft_limit_in_bytes does not, since it only orders reclaim under global pressure and never
// throttles a cgroup below it.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "cgroup_location.h"
#include "platform.h"
#include "probe_io.h"

namespace Corvale::Platform {

// cgroup v1 reports "no limit" as the largest page-aligned counter, LONG_MAX rounded down to the
// page size (9223372036854771712 with 4 KiB pages); anything this close to it is unlimited, for
// page sizes up to 1 MiB.
inline constexpr std::uint64_t kCgroupV1UnlimitedFloor =
    std::numeric_limits<std::int64_t>::max() - ((1u << 20) - 1);

constexpr std::uint64_t minus_floored(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

// The files behind the exact figures, opened once; read() makes only kernel calls and allocates
// nothing. A memory cgroup that exists but cannot be read (its membership or mount table
// unreadable, a file of it that cannot be opened, an allocation that failed while finding it)
// makes every read fail: the figures never fall back to the host's in its place.
class Exact_Memory_Figures {
  public:
    // Opens /proc/meminfo and the memory cgroup's files, and returns where the cgroup was found
    // (version none when it has none). An allocation that fails leaves the figures unreadable.
    Cgroup_Location open(const std::string& proc_root, const std::string& fs_root) noexcept;

    // Worker's thread. nullopt when a source cannot be read or holds no number where one belongs.
    std::optional<Memory_Sample> read() noexcept;
    // The smallest memory.max and memory.high of the v2 chain, nullopt in limit for none; false
    // when one cannot be read.
    bool read_v2_limit(std::optional<std::uint64_t>& limit) const noexcept;
    // The cgroup's usage (v1 memory.usage_in_bytes, v2 memory.current); nullopt when unreadable.
    std::optional<std::uint64_t> read_usage() const noexcept { return usage.read_number(); }

    bool unreadable() const noexcept { return is_unreadable; }
    // True while every file it opened is still open as it was opened (one fstat each); see File.
    bool files_are_own() const noexcept;
    // Lets go of every descriptor without closing it (see File::forget).
    void forget_files() noexcept;
    Cgroup_Version cgroup_version() const noexcept { return version; }
    // memory.limit_in_bytes of the v1 cgroup (not open when missing); the cheap path reads it too.
    const File& v1_limit_file() const noexcept { return v1_limit; }
    // The v1 limit the last read used (memory.stat's hierarchical limit, else the cgroup's own).
    std::optional<std::uint64_t> last_v1_limit() const noexcept { return last_read_v1_limit; }
    // statfs(2) f_type of /proc/meminfo's file system; -1 when it cannot be had.
    long meminfo_file_system_type() const noexcept { return meminfo.file_system_type(); }

  private:
    // Finds and opens the memory cgroup's files; sets is_unreadable when they exist but cannot be had.
    Cgroup_Location open_cgroup(const std::string& proc_root, const std::string& fs_root);
    std::optional<Memory_Sample> read_cgroup_v1(const Memory_Sample& host) noexcept;
    std::optional<Memory_Sample> read_cgroup_v2(const Memory_Sample& host) noexcept;

    File meminfo;
    bool is_unreadable = false;
    Cgroup_Version version = Cgroup_Version::none;
    File usage;                   // v1 memory.usage_in_bytes, v2 memory.current
    File stat;                    // memory.stat
    File v1_limit;                // memory.limit_in_bytes, when memory.stat has no hierarchical limit
    // memory.max and memory.high of the cgroup and of every ancestor that has them
    std::vector<File> v2_limits;
    // /proc/meminfo is about 1.5 KiB and memory.stat under 2 KiB on 6.x kernels.
    std::array<char, 8192> buffer{};
    std::optional<std::uint64_t> last_read_v1_limit;
};

}  // namespace Corvale::Platform
