// Computing the kernel reserve bound from the zones' watermarks and protections.
#include "kernel_reserve_bound.h"

#include <unistd.h>

#include <algorithm>
#include <limits>

#include "text_fields.h"

namespace Corvale::Platform {

namespace {

// A boost adds at most max(pageblock, high x factor / 10000) pages to a zone's high watermark
// (boost_watermark() in mm/page_alloc.c).
constexpr std::uint64_t kBoostFactorScale = 10000;
// The buddy allocator's largest block on 4 KiB-page kernels, 4 MiB (MAX_ORDER 11 before Linux 6.4,
// MAX_PAGE_ORDER 10 since, on x86-64 and arm64): a pageblock is never larger there.
constexpr std::uint64_t kLargestBlock4KiB_pages = 1024;
// A page-table page holds page size / 8 entries, so a PMD block is that many pages: 2048 with
// 16 KiB pages, 8192 with 64 KiB. The largest buddy block of those kernels is that block (arm64's
// ARCH_FORCE_MAX_ORDER, 11 and 13, and FORCE_MAX_ZONEORDER, 12 and 14, before Linux 6.4).
constexpr std::uint64_t kPageTableEntry_bytes = 8;

// The largest number of "protection: (0, 3018, 9034)"; nullopt when it is not such a list.
std::optional<std::uint64_t> largest_protection(std::string_view list) noexcept {
    list = trim_left(list);
    if (list.empty() || list.front() != '(' || list.back() != ')') return std::nullopt;
    list = list.substr(1, list.size() - 2);
    std::uint64_t largest = 0;
    while (!list.empty()) {
        const std::size_t comma = std::min(list.find(','), list.size());
        std::string_view entry = trim_left(list.substr(0, comma));
        const std::optional<std::uint64_t> value = parse_u64(entry);
        if (!value) return std::nullopt;
        largest = std::max(largest, *value);
        list.remove_prefix(std::min(comma + 1, list.size()));
    }
    return largest;
}

}  // namespace

std::uint64_t pageblock_bound_pages(std::uint64_t page_size_bytes, bool with_hugetlb,
                                    std::optional<std::uint64_t> pmd_huge_page_bytes) noexcept {
    const std::uint64_t largest_block_pages =
        std::max(kLargestBlock4KiB_pages, page_size_bytes / kPageTableEntry_bytes);
    if (page_size_bytes == 0 || !pmd_huge_page_bytes || *pmd_huge_page_bytes < page_size_bytes ||
        *pmd_huge_page_bytes % page_size_bytes != 0) {
        return largest_block_pages;
    }
    const std::uint64_t huge_page_pages = *pmd_huge_page_bytes / page_size_bytes;
    // With HugeTLB, pageblock_order is min(HUGETLB_PAGE_ORDER, the largest order), the PMD order;
    // without it, the largest order, which is never below the PMD order where THP exists.
    return with_hugetlb ? huge_page_pages : std::max(largest_block_pages, huge_page_pages);
}

std::optional<std::uint64_t> reserve_bound_pages(std::string_view zoneinfo, std::uint64_t boost_factor,
                                                 std::uint64_t pageblock_pages) noexcept {
    struct Zone {
        std::optional<std::uint64_t> high, low;
        std::uint64_t boost = 0, protection = 0;
    };
    std::uint64_t reserve_pages = 0;
    std::uint64_t low_pages = 0;
    bool any_zone = false;
    std::optional<Zone> zone;
    // Adds up the zone read so far; false when it lacks its watermarks.
    const auto close_zone = [&]() noexcept {
        if (!zone) return true;
        if (!zone->high || !zone->low || zone->boost > *zone->high) return false;
        const std::uint64_t high = *zone->high - zone->boost;
        const std::uint64_t boost_room =
            std::max(pageblock_pages, (high * boost_factor + kBoostFactorScale - 1) / kBoostFactorScale);
        reserve_pages += zone->protection + high + boost_room;
        low_pages += *zone->low;
        any_zone = true;
        return true;
    };
    for (std::size_t at = 0; at < zoneinfo.size();) {
        const std::size_t line_end = std::min(zoneinfo.find('\n', at), zoneinfo.size());
        const std::string_view line = zoneinfo.substr(at, line_end - at);
        at = line_end + 1;
        if (line.substr(0, 5) == "Node ") {
            if (!close_zone()) return std::nullopt;
            zone = Zone{};
            continue;
        }
        if (!zone) continue;
        // "        high     16845"; the per-CPU lists' "high:" lines have a colon and do not count.
        const std::string_view content = trim_left(line);
        const std::size_t key_end = std::min(content.find_first_of(" \t"), content.size());
        const std::string_view key = content.substr(0, key_end);
        const std::string_view value = content.substr(key_end);
        if (key == "protection:") {
            const std::optional<std::uint64_t> largest = largest_protection(value);
            if (!largest) return std::nullopt;
            zone->protection = *largest;
            continue;
        }
        std::optional<std::uint64_t>* target = key == "high"  ? &zone->high
                                               : key == "low" ? &zone->low
                                                              : nullptr;
        if (key == "boost") {
            const std::optional<std::uint64_t> boost = parse_u64(trim_left(value));
            if (!boost) return std::nullopt;
            zone->boost = *boost;
        } else if (target) {
            *target = parse_u64(trim_left(value));
            if (!*target) return std::nullopt;
        }
    }
    if (!close_zone() || !any_zone) return std::nullopt;
    return std::max(reserve_pages, low_pages);
}

bool Kernel_Reserve_Bound::open(const std::string& proc_root, const std::string& sys_root) {
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (page_size <= 0) return false;
    page_size_bytes = static_cast<std::uint64_t>(page_size);
    // vm.nr_hugepages exists exactly when the kernel has HugeTLB pages (CONFIG_HUGETLB_PAGE); where
    // it cannot be told, the larger bound holds.
    const bool with_hugetlb = File(proc_root + "/sys/vm/nr_hugepages").is_open();
    const File huge_page_size(sys_root + "/kernel/mm/transparent_hugepage/hpage_pmd_size");
    pageblock_pages = pageblock_bound_pages(
        page_size_bytes, with_hugetlb,
        huge_page_size.is_open() ? huge_page_size.read_number() : std::optional<std::uint64_t>());
    zoneinfo = File(proc_root + "/zoneinfo");
    std::string text;
    if (!zoneinfo.read_all(text)) return false;
    // The per-CPU lists make zoneinfo grow with the CPUs that come online; room for twice as many.
    constexpr std::size_t kZoneinfoFloor_bytes = 16384;
    zoneinfo_buffer.assign(std::max(2 * text.size(), kZoneinfoFloor_bytes), '\0');
    boost_factor = File(proc_root + "/sys/vm/watermark_boost_factor");
    return boost_factor.is_open() || boost_factor.is_missing();
}

bool Kernel_Reserve_Bound::refresh(std::uint64_t total_bytes) noexcept {
    std::uint64_t factor = 0;
    if (boost_factor.is_open()) {
        const std::optional<std::uint64_t> read_factor = boost_factor.read_number();
        if (!read_factor) return false;
        factor = *read_factor;
    }
    const std::optional<std::string_view> text = zoneinfo.read(zoneinfo_buffer);
    if (!text) return false;
    const std::optional<std::uint64_t> pages = reserve_bound_pages(*text, factor, pageblock_pages);
    if (!pages || *pages > std::numeric_limits<std::uint64_t>::max() / page_size_bytes) return false;
    bound_bytes = *pages * page_size_bytes;
    computed_for_total_bytes = total_bytes;
    return true;
}

}  // namespace Corvale::Platform
