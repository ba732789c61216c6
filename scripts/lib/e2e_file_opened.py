#!/usr/bin/env python3
"""Waits for a file to be opened, for scripts/lib/e2e_keyboard_linux.sh: tells a press of "Start test",
which loads the library, from a program that ends a moment later (too soon for its accessibility
events to leave it). The kernel queues the event (inotify), so an open is seen however briefly the
opening process lives.

Usage: e2e_file_opened.py FILE
  prints "ready" once it watches FILE, then "opened" when a process opens it, and exits 0.
Exit status 1 when FILE cannot be watched.
"""
import ctypes
import ctypes.util
import os
import sys

IN_OPEN = 0x00000020  # <sys/inotify.h>


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    descriptor = libc.inotify_init()
    if descriptor < 0 or libc.inotify_add_watch(descriptor, os.fsencode(sys.argv[1]), IN_OPEN) < 0:
        print(f"cannot watch {sys.argv[1]}: {os.strerror(ctypes.get_errno())}", file=sys.stderr)
        return 1
    print("ready", flush=True)
    # The only event asked for is IN_OPEN: whatever the read returns is one.
    os.read(descriptor, 4096)
    print("opened", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
