// The real library in a memory-limited cgroup made by the test: the alarm comes at the threshold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "memory_probe_linux.h"
#include "memory_test.h"

namespace {

using Corvale::Platform::Cgroup_Version;
using Corvale::Platform::find_field;
using Corvale::Platform::parse_u64;

// Runs a separate program inside a freshly made cgroup with a 256 MiB limit and checks how much
// memory the cgroup had left when that program reported its alarm. The parent makes the cgroup,
// forks, and the child joins it before exec; two pipes then serve as the program's standard input
// and output. The parent reads the report line, samples the kernel's figures, and only then closes
// the input pipe and reaps the child. A machine where no such cgroup can be made skips the test.
constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kLimit_bytes = 256 * kMiB;
constexpr std::uint64_t kStep_bytes = 4 * kMiB;
// Page tables and other kernel memory charged to the cgroup move a little on their own.
constexpr std::uint64_t kSlack_bytes = 2 * kMiB;

// An unreadable file gives the same empty string as an empty one.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Without O_CREAT a missing control file is a failure, not a new file. The value goes out in a
// single write, since the kernel handles each write to a control file as a complete request; a
// short write counts as failure.
bool write_text(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// A child memory cgroup of the test's own, with a limit; removed when destroyed.
class Memory_Cgroup {
public:
    // Empty, with the reason in why_not, where the machine lets the test make none.
    static std::optional<Memory_Cgroup> make(std::uint64_t limit_bytes, std::string& why_not) {
        const auto own = Corvale::Platform::find_memory_cgroup("/proc", "");
        if (own.version == Cgroup_Version::none) {
            why_not = "no memory cgroup hierarchy is mounted";
            return std::nullopt;
        }
        Memory_Cgroup cgroup;
        cgroup.version = own.version;
        // The process id keeps test processes running at the same time from choosing the same
        // folder.
        const std::string name = "/ebbwatch-e2e-" + std::to_string(getpid());
        if (own.version == Cgroup_Version::v1) {
            cgroup.folder = own.folder + name;
            if (::mkdir(cgroup.folder.c_str(), 0755) != 0) {
                why_not = "cannot create " + cgroup.folder + ": " + std::strerror(errno);
                return std::nullopt;
            }
        } else {
            // v2 keeps processes in leaves only: a cgroup that holds this process cannot hand the
            // memory controller to a child, so try its parent and then the root as well.
            std::vector<std::string> parents{own.folder};
            // A longer folder means this process sits below the mount point: /sys/fs/cgroup/a/b
            // adds /sys/fs/cgroup/a and then /sys/fs/cgroup. At the mount point itself there is
            // nothing higher to try.
            if (own.folder.size() > own.mount_point.size()) {
                parents.push_back(own.folder.substr(0, own.folder.rfind('/')));
                parents.push_back(own.mount_point);
            }
            for (const std::string& parent : parents) {
                // The controller is requested only where it is not yet enabled for children. A
                // parent that refuses is passed over, because a folder made there would have no
                // memory.max to set.
                if (read_text(parent + "/cgroup.subtree_control").find("memory") == std::string::npos &&
                    !write_text(parent + "/cgroup.subtree_control", "+memory")) {
                    continue;
                }
                if (::mkdir((parent + name).c_str(), 0755) == 0) {
                    cgroup.folder = parent + name;
                    break;
                }
            }
            if (cgroup.folder.empty()) {
                why_not = "cannot make a cgroup with the memory controller at or above " + own.folder;
                return std::nullopt;
            }
        }
        const std::string limit = std::to_string(limit_bytes);
        const bool limited = own.version == Cgroup_Version::v1
                                 ? write_text(cgroup.folder + "/memory.limit_in_bytes", limit)
                                 : write_text(cgroup.folder + "/memory.max", limit);
        if (!limited) {
            why_not = "cannot set a memory limit on " + cgroup.folder;
            ::rmdir(cgroup.folder.c_str());
            // The folder is already gone here, so the local object's destructor gets ENOENT and
            // returns at once.
            return std::nullopt;
        }
        // Swap would let the child grow past the limit without the headroom shrinking.
        write_text(cgroup.folder + (own.version == Cgroup_Version::v1 ? "/memory.swappiness" : "/memory.swap.max"), "0");
        return cgroup;
    }

    // Emptying the source's folder leaves one owner; otherwise the destructor of the moved-from
    // local in make() would remove the cgroup just handed to the caller.
    Memory_Cgroup(Memory_Cgroup&& other) noexcept : version(other.version), folder(std::move(other.folder)) {
        other.folder.clear();
    }
    Memory_Cgroup& operator=(Memory_Cgroup&&) = delete;
    ~Memory_Cgroup() {
        // The kernel may take a moment to let go of an exited member.
        for (int attempt = 0; !folder.empty() && attempt < 100; ++attempt) {
            // rmdir fails while the cgroup still has members, so it is retried up to 100 times, 10
            // ms apart, about a second in all. A folder that is already gone counts as removed.
            if (::rmdir(folder.c_str()) == 0 || errno == ENOENT) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // limit - (usage - inactive file), as the kernel accounts the cgroup right now.
    std::optional<std::uint64_t> available_bytes() const {
        const bool v1 = version == Cgroup_Version::v1;
        const auto usage = parse_u64(read_text(folder + (v1 ? "/memory.usage_in_bytes" : "/memory.current")));
        const auto inactive = find_field(read_text(folder + "/memory.stat"), v1 ? "total_inactive_file " : "inactive_file ");
        if (!usage || !inactive) return std::nullopt;
        // The two files are read one after the other, so inactive can exceed usage; the clamp
        // keeps the unsigned subtraction from wrapping.
        const std::uint64_t used = *usage > *inactive ? *usage - *inactive : 0;
        // The limit is taken as kLimit_bytes, not read back, so the figure holds for a cgroup made
        // with that limit. With 240 MiB used, 10 MiB of it inactive file cache, it gives 256 - 230
        // = 26 MiB.
        return used < kLimit_bytes ? kLimit_bytes - used : 0;
    }

    std::string procs_file() const { return folder + "/cgroup.procs"; }

private:
    Memory_Cgroup() = default;
    Cgroup_Version version = Cgroup_Version::none;
    std::string folder;
};

TEST(Cgroup_End_To_End, AlarmComesWithinOneStepOfTheThreshold) {
    std::string why_not;
    std::optional<Memory_Cgroup> cgroup = Memory_Cgroup::make(kLimit_bytes, why_not);
    if (!cgroup) GTEST_SKIP() << "no memory-limited cgroup can be made here: " << why_not;

    int to_child[2];
    int from_child[2];
    // Close-on-exec matters here: dup2 leaves the child only its standard streams, so it holds no
    // write end of its own input pipe and sees end of file once the parent closes to_child[1].
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    const std::string procs = cgroup->procs_file();
    const std::string step = std::to_string(kStep_bytes);
    const std::string most = std::to_string(2 * kLimit_bytes);
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string self = std::to_string(getpid());
        // Joining before exec charges the program's memory to the cgroup from its start. Statuses
        // 90 and 91 tell a failed join from a failed exec, and _exit keeps the forked copy from
        // running the destructor that removes the cgroup.
        if (!write_text(procs, self)) _exit(90);
        ::dup2(to_child[0], STDIN_FILENO);
        ::dup2(from_child[1], STDOUT_FILENO);
        ::execl(EBBWATCH_E2E_CHILD_PATH, EBBWATCH_E2E_CHILD_PATH, step.c_str(), most.c_str(), nullptr);
        _exit(91);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);

    // Read byte by byte up to the line feed. If the child dies first, the read ends too, since the
    // parent has closed its own copy of the write end.
    std::string report;
    char c = 0;
    while (::read(from_child[0], &c, 1) == 1 && c != '\n') report.push_back(c);
    // Must come before to_child[1] is closed and the child reaped: memory freed by an exiting
    // child would no longer show in the figure.
    const std::optional<std::uint64_t> available = cgroup->available_bytes();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ::close(to_child[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(from_child[0]);

    // Checked before the exit status, which means nothing for a child killed by a signal, as the
    // kernel's out-of-memory killer does.
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status) << " (out of memory?)";
    ASSERT_EQ(WEXITSTATUS(status), 0) << report;
    ASSERT_EQ(report.rfind("ALARM ", 0), 0u) << report;
    ASSERT_TRUE(available.has_value());
    const std::uint64_t threshold = Corvale::Ebbwatch::alarm_threshold_bytes(kLimit_bytes);
    std::cout << "limit " << kLimit_bytes << " B, threshold " << threshold << " B, available at alarm "
              << *available << " B, taken by the child " << report.substr(6) << " B, in " << seconds << " s\n";
    // The threshold is 268435456 / 100 * 10 = 26843540 B, so with the slack at most 28940692 B may
    // be left.
    EXPECT_LE(*available, threshold + kSlack_bytes);
    // The last step may overshoot the threshold by up to 4 MiB, so at least 20552084 B must be
    // left. The allowances are added on the left to avoid an unsigned subtraction.
    EXPECT_GE(*available + kStep_bytes + kSlack_bytes, threshold);
}

}  // namespace
