// Making, measuring and removing a memory-limited child cgroup.
#include "memory_cgroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "text_fields.h"

namespace Corvale::Testing {

namespace {

using Platform::Cgroup_Version;

// Makes a child memory cgroup with a limit, reads its headroom from the kernel's control files,
// and removes it at the end. make finds the process's own cgroup, picks a parent, creates the
// folder and sets the limit; folder_ then marks ownership, and an empty one means there is nothing
// to remove. The hierarchy version stored by make selects the control file names everywhere else.
// A file that cannot be opened reads as empty text.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

bool write_control_file(const std::string& path, const std::string& text) {
    // Without O_CREAT a missing control file is an error, which make relies on to reject a parent.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

std::optional<Memory_Cgroup> Memory_Cgroup::make(std::uint64_t limit_bytes, const std::string& name_prefix,
                                                 std::string& why_not) {
    const auto own = Platform::find_memory_cgroup("/proc", "");
    if (own.version == Cgroup_Version::none) {
        why_not = "no memory cgroup hierarchy is mounted";
        return std::nullopt;
    }
    Memory_Cgroup cgroup;
    cgroup.version_ = own.version;
    const std::string name = "/" + name_prefix + "-" + std::to_string(getpid());
    if (own.version == Cgroup_Version::v1) {
        cgroup.folder_ = own.folder + name;
        if (::mkdir(cgroup.folder_.c_str(), 0755) != 0) {
            why_not = "cannot create " + cgroup.folder_ + ": " + std::strerror(errno);
            // The folder was not made here and may belong to someone else, so the destructor must
            // not remove it.
            cgroup.folder_.clear();
            return std::nullopt;
        }
    } else {
        // Nearest first: for a folder of /a/b under the mount point, the candidates are /a/b, /a
        // and the mount point itself. A process already at the mount point has just that one.
        std::vector<std::string> parents{own.folder};
        if (own.folder.size() > own.mount_point.size()) {
            parents.push_back(own.folder.substr(0, own.folder.rfind('/')));
            parents.push_back(own.mount_point);
        }
        for (const std::string& parent : parents) {
            // A child has memory files only if its parent's subtree_control lists the controller,
            // so a parent that neither lists it nor accepts it is passed over before mkdir.
            if (read_text(parent + "/cgroup.subtree_control").find("memory") == std::string::npos &&
                !write_control_file(parent + "/cgroup.subtree_control", "+memory")) {
                continue;
            }
            if (::mkdir((parent + name).c_str(), 0755) == 0) {
                cgroup.folder_ = parent + name;
                break;
            }
        }
        if (cgroup.folder_.empty()) {
            why_not = "cannot make a cgroup with the memory controller at or above " + own.folder;
            return std::nullopt;
        }
    }
    // From here folder_ is set, so a failed return also removes the new cgroup through the
    // destructor.
    if (!write_control_file(cgroup.limit_file(), std::to_string(limit_bytes))) {
        why_not = "cannot set a memory limit on " + cgroup.folder_;
        return std::nullopt;
    }
    // Swap would let a member grow past the limit without the headroom shrinking.
    write_control_file(
        cgroup.folder_ + (own.version == Cgroup_Version::v1 ? "/memory.swappiness" : "/memory.swap.max"),
        "0");
    return cgroup;
}

// Emptying the source hands over the duty to remove the folder. Otherwise the local in make would
// delete the cgroup as it is returned.
Memory_Cgroup::Memory_Cgroup(Memory_Cgroup&& other) noexcept
    : version_(other.version_), folder_(std::move(other.folder_)) {
    other.folder_.clear();
}

// rmdir fails while the cgroup has members, so processes put in it must exit first. It is tried up
// to 100 times, 10 ms apart, about a second in all, and then given up silently.
Memory_Cgroup::~Memory_Cgroup() {
    // The kernel may take a moment to let go of an exited member.
    for (int attempt = 0; !folder_.empty() && attempt < 100; ++attempt) {
        if (::rmdir(folder_.c_str()) == 0 || errno == ENOENT) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string Memory_Cgroup::usage_file() const {
    return folder_ + (version_ == Cgroup_Version::v1 ? "/memory.usage_in_bytes" : "/memory.current");
}

std::string Memory_Cgroup::limit_file() const {
    return folder_ + (version_ == Cgroup_Version::v1 ? "/memory.limit_in_bytes" : "/memory.max");
}

// With a limit of 1024 MiB, usage of 300 MiB and 100 MiB of inactive file cache, 200 MiB count as
// used and 824 MiB are available. Empty when any of the three figures cannot be had.
std::optional<std::uint64_t> Memory_Cgroup::available_bytes() const {
    const auto limit = Platform::parse_u64(read_text(limit_file()));
    const auto usage = Platform::parse_u64(read_text(usage_file()));
    const auto inactive =
        Platform::find_field(read_text(folder_ + "/memory.stat"),
                             version_ == Cgroup_Version::v1 ? "total_inactive_file " : "inactive_file ");
    if (!limit || !usage || !inactive) return std::nullopt;
    // The figures come from separate reads and can disagree, so both subtractions stop at zero
    // instead of wrapping to a huge unsigned value.
    const std::uint64_t used = *usage > *inactive ? *usage - *inactive : 0;
    return used < *limit ? *limit - used : 0;
}

}  // namespace Corvale::Testing
