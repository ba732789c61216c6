// The program's own file, and libraries loaded from beside it, on Windows.
#include "program_file.h"

#include "layer_backend.h"
#include "mfc_layer.h"

std::wstring program_file_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return L"";
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::wstring path_beside_program(std::wstring_view file_name) {
    std::wstring path = program_file_path();
    const size_t folder_end = path.find_last_of(L"\\/");
    if (path.empty() || folder_end == std::wstring::npos) return {};
    path.erase(folder_end + 1);
    return path.append(file_name);
}

std::wstring backend_program_name() {
    std::wstring name = program_file_path();
    name.erase(0, name.find_last_of(L"\\/") + 1);
    const size_t dot = name.find_last_of(L'.');
    if (dot != std::wstring::npos) name.erase(dot);
    return name;
}

Library_Module* load_library_beside_program(const wchar_t* file_name) {
    const std::wstring path = path_beside_program(file_name != nullptr ? file_name : L"");
    if (path.empty()) return nullptr;
    // The full path decides which file is loaded; the library's own imports come from its folder
    // and System32, never from the current directory or the PATH.
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    // Windows 7 without KB2533623 knows no LOAD_LIBRARY_SEARCH_* flags.
    if (module == nullptr && GetLastError() == ERROR_INVALID_PARAMETER)
        module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    return reinterpret_cast<Library_Module*>(module);
}

Library_Function find_library_function(Library_Module* module, const char* name) {
    if (module == nullptr) return nullptr;
    return reinterpret_cast<Library_Function>(GetProcAddress(reinterpret_cast<HMODULE>(module), name));
}
