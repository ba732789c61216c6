// The built libEbbwatch.so: its dynamic symbols, its SONAME and its exported functions.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "ebbwatch/ebbwatch.h"

namespace {

// Checks the built library in two ways: by parsing its ELF sections for the names it exports, and
// by calling those functions. read_dynamic_table loads the whole file, walks its section headers
// and fills one Dynamic_Table, which the first test compares with the expected names and SONAME.
// The second test takes the watch from stopped to running and back, so its calls depend on their
// order.
struct Dynamic_Table {
    std::set<std::string> defined_symbols;
    std::string soname;
};

// Reads the defined global symbols of .dynsym and DT_SONAME from a 64-bit ELF file.
Dynamic_Table read_dynamic_table(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Dynamic_Table table;
    // A file that can't be opened reads as zero bytes and also ends here; the empty table then
    // fails the test's comparisons.
    if (bytes.size() < sizeof(Elf64_Ehdr)) return table;
    Elf64_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return table;
    auto section = [&](std::size_t index) {
        Elf64_Shdr shdr;
        std::memcpy(&shdr, bytes.data() + header.e_shoff + index * header.e_shentsize, sizeof shdr);
        return shdr;
    };
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr shdr = section(i);
        // For .dynsym and .dynamic, sh_link is the index of the string table their name offsets
        // point into; for other section types the result goes unused.
        const Elf64_Shdr strings = section(shdr.sh_link);
        const char* names = bytes.data() + strings.sh_offset;
        if (shdr.sh_type == SHT_DYNSYM) {
            // Starts at the second entry, since ELF reserves symbol 0 as a null entry.
            for (std::size_t at = shdr.sh_offset + shdr.sh_entsize; at < shdr.sh_offset + shdr.sh_size;
                 at += shdr.sh_entsize) {
                Elf64_Sym symbol;
                std::memcpy(&symbol, bytes.data() + at, sizeof symbol);
                const unsigned binding = ELF64_ST_BIND(symbol.st_info);
                // SHN_UNDEF marks symbols the library imports. Weak definitions count as exports
                // too, so an inline or template function that leaks out fails the test.
                if (symbol.st_shndx != SHN_UNDEF && (binding == STB_GLOBAL || binding == STB_WEAK)) {
                    table.defined_symbols.insert(names + symbol.st_name);
                }
            }
        } else if (shdr.sh_type == SHT_DYNAMIC) {
            for (std::size_t at = shdr.sh_offset; at < shdr.sh_offset + shdr.sh_size; at += sizeof(Elf64_Dyn)) {
                Elf64_Dyn entry;
                std::memcpy(&entry, bytes.data() + at, sizeof entry);
                if (entry.d_tag == DT_SONAME) table.soname = names + entry.d_un.d_val;
            }
        }
    }
    return table;
}

TEST(Shared_Library, ExportsTheThreeFunctionsAndNothingElse) {
    const Dynamic_Table table = read_dynamic_table(EBBWATCH_LIBRARY_PATH);
    // Comparing whole sets catches a missing name as well as an extra one.
    EXPECT_EQ(table.defined_symbols,
              (std::set<std::string>{"entrance", "set_call_back_alarm_function", "terminate_ebbwatch"}));
    EXPECT_EQ(table.soname, "libEbbwatch.so.2");
}

TEST(Shared_Library, ResultsFollowTheWatchsState) {
    EXPECT_FALSE(set_call_back_alarm_function(nullptr));
    EXPECT_FALSE(terminate_ebbwatch());
    ASSERT_EQ(entrance(), 0);
    EXPECT_EQ(entrance(), 0);
    // Null is accepted now, though the same call returned false before entrance().
    EXPECT_TRUE(set_call_back_alarm_function(nullptr));
    // One call ends the watch even after two entrance() calls, so the next returns false.
    EXPECT_TRUE(terminate_ebbwatch());
    EXPECT_FALSE(terminate_ebbwatch());
    EXPECT_FALSE(set_call_back_alarm_function(nullptr));
}

}  // namespace
