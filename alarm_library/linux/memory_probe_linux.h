// The Linux memory probe: the exact figures, or a cheaper lower bound of them while it is clearly
// above the alarm threshold. This file is private to the library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cgroup_location.h"
#include "exact_memory_figures.h"
#include "kernel_reserve_bound.h"
#include "platform.h"
#include "probe_io.h"

namespace Corvale::Platform {

// Polls between two checks of the process's cgroup membership and of the cheap path against the
// exact figures (and refreshes of the kernel reserve bound and of the v1 limit chain): once a
// second at the worker's 10 ms.
inline constexpr std::uint32_t kPollsPerCheck = 100;

// Polls between two reads of the limits and of the reserve's sysctls on the cheap path: a limit
// written lower is seen 8 polls later at most, 80 ms of sleep and eight polls' own time, within
// the 100 ms a lowered limit may go unseen. The exact figures read the limits at every poll.
inline constexpr std::uint32_t kPollsPerLimitRead = 8;

// Checks in a row whose cheap figures break the bound before the cheap path is off for good. The
// two sets of figures are read a moment apart, and a charge batch of the cgroup (64 pages) between
// them breaks the bound of that check only (about 7 first checks in 100 on cgroup v2); a kernel
// whose figures break it does so at every check. A check that fails is made again at the next
// poll, and the polls until one agrees read the exact figures, so the attempts cost no verdict.
inline constexpr std::uint32_t kCheckAttempts = 5;

// The least room kept for reading /proc/self/cgroup again: one line per hierarchy, about 100 bytes
// at the depth of a systemd user's application scope, and a dozen v1 hierarchies at most.
inline constexpr std::size_t kMembershipBuffer_bytes = 4096;

// How a probe reads. cheap_first: a lower bound from sysinfo and the cgroup's usage, the exact
// figures only near the threshold. exact_only: the exact figures at every poll.
enum class Probe_Strategy { cheap_first, exact_only };

// On the worker's thread after open; all files are found and opened by open(), so read() makes
// only kernel calls and allocates nothing, except at a poll that finds the process moved (below).
//
// The cheap path: free memory from sysinfo(2) less the kernel reserve bound is a lower bound of
// MemAvailable, and limit - usage one of the cgroup's available memory (which adds the cache that
// reclaim gives back); sysinfo's total, MemTotal, is at least the installed memory (MemTotal less
// the HugeTLB pool), so the bound's threshold is never below the exact one. When the smaller of the
// two is above the threshold the poll reads nothing else; otherwise the exact figures are read.
// The limits and the sysctls behind the kernel's reserve are read every kPollsPerLimitRead polls
// (a changed sysctl recomputes the reserve bound); in between the last limit read holds. Every
// kPollsPerCheck polls, and at the first, the reserve bound and the v1 limit chain are refreshed
// and the cheap figures are checked against the exact ones; kCheckAttempts checks in a row that
// find the bound above them turn the cheap path off for good. Only when /proc/meminfo is procfs
// (not a FUSE view such as LXCFS).
//
// The process may be moved to another cgroup while it is watched (a desktop session moves a
// program it launched into a scope of its own). At the first poll, every kPollsPerCheck polls and
// before any read is reported as failed, /proc/self/cgroup is read again into a buffer sized at
// open and compared with the text the cgroup was found from; when it differs, the cgroup is found
// again and every source is opened anew (a read that failed is then made again, once). Only that
// poll allocates. A move while open() searched is seen at the first poll, before anything is read.
//
// A host that closes the probe's descriptors and opens files of its own under their numbers could
// have one of them read as a figure (a pid file reads as a number). At every check, whenever the
// figures are at or below the threshold and before a failed read is reported, every file
// descriptor is checked to be still the file opened (see File); once one is not, every read fails
// and no descriptor of the probe is closed again, not even one that still looks like its own: a
// host that opened the same file again under the same number (/proc/meminfo, say) has a
// descriptor of the same device and inode, and only the lost one shows that the host has been at
// work. A quiet poll makes no such call.
class Linux_Memory_Probe final : public Memory_Probe {
  public:
    // proc_root is where procfs is mounted ("/proc"); fs_root is put in front of the mount points
    // that mountinfo names ("" on a real system). Tests point both at fixture trees. Throws
    // std::bad_alloc only when the probe itself cannot be allocated.
    static std::unique_ptr<Linux_Memory_Probe> open(const std::string& proc_root, const std::string& fs_root,
                                                    Probe_Strategy strategy = Probe_Strategy::cheap_first);
    Linux_Memory_Probe(const Linux_Memory_Probe&) = delete;
    Linux_Memory_Probe& operator=(const Linux_Memory_Probe&) = delete;
    ~Linux_Memory_Probe() override;

