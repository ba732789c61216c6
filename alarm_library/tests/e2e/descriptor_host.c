/* A host that closes every descriptor above 2 once the watch runs, as daemons and sandboxes do, and
   opens 18 of its own, which take the freed numbers. The watch must end with "Failed to retrieve
   memory status." (its sources are gone) and must neither read nor close any of the host's
   descriptors. Usage: ebbwatch_descriptor_host files|event_loop|same_file|same_files
   files: regular files holding "4242\n", as a pid file does, under every number.
   same_file: /dev/null under the lowest number, then /proc/meminfo again under the number the
   library had it on: the same device and inode as the library's own, which must not be closed.
   same_files: under every number where the library had a file, the same file opened again by the
   host without close-on-exec, as a daemon reopens its own /proc and cgroup files: the watch may go
   on reading them, but terminate_ebbwatch must close none, since the library's own are
   close-on-exec.
   event_loop: where the watch had its inotify descriptor a blocking eventfd, which a read would
   hang on, and where it had its epoll instance an epoll instance of the host's; files elsewhere.
   The library's output comes back to the host through a pipe on its standard input; the host's
   own report goes to standard error. Exits 0 when all went well. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "ebbwatch/ebbwatch.h"

enum { kHostDescriptors = 18, kHighestClosed = 1023, kMostDescriptors = 64 };
/* The watch checks its files once a second; a host that waits far longer has seen it fail. */
static const int kMessageDeadline_ms = 15000;
/* Ends a host whose watch hangs (a read of the blocking eventfd), so the test fails, not hangs. */
static const unsigned kHostDeadline_s = 40;
static const char kGoneLine[] = "Failed to retrieve memory status.\n";

enum Kind { pid_file, counter, event_loop, same_file };
enum { kLongestPath = 256 };
struct Host_Descriptor {
    int number;
    enum Kind kind;
    dev_t device;
    ino_t inode;
};

/* ThreadSanitizer sees the host close descriptors while the worker reads them: that race is what
   this host plays, so races with its own code are not reported. Ignored without ThreadSanitizer. */
const char* __tsan_default_suppressions(void);
const char* __tsan_default_suppressions(void) { return "race:descriptor_host.c\n"; }

static void note_alarm(void) {}

/* The path each descriptor above 2 that is a file has, as /proc/self/fd shows it; "" for others. */
static char library_paths[kMostDescriptors][kLongestPath];

/* What each descriptor above 2 is, as /proc/self/fd shows it: 'i' inotify, 'e' epoll,
   'm' /proc/meminfo, 'o' other. */
static void library_descriptors(char kinds[kMostDescriptors]) {
    memset(kinds, 0, kMostDescriptors);
    memset(library_paths, 0, sizeof library_paths);
    DIR* listing = opendir("/proc/self/fd");
    if (listing == NULL) return;
    struct dirent* entry;
    while ((entry = readdir(listing)) != NULL) {
        const int fd = atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd <= 2 || fd >= kMostDescriptors || fd == dirfd(listing)) continue;
        char path[64];
        char target[128] = {0};
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        if (readlink(path, target, sizeof target - 1) < 0) continue;
        kinds[fd] = strcmp(target, "anon_inode:inotify") == 0       ? 'i'
                    : strcmp(target, "anon_inode:[eventpoll]") == 0 ? 'e'
                    : strcmp(target, "/proc/meminfo") == 0          ? 'm'
                                                                    : 'o';
        if (target[0] == '/') snprintf(library_paths[fd], kLongestPath, "%s", target);
    }
    closedir(listing);
}

/* A pid file, its offset back at the start: a read(2) of it would move it. */
static int open_pid_file(void) {
    const int fd = memfd_create("host-pid-file", 0);
    if (fd >= 0 && (write(fd, "4242\n", 5) != 5 || lseek(fd, 0, SEEK_SET) != 0)) return -1;
    return fd;
}

/* Where the host's own descriptors are made before they take their numbers: far above the
   library's, so that making them takes no number the test asserts about. */
enum { kStagingFloor = 512 };

/* fd moved to the lowest free number at or above kStagingFloor; -1 when it cannot be. */
static int staged(int fd) {
    if (fd < 0) return -1;
    const int high = fcntl(fd, F_DUPFD, kStagingFloor);
    close(fd);
    return high;
}

/* Which of the host's numbers placed() gives their descriptors. */
enum Placing { Library_Free, Library_Held, Library_Held_Or_Not };

/* dup2s each staged descriptor made[i] onto host[i].number, when that number is of the kind asked
   for (held by the library as library_kinds says, or not), records its device and inode, and
   closes the staged copy; false when one cannot be placed. */
