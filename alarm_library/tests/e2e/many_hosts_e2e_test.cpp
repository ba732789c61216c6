// Hundreds of hosts of one user under the real library in one memory-limited cgroup made by the
// test: while they watch, another program of that user can still make an inotify instance (the
// per-user limit is 128 on Debian), and each of them gets its alarm once a filler holds the
// cgroup's memory below a tenth of its limit.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "alarm_threshold.h"
#include "line_reader.h"
#include "memory_cgroup.h"
#include "user_emulation.h"

namespace {

using Corvale::Testing::Memory_Cgroup;
using Corvale::Testing::write_control_file;

constexpr int kHosts = 200;
constexpr std::uint64_t kMiB = 1ull << 20;
// Room for the hosts (about 0.5 MiB of the cgroup's memory each, page tables and stacks included)
// well under the threshold, and a filler that takes the rest.
constexpr std::uint64_t kLimit_bytes = 512 * kMiB;
// How far under the threshold the filler holds the cgroup's available memory: more than the few
// MiB that page tables and the hosts' own memory move by.
constexpr std::uint64_t kUnderThreshold_bytes = 16 * kMiB;
// Each phase's deadline: far beyond what a loaded machine needs (a few seconds).
constexpr std::chrono::seconds kPhaseDeadline{60};

// The exit statuses of the steps between fork and exec, and of the inotify check.
constexpr int kJoinFailed = 90;
constexpr int kUserFailed = 91;
constexpr int kExecFailed = 92;
constexpr int kInotifyRefused = 93;

// The user the hosts run as: a user id of this test's own where it may take one (root), so that
// the per-user count is this test's alone and other programs of the machine's users do not move
// it; else the test's own user.
struct Hosts_User {
    bool switch_user = false;
    uid_t uid = 0;
};

// In a child: becomes the hosts' user; false when it cannot.
bool become(const Hosts_User& user) {
    if (!user.switch_user) return true;
    return ::setgroups(0, nullptr) == 0 && ::setgid(user.uid) == 0 && ::setuid(user.uid) == 0;
}

// The user id of this test's own, unless the machine does not let a child take it.
Hosts_User choose_user() {
    if (::geteuid() != 0) return {false, ::geteuid()};
    const Hosts_User own{true, static_cast<uid_t>(3'000'000 + ::getpid() % 1'000'000)};
    const pid_t child = ::fork();
    if (child == 0) _exit(become(own) ? 0 : 1);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {false, ::geteuid()};
    return own;
}

// The children of the test, all killed and reaped when it ends, whatever its outcome.
class Children {
  public:
    ~Children() {
        for (const pid_t pid : pids) ::kill(pid, SIGKILL);
        reap();
    }
    void add(pid_t pid) { pids.push_back(pid); }
    // Waits for every child to end; the number that did not exit with 0.
    int reap() {
        int failed = 0;
        for (const pid_t pid : pids) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
        }
        pids.clear();
        return failed;
    }
    const std::vector<pid_t>& all() const { return pids; }

  private:
    std::vector<pid_t> pids;
};

// Starts the e2e holder holding hold_bytes in the cgroup, as user, its standard input and output
// on the given descriptors; -1 when fork fails.
pid_t start_holder(const Memory_Cgroup& cgroup, const Hosts_User& user, std::uint64_t hold_bytes, int input,
                   int output) {
    const std::string procs = cgroup.procs_file();
    const std::string hold = std::to_string(hold_bytes);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (!write_control_file(procs, std::to_string(::getpid()))) _exit(kJoinFailed);
    if (!become(user)) _exit(kUserFailed);
    ::dup2(input, STDIN_FILENO);
    ::dup2(output, STDOUT_FILENO);
    ::execl(EBBWATCH_E2E_HOLDER_PATH, EBBWATCH_E2E_HOLDER_PATH, hold.c_str(), nullptr);
    _exit(kExecFailed);
}

// The inotify instances the processes hold, from their descriptors' targets.
int inotify_instances_held(const std::vector<pid_t>& pids) {
    int held = 0;
    for (const pid_t pid : pids) {
        const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
        DIR* fds = ::opendir(folder.c_str());
        if (fds == nullptr) continue;
        while (const dirent* entry = ::readdir(fds)) {
            char target[64] = {};
            const std::string link = folder + "/" + entry->d_name;
            if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                std::strcmp(target, "anon_inode:inotify") == 0) {
                ++held;
            }
        }
        ::closedir(fds);
    }
    return held;
}

