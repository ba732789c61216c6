// The program's own file and the files beside it, on Windows.
#pragma once

#include <string>
#include <string_view>

// The running program's file path; empty when it cannot be had. Any thread.
std::wstring program_file_path();

// The path of file_name in the folder the program's file is in; empty when that folder is not
// known. Any thread.
std::wstring path_beside_program(std::wstring_view file_name);
