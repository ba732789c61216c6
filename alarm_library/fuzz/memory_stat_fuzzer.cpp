// Fuzzes the reading of a memory cgroup's memory.stat: the fields the exact figures take from it
// (v1's hierarchical limit and total inactive file cache, v2's inactive file cache). A parser of
// more of memory.stat goes here too, beside these, with its seeds in seeds/memory_stat.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view stat(reinterpret_cast<const char*>(data), size);
    for (std::string_view key : {"hierarchical_memory_limit ", "total_inactive_file ", "inactive_file "}) {
        static_cast<void>(Corvale::Platform::find_field(stat, key));
    }
    return 0;
}
