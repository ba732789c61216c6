/* A C host that loads Ebbwatch.dll from its own folder, binds its three functions by name and
   drives a watch through its whole life. Exits 0 when every result is as documented. */
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

#include "ebbwatch/ebbwatch.h"

typedef int32_t (*Entrance)(void);
typedef bool (*Set_Alarm)(Alarm_Function);
typedef bool (*Terminate)(void);

static int failures;

static void check(int condition, const char* what) {
    if (!condition) {
        printf("FAILED: %s\n", what);
        ++failures;
    }
}

/* Runs on the library's worker thread; the real machine is not short of memory. */
static void on_low_memory(void) {}

/* GetProcAddress's placeholder type converts to any function pointer through void (*)(void). */
typedef void (*Any_Function)(void);

/* Loads file_name from the folder of this program only. NULL when it cannot. */
static HMODULE load_beside_self(const wchar_t* file_name) {
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(NULL, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return NULL;
    wchar_t* slash = wcsrchr(path, L'\\');
    if (slash == NULL) return NULL;
    if ((size_t)(slash + 1 - path) + wcslen(file_name) >= MAX_PATH) return NULL;
    wcscpy(slash + 1, file_name);
    return LoadLibraryW(path);
}

int main(void) {
    HMODULE library = load_beside_self(L"Ebbwatch.dll");
    if (library == NULL) {
        printf("FAILED: cannot load Ebbwatch.dll beside this program, error %lu\n", GetLastError());
        return 1;
    }
    Entrance start_watch = (Entrance)(Any_Function)GetProcAddress(library, "entrance");
    Set_Alarm register_alarm =
        (Set_Alarm)(Any_Function)GetProcAddress(library, "set_call_back_alarm_function");
    Terminate stop_watch = (Terminate)(Any_Function)GetProcAddress(library, "terminate_ebbwatch");
    if (start_watch == NULL || register_alarm == NULL || stop_watch == NULL) {
        printf(
            "FAILED: Ebbwatch.dll lacks one of entrance, set_call_back_alarm_function, terminate_ebbwatch\n");
        return 1;
    }

    check(!register_alarm(on_low_memory), "set_call_back_alarm_function before entrance returns false");
    check(!stop_watch(), "terminate_ebbwatch before entrance returns false");
    check(start_watch() == 0, "entrance returns 0");
    check(start_watch() == 0, "a second entrance while watching returns 0");
    check(register_alarm(on_low_memory), "set_call_back_alarm_function while watching returns true");
    check(register_alarm(NULL), "clearing the alarm function returns true");
    check(register_alarm(on_low_memory), "registering it again returns true");
    check(stop_watch(), "terminate_ebbwatch while watching returns true");
    check(!stop_watch(), "a second terminate_ebbwatch returns false");
    check(!register_alarm(on_low_memory),
          "set_call_back_alarm_function after terminate_ebbwatch returns false");
    check(start_watch() == 0, "entrance after terminate_ebbwatch starts a new watch");
    check(stop_watch(), "terminate_ebbwatch ends the new watch");

    printf("%s\n", failures == 0 ? "c host: all results as documented" : "c host: failures");
    return failures == 0 ? 0 : 1;
}
