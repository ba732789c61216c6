// The decimal numbers and "key value" lines read out of kernel text.
#include "text_fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

namespace {

using Corvale::Platform::find_field;
using Corvale::Platform::Limit_Value;
using Corvale::Platform::parse_limit;
using Corvale::Platform::parse_u64;

// One text and the number it must give. A value of nullopt means the whole text is refused, not
// that part of it was used.
struct Number_Case {
    const char* text;
    std::optional<std::uint64_t> value;
};

void PrintTo(const Number_Case& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class Number_Parsing : public testing::TestWithParam<Number_Case> {};

// Comparing the optionals checks acceptance and figure at once: a parsed 0 differs from nullopt,
// so "0\n" and "" cannot be confused.
TEST_P(Number_Parsing, AcceptsOnlyADecimalNumber) { EXPECT_EQ(parse_u64(GetParam().text), GetParam().value); }

// One line end may follow the digits, but a line end alone is no number. 18446744073709551615 is
// 2^64 - 1, the largest value accepted; one more must be refused rather than wrap to 0.
INSTANTIATE_TEST_SUITE_P(Cases, Number_Parsing,
                         testing::Values(Number_Case{"0\n", 0}, Number_Case{"123", 123},
                                         Number_Case{"18446744073709551615\n", 18446744073709551615ull},
                                         Number_Case{"18446744073709551616", std::nullopt},
                                         Number_Case{"", std::nullopt}, Number_Case{"\n", std::nullopt},
                                         Number_Case{"max\n", std::nullopt}, Number_Case{"-1", std::nullopt},
                                         Number_Case{"12 34", std::nullopt},
                                         Number_Case{"1e9", std::nullopt}));

struct Limit_Case {
    const char* line;
    std::optional<Limit_Value> value;
};

void PrintTo(const Limit_Case& c, std::ostream* out) { *out << '"' << c.line << '"'; }

class Limit_Parsing : public testing::TestWithParam<Limit_Case> {};

// Presence is compared first, so past the early return both optionals hold a value and can be
// dereferenced.
TEST_P(Limit_Parsing, AcceptsMaxOrANumber) {
    const std::optional<Limit_Value> value = parse_limit(GetParam().line);
    ASSERT_EQ(value.has_value(), GetParam().value.has_value());
    if (!value) return;
    EXPECT_EQ(value->unlimited, GetParam().value->unlimited);
    EXPECT_EQ(value->bytes, GetParam().value->bytes);
}

// The word must be exactly "max": a longer word, a trailing space or capitals are refused, not
// read as unlimited. A numeric 0 is a real limit of 0 bytes and differs from the unlimited value,
// whose bytes are also 0.
INSTANTIATE_TEST_SUITE_P(Cases, Limit_Parsing,
                         testing::Values(Limit_Case{"max", Limit_Value{true, 0}},
                                         Limit_Case{"104857600", Limit_Value{false, 104857600}},
                                         Limit_Case{"0", Limit_Value{false, 0}}, Limit_Case{"", std::nullopt},
                                         Limit_Case{"maximum", std::nullopt},
                                         Limit_Case{"max ", std::nullopt}, Limit_Case{"MAX", std::nullopt}));

struct Field_Case {
    const char* text;
    const char* key;
    std::optional<std::uint64_t> value;
};

void PrintTo(const Field_Case& c, std::ostream* out) { *out << c.key << " in \"" << c.text << '"'; }

class Field_Lookup : public testing::TestWithParam<Field_Case> {};

// The key is passed with its separator, a colon or a space, so it ends where the name ends.
TEST_P(Field_Lookup, FindsTheKeyOnlyAtTheStartOfALine) {
    EXPECT_EQ(find_field(GetParam().text, GetParam().key), GetParam().value);
}

// A line counts only with its line end: "MemAvailable: 80" may be the head of a longer number. The
// key must open the line, so "inactive_file " is not found inside "total_inactive_file 9", and the
// number must stand apart from its unit, so "5kB" is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, Field_Lookup,
    testing::Values(Field_Case{"MemTotal:  42 kB\n", "MemTotal:", 42},
                    Field_Case{"A: 1 kB\nMemAvailable: 7 kB\n", "MemAvailable:", 7},
                    Field_Case{"A: 1 kB\nMemAvailable: 7 kB", "MemAvailable:", std::nullopt},
                    Field_Case{"MemAvailable: 80", "MemAvailable:", std::nullopt},
                    Field_Case{"active_file 5\ninactive_file 9\n", "inactive_file ", 9},
                    Field_Case{"total_inactive_file 9\n", "inactive_file ", std::nullopt},
                    Field_Case{"MemTotal: x kB\n", "MemTotal:", std::nullopt},
                    Field_Case{"MemTotal:5kB\n", "MemTotal:", std::nullopt},
                    Field_Case{"MemFree: 1 kB\n", "MemTotal:", std::nullopt}));

}  // namespace
