// The real library and probe on a cgroup v2 hierarchy, in memory-limited cgroups made by the test:
// a limit on the parent of an unlimited cgroup, a cgroup namespace with and without a mount of its
// own, and limits written while the watch runs. Skipped where the memory controller is not on v2
// or no cgroup can be made; scripts/test-cgroup-v2.sh runs them on a real kernel under QEMU.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "memory_probe_linux.h"
#include "alarm_threshold.h"
#include "cgroup_location.h"
#include "memory_cgroup.h"
#include "text_fields.h"
#include "user_emulation.h"

namespace {

using Corvale::Platform::Cgroup_Version;
using Corvale::Platform::find_field;
using Corvale::Platform::Linux_Memory_Probe;
using Corvale::Platform::Memory_Sample;
using Corvale::Platform::parse_u64;
using Corvale::Testing::write_control_file;

constexpr std::uint64_t kMiB = 1ull << 20;
// Each alarm case takes its limit's worth of memory, and under emulation every MiB costs time.
constexpr std::uint64_t kLimit_bytes = 128 * kMiB;
// The e2e child's step, as in the other end-to-end test.
constexpr std::uint64_t kStep_bytes = 4 * kMiB;
// Page tables and other kernel memory charged to the cgroup move a little on their own.
constexpr std::uint64_t kSlack_bytes = 2 * kMiB;
// How long an alarm may take after a limit is lowered: many polls' time, for a loaded machine.
constexpr std::chrono::seconds kAlarmDeadline{60};
// How long a child that takes its limit's worth may run; about 10 s under emulation on an idle
// machine.
constexpr std::chrono::seconds kChildRunDeadline{240};

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The test's own subtree of the v2 hierarchy, with the memory controller handed down to it; every
// cgroup in it is removed, deepest first, when it is destroyed.
class V2_Tree {
  public:
    // nullptr, with the reason in why_not, where the machine lets the test make none.
    static std::unique_ptr<V2_Tree> make(std::string& why_not) {
        const auto own = Corvale::Platform::find_memory_cgroup("/proc", "");
        if (own.version == Cgroup_Version::v1) {
            why_not = "the memory controller is on a cgroup v1 hierarchy here";
            return nullptr;
        }
        if (own.version == Cgroup_Version::none) {
            why_not = "no cgroup v2 hierarchy is mounted";
            return nullptr;
        }
        // v2 keeps processes in leaves only: a cgroup that holds this process cannot hand the
        // memory controller to a child, so try its parent and then the root as well.
        std::vector<std::string> parents{own.folder};
        if (own.folder.size() > own.mount_point.size()) {
            parents.push_back(own.folder.substr(0, own.folder.rfind('/')));
            parents.push_back(own.mount_point);
        }
        auto tree = std::unique_ptr<V2_Tree>(new V2_Tree);
        tree->mount = own.mount_point;
        const std::string name = "/ebbwatch-v2-" + std::to_string(::getpid());
        for (const std::string& parent : parents) {
            if (read_text(parent + "/cgroup.subtree_control").find("memory") == std::string::npos &&
                !write_control_file(parent + "/cgroup.subtree_control", "+memory")) {
                continue;
            }
            if (::mkdir((parent + name).c_str(), 0755) != 0) continue;
            tree->made.push_back(parent + name);
            if (write_control_file(parent + name + "/cgroup.subtree_control", "+memory")) {
                tree->root = parent + name;
                return tree;
            }
            ::rmdir((parent + name).c_str());
            tree->made.clear();
        }
        why_not = "cannot make a cgroup with the memory controller at or above " + own.folder;
        return nullptr;
    }

