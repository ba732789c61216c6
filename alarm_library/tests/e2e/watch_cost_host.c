/* Starts a watch with the real library and checks what it costs its host: a worker stack of the
   size promised with a guard page beneath, little address space and no malloc arena of the
   worker's own. Prints the figures; exits 1 naming what is wrong, and 77 (a skip) where the kernel
   does not show this program's system calls (an emulator such as qemu-user runs it). */
#define _GNU_SOURCE
#include <dirent.h>
#include <malloc.h>
#include <sched.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "ebbwatch/ebbwatch.h"

/* The alarm function runs on the worker's thread, and hosts are promised this much of its stack. */
#define PROMISED_ALARM_STACK_BYTES (224u * 1024u)
/* The most stack below the worker's wait: the promise, the worker's own frames and rounding, far
   below the 8 MiB of glibc's default stack. */
#define MOST_STACK_BELOW_WAIT_BYTES (512u * 1024u)
/* The most address space a watch may add: its stack and the probe's buffers take some 300 KiB; a
   default stack (8 MiB) or a malloc arena of the worker's own (64 MiB) are far above. */
#define MOST_ADDED_ADDRESS_SPACE_KIB 2048L
/* Waits between polls that the worker must have slept through before the figures are read. */
#define WAITS_BEFORE_READING 3L
#define DEADLINE_S 20

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
/* The sanitizers' run-times replace malloc and map memory of their own for each thread. */
#define ADDRESS_SPACE_CHECKED false
#else
#define ADDRESS_SPACE_CHECKED true
#endif

static bool failed = false;

static void fail(const char* what) {
    printf("FAILED: %s\n", what);
    failed = true;
}

static void never_called(void) {}

/* The number after key in /proc/self/<file> (a "Key:\tvalue" file); -1 when it is missing. */
static long status_field(const char* file, const char* key) {
    FILE* in = fopen(file, "r");
    if (in == NULL) return -1;
    char line[256];
    long value = -1;
    const size_t key_length = strlen(key);
    while (fgets(line, sizeof line, in) != NULL) {
        if (strncmp(line, key, key_length) == 0) value = strtol(line + key_length, NULL, 10);
    }
    fclose(in);
    return value;
}

static int count_entries(const char* folder) {
    DIR* directory = opendir(folder);
    if (directory == NULL) return -1;
    int count = 0;
    for (const struct dirent* entry; (entry = readdir(directory)) != NULL;) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(directory);
    return count;
}

/* glibc's malloc arenas, as malloc_info lists them ("<heap nr=" once an arena). */
static int malloc_arenas(void) {
    char* text = NULL;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (out == NULL) return -1;
    malloc_info(0, out);
    fclose(out);
    int count = 0;
    for (const char* at = text; (at = strstr(at, "<heap nr=")) != NULL; ++at) ++count;
    free(text);
    return count;
}

/* The id of a thread of the process that is not in before (ids, one per line); 0 when none. */
static long new_thread_id(const char* before) {
    DIR* directory = opendir("/proc/self/task");
    if (directory == NULL) return 0;
    long found = 0;
    for (const struct dirent* entry; (entry = readdir(directory)) != NULL;) {
        if (entry->d_name[0] == '.') continue;
        char line[sizeof entry->d_name + 2];
        snprintf(line, sizeof line, "\n%s\n", entry->d_name);
        if (strstr(before, line) == NULL) found = strtol(entry->d_name, NULL, 10);
    }
    closedir(directory);
    return found;
}

static void list_thread_ids(char* ids, size_t size) {
    size_t used = (size_t)snprintf(ids, size, "\n");
    DIR* directory = opendir("/proc/self/task");
    if (directory == NULL) return;
    for (const struct dirent* entry; (entry = readdir(directory)) != NULL && used < size;) {
        if (entry->d_name[0] != '.') used += (size_t)snprintf(ids + used, size - used, "%s\n", entry->d_name);
    }
    closedir(directory);
}

/* The stack pointer of the thread while it is blocked in a system call (from
   /proc/self/task/ID/syscall: number, six arguments, stack pointer, program counter); 0 while it
   runs. */
static uintptr_t blocked_stack_pointer(long thread_id) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%ld/syscall", thread_id);
    FILE* in = fopen(path, "r");
    if (in == NULL) return 0;
    long number = -1;
    unsigned long arguments[6];
    unsigned long stack_pointer = 0;
    const int read = fscanf(in, "%ld %lx %lx %lx %lx %lx %lx %lx", &number, &arguments[0], &arguments[1],
                            &arguments[2], &arguments[3], &arguments[4], &arguments[5], &stack_pointer);
    fclose(in);
    return read == 8 && number >= 0 ? (uintptr_t)stack_pointer : 0;
}

/* Exit status of a skipped test, as CTest's SKIP_RETURN_CODE is set for this program. */
#define SKIPPED_EXIT 77

