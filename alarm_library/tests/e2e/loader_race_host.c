/* A host whose one thread starts and stops the watch over and over while another loads and unloads
   a plugin that calls into the library from its constructor. The library must never wait for the
   loader's lock while it holds a lock of its own that such a constructor waits for: the two threads
   would wait for each other for ever. Usage: ebbwatch_loader_race_host <plugin.so> <seconds>.
   Prints "no deadlock" and exits 0 when both threads finished; a watchdog ends a hung run with
   exit code 3. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <ebbwatch/ebbwatch.h>

static atomic_bool racing = true;
static const char* plugin_path;
static unsigned long watches, loads;

static void* start_and_stop(void* unused) {
    (void)unused;
    while (atomic_load(&racing)) {
        if (entrance() != 0) abort();
        terminate_ebbwatch();
        ++watches;
    }
    return NULL;
}

static void* load_and_unload(void* unused) {
    (void)unused;
    while (atomic_load(&racing)) {
        void* plugin = dlopen(plugin_path, RTLD_NOW | RTLD_LOCAL);
        if (plugin == NULL) {
            fprintf(stderr, "dlopen: %s\n", dlerror());
            abort();
        }
        dlclose(plugin);
        ++loads;
    }
    return NULL;
}

/* Ends a hung run: the threads cannot be joined then. */
static void* watchdog(void* seconds) {
    sleep(*(unsigned*)seconds);
    fprintf(stderr, "deadlock: %lu watches and %lu loads before the threads stopped moving\n", watches, loads);
    _exit(3);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <plugin.so> <seconds>\n", argv[0]);
        return 2;
    }
    plugin_path = argv[1];
    const unsigned race_s = (unsigned)atoi(argv[2]);
    static unsigned watchdog_s;
    watchdog_s = race_s + 60;
    pthread_t starter, loader, guard;
    pthread_create(&guard, NULL, watchdog, &watchdog_s);
    pthread_create(&starter, NULL, start_and_stop, NULL);
    pthread_create(&loader, NULL, load_and_unload, NULL);
    const struct timespec race = {(time_t)race_s, 0};
    nanosleep(&race, NULL);
    atomic_store(&racing, false);
    pthread_join(starter, NULL);
    pthread_join(loader, NULL);
    printf("no deadlock: %lu watches, %lu loads\n", watches, loads);
    return 0;
}
