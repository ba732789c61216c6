/* A host for the MSVC ABI, linked against Ebbwatch.lib by lld-link (or link.exe): no C run-time,
   only kernel32, so it builds on any machine with clang and lld. Exits 0 when every result of
   the three functions is as documented, and says so on standard output. */
#include <stddef.h>

#include <ebbwatch/ebbwatch.h>

typedef void* Handle;
__declspec(dllimport) Handle __stdcall GetStdHandle(unsigned long std_handle);
__declspec(dllimport) int __stdcall WriteFile(Handle file, const void* buffer, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int exit_code);

#define STD_OUTPUT_HANDLE ((unsigned long)-11)

static void say(const char* text) {
    unsigned long length = 0;
    while (text[length] != '\0') ++length;
    unsigned long written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, NULL);
}

static void on_low_memory(void) {}

/* The program's entry point (/entry:host_main). */
void host_main(void) {
    int documented = !set_call_back_alarm_function(on_low_memory) && entrance() == 0 &&
                     set_call_back_alarm_function(on_low_memory) && terminate_ebbwatch() &&
                     !terminate_ebbwatch();
    say(documented ? "msvc_host: Ebbwatch " EBBWATCH_VERSION_STRING " works as documented\n"
                   : "msvc_host: a result differs from the documented one\n");
    ExitProcess(documented ? 0 : 1);
}
