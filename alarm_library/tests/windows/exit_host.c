/* A host that starts a watch and then exits the way the mode it is given says; each must end the
   process at once and with exit code 0 (CTest's deadline catches a hang):
     plugin  a plugin DLL starts the watch and stops it from a static destructor (at DLL detach,
             after the system has ended the worker's thread);
     atexit  the host stops it from an atexit handler (before the system ends any thread);
     never   the host never stops it. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <ebbwatch/ebbwatch.h>

static void host_alarm(void) {}

static void stop_watch_at_exit(void) { terminate_ebbwatch(); }

int main(int argc, char** argv) {
    const char* mode = argc == 2 ? argv[1] : "";
    if (strcmp(mode, "plugin") == 0) {
        HMODULE plugin = LoadLibraryW(L"ebbwatch_windows_exit_plugin.dll");
        if (plugin == NULL) {
            fprintf(stderr, "the plugin could not be loaded (error %lu)\n", GetLastError());
            return 2;
        }
        int (*start_plugin_watch)(void) = (int (*)(void))(void (*)(void))GetProcAddress(plugin, "start_plugin_watch");
        if (start_plugin_watch == NULL || start_plugin_watch() != 0) return 3;
    } else if (strcmp(mode, "atexit") == 0 || strcmp(mode, "never") == 0) {
        if (entrance() != 0 || !set_call_back_alarm_function(host_alarm)) return 3;
        if (strcmp(mode, "atexit") == 0) atexit(stop_watch_at_exit);
    } else {
        fprintf(stderr, "usage: %s plugin|atexit|never\n", argv[0]);
        return 2;
    }
    /* Some polls, so that the worker sleeps between them when the process exits. */
    Sleep(50);
    printf("exiting (%s)\n", mode);
    return 0;
}