static bool placed(struct Host_Descriptor* host, int* made, int count, const char* library_kinds,
                   enum Placing which) {
    for (int i = 0; i < count; ++i) {
        const int number = host[i].number;
        const bool held = number < kMostDescriptors && library_kinds[number] != 0;
        if ((which == Library_Free && held) || (which == Library_Held && !held)) continue;
        struct stat about;
        if (made[i] < 0 || dup2(made[i], number) != number || fstat(number, &about) != 0) {
            fprintf(stderr, "descriptor %d of the host's own could not be placed\n", number);
            return false;
        }
        close(made[i]);
        made[i] = -1;
        host[i].device = about.st_dev;
        host[i].inode = about.st_ino;
    }
    return true;
}

/* Closes every descriptor from 3 to kHighestClosed but the host's and those in kept. */
static void close_all_but(const struct Host_Descriptor* host, int count, const int* kept, int kept_count) {
    for (int fd = 3; fd <= kHighestClosed; ++fd) {
        bool keep = false;
        for (int i = 0; i < count && !keep; ++i) keep = fd == host[i].number;
        for (int i = 0; i < kept_count && !keep; ++i) keep = fd == kept[i];
        if (!keep) close(fd);
    }
}

/* Reads the library's output from standard input until the line that ends the watch; false when
   the deadline passes first. */
static bool wait_for_gone_line(char* output, size_t capacity) {
    size_t used = 0;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        output[used] = '\0';
        if (strstr(output, kGoneLine) != NULL) return true;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long waited_ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (waited_ms >= kMessageDeadline_ms || used + 1 >= capacity) return false;
        struct pollfd input = {STDIN_FILENO, POLLIN, 0};
        if (poll(&input, 1, (int)(kMessageDeadline_ms - waited_ms)) <= 0) continue;
        const ssize_t got = read(STDIN_FILENO, output + used, capacity - 1 - used);
        if (got <= 0) return false;
        used += (size_t)got;
    }
}