/* True when the kernel shows this program's system call numbers: a thread reading its own
   /proc/.../syscall is inside read(2). Under qemu-user the file shows the host's calls, and its
   stack pointer is the emulator's, not one of this program's mappings. */
static bool kernel_shows_own_calls(void) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%ld/syscall", (long)syscall(SYS_gettid));
    FILE* in = fopen(path, "r");
    if (in == NULL) return false;
    long number = -1;
    const int read = fscanf(in, "%ld", &number);
    fclose(in);
    if (read == 1 && number == SYS_read) return true;
    printf("SKIPPED: the kernel shows this thread, in read(2), in system call %ld, not %ld: the program "
           "runs under an emulator (qemu-user), whose calls and stack are the host's\n",
           number, (long)SYS_read);
    return false;
}

/* The mapping of /proc/self/maps that holds address: its start and its permissions ("rw-p"). */
static bool mapping_of(uintptr_t address, uintptr_t* start, char permissions[5]) {
    FILE* in = fopen("/proc/self/maps", "r");
    if (in == NULL) return false;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof line, in) != NULL) {
        unsigned long low = 0;
        unsigned long high = 0;
        if (sscanf(line, "%lx-%lx %4s", &low, &high, permissions) == 3 && low <= address && address < high) {
            *start = (uintptr_t)low;
            found = true;
        }
    }
    fclose(in);
    return found;
}

static bool past(const struct timespec* deadline) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline->tv_sec;
}

int main(void) {
    if (!kernel_shows_own_calls()) return SKIPPED_EXIT;
    const long address_space_before_kib = status_field("/proc/self/status", "VmSize:");
    const long resident_before_kib = status_field("/proc/self/status", "VmRSS:");
    const int descriptors_before = count_entries("/proc/self/fd");
    const int arenas_before = malloc_arenas();
    char threads_before[4096];
    list_thread_ids(threads_before, sizeof threads_before);

    if (entrance() != 0 || !set_call_back_alarm_function(never_called)) {
        fail("no watch started");
        return 1;
    }
    const long worker = new_thread_id(threads_before);
    if (worker == 0) {
        fail("no worker thread");
        return 1;
    }
    /* The figures are read once the worker has polled a few times and sleeps again. */
    char switches_file[64];
    snprintf(switches_file, sizeof switches_file, "/proc/self/task/%ld/status", worker);
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += DEADLINE_S;
    uintptr_t stack_pointer = 0;
    while (status_field(switches_file, "voluntary_ctxt_switches:") < WAITS_BEFORE_READING ||
           (stack_pointer = blocked_stack_pointer(worker)) == 0) {
        if (past(&deadline)) {
            fail("the worker was never seen waiting between polls");
            return 1;
        }
        sched_yield();
    }

    const long added_address_space_kib =
        status_field("/proc/self/status", "VmSize:") - address_space_before_kib;
    const long added_resident_kib = status_field("/proc/self/status", "VmRSS:") - resident_before_kib;
    const int added_descriptors = count_entries("/proc/self/fd") - descriptors_before;
    const int arenas_after = malloc_arenas();

    uintptr_t stack_low = 0;
    char permissions[5] = "";
    uintptr_t below_stack = 0;
    char below_permissions[5] = "";
    if (!mapping_of(stack_pointer, &stack_low, permissions)) {
        fail("the worker's stack is not in /proc/self/maps");
        return 1;
    }
    if (!mapping_of(stack_low - 1, &below_stack, below_permissions)) strcpy(below_permissions, "none");
    const uintptr_t stack_below_wait_bytes = stack_pointer - stack_low;

    printf("address space +%ld KiB, resident +%ld KiB, descriptors +%d, malloc arenas %d then %d\n",
           added_address_space_kib, added_resident_kib, added_descriptors, arenas_before, arenas_after);
    printf("worker stack: %lu KiB below its wait between polls, then a page mapped %s\n",
           (unsigned long)(stack_below_wait_bytes / 1024), below_permissions);

    if (stack_below_wait_bytes < PROMISED_ALARM_STACK_BYTES)
        fail("less stack than the alarm function is promised");
    if (stack_below_wait_bytes > MOST_STACK_BELOW_WAIT_BYTES)
        fail("a stack far larger than the worker needs");
    if (strcmp(below_permissions, "---p") != 0) fail("no guard page below the worker's stack");
    if (ADDRESS_SPACE_CHECKED) {
        if (added_address_space_kib > MOST_ADDED_ADDRESS_SPACE_KIB)
            fail("the watch takes too much address space");
        if (arenas_after != arenas_before) fail("the worker's thread has a malloc arena of its own");
    } else {
        printf("address space and arenas not checked: a sanitizer's run-time owns them\n");
    }
    if (!terminate_ebbwatch()) fail("terminate_ebbwatch found no watch");
    return failed ? 1 : 0;
}