    V2_Tree(const V2_Tree&) = delete;
    V2_Tree& operator=(const V2_Tree&) = delete;
    ~V2_Tree() {
        for (auto folder = made.rbegin(); folder != made.rend(); ++folder) {
            // The kernel may take a moment to let go of an exited member.
            for (int attempt = 0; attempt < 100; ++attempt) {
                if (::rmdir(folder->c_str()) == 0 || errno == ENOENT) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }

    // Makes the cgroup at relative ("a/b", its parent made before), with limit_bytes in its
    // memory.max unless that is nullopt, and no swap; false when it cannot.
    bool add(const std::string& relative, std::optional<std::uint64_t> limit_bytes) {
        const std::string folder = path(relative);
        const std::string parent = folder.substr(0, folder.rfind('/'));
        if (!write_control_file(parent + "/cgroup.subtree_control", "+memory")) return false;
        if (::mkdir(folder.c_str(), 0755) != 0) return false;
        made.push_back(folder);
        if (limit_bytes && !set_limit(relative, *limit_bytes)) return false;
        // Swap would let the members grow past the limit without the headroom shrinking.
        write_control_file(folder + "/memory.swap.max", "0");
        return true;
    }

    bool set_limit(const std::string& relative, std::uint64_t limit_bytes) const {
        return write_control_file(path(relative) + "/memory.max", std::to_string(limit_bytes));
    }

    std::string path(const std::string& relative) const { return root + "/" + relative; }
    const std::string& mount_point() const { return mount; }

    // memory.current of the cgroup; nullopt when it cannot be read.
    std::optional<std::uint64_t> usage_bytes(const std::string& relative) const {
        return parse_u64(read_text(path(relative) + "/memory.current"));
    }

    // limit - (usage - inactive file), as the kernel accounts the cgroup right now.
    std::optional<std::uint64_t> available_bytes(const std::string& relative,
                                                 std::uint64_t limit_bytes) const {
        const auto usage = usage_bytes(relative);
        const auto inactive = find_field(read_text(path(relative) + "/memory.stat"), "inactive_file ");
        if (!usage || !inactive) return std::nullopt;
        const std::uint64_t used = *usage > *inactive ? *usage - *inactive : 0;
        return used < limit_bytes ? limit_bytes - used : 0;
    }

  private:
    V2_Tree() = default;
    std::string mount;              // where the v2 hierarchy is mounted
    std::string root;               // the tree's own top cgroup
    std::vector<std::string> made;  // every cgroup made, in order
};

// A child process in a cgroup of the tree, its standard input and output on pipes; killed, if it
// still runs, and reaped when destroyed.
class Child {
  public:
    // What the child does between fork and exec; returns an exit status for a step that failed.
    using Setup = int (*)(const std::string& procs, const std::string& mount_point);

    // Starts program with its arguments in the cgroup whose cgroup.procs is procs. The pid is -1
    // when fork or pipe failed.
    Child(const std::string& procs, const std::string& mount_point, Setup setup, const std::string& program,
          const std::vector<std::string>& arguments) {
        int to_child[2];
        int from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0) return;
        if (::pipe2(from_child, O_CLOEXEC) != 0) {
            ::close(to_child[0]);
            ::close(to_child[1]);
            return;
        }
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        pid = ::fork();
        if (pid < 0) {
            for (const int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
            return;
        }
        if (pid == 0) {
            const int failed = setup(procs, mount_point);
            if (failed != 0) _exit(failed);
            ::dup2(to_child[0], STDIN_FILENO);
            ::dup2(from_child[1], STDOUT_FILENO);
            ::execv(program.c_str(), argv.data());
            _exit(kExecFailed);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        input = to_child[1];
        output = from_child[0];
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid > 0 && !status) {
            ::kill(pid, SIGKILL);
            finish();
        }
        if (output >= 0) ::close(output);
    }

    bool started() const { return pid > 0; }

    // The next line the child prints, without its line feed; nullopt when its output ends, or
    // nothing comes before the deadline.
    std::optional<std::string> read_line(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            const std::size_t end = pending.find('\n');
            if (end != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd readable{output, POLLIN, 0};
            const int ready =
                ::poll(&readable, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return std::nullopt;
            char chunk[256];
            const ssize_t got = ::read(output, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return std::nullopt;
            pending.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // Closes the child's standard input and waits for it to end; its wait status.
    int finish() {
        if (input >= 0) ::close(input);
        input = -1;
        if (!status) {
            int wait_status = 0;
            while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
            }
            status = wait_status;
        }
        return *status;
    }

    static constexpr int kExecFailed = 99;

  private:
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    std::string pending;
    std::optional<int> status;
};

// The exit statuses of the steps between fork and exec.
constexpr int kJoinFailed = 90;
constexpr int kUnshareCgroupFailed = 91;
constexpr int kOwnMountFailed = 92;

std::string describe(int wait_status) {
    if (WIFSIGNALED(wait_status)) {
        return "ended by signal " + std::to_string(WTERMSIG(wait_status)) +
               (WTERMSIG(wait_status) == SIGKILL ? " (killed by the cgroup's out-of-memory killer?)" : "");
    }
    switch (WEXITSTATUS(wait_status)) {
        case kJoinFailed:
            return "could not join its cgroup";
        case kUnshareCgroupFailed:
            return "could not make a cgroup namespace";
        case kOwnMountFailed:
            return "could not mount the hierarchy in a mount namespace of its own";
        case Child::kExecFailed:
            return "could not run its program";
    }
    return "exited with " + std::to_string(WEXITSTATUS(wait_status));
}

int join(const std::string& procs) {
    return write_control_file(procs, std::to_string(::getpid())) ? 0 : kJoinFailed;
}

int join_only(const std::string& procs, const std::string&) { return join(procs); }

// What the namespace shows the child, on standard error: its cgroup and the v2 mount's root.
void tell_what_the_namespace_shows() {
    std::string membership = read_text("/proc/self/cgroup");
    if (!membership.empty() && membership.back() == '\n') membership.pop_back();
    std::string root = "(no cgroup2 mount)";
    std::istringstream mounts(read_text("/proc/self/mountinfo"));
    for (std::string line; std::getline(mounts, line);) {
        if (line.find(" - cgroup2 ") == std::string::npos) continue;
        std::istringstream fields(line);
        std::string id, parent, device;
        fields >> id >> parent >> device >> root;
        break;
    }
    std::cerr << "in the cgroup namespace, /proc/self/cgroup reads \"" << membership
              << "\" and the cgroup2 mount's root is \"" << root << "\"\n";
}

int join_namespace_without_remount(const std::string& procs, const std::string&) {
    if (const int failed = join(procs)) return failed;
    if (::unshare(CLONE_NEWCGROUP) != 0) return kUnshareCgroupFailed;
    tell_what_the_namespace_shows();
    return 0;
}

// As a container's runtime does: a mount namespace in which the hierarchy is mounted again, from
// inside the cgroup namespace, so that the namespace's root is the mount's root.
int join_namespace_with_own_mount(const std::string& procs, const std::string& mount_point) {
    if (const int failed = join(procs)) return failed;
    if (::unshare(CLONE_NEWCGROUP) != 0) return kUnshareCgroupFailed;
    const char* step = nullptr;
    if (::unshare(CLONE_NEWNS) != 0) {
        step = "unshare(CLONE_NEWNS)";
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        step = "making / private";
    } else if (::umount2(mount_point.c_str(), MNT_DETACH) != 0) {
        // The kernel refuses a second mount of the hierarchy over its first (EBUSY).
        step = "unmounting the hierarchy";
    } else if (::mount("cgroup2", mount_point.c_str(), "cgroup2", 0, nullptr) != 0) {
        step = "mounting cgroup2";
    }
    if (step != nullptr) {
        std::cerr << step << " failed: " << std::strerror(errno) << "\n";
        return kOwnMountFailed;
    }
    tell_what_the_namespace_shows();
    return 0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Where the limit sits and what the child sees of the hierarchy. Every case makes case/leaf below
// the tree and runs the child in leaf: three levels below the tree's parent, so that a namespace
// rooted at leaf shows a mount of the whole hierarchy with the root "/../../..".
struct Layout_Case {
    const char* name;
    bool limit_on_parent;  // the limit on case, leaf unlimited; otherwise on leaf
    Child::Setup setup;
};

void PrintTo(const Layout_Case& c, std::ostream* out) { *out << c.name; }

class Cgroup_V2_Alarm : public testing::TestWithParam<Layout_Case> {};

// The e2e child takes memory step by step under the real library until the alarm, then holds it
// while the figures are read.
TEST_P(Cgroup_V2_Alarm, ComesWithinOneStepOfTheThreshold) {
    const std::string cannot_start = Corvale::Testing::program_cannot_start(EBBWATCH_E2E_CHILD_PATH);
    if (!cannot_start.empty()) GTEST_SKIP() << cannot_start;
    const Layout_Case& c = GetParam();
    std::string why_not;
    const std::unique_ptr<V2_Tree> tree = V2_Tree::make(why_not);
    if (!tree) GTEST_SKIP() << "no memory-limited v2 cgroup can be made here: " << why_not;
    ASSERT_TRUE(tree->add("case", c.limit_on_parent ? std::optional(kLimit_bytes) : std::nullopt));
    ASSERT_TRUE(tree->add("case/leaf", c.limit_on_parent ? std::nullopt : std::optional(kLimit_bytes)));
    const std::string limited = c.limit_on_parent ? "case" : "case/leaf";

    const auto started = std::chrono::steady_clock::now();
    Child child(tree->path("case/leaf") + "/cgroup.procs", tree->mount_point(), c.setup,
                EBBWATCH_E2E_CHILD_PATH, {std::to_string(kStep_bytes), std::to_string(2 * kLimit_bytes)});
    ASSERT_TRUE(child.started());
    // The child ends by itself: at the alarm, at twice the limit, or killed at the limit.
    const std::string report = child.read_line(started + kChildRunDeadline).value_or("");
    const std::optional<std::uint64_t> available = tree->available_bytes(limited, kLimit_bytes);
    const double seconds = seconds_since(started);
    const int status = child.finish();

    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child " << describe(status) << "; it said \"" << report << "\"";
    ASSERT_EQ(report.rfind("ALARM ", 0), 0u) << report;
    ASSERT_TRUE(available.has_value());
    const std::uint64_t threshold = Corvale::Ebbwatch::alarm_threshold_bytes(kLimit_bytes);
    std::cout << "limit " << kLimit_bytes << " B on " << limited << ", threshold " << threshold
              << " B, available at alarm " << *available << " B, taken by the child " << report.substr(6)
              << " B, in " << seconds << " s\n";
    EXPECT_LE(*available, threshold + kSlack_bytes);
    EXPECT_GE(*available + kStep_bytes + kSlack_bytes, threshold);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, Cgroup_V2_Alarm,
    testing::Values(Layout_Case{"LimitOnTheParentOfAnUnlimitedCgroup", true, &join_only},
                    Layout_Case{"InACgroupNamespaceWithItsOwnMount", false, &join_namespace_with_own_mount},
                    Layout_Case{"InACgroupNamespaceWithoutARemount", false, &join_namespace_without_remount}),
    [](const testing::TestParamInfo<Layout_Case>& c) { return std::string(c.param.name); });

// The holder takes this much, well under the limit, before the limit is lowered to just above it.
constexpr std::uint64_t kHeld_bytes = 96 * kMiB;
// What the lowered limit leaves above the usage: less than its tenth, so the alarm is due at once.
constexpr std::uint64_t kLoweredHeadroom_bytes = 4 * kMiB;

// A limit lowered under memory already held: the real library must see the write and alarm.
TEST(Cgroup_V2_Watch, LimitLoweredUnderHeldMemoryBringsTheAlarm) {
    const std::string cannot_start = Corvale::Testing::program_cannot_start(EBBWATCH_E2E_CHILD_PATH);
    if (!cannot_start.empty()) GTEST_SKIP() << cannot_start;
    std::string why_not;
    const std::unique_ptr<V2_Tree> tree = V2_Tree::make(why_not);
    if (!tree) GTEST_SKIP() << "no memory-limited v2 cgroup can be made here: " << why_not;
    ASSERT_TRUE(tree->add("lowered", kLimit_bytes));

    Child holder(tree->path("lowered") + "/cgroup.procs", tree->mount_point(), &join_only,
                 EBBWATCH_E2E_HOLDER_PATH, {std::to_string(kHeld_bytes)});
    ASSERT_TRUE(holder.started());
    const auto holding = holder.read_line(std::chrono::steady_clock::now() + kAlarmDeadline);
    ASSERT_TRUE(holding.has_value()) << "the holder ended or went quiet before holding its memory";
    ASSERT_EQ(holding->rfind("HOLDING ", 0), 0u)
        << "the alarm came before the limit was lowered: " << *holding;

    const std::optional<std::uint64_t> usage = tree->usage_bytes("lowered");
    ASSERT_TRUE(usage.has_value());
    const std::uint64_t lowered_bytes = *usage + kLoweredHeadroom_bytes;
    const std::uint64_t threshold = Corvale::Ebbwatch::alarm_threshold_bytes(lowered_bytes);
    ASSERT_LT(kLoweredHeadroom_bytes + kSlack_bytes, threshold)
        << "the held memory is too small for the lowered limit to alarm";
    const auto lowered_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(tree->set_limit("lowered", lowered_bytes));
    const auto alarm = holder.read_line(lowered_at + kAlarmDeadline);
    const double seconds = seconds_since(lowered_at);
    const std::optional<std::uint64_t> available = tree->available_bytes("lowered", lowered_bytes);
    ASSERT_TRUE(alarm.has_value()) << "no alarm within " << kAlarmDeadline.count()
                                   << " s of the limit's write";
    EXPECT_EQ(alarm->rfind("ALARM ", 0), 0u) << *alarm;
    const int status = holder.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the holder " << describe(status);
    ASSERT_TRUE(available.has_value());
    std::cout << "limit lowered from " << kLimit_bytes << " B to " << lowered_bytes << " B (usage " << *usage
              << " B, threshold " << threshold << " B); alarm " << seconds << " s after the write, available "
              << *available << " B\n";
    EXPECT_LE(*available, threshold);
}

// The probe's watch on the kernel's own cgroup files: a write to memory.max is seen at the next
// poll, not at the next check of the cheap path (kPollsPerCheck polls on). The worker waits in the
// probe between polls; a probe read back to back asks the watch itself.
enum class Poll_Spacing { back_to_back, with_waits };

void PrintTo(Poll_Spacing spacing, std::ostream* out) {
    *out << (spacing == Poll_Spacing::with_waits ? "with waits" : "back to back");
}

class Cgroup_V2_Probe_Watch : public testing::TestWithParam<Poll_Spacing> {};

// The limits the watched probe sees, in order: as made, lowered, raised.
constexpr std::uint64_t kWatchedLimits_bytes[] = {kLimit_bytes, 96 * kMiB, 112 * kMiB};

// Probes opened at most, each time the first check turned the cheap path off.
constexpr int kProbeOpenings = 3;

// In the child: polls, writes each next limit, polls again; prints the installed bytes of each
// poll after a write and whether the cheap path stayed on, as "<first> <second> <third> <on>".
int report_watched_limits(const std::string& procs, Poll_Spacing spacing) {
    if (const int failed = join(procs)) return failed;
    const std::string limit_file = procs.substr(0, procs.rfind('/')) + "/memory.max";
    // The first poll checks the cheap path against the exact figures, read a moment apart. Now and
    // then the kernel charges a batch of pages (64 per CPU) to memory.current in between, and the
    // check turns the cheap path off for good; such a probe reads the limits at every poll and
    // shows nothing of the watch, so another is opened, a few times at most.
    std::unique_ptr<Linux_Memory_Probe> probe;
    for (int opening = 0; opening < kProbeOpenings; ++opening) {
        probe = Linux_Memory_Probe::open("/proc", "");
        if (!probe->read()) return 1;
        if (probe->cheap_path_on()) break;
        std::cerr << "the first check turned the cheap path off; opening another probe\n";
    }
    std::string line;
    for (std::size_t i = 0; i < std::size(kWatchedLimits_bytes); ++i) {
        if (i > 0 && !write_control_file(limit_file, std::to_string(kWatchedLimits_bytes[i]))) return 2;
        if (spacing == Poll_Spacing::with_waits) probe->wait_ms(1);
        const std::optional<Memory_Sample> sample = probe->read();
        if (!sample) return 3;
        line += std::to_string(sample->installed_bytes) + " ";
    }
    line += probe->cheap_path_on() ? "1\n" : "0\n";
    return ::write(STDOUT_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 4;
}

TEST_P(Cgroup_V2_Probe_Watch, LimitWrittenIsSeenAtTheNextPoll) {
    const std::string cannot_start = Corvale::Testing::program_cannot_start(EBBWATCH_E2E_CHILD_PATH);
    if (!cannot_start.empty()) GTEST_SKIP() << cannot_start;
    std::string why_not;
    const std::unique_ptr<V2_Tree> tree = V2_Tree::make(why_not);
    if (!tree) GTEST_SKIP() << "no memory-limited v2 cgroup can be made here: " << why_not;
    ASSERT_TRUE(tree->add("watched", kWatchedLimits_bytes[0]));

    int from_child[2];
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    const std::string procs = tree->path("watched") + "/cgroup.procs";
    const Poll_Spacing spacing = GetParam();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(from_child[1], STDOUT_FILENO);
        _exit(report_watched_limits(procs, spacing));
    }
    ::close(from_child[1]);
    std::string report;
    char c = 0;
    while (::read(from_child[0], &c, 1) == 1 && c != '\n') report.push_back(c);
    ::close(from_child[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child " << describe(status);

    std::istringstream fields(report);
    std::uint64_t seen[std::size(kWatchedLimits_bytes)] = {};
    int cheap_on = -1;
    for (std::uint64_t& installed : seen) fields >> installed;
    fields >> cheap_on;
    for (std::size_t i = 0; i < std::size(kWatchedLimits_bytes); ++i) {
        EXPECT_EQ(seen[i], kWatchedLimits_bytes[i]) << "poll " << i;
    }
    EXPECT_EQ(cheap_on, 1) << "the cheap path went off, so the limits were read at every poll";
}

INSTANTIATE_TEST_SUITE_P(Spacings, Cgroup_V2_Probe_Watch,
                         testing::Values(Poll_Spacing::back_to_back, Poll_Spacing::with_waits),
                         [](const testing::TestParamInfo<Poll_Spacing>& c) {
                             return c.param == Poll_Spacing::with_waits ? "WithWaits" : "BackToBack";
                         });

}  // namespace