int main(int argc, char** argv) {
    if (argc != 2 || (strcmp(argv[1], "files") != 0 && strcmp(argv[1], "event_loop") != 0 &&
                      strcmp(argv[1], "same_file") != 0 && strcmp(argv[1], "same_files") != 0)) {
        return 2;
    }
    const bool as_event_loop = strcmp(argv[1], "event_loop") == 0;
    const bool as_same_file = strcmp(argv[1], "same_file") == 0;
    const bool as_same_files = strcmp(argv[1], "same_files") == 0;
    alarm(kHostDeadline_s);

    /* The library writes to standard output: a pipe, read back on standard input. */
    int output_pipe[2];
    if (pipe(output_pipe) != 0 || dup2(output_pipe[0], STDIN_FILENO) < 0 ||
        dup2(output_pipe[1], STDOUT_FILENO) < 0) {
        return 3;
    }
    close(output_pipe[0]);
    close(output_pipe[1]);

    if (entrance() != 0 || !set_call_back_alarm_function(note_alarm)) {
        fprintf(stderr, "the watch did not start\n");
        return 3;
    }
    char library_kinds[kMostDescriptors];
    library_descriptors(library_kinds);
    fprintf(stderr, "the library's descriptors:");
    for (int fd = 3; fd < kMostDescriptors; ++fd) {
        if (library_kinds[fd] != 0)
            fprintf(stderr, " %d%s", fd,
                    library_kinds[fd] == 'i'   ? " (inotify)"
                    : library_kinds[fd] == 'e' ? " (epoll)"
                                               : "");
    }
    fprintf(stderr, "\n");

    /* Some 25 polls go by, the first of them a check of the watch's files; then the daemon's
       start-up: every descriptor above 2 closed, its own under the numbers from 3 up.
       Each number changes hands in one dup2 and is never free in between: the worker may open a
       descriptor at any moment (a console line, a failed read's search for its cgroup), and an open
       would take the lowest free number, one the host then expects for its own. */
    const struct timespec polls = {0, 250 * 1000 * 1000};
    nanosleep(&polls, NULL);
    struct Host_Descriptor host[kHostDescriptors];
    int meminfo_number = -1;
    for (int fd = 3; fd < kMostDescriptors; ++fd) {
        if (library_kinds[fd] == 'm') meminfo_number = fd;
    }
    int host_count = as_same_file ? 2 : kHostDescriptors;
    if (as_same_files) {
        int made[kHostDescriptors];
        host_count = 0;
        for (int fd = 3; fd < kMostDescriptors && host_count < kHostDescriptors; ++fd) {
            if (library_paths[fd][0] == '\0') continue;
            made[host_count] = staged(open(library_paths[fd], O_RDONLY));
            host[host_count++] = (struct Host_Descriptor){fd, same_file, 0, 0};
        }
        fprintf(stderr, "the host opened %d of the library's files again under their numbers\n", host_count);
        if (host_count == 0 || !placed(host, made, host_count, library_kinds, Library_Held_Or_Not)) return 3;
    }
    if (as_same_file) {
        /* /dev/null under the lowest number, then /proc/meminfo under the library's. */
        if (meminfo_number < 0 || meminfo_number == 3) {
            fprintf(stderr, "the library had /proc/meminfo under %d\n", meminfo_number);
            return 3;
        }
        int made[2] = {staged(open("/dev/null", O_RDONLY)), staged(open("/proc/meminfo", O_RDONLY))};
        host[0] = (struct Host_Descriptor){3, same_file, 0, 0};
        host[1] = (struct Host_Descriptor){meminfo_number, same_file, 0, 0};
        if (!placed(host, made, 2, library_kinds, Library_Held_Or_Not)) return 3;
        close_all_but(host, 2, NULL, 0);
        fprintf(stderr, "the host's /dev/null is 3, its /proc/meminfo %d\n", meminfo_number);
    }
    /* The event loop's epoll instance watches a pipe with something in it. */
    if (!as_same_file && !as_same_files) {
        int ready[2];
        int made[kHostDescriptors];
        if (pipe(ready) != 0 || (ready[0] = staged(ready[0])) < 0 || (ready[1] = staged(ready[1])) < 0 ||
            write(ready[1], "x", 1) != 1) {
            return 3;
        }
        for (int i = 0; i < host_count; ++i) {
            const int number = 3 + i;
            const char was = number < kMostDescriptors ? library_kinds[number] : 0;
            enum Kind kind = pid_file;
            if (as_event_loop && was == 'i') kind = counter;
            if (as_event_loop && was == 'e') kind = event_loop;
            made[i] = staged(kind == counter      ? eventfd(0, 0)
                             : kind == event_loop ? epoll_create1(0)
                                                  : open_pid_file());
            struct epoll_event readable = {.events = EPOLLIN, .data.u64 = 77};
            if (made[i] < 0 || (kind == event_loop && epoll_ctl(made[i], EPOLL_CTL_ADD, ready[0], &readable) != 0))
                return 3;
            host[i] = (struct Host_Descriptor){number, kind, 0, 0};
        }
        /* The numbers the library does not hold go first, and every other descriptor above the
           host's is closed while the library's reads still succeed and it opens nothing; then the
           library's numbers, after which descriptors of its own can only land above them. */
        if (!placed(host, made, host_count, library_kinds, Library_Free)) return 3;
        int kept[kHostDescriptors + 2] = {ready[0], ready[1]};
        for (int i = 0; i < host_count; ++i) kept[2 + i] = made[i];
        close_all_but(host, host_count, kept, 2 + host_count);
        if (!placed(host, made, host_count, library_kinds, Library_Held)) return 3;
    }

    int failures = 0;
    char output[4096];
    /* With its files open again under its numbers the watch may read on: only the stop is waited for. */
    if (!as_same_files && !wait_for_gone_line(output, sizeof output)) {
        fprintf(stderr, "the watch did not end with \"%.*s\"; it wrote \"%s\"\n", (int)strlen(kGoneLine) - 1,
                kGoneLine, output);
        ++failures;
    }
    if (!terminate_ebbwatch()) {
        fprintf(stderr, "terminate_ebbwatch found no watch\n");
        ++failures;
    }

    for (int i = 0; i < host_count; ++i) {
        const struct Host_Descriptor* d = &host[i];
        struct stat about;
        const char* wrong = NULL;
        char text[8] = {0};
        uint64_t value = 0;
        struct epoll_event event;
        if (fstat(d->number, &about) != 0 || fcntl(d->number, F_GETFD) < 0) {
            wrong = "closed";
        } else if (about.st_dev != d->device || about.st_ino != d->inode) {
            wrong = "replaced";
        } else if (d->kind == pid_file &&
                   (pread(d->number, text, sizeof text, 0) != 5 || memcmp(text, "4242\n", 5) != 0)) {
            wrong = "rewritten";
        } else if (d->kind == pid_file && lseek(d->number, 0, SEEK_CUR) != 0) {
            wrong = "read (its offset moved)";
        } else if (d->kind == counter &&
                   (write(d->number, &(uint64_t){1}, sizeof value) != sizeof value ||
                    read(d->number, &value, sizeof value) != sizeof value || value != 1)) {
            wrong = "read (its count changed)";
        } else if (d->kind == event_loop &&
                   (epoll_wait(d->number, &event, 1, 0) != 1 || event.data.u64 != 77)) {
            wrong = "changed (its registration is gone)";
        }
        if (wrong != NULL) {
            fprintf(stderr, "the host's descriptor %d (%s) was %s\n", d->number,
                    d->kind == pid_file    ? "pid file"
                    : d->kind == counter   ? "eventfd"
                    : d->kind == same_file ? "a file the library had open too"
                                           : "epoll instance",
                    wrong);
            ++failures;
        }
    }
    fprintf(stderr, "%s: %d failures\n", argv[1], failures);
    return failures == 0 ? 0 : 1;
}
