// Fuzzes the reading of the one-number files (memory.current, memory.usage_in_bytes,
// memory.limit_in_bytes, the vm sysctls) and of v2 limits, "max" or a number: the line as read
// without its line feed, and the whole file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view file(reinterpret_cast<const char*>(data), size);
    static_cast<void>(Corvale::Platform::parse_u64(file));
    static_cast<void>(Corvale::Platform::trim_left(file));
    if (!file.empty() && file.back() == '\n') file.remove_suffix(1);
    static_cast<void>(Corvale::Platform::parse_limit(file));
    return 0;
}
