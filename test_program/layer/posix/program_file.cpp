// The program's own file, and libraries loaded from beside it, on POSIX systems.
#include "program_file.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "mfc_layer.h"

std::string program_file_path() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return {};
    return std::string(path, static_cast<std::size_t>(length));
}

std::string path_beside_program(std::string_view file_name) {
    const std::string program = program_file_path();
    const std::size_t slash = program.rfind('/');
    if (slash == std::string::npos) return {};
    return program.substr(0, slash + 1).append(file_name);
}

Library_Module* load_library_beside_program(const wchar_t* file_name) {
    if (file_name == nullptr || *file_name == L'\0') return nullptr;
    // A plain ASCII file name, no folder: the library is looked for beside the program only.
    std::string narrow_name;
    for (const wchar_t* c = file_name; *c != L'\0'; ++c) {
        if (*c < 0x20 || *c >= 0x7F || *c == L'/') return nullptr;
        narrow_name.push_back(static_cast<char>(*c));
    }
    const std::string path = path_beside_program(narrow_name);
    if (path.empty()) return nullptr;
    return static_cast<Library_Module*>(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
}

Library_Function find_library_function(Library_Module* module, const char* name) {
    if (module == nullptr || name == nullptr) return nullptr;
    void* symbol = dlsym(module, name);
    // POSIX guarantees a function's address survives the trip through dlsym's void*.
    Library_Function function = nullptr;
    static_assert(sizeof function == sizeof symbol);
    std::memcpy(&function, &symbol, sizeof function);
    return function;
}
