/* A host that calls entrance and terminate_ebbwatch from a thread with the smallest stack POSIX
   allows (PTHREAD_STACK_MIN, 16 KiB). Prints "watched from a small stack" and exits 0 when both
   calls succeeded there. */
#include <limits.h>
#include <pthread.h>
#include <stdio.h>

#include <ebbwatch/ebbwatch.h>

static int result = 1;

static void* watch_briefly(void* unused) {
    (void)unused;
    if (entrance() == 0 && set_call_back_alarm_function(NULL) && terminate_ebbwatch()) result = 0;
    return NULL;
}

int main(void) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (pthread_attr_setstacksize(&attributes, PTHREAD_STACK_MIN) != 0) return 2;
    pthread_t thread;
    if (pthread_create(&thread, &attributes, watch_briefly, NULL) != 0) return 2;
    pthread_join(thread, NULL);
    if (result == 0) puts("watched from a small stack");
    return result;
}