    // Figures at or below the threshold are exact; above it they may be the cheap lower bound.
    std::optional<Memory_Sample> read() noexcept override;

    Cgroup_Version cgroup_version() const noexcept { return exact.cgroup_version(); }
    bool cheap_path_on() const noexcept { return cheap.on; }
    // The kernel reserve bound, as last computed; 0 before the first read.
    std::uint64_t reserve_bound_bytes() const noexcept { return reserve.bytes(); }
    // Checks so far whose cheap figures broke the bound (each made again, or the path turned off).
    std::uint32_t failed_checks() const noexcept { return failed_check_count; }

  private:
    // What the cheap path keeps besides the reserve bound.
    struct Cheap_Path {
        bool on = false;
        // memory.limit_in_bytes of the cgroup (the exact figures' own descriptor, when v1_leaf_limit)
        // and of every ancestor visible in the mount; their smallest is the limit unless a hidden
        // ancestor has a smaller one.
        bool v1_leaf_limit = false;
        std::vector<File> v1_limits;
        bool v1_chain_matches = false;  // the chain's smallest limit was the exact one at the last check
        // The limit last read (nullopt: none) and whether there is one yet.
        std::optional<std::uint64_t> limit;
        bool limit_known = false;
        std::uint32_t polls_to_limit_read = 0;
        std::uint32_t failed_checks_in_a_row = 0;
        // vm.min_free_kbytes and vm.watermark_scale_factor (missing on some kernels); with the
        // reserve bound's vm.watermark_boost_factor, the values they held when last read.
        std::array<File, 2> reserve_sysctls;
        std::array<std::optional<std::uint64_t>, 3> reserve_sysctl_values;
    };

    Linux_Memory_Probe() = default;
    // Finds the memory cgroup and opens every source, closing those open before. Allocates; a
    // failed allocation leaves the figures unreadable or the cheap path off, never wrong.
    void open_sources() noexcept;
    // Reads /proc/self/cgroup again; true when it is not the text the sources were opened for (or
    // cannot be read). Allocates nothing.
    bool membership_changed() noexcept;
    // Opens the sources anew when the membership changed and every descriptor is still the probe's;
    // true when it did.
    bool follow_membership() noexcept;
    // True while every descriptor is the probe's; the first time one is not, the probe forgets them
    // all (closing none) and every read fails from then on.
    bool keep_files() noexcept;
    // Reads the reserve's sysctls; true when one holds another value than at the last read (the
    // values are then remembered), false when they are unchanged or cannot be read.
    bool reserve_sysctls_changed() noexcept;
    // Opens what the cheap path reads besides the exact figures; leaves it off when anything is missing.
    void open_cheap_path(const Cgroup_Location& location) noexcept;
    // Turns the cheap path off for as long as the probe lives, the cgroups it may move to included:
    // a kernel whose figures broke the bound, or could not be read for it.
    void turn_cheap_path_off() noexcept;
    // The cheap figures: installed at least as large as the exact figures', available a lower bound of theirs.
    // fresh: read the limits and the reserve's sysctls again rather than take the ones last read.
    std::optional<Memory_Sample> read_bound(bool fresh) noexcept;
    // A poll that refreshes the reserve bound and the v1 chain and checks the bound against the
    // exact figures.
    std::optional<Memory_Sample> read_checked() noexcept;
    // The smallest limit of the chain (v1 sentinels included; nullopt for none), read afresh when
    // fresh is true or none has been read, else the one last read; false when a limit cannot be read.
    bool read_limit(std::optional<std::uint64_t>& limit, bool fresh) noexcept;
    // One poll's figures, cheap or exact, before the descriptors are checked; check: this poll is a
    // check (see read_checked).
    std::optional<Memory_Sample> read_figures(bool check) noexcept;
    // True while every file descriptor the probe reads figures from is the file it opened.
    bool files_are_own() const noexcept;

    std::string proc_root;
    std::string fs_root;
    bool cheap_path_allowed = false;   // cheap_first, and the kernel has not turned it off
    std::uint32_t polls_to_check = 0;  // the first poll is a check
    File membership_file;              // <proc_root>/self/cgroup
    std::string membership;            // its text when the sources were opened
    std::vector<char> membership_buffer;
    Exact_Memory_Figures exact;
    Kernel_Reserve_Bound reserve;
    Cheap_Path cheap;
    std::uint32_t failed_check_count = 0;
    bool files_lost = false;  // a descriptor was found to be another's: none is closed any more
};

}  // namespace Corvale::Platform
