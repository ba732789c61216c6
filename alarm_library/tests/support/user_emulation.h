// What a user-space emulator (qemu-user, which runs the arm64 build's suites on an x86-64 machine)
// does not give the tests, found out at run time: a test that needs it skips with the reason these
// return, and runs in full wherever the kernel gives it, emulated or not.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace Corvale::Testing {

// Empty when /proc/<pid>/task/<tid>/syscall shows this program's system call numbers; otherwise why
// not. A thread reading its own file is inside read(2), so the file must name SYS_read: under
// qemu-user it names the host's call that stands in for it (read is 63 on arm64, 0 on x86-64).
inline std::string syscall_numbers_unseen() {
    const std::string path = "/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/syscall";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return path + " cannot be opened: " + std::strerror(errno);
    char text[256] = {};
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return path + " cannot be read";
    const long shown = std::strtol(text, nullptr, 10);
    if (shown == SYS_read) return "";
    return "the kernel shows this thread, in read(2), in system call " + std::to_string(shown) + ", not " +
           std::to_string(SYS_read) + ": the program runs under an emulator (qemu-user), whose calls are the host's";
}

// Empty when the kernel can start the program at path (execve); otherwise why not. Under qemu-user
// without a binfmt_misc handler for the program's architecture, execve fails with ENOEXEC. The
// program is stopped as soon as it has started.
inline std::string program_cannot_start(const std::string& path) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("pipe2 failed: ") + std::strerror(errno);
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::string("fork failed: ") + std::strerror(errno);
    }
    if (child == 0) {
        ::close(fds[0]);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        // The write end closes with a successful execve; it carries errno when the call fails.
        char* const arguments[] = {const_cast<char*>(path.c_str()), nullptr};
        ::execv(path.c_str(), arguments);
        const int error = errno;
        [[maybe_unused]] const ssize_t put = ::write(fds[1], &error, sizeof error);
        _exit(127);
    }
    ::close(fds[1]);
    int error = 0;
    ssize_t got;
    do {
        got = ::read(fds[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(fds[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof error)) return "";
    std::string reason = path + " cannot be started: " + std::strerror(error);
    if (error == ENOEXEC) {
        reason += " (the kernel has no handler for its architecture: the tests run under an emulator, "
                  "qemu-user, without binfmt_misc)";
    }
    return reason;
}

}  // namespace Corvale::Testing
