/* Loads the library, starts a watch, unloads it and keeps running: the worker must not crash. */
#include <dlfcn.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "ebbwatch/ebbwatch.h"

static void never_low(void) {}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 2;
    }
    int32_t (*start)(void) = NULL;
    bool (*register_alarm)(Alarm_Function) = NULL;
    *(void**)&start = dlsym(library, "entrance");
    *(void**)&register_alarm = dlsym(library, "set_call_back_alarm_function");
    if (start == NULL || register_alarm == NULL || start() != 0 || !register_alarm(never_low)) return 3;
    dlclose(library);

    if (dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) == NULL) {
        fprintf(stderr, "the library was unmapped while its worker runs\n");
        return 4;
    }
    /* Some 30 polls of the worker, with the host's last reference gone. */
    struct timespec pause = {0, 300 * 1000 * 1000};
    nanosleep(&pause, NULL);
    puts("still running");
    return 0;
}
