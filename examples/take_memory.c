/* take_memory: takes the memory asked for and holds it for a while, so that a host watching in the
   same memory cgroup (the README's my_host) sees its alarm. Needs no library. POSIX.
   Usage: take_memory MIB SECONDS
   Takes MIB mebibytes, 4 MiB at a time, writing every page so that the memory counts as used, holds
   them for SECONDS and exits 0. It writes nothing to standard output, which stays open until it
   ends: a program reading it (`take_memory 240 2 | ./my_host`, which waits for Enter) ends then
   too. Exits 2 on a wrong command line and 1 when the memory cannot be had. Run it in a
   memory-limited cgroup: outside one it takes the machine's memory. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

enum { kStep_bytes = 4 * 1024 * 1024, kPage_bytes = 4096 };

/* The number in text, or -1 when it is not a whole number from 1 to most. */
static long whole_number(const char* text, long most) {
    char* end = NULL;
    long number = strtol(text, &end, 10);
    return end != text && *end == '\0' && number >= 1 && number <= most ? number : -1;
}

int main(int argc, char** argv) {
    long mebibytes = argc == 3 ? whole_number(argv[1], 1024L * 1024) : -1;
    long seconds = argc == 3 ? whole_number(argv[2], 24L * 3600) : -1;
    if (mebibytes < 0 || seconds < 0) {
        fprintf(stderr, "usage: take_memory MIB SECONDS   (each a whole number above 0)\n");
        return 2;
    }
    long steps = mebibytes / 4 + (mebibytes % 4 != 0);
    for (long step = 0; step < steps; ++step) {
        /* Never freed: the memory is given back when the program ends. */
        char* block = malloc(kStep_bytes);
        if (block == NULL) {
            fprintf(stderr, "take_memory: no memory after %ld MiB\n", step * 4);
            return 1;
        }
        for (size_t offset = 0; offset < kStep_bytes; offset += kPage_bytes) block[offset] = 1;
    }
    fprintf(stderr, "take_memory: holding %ld MiB for %ld s\n", steps * 4, seconds);
    /* sleep returns early only for a signal, which ends the program anyway. */
    for (unsigned left_s = (unsigned)seconds; left_s > 0;) left_s = sleep(left_s);
    return 0;
}
