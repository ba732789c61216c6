// The Win32 backend's program file (program_file.cpp) under wine: the application's name from it,
// and libraries loaded from its folder only.
#include <windows.h>

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "layer_win32.h"

namespace {

TEST(Win32Application, NameIsTheProgramFileWithoutItsExtension) {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring name = path;
    name = name.substr(name.find_last_of(L'\\') + 1);
    name = name.substr(0, name.find_last_of(L'.'));
    EXPECT_EQ(std::wstring(AfxGetApp()->m_pszAppName), name);
}

TEST(Win32Library, LoadsFromTheProgramsFolderOnly) {
    // Ebbwatch.dll is built beside this test; kernel32.dll is found by any search, never beside it.
    Library_Module* library = load_library_beside_program(L"Ebbwatch.dll");
    ASSERT_NE(library, nullptr);
    wchar_t program[MAX_PATH], loaded[MAX_PATH];
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    GetModuleFileNameW(reinterpret_cast<HMODULE>(library), loaded, MAX_PATH);
    std::wstring program_folder = program, loaded_folder = loaded;
    program_folder.erase(program_folder.find_last_of(L'\\'));
    loaded_folder.erase(loaded_folder.find_last_of(L'\\'));
    EXPECT_EQ(_wcsicmp(program_folder.c_str(), loaded_folder.c_str()), 0);
    EXPECT_NE(find_library_function(library, "entrance"), nullptr);
    EXPECT_NE(find_library_function(library, "set_call_back_alarm_function"), nullptr);
    EXPECT_NE(find_library_function(library, "terminate_ebbwatch"), nullptr);
    EXPECT_EQ(find_library_function(library, "Entrance"), nullptr);

    EXPECT_EQ(load_library_beside_program(L"kernel32.dll"), nullptr) << "no search path is used";
    EXPECT_EQ(load_library_beside_program(L"no_such_library.dll"), nullptr);
}

}  // namespace
