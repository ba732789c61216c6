// Parsing the decimal numbers and "key value" lines of /proc and cgroup files.
#include "text_fields.h"

#include <algorithm>
#include <limits>

namespace Corvale::Platform {

// Turns kernel text into numbers without allocating or throwing. The number scan in parse_u64 does
// the work: parse_limit tries the word "max" first and find_field cuts out one line's digits
// before handing over to it. Malformed or overflowing input yields nullopt, never a partial value.
std::string_view trim_left(std::string_view text) noexcept {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    return text;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept {
    std::size_t i = 0;
    std::uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
        // Tested before multiplying, so value cannot wrap: after 1844674407370955161 a digit 5
        // still fits and gives the 64-bit maximum, while 6 is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (i == 0) return std::nullopt;
    for (; i < text.size(); ++i) {
        if (!is_space(text[i])) return std::nullopt;
    }
    return value;
}

std::optional<Limit_Value> parse_limit(std::string_view line) noexcept {
    // The match is exact: "max" with its line feed still attached would reach parse_u64 and fail
    // for want of a digit.
    if (line == "max") return Limit_Value{true, 0};
    const std::optional<std::uint64_t> bytes = parse_u64(line);
    if (!bytes) return std::nullopt;
    return Limit_Value{false, *bytes};
}

std::optional<std::uint64_t> find_field(std::string_view text, std::string_view key) noexcept {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t line_end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, line_end - at);
        if (line.substr(0, key.size()) == key) {
            // Without a line feed the digits may be incomplete: "MemTotal: 163" could be the start
            // of 16384.
            if (line_end == text.size()) return std::nullopt;
            std::string_view value = line.substr(key.size());
            while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
            std::size_t digits = 0;
            while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9') ++digits;
            // Keep only a unit word (" kB") after the number.
            const std::string_view rest = value.substr(digits);
            // "12 kB" gives 12, unscaled; "12kB" is refused.
            if (!rest.empty() && !is_space(rest.front())) return std::nullopt;
            // With no digits the slice is empty, which parse_u64 refuses.
            return parse_u64(value.substr(0, digits));
        }
        at = line_end + 1;
    }
    return std::nullopt;
}

}  // namespace Corvale::Platform
