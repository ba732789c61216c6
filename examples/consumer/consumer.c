/* A host built against an installed Ebbwatch (CMake package or pkg-config): links the library,
   starts a watch, registers an alarm function, stops the watch. Prints one line; exits 0 when every
   result is as documented. */
#include <stdio.h>
#include <string.h>

#include <ebbwatch/ebbwatch.h>

#if EBBWATCH_VERSION_MAJOR != 2
#error "this host is written for Ebbwatch 2.x"
#endif

/* Runs on the library's worker thread. */
static void on_low_memory(void) { puts("consumer: low memory"); }

int main(void) {
    char version[32];
    snprintf(version, sizeof version, "%d.%d.%d", EBBWATCH_VERSION_MAJOR, EBBWATCH_VERSION_MINOR,
             EBBWATCH_VERSION_PATCH);
    if (strcmp(version, EBBWATCH_VERSION_STRING) != 0) {
        fprintf(stderr, "consumer: version macros disagree: %s, %s\n", version, EBBWATCH_VERSION_STRING);
        return 1;
    }
    if (set_call_back_alarm_function(on_low_memory)) {
        fputs("consumer: registering before entrance succeeded\n", stderr);
        return 1;
    }
    if (entrance() != 0 || !set_call_back_alarm_function(on_low_memory) || !terminate_ebbwatch()) {
        fputs("consumer: a watch could not be started, given its function and stopped\n", stderr);
        return 1;
    }
    if (terminate_ebbwatch()) {
        fputs("consumer: a second terminate_ebbwatch succeeded\n", stderr);
        return 1;
    }
    printf("consumer: Ebbwatch %s works as documented\n", EBBWATCH_VERSION_STRING);
    return 0;
}
