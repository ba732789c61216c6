// Fuzzes the reading of a memory cgroup's memory.stat: the reclaimable file cache and slab the exact
// figures take from it, as v1 and as v2 report them, and the available memory they make under a
// limit and usage taken from the input's first bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "exact_memory_figures.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace Platform = Corvale::Platform;
    std::uint64_t limit_bytes = 256ull << 20;
    std::uint64_t usage_bytes = 0;
    if (size >= 2 * sizeof(std::uint64_t)) {
        std::memcpy(&limit_bytes, data, sizeof limit_bytes);
        std::memcpy(&usage_bytes, data + sizeof limit_bytes, sizeof usage_bytes);
    }
    const std::string_view stat(reinterpret_cast<const char*>(data), size);
    for (const Platform::Cgroup_Version version : {Platform::Cgroup_Version::v1, Platform::Cgroup_Version::v2}) {
        const std::optional<Platform::Cgroup_Reclaimable> reclaimable =
            Platform::parse_cgroup_reclaimable(stat, version);
        if (!reclaimable) continue;
        // A machine of the limit's size never has more available than the limit.
        if (Platform::cgroup_available_bytes(limit_bytes, usage_bytes, *reclaimable) > limit_bytes) std::abort();
    }
    return 0;
}
