// The alarm's decision, a pure function of one memory sample.
#pragma once

#include <cstdint>

#include "platform.h"

namespace Corvale::Ebbwatch {

// A tenth of the installed memory, computed as (installed / 100) * 10 with the division
// truncating first, so 1,999 bytes installed give 190.
constexpr std::uint64_t alarm_threshold_bytes(std::uint64_t installed_bytes) noexcept {
    return installed_bytes / 100 * 10;
}

constexpr bool is_low(const Platform::Memory_Sample& sample) noexcept {
    return sample.available_bytes <= alarm_threshold_bytes(sample.installed_bytes);
}

}  // namespace Corvale::Ebbwatch
