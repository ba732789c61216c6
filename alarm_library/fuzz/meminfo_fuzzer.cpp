// Fuzzes the reading of /proc/meminfo: the host's installed and available memory the exact figures
// take from it (MemTotal less the HugeTLB pool, MemAvailable). Under LXCFS the file is written by a
// user-space process, not the kernel.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "exact_memory_figures.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view meminfo(reinterpret_cast<const char*>(data), size);
    static_cast<void>(Corvale::Platform::parse_host_figures(meminfo));
    return 0;
}
