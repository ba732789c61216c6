// The real library and probe on a cgroup v2 hierarchy, in memory-limited cgroups made by the test:
// a limit on the parent of an unlimited cgroup, memory.high as the limit, a cgroup namespace with
// and without a mount of its own, limits written while the watch runs, and the cheap path's first
// check over many starts. Skipped where the memory controller is not on v2
// or no cgroup can be made; scripts/test-cgroup-v2.sh runs them on a real kernel under QEMU.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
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
#include <utility>
#include <vector>

#include "memory_probe_linux.h"
#include "alarm_threshold.h"
#include "cgroup_location.h"
#include "line_reader.h"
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

    // memory.high, where the kernel starts throttling the cgroup's allocations.
    bool set_high(const std::string& relative, std::uint64_t high_bytes) const {
        return write_control_file(path(relative) + "/memory.high", std::to_string(high_bytes));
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
        lines = Corvale::Testing::Line_Reader(output);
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
        return lines.next(deadline);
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
    Corvale::Testing::Line_Reader lines{-1};  // reads output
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

// memory.high as the limit: past it the kernel reclaims and throttles the cgroup instead of killing
// it, and a host that takes memory crawls on without ever reaching a memory.max. The alarm must
// come within one step of a tenth of memory.high, wherever it sits.
struct High_Case {
    const char* name;
    bool high_on_parent;                     // memory.high on case, leaf unlimited; otherwise on leaf
    std::optional<std::uint64_t> max_bytes;  // memory.max of the cgroup with memory.high
};

void PrintTo(const High_Case& c, std::ostream* out) { *out << c.name; }

class Cgroup_V2_High : public testing::TestWithParam<High_Case> {};

TEST_P(Cgroup_V2_High, AlarmComesWithinOneStepOfATenthOfIt) {
    const High_Case& c = GetParam();
    std::string why_not;
    const std::unique_ptr<V2_Tree> tree = V2_Tree::make(why_not);
    if (!tree) GTEST_SKIP() << "no memory-limited v2 cgroup can be made here: " << why_not;
    const std::string limited = c.high_on_parent ? "case" : "case/leaf";
    ASSERT_TRUE(tree->add("case", std::nullopt));
    ASSERT_TRUE(tree->add("case/leaf", std::nullopt));
    ASSERT_TRUE(tree->set_high(limited, kLimit_bytes));
    if (c.max_bytes) {
        ASSERT_TRUE(tree->set_limit(limited, *c.max_bytes));
    }

    const auto started = std::chrono::steady_clock::now();
    Child child(tree->path("case/leaf") + "/cgroup.procs", tree->mount_point(), &join_only,
                EBBWATCH_E2E_CHILD_PATH, {std::to_string(kStep_bytes), std::to_string(2 * kLimit_bytes)});
    ASSERT_TRUE(child.started());
    const std::string report = child.read_line(started + kChildRunDeadline).value_or("");
    const std::optional<std::uint64_t> available = tree->available_bytes(limited, kLimit_bytes);
    const double seconds = seconds_since(started);
    const int status = child.finish();

    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child " << describe(status) << "; it said \"" << report << "\"";
    ASSERT_EQ(report.rfind("ALARM ", 0), 0u) << report;
    ASSERT_TRUE(available.has_value());
    const std::uint64_t threshold = Corvale::Ebbwatch::alarm_threshold_bytes(kLimit_bytes);
    std::cout << "memory.high " << kLimit_bytes << " B on " << limited << " (memory.max "
              << (c.max_bytes ? std::to_string(*c.max_bytes) + " B" : "max") << "), threshold " << threshold
              << " B, available at alarm " << *available << " B, taken by the child " << report.substr(6)
              << " B, in " << seconds << " s\n";
    EXPECT_LE(*available, threshold + kSlack_bytes);
    EXPECT_GE(*available + kStep_bytes + kSlack_bytes, threshold);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, Cgroup_V2_High,
    testing::Values(High_Case{"OnTheCgroup", false, std::nullopt}, High_Case{"OnAParent", true, std::nullopt},
                    High_Case{"BelowALargerMax", false, 2 * kLimit_bytes}),
    [](const testing::TestParamInfo<High_Case>& c) { return std::string(c.param.name); });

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

// The probe reads the kernel's own cgroup files again every kPollsPerLimitRead polls on the cheap
// path: a write to memory.max or memory.high is seen within that many polls, not at the next check
// (kPollsPerCheck polls on). The child polls back to back, counting polls instead of timing them.
struct Written_Limit {
    const char* file;
    std::uint64_t bytes;
};
// The limits the probe sees, in order: as made, lowered, raised, and memory.high below them.
constexpr Written_Limit kWrittenLimits[] = {{"memory.max", kLimit_bytes},
                                            {"memory.max", 96 * kMiB},
                                            {"memory.max", 112 * kMiB},
                                            {"memory.high", 80 * kMiB}};

// In the child: polls, writes each next limit and polls until it is seen; prints the polls each
// write took and whether the cheap path stayed on, as "<polls> <polls> <polls> <polls> <on>", with
// "UNSEEN <installed>" in front when a write was not seen within a check's polls.
int report_written_limits(const std::string& procs) {
    if (const int failed = join(procs)) return failed;
    const std::string folder = procs.substr(0, procs.rfind('/'));
    const auto probe = Linux_Memory_Probe::open("/proc", "");
    std::string line;
    for (std::size_t i = 0; i < std::size(kWrittenLimits); ++i) {
        if (i > 0 && !write_control_file(folder + "/" + kWrittenLimits[i].file,
                                         std::to_string(kWrittenLimits[i].bytes))) {
            return 2;
        }
        std::uint32_t polls = 0;
        for (std::optional<Memory_Sample> sample;;) {
            ++polls;
            sample = probe->read();
            if (!sample) return 3;
            if (sample->installed_bytes == kWrittenLimits[i].bytes) break;
            if (polls > Corvale::Platform::kPollsPerCheck) {
                line = "UNSEEN " + std::to_string(sample->installed_bytes) + " " + line;
                break;
            }
        }
        line += std::to_string(polls) + " ";
    }
    line += probe->cheap_path_on() ? "1\n" : "0\n";
    return ::write(STDOUT_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 4;
}

// The child's report line, and its wait status.
std::pair<std::string, int> run_reporting_child(int (*report)(const std::string&), const std::string& procs) {
    int from_child[2];
    if (::pipe2(from_child, O_CLOEXEC) != 0) return {"(no pipe)", -1};
    const pid_t child = ::fork();
    if (child < 0) return {"(no fork)", -1};
    if (child == 0) {
        ::dup2(from_child[1], STDOUT_FILENO);
        _exit(report(procs));
    }
    ::close(from_child[1]);
    std::string line;
    char c = 0;
    while (::read(from_child[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(from_child[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return {line, status};
}

TEST(Cgroup_V2_Probe, LimitWrittenIsSeenWithinItsPolls) {
    const std::string cannot_start = Corvale::Testing::program_cannot_start(EBBWATCH_E2E_CHILD_PATH);
    if (!cannot_start.empty()) GTEST_SKIP() << cannot_start;
    std::string why_not;
    const std::unique_ptr<V2_Tree> tree = V2_Tree::make(why_not);
    if (!tree) GTEST_SKIP() << "no memory-limited v2 cgroup can be made here: " << why_not;
    ASSERT_TRUE(tree->add("written", kWrittenLimits[0].bytes));
    const auto [report, status] = run_reporting_child(&report_written_limits, tree->path("written") + "/cgroup.procs");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child " << describe(status);
    std::cout << "polls until each write was seen, and the cheap path on: " << report << "\n";
    ASSERT_EQ(report.find("UNSEEN"), std::string::npos) << report;

    std::istringstream fields(report);
    std::uint32_t polls[std::size(kWrittenLimits)] = {};
    int cheap_on = -1;
    for (std::uint32_t& seen_after : polls) fields >> seen_after;
    fields >> cheap_on;
    for (std::size_t i = 1; i < std::size(kWrittenLimits); ++i) {
        EXPECT_LE(polls[i], Corvale::Platform::kPollsPerLimitRead) << kWrittenLimits[i].file << ", write " << i;
    }
    EXPECT_EQ(cheap_on, 1) << "the cheap path went off, so the limits were read at every poll";
}

// The cheap path's first check reads the cheap figures and then the exact ones; memory charged to
// the cgroup in between (a batch of 64 pages from a CPU's stock) breaks the bound of that check.
// A churner takes and gives back memory in the cgroup while a child opens the probe kStarts times
// and polls each through its check's attempts: the first checks that failed are counted, and not
// one probe may end with the cheap path off.
constexpr int kStarts = 100;

[[noreturn]] void run_churner(const std::string& procs) {
    if (join(procs) != 0) _exit(kJoinFailed);
    constexpr std::size_t kChurn_bytes = 4 * kMiB;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    for (;;) {
        auto* region = static_cast<char*>(
            ::mmap(nullptr, kChurn_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (region == MAP_FAILED) _exit(1);
        for (std::size_t at = 0; at < kChurn_bytes; at += page) region[at] = 1;
        ::munmap(region, kChurn_bytes);
    }
}

int report_first_checks(const std::string& procs) {
    if (const int failed = join(procs)) return failed;
    int first_failed = 0, retries_failed = 0, off = 0;
    for (int start = 0; start < kStarts; ++start) {
        const auto probe = Linux_Memory_Probe::open("/proc", "");
        if (!probe->read()) return 3;
        const bool first_failed_here = probe->failed_checks() > 0;
        first_failed += first_failed_here;
        for (std::uint32_t poll = 1; poll < Corvale::Platform::kCheckAttempts; ++poll) {
            if (!probe->read()) return 3;
        }
        retries_failed += probe->failed_checks() > (first_failed_here ? 1u : 0u);
        off += !probe->cheap_path_on();
    }
    const std::string line = "first-check failures " + std::to_string(first_failed) + " of " +
                             std::to_string(kStarts) + " starts; a retry failed too in " +
                             std::to_string(retries_failed) + "; cheap path off in " + std::to_string(off) +
                             "\n";
    return ::write(STDOUT_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 4;
}

TEST(Cgroup_V2_Probe, CheapPathSurvivesAFirstCheckThatMeetsAChargeBatch) {
    std::string why_not;
    const std::unique_ptr<V2_Tree> tree = V2_Tree::make(why_not);
    if (!tree) GTEST_SKIP() << "no memory-limited v2 cgroup can be made here: " << why_not;
    ASSERT_TRUE(tree->add("starts", kLimit_bytes));
    const std::string procs = tree->path("starts") + "/cgroup.procs";
    const pid_t churner = ::fork();
    ASSERT_GE(churner, 0);
    if (churner == 0) run_churner(procs);
    const auto [report, status] = run_reporting_child(&report_first_checks, procs);
    ::kill(churner, SIGKILL);
    int churner_status = 0;
    while (::waitpid(churner, &churner_status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child " << describe(status);
    std::cout << report << "\n";
    ASSERT_EQ(report.rfind("first-check failures ", 0), 0u) << report;
    EXPECT_NE(report.find("cheap path off in 0"), std::string::npos) << report;
}

}  // namespace
