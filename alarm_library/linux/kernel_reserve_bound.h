// The kernel reserve bound: the most memory the kernel's totalreserve_pages can hold back from free
// memory, computed from /proc/zoneinfo. Free memory less it is a lower bound of MemAvailable.
// This file is private to the library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe_io.h"

namespace Corvale::Platform {

// The most pages a pageblock of the running kernel can hold, the least a watermark boost may add:
// page_size_bytes is the kernel's page size; with_hugetlb tells that the kernel has HugeTLB pages
// (vm.nr_hugepages exists); pmd_huge_page_bytes is its transparent huge page size where it says it
// (hpage_pmd_size), nullopt elsewhere. With HugeTLB a pageblock is at most a PMD huge page;
// without, or when the size is not known, the largest buddy block a kernel of that page size has
// (docs/linux.md, "The kernel reserve bound").
std::uint64_t pageblock_bound_pages(std::uint64_t page_size_bytes, bool with_hugetlb,
                                    std::optional<std::uint64_t> pmd_huge_page_bytes) noexcept;

// The most pages the kernel's totalreserve_pages can hold, from the text of /proc/zoneinfo,
// vm.watermark_boost_factor (per ten thousand of the high watermark) and the pageblock bound
// (pageblock_bound_pages): per zone, the largest protection entry, the high watermark without its
// current boost and the most a boost can add; never below the sum of the low watermarks, which
// kernels before 4.5 subtract instead. nullopt when a zone lacks its high or low watermark, or the
// text has no zone.
std::optional<std::uint64_t> reserve_bound_pages(std::string_view zoneinfo, std::uint64_t boost_factor,
                                                 std::uint64_t pageblock_pages) noexcept;

// The bound in bytes, with the files it is computed from kept open so that refreshing it reads them
// again without opening or allocating. Worker's thread, after open.
class Kernel_Reserve_Bound {
  public:
    // Opens <proc_root>/zoneinfo and vm.watermark_boost_factor and sizes the zoneinfo buffer, and
    // takes the pageblock bound from the page size, vm.nr_hugepages and <sys_root>'s
    // hpage_pmd_size (sysfs, "/sys"); false when zoneinfo cannot be read or the boost factor exists
    // but cannot be opened. Nothing is computed yet. Throws std::bad_alloc.
    bool open(const std::string& proc_root, const std::string& sys_root);
    // Recomputes the bound; false when the files cannot be read or parsed, the bound then unchanged.
    // total_bytes is sysinfo's total memory, remembered to tell when the zones may have changed.
    bool refresh(std::uint64_t total_bytes) noexcept;
    // True when sysinfo's total memory is no longer the one the bound was computed for: memory
    // hot-plug and deferred page initialisation change the zones and with them the reserve.
    bool is_stale_for(std::uint64_t total_bytes) const noexcept {
        return total_bytes != computed_for_total_bytes;
    }
    // True while its files are still open as they were opened (one fstat each); see File.
    bool files_are_own() const noexcept { return zoneinfo.is_own() && boost_factor.is_own(); }
    // vm.watermark_boost_factor, kept open (not open before Linux 5.0): the probe reads it between
    // refreshes to tell when the bound must be recomputed.
    const File& boost_factor_file() const noexcept { return boost_factor; }
    // Lets go of its descriptors without closing them (see File::forget).
    void forget_files() noexcept {
        zoneinfo.forget();
        boost_factor.forget();
    }
    // The bound as last computed; 0 before the first refresh.
    std::uint64_t bytes() const noexcept { return bound_bytes; }

  private:
    File zoneinfo;
    File boost_factor;  // vm.watermark_boost_factor; missing before Linux 5.0
    std::vector<char> zoneinfo_buffer;
    std::uint64_t page_size_bytes = 0;
    std::uint64_t pageblock_pages = 0;
    std::uint64_t bound_bytes = 0;
    std::uint64_t computed_for_total_bytes = 0;  // sysinfo's total memory at the last refresh
};

}  // namespace Corvale::Platform
