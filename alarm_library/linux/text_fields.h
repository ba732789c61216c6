// The numbers the probe reads out of kernel text: a bare decimal number, and a "key value" line.
// This file is private to the library.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace Corvale::Platform {

// Space, tab, line feed or carriage return.
constexpr bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// text without its leading white space.
std::string_view trim_left(std::string_view text) noexcept;

// Parses an unsigned decimal number followed by nothing but white space. nullopt for anything
// else, including overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept;

// The value of a cgroup v2 limit file (memory.max, memory.high), its line without the line feed:
// "max" for no limit, else a number as parse_u64 reads it.
struct Limit_Value {
    bool unlimited = false;
    std::uint64_t bytes = 0;  // when not unlimited
};
// nullopt for anything but "max" or a number.
std::optional<Limit_Value> parse_limit(std::string_view line) noexcept;

// Finds "key value" at the start of a line of text (key includes its separator, "MemTotal:" or
// "inactive_file ") and parses the number that follows, ignoring a trailing unit. nullopt when the
// key is absent, its value is not a number or its line has no line feed (a text cut short).
std::optional<std::uint64_t> find_field(std::string_view text, std::string_view key) noexcept;

}  // namespace Corvale::Platform
