// Fuzzes the reading of /proc/meminfo: the two fields the exact figures take from it. Under LXCFS
// the file is written by a user-space process, not the kernel.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view meminfo(reinterpret_cast<const char*>(data), size);
    static_cast<void>(Corvale::Platform::find_field(meminfo, "MemTotal:"));
    static_cast<void>(Corvale::Platform::find_field(meminfo, "MemAvailable:"));
    return 0;
}
