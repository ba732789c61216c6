// Walks the PE headers of mapped modules for the export, import and seam tests.
#include "pe_image.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace ebbwatch_test {

namespace {

// A module handle from the loader is the address the image is mapped at, so RVAs from the headers
// can be added to it as they are.
const BYTE* image_base(HMODULE module) { return reinterpret_cast<const BYTE*>(module); }

// Checks the DOS header, the NT signature and the 64-bit optional header in that order, as each
// one is found or laid out through the one before. The reference returned points into the mapped
// image, so it holds only while the module stays loaded.
const IMAGE_DATA_DIRECTORY& data_directory(HMODULE module, int entry) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) throw std::runtime_error("no MZ header");
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image_base(module) + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
        throw std::runtime_error("not a 64-bit PE image");
    }
    // The cast turns a negative entry into a huge number, so this one test refuses both ends of
    // the range.
    if (static_cast<DWORD>(entry) >= nt->OptionalHeader.NumberOfRvaAndSizes) {
        throw std::runtime_error("data directory missing");
    }
    return nt->OptionalHeader.DataDirectory[entry];
}

template <typename T>
const T* at_rva(HMODULE module, DWORD rva) {
    return reinterpret_cast<const T*>(image_base(module) + rva);
}

// Passing both end iterators makes a difference in length a mismatch, so "kernel32" does not equal
// "kernel32.dll". The casts to unsigned char are needed because std::tolower is undefined for
// negative char values.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace

Export_Table read_export_table(HMODULE module) {
    const IMAGE_DATA_DIRECTORY& directory = data_directory(module, IMAGE_DIRECTORY_ENTRY_EXPORT);
    Export_Table table;
    if (directory.VirtualAddress == 0 || directory.Size == 0) return table;
    const auto* exports = at_rva<IMAGE_EXPORT_DIRECTORY>(module, directory.VirtualAddress);
    table.function_count = exports->NumberOfFunctions;
    const auto* names = at_rva<DWORD>(module, exports->AddressOfNames);
    // Runs parallel to names, but holds indexes into the address table, not ordinals. Base has to
    // be added: with Base 1, an index of 2 is the export with ordinal 3.
    const auto* name_ordinals = at_rva<WORD>(module, exports->AddressOfNameOrdinals);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        table.named.push_back({at_rva<char>(module, names[i]), exports->Base + name_ordinals[i]});
    }
    return table;
}

std::vector<std::string> read_imported_dll_names(HMODULE module) {
    const IMAGE_DATA_DIRECTORY& directory = data_directory(module, IMAGE_DIRECTORY_ENTRY_IMPORT);
    std::vector<std::string> dll_names;
    if (directory.VirtualAddress == 0) return dll_names;
    // The import table carries no count; a descriptor whose Name is 0 ends it.
    for (const auto* descriptor = at_rva<IMAGE_IMPORT_DESCRIPTOR>(module, directory.VirtualAddress);
         descriptor->Name != 0; ++descriptor) {
        dll_names.emplace_back(at_rva<char>(module, descriptor->Name));
    }
    return dll_names;
}

void** find_import_slot(HMODULE module, std::string_view dll_name, std::string_view function_name) {
    const IMAGE_DATA_DIRECTORY& directory = data_directory(module, IMAGE_DIRECTORY_ENTRY_IMPORT);
    if (directory.VirtualAddress == 0) return nullptr;
    for (const auto* descriptor = at_rva<IMAGE_IMPORT_DESCRIPTOR>(module, directory.VirtualAddress);
         descriptor->Name != 0; ++descriptor) {
        // A match does not end the search: if the function is not found under this descriptor,
        // later ones for the same DLL are still tried.
        if (!equal_ignoring_case(at_rva<char>(module, descriptor->Name), dll_name)) continue;
        // The lookup table keeps the names; the address table beside it was overwritten by the loader.
        const auto* lookup = at_rva<IMAGE_THUNK_DATA64>(module, descriptor->OriginalFirstThunk);
        // The const is cast away because the caller gets this slot to write to. The page itself
        // may still be read-only, which Import_Replacement deals with.
        auto* addresses =
            const_cast<IMAGE_THUNK_DATA64*>(at_rva<IMAGE_THUNK_DATA64>(module, descriptor->FirstThunk));
        // The two tables must advance together: the name at index i in the lookup table belongs to
        // the address at index i.
        for (; lookup->u1.AddressOfData != 0; ++lookup, ++addresses) {
            // An import by ordinal holds a number where the others hold an RVA, so following it as
            // a name would read a wrong address.
            if (IMAGE_SNAP_BY_ORDINAL64(lookup->u1.Ordinal)) continue;
            const auto* by_name =
                at_rva<IMAGE_IMPORT_BY_NAME>(module, static_cast<DWORD>(lookup->u1.AddressOfData));
            if (function_name == reinterpret_cast<const char*>(by_name->Name)) {
                return reinterpret_cast<void**>(&addresses->u1.Function);
            }
        }
    }
    return nullptr;
}

// The slot is read at once to keep the original, so it must not be null; callers check the result
// of find_import_slot first. If the page cannot be made writable, the throw leaves the slot
// unchanged.
Import_Replacement::Import_Replacement(void** import_slot, void* replacement)
    : slot(import_slot), original(*import_slot) {
    DWORD previous_protection = 0;
    if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &previous_protection)) {
        throw std::runtime_error("cannot make the import slot writable");
    }
    *slot = replacement;
    // VirtualProtect fails without a place for the old protection, hence the variable's second
    // use.
    VirtualProtect(slot, sizeof *slot, previous_protection, &previous_protection);
}

// The slot lies inside the module's image, so the module must still be mapped when this runs.
Import_Replacement::~Import_Replacement() {
    DWORD previous_protection = 0;
    if (VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &previous_protection)) {
        *slot = original;
        VirtualProtect(slot, sizeof *slot, previous_protection, &previous_protection);
    }
}

std::wstring path_beside_self(std::wstring_view file_name) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        // On a buffer that is too small the call cuts the path and returns the buffer's size, so
        // only a smaller length means the path is whole. Otherwise the size doubles, from 260 to
        // 520 and so on, and the call is repeated.
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) throw std::runtime_error("GetModuleFileNameW failed");
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    path.erase(path.find_last_of(L"\\/") + 1);
    return path.append(file_name);
}

}  // namespace ebbwatch_test
