// A host that closes the library's descriptors and opens its own under their numbers: the
// descriptors a test finds the probe holding, and the host's files, pipes and event descriptors
// that take their numbers.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace Corvale::Testing {

// The process's open descriptors, without the one that lists them.
inline std::set<int> open_descriptors() {
    std::set<int> fds;
    DIR* listing = ::opendir("/proc/self/fd");
    if (listing == nullptr) return fds;
    while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] != '.') fds.insert(std::atoi(entry->d_name));
    }
    fds.erase(::dirfd(listing));
    ::closedir(listing);
    return fds;
}

// The descriptors in after that are not in before.
inline std::set<int> new_descriptors(const std::set<int>& before, const std::set<int>& after) {
    std::set<int> added;
    for (const int fd : after) {
        if (!before.contains(fd)) added.insert(fd);
    }
    return added;
}

// What /proc/self/fd shows fd to be: a path, "pipe:[…]", "anon_inode:inotify", "anon_inode:[eventpoll]".
inline std::string descriptor_target(int fd) {
    std::error_code failed;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), failed).string();
}

inline bool is_anonymous(int fd) { return descriptor_target(fd).starts_with("anon_inode:"); }

// One of the host's own descriptors, kept with what it was made as, so that the test can tell
// afterwards whether the library read it or closed it.
class Host_Descriptor {
  public:
    enum class Kind {
        pid_file,    // a regular file holding "4242\n", which parses as a number
        pipe,        // the non-blocking read end of a pipe with "host\n" waiting in it
        counter,     // a non-blocking eventfd holding 5, which a read would take
        event_loop,  // an epoll instance with a ready eventfd registered under data 77
    };

    // Makes the descriptor and puts it under number fd, closing what was there, as a host that
    // closed fd and then opened its own would have it. Returns false when it cannot be made.
    bool take_number(Kind made_as, int fd) {
        kind = made_as;
        number = fd;
        int made = -1;
        switch (kind) {
            case Kind::pid_file:
                made = ::memfd_create("host-pid-file", 0);
                if (made < 0 || ::write(made, "4242\n", 5) != 5) return false;
                break;
            case Kind::pipe: {
                // Non-blocking, so that a library that read it would take the text rather than hang
                // the test.
                int ends[2];
                if (::pipe2(ends, O_NONBLOCK) != 0) return false;
                made = ends[0];
                writer = ends[1];
                if (::write(writer, "host\n", 5) != 5) return false;
                break;
            }
            case Kind::counter:
                made = ::eventfd(5, EFD_NONBLOCK);
                break;
            case Kind::event_loop: {
                made = ::epoll_create1(0);
                ready = ::eventfd(1, EFD_NONBLOCK);
                epoll_event readable{};
                readable.events = EPOLLIN;
                readable.data.u64 = 77;
                if (made < 0 || ready < 0 || ::epoll_ctl(made, EPOLL_CTL_ADD, ready, &readable) != 0)
                    return false;
                break;
            }
        }
        if (made < 0 || ::dup2(made, fd) != fd) return false;
        ::close(made);
        struct stat about {};
        if (::fstat(fd, &about) != 0) return false;
        device = about.st_dev;
        inode = about.st_ino;
        target_at_start = descriptor_target(fd);
        return true;
    }

    // Empty when the descriptor is still open, the same object, and holds what was put in it;
    // otherwise what is wrong.
    std::string what_changed() const {
        struct stat about {};
        if (::fstat(number, &about) != 0) return "closed";
        if (about.st_dev != device || about.st_ino != inode) return "replaced";
        if (descriptor_target(number) != target_at_start) return "now " + descriptor_target(number);
        switch (kind) {
            case Kind::pid_file: {
                char text[8] = {};
                if (::pread(number, text, sizeof text, 0) != 5 || std::string_view(text, 5) != "4242\n")
                    return "rewritten";
                break;
            }
            case Kind::pipe: {
                char text[8] = {};
                if (::read(number, text, sizeof text) != 5 || std::string_view(text, 5) != "host\n")
                    return "drained";
                break;
            }
            case Kind::counter: {
                std::uint64_t value = 0;
                if (::read(number, &value, sizeof value) != sizeof value || value != 5)
                    return "counter taken";
                break;
            }
            case Kind::event_loop: {
                epoll_event event{};
                if (::epoll_wait(number, &event, 1, 0) != 1 || event.data.u64 != 77)
                    return "registration lost";
                break;
            }
        }
        return {};
    }

    ~Host_Descriptor() {
        if (number >= 0) ::close(number);
        if (writer >= 0) ::close(writer);
        if (ready >= 0) ::close(ready);
    }

    Kind kind = Kind::pid_file;
    int number = -1;

  private:
    int writer = -1;  // the pipe's write end
    int ready = -1;   // the eventfd the epoll instance holds
    dev_t device = 0;
    ino_t inode = 0;
    std::string target_at_start;
};

inline const char* name_of(Host_Descriptor::Kind kind) {
    switch (kind) {
        case Host_Descriptor::Kind::pid_file:
            return "pid file";
        case Host_Descriptor::Kind::pipe:
            return "pipe";
        case Host_Descriptor::Kind::counter:
            return "eventfd";
        case Host_Descriptor::Kind::event_loop:
            return "epoll instance";
    }
    return "?";
}

}  // namespace Corvale::Testing
