/* A C host linked against Ebbwatch.dll's import library: the loader resolves the three functions by
   name at start-up, through the dllimport declarations of the public header. Exits 0 when every
   result is as documented. */
#include <stdio.h>

#include "ebbwatch/ebbwatch.h"

static int failures;

static void check(int condition, const char* what) {
    if (!condition) {
        printf("FAILED: %s\n", what);
        ++failures;
    }
}

/* Runs on the library's worker thread; the real machine is not short of memory. */
static void on_low_memory(void) {}

int main(void) {
    check(!terminate_ebbwatch(), "terminate_ebbwatch before entrance returns false");
    check(entrance() == 0, "entrance returns 0");
    check(set_call_back_alarm_function(on_low_memory),
          "set_call_back_alarm_function while watching returns true");
    check(terminate_ebbwatch(), "terminate_ebbwatch while watching returns true");
    check(!set_call_back_alarm_function(on_low_memory),
          "set_call_back_alarm_function after terminate_ebbwatch returns false");
    printf("%s\n", failures == 0 ? "linked host: all results as documented" : "linked host: failures");
    return failures == 0 ? 0 : 1;
}
