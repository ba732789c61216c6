// The program's own file and the files beside it, on POSIX systems.
#pragma once

#include <string>
#include <string_view>

// The running program's file path, from /proc/self/exe; empty when it cannot be read. Any thread.
std::string program_file_path();

// The path of file_name in the folder the program's file is in; empty when that folder is not
// known. Any thread.
std::string path_beside_program(std::string_view file_name);
