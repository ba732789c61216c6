// The exact memory figures: MemTotal less the HugeTLB pool and MemAvailable from /proc/meminfo,
// narrowed to the memory cgroup's when it has a limit below them. This file is private to the library.
//
// A memory-limited cgroup counts as a machine of its limit's size: what is available there is what
// MemAvailable would read on such a machine, the limit's unused part and the file cache and
// reclaimable kernel memory that reclaim can give back, less what the kernel's own estimate
// (si_mem_available() in mm/show_mem.c, mm/page_alloc.c before 6.1) says reclaim leaves behind.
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
#include <string_view>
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

// Installed and available memory of the host from /proc/meminfo's text: MemTotal less the HugeTLB
// pool (Hugetlb:, which covers every huge page size, else HugePages_Total x Hugepagesize), and
// MemAvailable. nullopt when MemTotal or MemAvailable is missing or a figure does not fit in bytes.
std::optional<Memory_Sample> parse_host_figures(std::string_view meminfo) noexcept;

// What reclaim can give back in a memory cgroup, from its memory.stat: the file cache on the LRU
// lists (active and inactive; shmem and tmpfs sit on the anon lists, mlocked pages on the
// unevictable one) and, on v2, reclaimable slab.
struct Cgroup_Reclaimable {
    std::uint64_t file_bytes = 0;
    std::uint64_t slab_bytes = 0;
};
// Parses memory.stat's text: v1 total_active_file and total_inactive_file (the hierarchy's), v2
// active_file, inactive_file and slab_reclaimable (0 where the kernel does not report it).
// nullopt when a file key is missing or the sum does not fit in 64 bits.
std::optional<Cgroup_Reclaimable> parse_cgroup_reclaimable(std::string_view memory_stat,
                                                           Cgroup_Version version) noexcept;

// The sum of the low watermarks a machine of limit_bytes would have with the kernel's default
// settings: min_free_kbytes = sqrt(16 x memory in KiB), kept within [128 KiB, 256 MiB]
// (calculate_min_free_kbytes()), and low = min + max(min / 4, memory x 10 / 10000)
// (__setup_per_zone_wmarks() with vm.watermark_scale_factor's default 10). It stands in for the
// host's low watermarks in a cgroup's estimate of what reclaim leaves behind.
std::uint64_t cgroup_low_watermark_bytes(std::uint64_t limit_bytes) noexcept;

// Available memory in a cgroup with this limit, usage and reclaimable memory, as MemAvailable counts
// on a machine of the limit's size: max(0, limit - usage) + (file - min(file / 2, low)) +
// (slab - min(slab / 2, low)), low being cgroup_low_watermark_bytes(limit); never above the limit.
std::uint64_t cgroup_available_bytes(std::uint64_t limit_bytes, std::uint64_t usage_bytes,
                                     const Cgroup_Reclaimable& reclaimable) noexcept;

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
    // when one cannot be read. The usage and memory.stat read from then on are those of the level
    // whose limit that is (the outermost of equal ones): their files are opened anew, from paths
    // made at open, when another level binds, so nothing is allocated.
    bool read_v2_limit(std::optional<std::uint64_t>& limit) noexcept;
    // The cgroup's usage (v1 memory.usage_in_bytes, v2 memory.current of the level whose limit
    // binds); nullopt when unreadable.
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
    // A v2 level with a memory.max or memory.high: its limit files and the paths of its usage and
    // statistics, opened when its limit binds.
    struct V2_Level {
        std::vector<File> limits;
        std::string usage_path;
        std::string stat_path;
    };
    // Opens the usage and memory.stat of v2_levels[level] in place of those open; false when the
    // usage cannot be opened.
    bool bind_v2_level(std::size_t level) noexcept;

    File usage;     // v1 memory.usage_in_bytes, v2 memory.current
    File stat;      // memory.stat
    File v1_limit;  // memory.limit_in_bytes, when memory.stat has no hierarchical limit
    // The cgroup and every ancestor that has limit files, from the cgroup up.
    std::vector<V2_Level> v2_levels;
    std::size_t bound_v2_level = 0;  // the level usage and stat are open on
    // /proc/meminfo is about 1.5 KiB and memory.stat under 2 KiB on 6.x kernels.
    std::array<char, 8192> buffer{};
    std::optional<std::uint64_t> last_read_v1_limit;
};

}  // namespace Corvale::Platform
