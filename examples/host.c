/* An example host: loads Ebbwatch from its own folder, prints one line per alarm until stopped. */
#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "ebbwatch/ebbwatch.h"

static atomic_int alarms_seen;
static volatile sig_atomic_t stop_requested;

/* Runs on the library's worker thread. */
static void on_low_memory(void) {
    int count = atomic_fetch_add(&alarms_seen, 1) + 1;
    printf("low memory: alarm %d\n", count);
    fflush(stdout);
}

static void on_signal(int signal_number) {
    (void)signal_number;
    stop_requested = 1;
}

/* Loads the library from the folder this program lives in, never through a search path. */
static void* load_beside_self(const char* file_name) {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return NULL;
    path[length] = '\0';
    char* slash = strrchr(path, '/');
    if (slash == NULL || (size_t)(slash + 1 - path) + strlen(file_name) >= sizeof path) return NULL;
    strcpy(slash + 1, file_name);
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

int main(int argc, char** argv) {
    /* Optional: stop after this many seconds (0 = until Ctrl-C). */
    long seconds = argc > 1 ? strtol(argv[1], NULL, 10) : 0;

    void* library = load_beside_self("libEbbwatch.so.2");
    if (library == NULL) {
        fprintf(stderr, "cannot load libEbbwatch.so.2 beside this program: %s\n", dlerror());
        return 2;
    }
    /* POSIX's way of turning dlsym's object pointer into a function pointer. */
    int32_t (*start)(void) = NULL;
    bool (*register_alarm)(Alarm_Function) = NULL;
    bool (*stop)(void) = NULL;
    *(void**)&start = dlsym(library, "entrance");
    *(void**)&register_alarm = dlsym(library, "set_call_back_alarm_function");
    *(void**)&stop = dlsym(library, "terminate_ebbwatch");
    if (start == NULL || register_alarm == NULL || stop == NULL) {
        fprintf(stderr, "libEbbwatch lacks one of its three functions\n");
        return 2;
    }

    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    if (start() != 0) return 1;
    register_alarm(on_low_memory);
    printf("watching; Ctrl-C stops\n");
    fflush(stdout);

    time_t until = time(NULL) + seconds;
    while (!stop_requested && (seconds == 0 || time(NULL) < until)) usleep(100 * 1000);
    stop();
    printf("stopped after %d alarm(s)\n", atomic_load(&alarms_seen));
    return 0;
}