// In a child of the hosts' user: makes an inotify instance as any other program of that user
// would; its exit status says whether it could.
int other_program_makes_an_inotify_instance(const Hosts_User& user) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (!become(user)) _exit(kUserFailed);
        const int fd = ::inotify_init1(IN_CLOEXEC);
        if (fd < 0) {
            std::cerr << "inotify_init1: " << std::strerror(errno) << "\n";
            _exit(kInotifyRefused);
        }
        _exit(0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(Many_Hosts_End_To_End, EachGetsItsAlarmAndTheUserKeepsItsInotifyInstances) {
    const std::string cannot_start = Corvale::Testing::program_cannot_start(EBBWATCH_E2E_HOLDER_PATH);
    if (!cannot_start.empty()) GTEST_SKIP() << cannot_start;
    std::string why_not;
    std::optional<Memory_Cgroup> cgroup = Memory_Cgroup::make(kLimit_bytes, "ebbwatch-e2e-hosts", why_not);
    if (!cgroup) GTEST_SKIP() << "no memory-limited cgroup can be made here: " << why_not;
    const Hosts_User user = choose_user();

    int input[2];
    int output[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    Children hosts;
    Children filler;
    const auto started = std::chrono::steady_clock::now();
    for (int host = 0; host < kHosts; ++host) {
        const pid_t pid = start_holder(*cgroup, user, 0, input[0], output[1]);
        ASSERT_GT(pid, 0) << "fork failed at host " << host << ": " << std::strerror(errno);
        hosts.add(pid);
    }
    Corvale::Testing::Line_Reader lines(output[0]);

    // Every host prints "HOLDING 0" once its watch runs, or "ALARM 0" if its alarm came first.
    int watching = 0;
    int alarms = 0;
    bool filler_alarmed = false;
    const auto count = [&](const std::string& line) {
        if (line == "HOLDING 0") ++watching;
        if (line == "ALARM 0") ++alarms;
        if (line.rfind("ALARM ", 0) == 0 && line != "ALARM 0") filler_alarmed = true;
    };
    while (watching + alarms < kHosts) {
        const std::optional<std::string> line = lines.next(started + kPhaseDeadline);
        ASSERT_TRUE(line.has_value()) << watching + alarms << " of " << kHosts
                                      << " hosts started their watch within " << kPhaseDeadline.count() << " s";
        count(*line);
    }
    const double start_seconds = seconds_since(started);

    const int held = inotify_instances_held(hosts.all());
    const int inotify_status = other_program_makes_an_inotify_instance(user);
    const std::optional<std::uint64_t> available = cgroup->available_bytes();
    ASSERT_TRUE(available.has_value());
    const std::uint64_t threshold = Corvale::Ebbwatch::alarm_threshold_bytes(kLimit_bytes);
    std::cout << kHosts << " hosts watching (as " << (user.switch_user ? "a user of the test's own, uid " : "uid ")
              << user.uid << ") after " << start_seconds << " s, holding " << held
              << " inotify instances; the cgroup's available memory " << *available / kMiB << " MiB of "
              << kLimit_bytes / kMiB << " MiB, threshold " << threshold / kMiB << " MiB\n";
    EXPECT_EQ(inotify_status, 0) << "another program of the hosts' user could not make an inotify instance";
    EXPECT_EQ(held, 0);

    // The filler takes what leaves the cgroup kUnderThreshold_bytes below the threshold.
    const std::uint64_t target = threshold - kUnderThreshold_bytes;
    const std::uint64_t hold_bytes = *available > target ? *available - target : kMiB;
    const auto filled = std::chrono::steady_clock::now();
    const pid_t filler_pid = start_holder(*cgroup, user, hold_bytes, input[0], output[1]);
    ASSERT_GT(filler_pid, 0);
    filler.add(filler_pid);
    ::close(input[0]);
    ::close(output[1]);
    // The filler watches too, and ends only once its own alarm has come.
    while (alarms < kHosts || !filler_alarmed) {
        const std::optional<std::string> line = lines.next(filled + kPhaseDeadline);
        ASSERT_TRUE(line.has_value()) << alarms << " of " << kHosts << " hosts (and the filler: "
                                      << filler_alarmed << ") had their alarm within "
                                      << kPhaseDeadline.count() << " s of the filler's start";
        count(*line);
    }
    const double alarm_seconds = seconds_since(filled);
    const std::optional<std::uint64_t> available_at_alarms = cgroup->available_bytes();
    std::cout << "filler holds " << hold_bytes / kMiB << " MiB; every host had its alarm " << alarm_seconds
              << " s after the filler started (available " << available_at_alarms.value_or(0) / kMiB
              << " MiB); " << seconds_since(started) << " s in all\n";

    ::close(input[1]);
    EXPECT_EQ(hosts.reap(), 0) << "hosts that did not end cleanly";
    EXPECT_EQ(filler.reap(), 0) << "the filler did not end cleanly";
    ::close(output[0]);
}

}  // namespace
