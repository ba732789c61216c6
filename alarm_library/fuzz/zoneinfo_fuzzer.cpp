// Fuzzes the kernel reserve bound's reading of /proc/zoneinfo, with the boost factors and
// pageblock bounds of the kernels the probe meets.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kernel_reserve_bound.h"

namespace {

struct Reserve_Settings {
    std::uint64_t boost_factor;  // vm.watermark_boost_factor, per ten thousand
    std::uint64_t pageblock_pages;
};

// Boost off, the default of 15000 and the sysctl's largest; pageblocks of 4 KiB pages with 2 MiB
// huge pages, of 16 KiB pages with 32 MiB ones, of 64 KiB pages with 512 MiB ones, and the
// largest a bound can be asked for.
constexpr Reserve_Settings kSettings[] = {
    {0, 512}, {15000, 512}, {15000, 2048}, {15000, 8192}, {2147483647, 1ull << 20}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view zoneinfo(reinterpret_cast<const char*>(data), size);
    for (const Reserve_Settings& settings : kSettings) {
        static_cast<void>(Corvale::Platform::reserve_bound_pages(zoneinfo, settings.boost_factor,
                                                                 settings.pageblock_pages));
    }
    return 0;
}
