// Test helpers: the export and import tables of a mapped module, a slot of its import table, and
// paths beside the running test program.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace ebbwatch_test {

struct Named_Export {
    std::string name;
    DWORD ordinal = 0;

    bool operator==(const Named_Export&) const = default;
};

struct Export_Table {
    DWORD function_count = 0;  // entries of the export address table, named or not
    std::vector<Named_Export> named;
};

// Reads the export table of a module the loader has mapped. An empty table when it has none.
Export_Table read_export_table(HMODULE module);

// The names of the DLLs a mapped module imports from, as its import table spells them.
std::vector<std::string> read_imported_dll_names(HMODULE module);

// The import-address-table slot through which module calls function_name of dll_name (compared
// without regard to case), or nullptr when module imports no such function.
void** find_import_slot(HMODULE module, std::string_view dll_name, std::string_view function_name);

// Replaces the function behind an import slot for as long as it lives; the slot's page is made
// writable for the store and given back its protection.
class Import_Replacement {
  public:
    Import_Replacement(void** slot, void* replacement);
    Import_Replacement(const Import_Replacement&) = delete;
    Import_Replacement& operator=(const Import_Replacement&) = delete;
    ~Import_Replacement();

  private:
    void** slot;
    void* original;
};

// The full path of file_name in the folder that holds the running program.
std::wstring path_beside_self(std::wstring_view file_name);

}  // namespace ebbwatch_test
