// The real library in a memory-limited cgroup made by the test: the alarm comes at the threshold,
// also inside a cgroup namespace that keeps the outer mount, the probe follows a move to another
// cgroup, and the cheap path gives the exact path's verdict at every poll while memory crosses it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "memory_probe_linux.h"
#include "alarm_threshold.h"
#include "memory_cgroup.h"
#include "text_fields.h"
#include "user_emulation.h"

namespace {

using Corvale::Platform::Cgroup_Version;
using Corvale::Platform::Linux_Memory_Probe;
using Corvale::Platform::Memory_Sample;
using Corvale::Platform::parse_u64;
using Corvale::Platform::Probe_Strategy;
using Corvale::Testing::Memory_Cgroup;
using Corvale::Testing::write_control_file;

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kLimit_bytes = 256 * kMiB;
constexpr std::uint64_t kStep_bytes = 4 * kMiB;
// Page tables and other kernel memory charged to the cgroup move a little on their own.
constexpr std::uint64_t kSlack_bytes = 2 * kMiB;

// The child's exit statuses before it runs the e2e child.
constexpr int kJoinFailed = 90;
constexpr int kExecFailed = 91;
constexpr int kNoNamespace = 92;
constexpr int kInnerSetupFailed = 93;

// Where the child stands when it starts the e2e child.
struct Child_Placement {
    bool own_namespace = false;  // a cgroup namespace rooted at the test's cgroup, the mount left as it is
    std::string inner;  // a subfolder of the test's cgroup the child moves to after unshare; "" for none
};

// The line of /proc/self/cgroup that holds the memory controller's path (v1), else the unified
// one's; "" when there is none.
std::string own_memory_cgroup_line(Cgroup_Version version) {
    std::ifstream in("/proc/self/cgroup");
    for (std::string line; std::getline(in, line);) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        // Appended in place: GCC 12 at -O3 reports a copy inside operator+ on substr's result as
        // overlapping (-Wrestrict), which it cannot be (GCC bug 105329).
        std::string controllers = ",";
        controllers.append(line, first + 1, second - first - 1).append(",");
        const bool wanted = version == Cgroup_Version::v1 ? controllers.find(",memory,") != std::string::npos
                                                          : line.compare(0, 3, "0::") == 0;
        if (wanted) return line.substr(second + 1);
    }
    return "";
}

// One line from fd, without its line feed; what was read when the pipe ends first.
std::string read_line(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

// The library's own figure of what the cgroup has available (its exact figures), read by a forked
// process that joins the cgroup, as a process of its own would read it; nullopt when that cannot be
// had. The fork's few pages charged to the cgroup are too few to count.
std::optional<std::uint64_t> library_available_bytes(const Memory_Cgroup& cgroup) {
    int from_reader[2];
    if (::pipe2(from_reader, O_CLOEXEC) != 0) return std::nullopt;
    const std::string procs = cgroup.procs_file();
    const pid_t reader = ::fork();
    if (reader == 0) {
        if (!write_control_file(procs, std::to_string(getpid()))) _exit(kJoinFailed);
        const auto probe = Linux_Memory_Probe::open("/proc", "", Probe_Strategy::exact_only);
        const std::optional<Memory_Sample> sample = probe->read();
        if (!sample) _exit(1);
        const std::uint64_t available = sample->available_bytes;
        _exit(::write(from_reader[1], &available, sizeof available) == sizeof available ? 0 : 1);
    }
    ::close(from_reader[1]);
    std::uint64_t available = 0;
    const bool got = reader > 0 && ::read(from_reader[0], &available, sizeof available) == sizeof available;
    ::close(from_reader[0]);
    int status = 0;
    if (reader > 0) ::waitpid(reader, &status, 0);
    if (!got) return std::nullopt;
    return available;
}

// "AVAILABLE_AT_ALARM_MIB <workload> <MiB>": the library's figure of the cgroup's available memory
// while the child sits at its alarm, on a line of its own for the QEMU stage to set beside a machine
// of the limit's size (scripts/test-cgroup-v2.sh); nothing when it cannot be read.
void print_available_at_alarm(const char* workload, const Memory_Cgroup& cgroup) {
    const std::optional<std::uint64_t> available_bytes = library_available_bytes(cgroup);
    if (!available_bytes) return;
    std::cout << "AVAILABLE_AT_ALARM_MIB " << workload << " " << std::fixed << std::setprecision(1)
              << static_cast<double>(*available_bytes) / static_cast<double>(kMiB) << std::defaultfloat
              << "\n";
}

// The real library in a child that takes kStep_bytes at a time under the test's kLimit_bytes cgroup:
// the alarm must come within one step of the threshold. In a namespace the child first reports the
// path /proc/self/cgroup gives it, which must be the namespace's own.
void expect_alarm_within_one_step(const Memory_Cgroup& cgroup, const Child_Placement& placement) {
    const std::string cannot_start = Corvale::Testing::program_cannot_start(EBBWATCH_E2E_CHILD_PATH);
    if (!cannot_start.empty()) GTEST_SKIP() << cannot_start;
    int to_child[2];
    int from_child[2];
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    const std::string procs = cgroup.procs_file();
    const std::string inner_procs = cgroup.folder() + "/" + placement.inner + "/cgroup.procs";
    const std::string subtree_control = cgroup.folder() + "/cgroup.subtree_control";
    const std::string step = std::to_string(kStep_bytes);
    const std::string most = std::to_string(2 * kLimit_bytes);
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string self = std::to_string(getpid());
        if (!write_control_file(procs, self)) _exit(kJoinFailed);
        ::dup2(to_child[0], STDIN_FILENO);
        ::dup2(from_child[1], STDOUT_FILENO);
        if (placement.own_namespace) {
            if (::unshare(CLONE_NEWCGROUP) != 0) _exit(kNoNamespace);
            if (!placement.inner.empty()) {
                if (!write_control_file(inner_procs, self)) _exit(kInnerSetupFailed);
                // v2 hands the memory controller to a child only from a cgroup without processes.
                if (cgroup.version() == Cgroup_Version::v2 &&
                    !write_control_file(subtree_control, "+memory")) {
                    _exit(kInnerSetupFailed);
                }
            }
            const std::string seen = "CGROUP " + own_memory_cgroup_line(cgroup.version()) + "\n";
            if (::write(STDOUT_FILENO, seen.data(), seen.size()) != static_cast<ssize_t>(seen.size()))
                _exit(kJoinFailed);
        }
        ::execl(EBBWATCH_E2E_CHILD_PATH, EBBWATCH_E2E_CHILD_PATH, step.c_str(), most.c_str(), nullptr);
        _exit(kExecFailed);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);

    const std::string seen = placement.own_namespace ? read_line(from_child[0]) : "";
    const std::string report = read_line(from_child[0]);
    const std::optional<std::uint64_t> available = cgroup.available_bytes();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!placement.own_namespace && report.rfind("ALARM ", 0) == 0)
        print_available_at_alarm("anonymous", cgroup);
    ::close(to_child[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(from_child[0]);

    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) {
        GTEST_SKIP() << "no cgroup namespace can be made here (unshare(CLONE_NEWCGROUP) failed)";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status) << " (out of memory?)";
    ASSERT_EQ(WEXITSTATUS(status), 0) << report;
    if (placement.own_namespace) {
        EXPECT_EQ(seen, "CGROUP /" + placement.inner);
    }
    ASSERT_EQ(report.rfind("ALARM ", 0), 0u) << report;
    ASSERT_TRUE(available.has_value());
    const std::uint64_t threshold = Corvale::Ebbwatch::alarm_threshold_bytes(kLimit_bytes);
    std::cout << "limit " << kLimit_bytes << " B, threshold " << threshold << " B, available at alarm "
              << *available << " B, taken by the child " << report.substr(6) << " B in steps of "
              << kStep_bytes << " B, in " << seconds << " s\n";
    EXPECT_LE(*available, threshold + kSlack_bytes);
    EXPECT_GE(*available + kStep_bytes + kSlack_bytes, threshold);
}

TEST(Cgroup_End_To_End, AlarmComesWithinOneStepOfTheThreshold) {
    std::string why_not;
    std::optional<Memory_Cgroup> cgroup = Memory_Cgroup::make(kLimit_bytes, "ebbwatch-e2e", why_not);
    if (!cgroup) GTEST_SKIP() << "no memory-limited cgroup can be made here: " << why_not;
    expect_alarm_within_one_step(*cgroup, Child_Placement{});
}

// A cgroup file's whole text; "" when it cannot be read.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A folder on a file system whose pages are page cache (not tmpfs or ramfs, whose pages are shared
// memory); "" when none of the candidates is one.
std::string page_cache_folder(std::string& why_not) {
    constexpr long kTmpfsMagic = 0x01021994;  // TMPFS_MAGIC in linux/magic.h
    constexpr long kRamfsMagic = 0x858458f6;  // RAMFS_MAGIC
    std::vector<std::string> candidates;
    if (const char* tmp = std::getenv("TMPDIR")) candidates.emplace_back(tmp);
    candidates.emplace_back("/var/tmp");
    candidates.emplace_back(std::filesystem::current_path().string());
    for (const std::string& folder : candidates) {
        struct statfs fs {};
        if (::statfs(folder.c_str(), &fs) != 0 || ::access(folder.c_str(), W_OK) != 0) continue;
        if (static_cast<long>(fs.f_type) == kTmpfsMagic || static_cast<long>(fs.f_type) == kRamfsMagic)
            continue;
        return folder;
    }
    why_not = "no writable folder on a disk file system (TMPDIR, /var/tmp and the working folder are tmpfs)";
    return "";
}

// A file of size_bytes written to disk and out of the page cache, so the first reader's cgroup is
// charged for its pages; removed when destroyed.
class Cold_File {
  public:
    Cold_File(const std::string& folder, std::uint64_t size_bytes)
        : path(folder + "/ebbwatch-hot-file-" + std::to_string(::getpid())) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return;
        std::vector<char> block(kMiB, 'x');
        bool written = true;
        for (std::uint64_t at = 0; at < size_bytes && written; at += block.size())
            written = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
        written = written && ::fdatasync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
        ::close(fd);
        made = written;
    }
    ~Cold_File() { ::unlink(path.c_str()); }
    Cold_File(const Cold_File&) = delete;
    Cold_File& operator=(const Cold_File&) = delete;
    std::string path;
    bool made = false;
};

// A host that reads a file of about 90 % of its cgroup's limit several times (its pages end up on
// the active file list) and then sits idle: the kernel gives that cache back on demand, as
// MemAvailable counts it on a machine of that size, so no alarm comes. Anonymous memory taken in
// steps afterwards, with the cache still there, gets its alarm as the limit nears.
TEST(Cgroup_End_To_End, HotFileCacheGivesNoAlarm) {
    const std::string cannot_start = Corvale::Testing::program_cannot_start(EBBWATCH_E2E_CHILD_PATH);
    if (!cannot_start.empty()) GTEST_SKIP() << cannot_start;
    std::string why_not;
    const std::string folder = page_cache_folder(why_not);
    if (folder.empty()) GTEST_SKIP() << why_not;
    std::optional<Memory_Cgroup> cgroup = Memory_Cgroup::make(kLimit_bytes, "ebbwatch-hot", why_not);
    if (!cgroup) GTEST_SKIP() << "no memory-limited cgroup can be made here: " << why_not;
    const Cold_File file(folder, kLimit_bytes / 10 * 9);
    ASSERT_TRUE(file.made) << "cannot write " << file.path;

    int to_child[2];
    int from_child[2];
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    const std::string procs = cgroup->procs_file();
    const std::string step = std::to_string(kStep_bytes);
    const std::string most = std::to_string(2 * kLimit_bytes);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!write_control_file(procs, std::to_string(getpid()))) _exit(kJoinFailed);
        ::dup2(to_child[0], STDIN_FILENO);
        ::dup2(from_child[1], STDOUT_FILENO);
        ::execl(EBBWATCH_E2E_CHILD_PATH, EBBWATCH_E2E_CHILD_PATH, step.c_str(), most.c_str(),
                file.path.c_str(), "4", "2000", nullptr);
        _exit(kExecFailed);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    const std::string hot = read_line(from_child[0]);
    const std::string report = read_line(from_child[0]);
    const std::optional<std::uint64_t> usage = parse_u64(read_text(cgroup->usage_file()));
    const std::string stat = read_text(cgroup->folder() + "/memory.stat");
    if (report.rfind("ALARM ", 0) == 0) print_available_at_alarm("hot-file", *cgroup);
    ::close(to_child[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(from_child[0]);

    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status) << " (out of memory?)";
    ASSERT_EQ(WEXITSTATUS(status), 0) << hot << " / " << report;
    std::cout << "hot file of " << kLimit_bytes / 10 * 9 << " B read 4 times in a " << kLimit_bytes
              << " B cgroup, then 2 s idle: alarms while reading and while idle: " << hot.substr(4) << "\n";
    EXPECT_EQ(hot, "HOT 0 0");
    ASSERT_EQ(report.rfind("ALARM ", 0), 0u) << report;
    const bool v1 = cgroup->version() == Cgroup_Version::v1;
    const std::optional<std::uint64_t> active =
        Corvale::Platform::find_field(stat, v1 ? "total_active_file " : "active_file ");
    const std::optional<std::uint64_t> inactive =
        Corvale::Platform::find_field(stat, v1 ? "total_inactive_file " : "inactive_file ");
    ASSERT_TRUE(usage && active && inactive);
    const std::uint64_t unused = *usage < kLimit_bytes ? kLimit_bytes - *usage : 0;
    const std::uint64_t threshold = Corvale::Ebbwatch::alarm_threshold_bytes(kLimit_bytes);
    std::cout << "then anonymous memory in steps of " << kStep_bytes << " B: alarm after " << report.substr(6)
              << " B, with " << unused << " B of the limit unused and " << *active + *inactive
              << " B of file cache (threshold " << threshold << " B)\n";
    // The cache left at the alarm counts but for the smaller of its half and the low watermark.
    EXPECT_LE(unused + (*active + *inactive) / 2, threshold + kSlack_bytes);
}

// The figure for key, in bytes, of meminfo (by default /proc/meminfo read now); nullopt when it
// has none.
std::optional<std::uint64_t> meminfo_bytes(const std::string& key,
                                           const std::string& meminfo = read_text("/proc/meminfo")) {
    const std::optional<std::uint64_t> kib = Corvale::Platform::find_field(meminfo, key);
    if (!kib) return std::nullopt;
    return *kib * 1024;
}

// The /proc/meminfo fields that moved by 1 MiB or more from before to after, as "Field: +N kB"; what
// a failure of a whole-machine test says of where the memory went.
std::string meminfo_moves(const std::string& before, const std::string& after) {
    constexpr std::int64_t kLeastMove_kib = 1024;
    std::ostringstream moves;
    std::istringstream lines(after);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon + 1);
        const std::optional<std::uint64_t> was = Corvale::Platform::find_field(before, key);
        const std::optional<std::uint64_t> is = Corvale::Platform::find_field(after, key);
        if (!was || !is) continue;
        const std::int64_t move = static_cast<std::int64_t>(*is) - static_cast<std::int64_t>(*was);
        if (move >= kLeastMove_kib || move <= -kLeastMove_kib)
            moves << ' ' << key << ' ' << std::showpos << move << std::noshowpos << " kB";
    }
    return moves.str();
}

// The free pages the kernel keeps on its per-CPU lists, in KiB: counted in neither MemFree nor
// MemAvailable, and moving as pages are taken and freed.
std::uint64_t per_cpu_lists_kib() {
    std::istringstream lines(read_text("/proc/zoneinfo"));
    std::string field;
    std::uint64_t pages = 0;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::uint64_t count = 0;
        if (words >> field && field == "count:" && words >> count) pages += count;
    }
    return pages * static_cast<std::uint64_t>(::getpagesize()) / 1024;
}

// The kernel's per-CPU lists kept to their least for the length of a test: by default each holds
// up to the zone's low watermark over the number of CPUs, some 40 MiB on the 16 KiB-page arm64
// machine (one CPU, min_free_kbytes raised for 32 MiB huge pages), a freed huge page among them.
// Pages moving on and off them moved MemAvailable by up to 32 MiB with nobody taking memory. A
// high fraction of a zone's pages makes each list four batches (about 1 MiB); 0 gives the kernel's
// default back. A list above its new size shrinks only as the kernel gets round to it (a page
// freed on its CPU, the periodic decay of Linux 6.7 and later), so the constructor frees pages of
// its own and waits, within a deadline, until the lists are small.
class Small_Per_Cpu_Lists {
  public:
    Small_Per_Cpu_Lists() {
        std::string was = read_text(kFile);
        while (!was.empty() && was.back() == '\n') was.pop_back();
        // Kernels before 5.14 have no such setting and keep the lists at six batches.
        if (!was.empty() && write_control_file(kFile, kLeastHighFraction)) was_ = was;
        const std::uint64_t small_kib = kSmallPerCpu_kib * static_cast<std::uint64_t>(::get_nprocs());
        const auto deadline = std::chrono::steady_clock::now() + kShrinkDeadline;
        while ((listed_kib_ = per_cpu_lists_kib()) > small_kib && std::chrono::steady_clock::now() < deadline) {
            void* const block = ::mmap(nullptr, kFreedBlock_bytes, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (block != MAP_FAILED) {
                std::memset(block, 1, kFreedBlock_bytes);
                ::munmap(block, kFreedBlock_bytes);
            }
            // The lists' state has no event to wait on: read again after the kernel's periodic work.
            std::this_thread::sleep_for(kRecheck);
        }
        small_ = listed_kib_ <= small_kib;
    }
    ~Small_Per_Cpu_Lists() {
        if (!was_.empty()) write_control_file(kFile, was_);
    }
    Small_Per_Cpu_Lists(const Small_Per_Cpu_Lists&) = delete;
    Small_Per_Cpu_Lists& operator=(const Small_Per_Cpu_Lists&) = delete;
    // Whether the lists were made small; what they held when last read.
    bool small() const { return small_; }
    std::uint64_t listed_kib() const { return listed_kib_; }

  private:
    static constexpr const char* kFile = "/proc/sys/vm/percpu_pagelist_high_fraction";
    // Each list's high mark is the zone's pages over this, floored at four batches: a fraction
    // larger than any zone's page count gives the floor.
    static constexpr const char* kLeastHighFraction = "1073741824";
    // Four batches of every order's list, with room: a CPU's lists at their floor.
    static constexpr std::uint64_t kSmallPerCpu_kib = 4096;
    static constexpr std::size_t kFreedBlock_bytes = 1 << 20;
    // The vmstat work that decays the lists runs once a second (vm.stat_interval).
    static constexpr std::chrono::seconds kShrinkDeadline{30};
    static constexpr std::chrono::milliseconds kRecheck{20};
    std::string was_;
    std::uint64_t listed_kib_ = 0;
    bool small_ = false;
};

// The machine's pool of huge pages of the default size, set for the length of a test and emptied
// after it.
class Huge_Page_Pool {
  public:
    // The cache dropped and memory compacted first, so that large huge pages (32 MiB with 16 KiB
    // pages) can be had.
    explicit Huge_Page_Pool(std::uint64_t pages) {
        write_control_file("/proc/sys/vm/drop_caches", "3");
        write_control_file("/proc/sys/vm/compact_memory", "1");
        set(pages);
    }
    ~Huge_Page_Pool() { set(0); }
    Huge_Page_Pool(const Huge_Page_Pool&) = delete;
    Huge_Page_Pool& operator=(const Huge_Page_Pool&) = delete;

  private:
    static void set(std::uint64_t pages) {
        write_control_file("/proc/sys/vm/nr_hugepages", std::to_string(pages));
    }
};

// Ordinary memory taken and touched a step at a time, for the length of a test, until the
// machine's MemAvailable is down to a figure: what a step costs the machine is read, not assumed
// (its huge pages, its reserves).
class Held_Memory {
  public:
    // Reserves room for most_bytes; nothing is touched yet.
    explicit Held_Memory(std::size_t most_bytes) : bytes_(most_bytes) {
        void* const mapped = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mapped == MAP_FAILED) return;
        memory_ = static_cast<char*>(mapped);
        // Base pages only, so that a step takes what it says.
        ::madvise(memory_, bytes_, MADV_NOHUGEPAGE);
    }
    ~Held_Memory() {
        if (memory_ != nullptr) ::munmap(memory_, bytes_);
    }
    Held_Memory(const Held_Memory&) = delete;
    Held_Memory& operator=(const Held_Memory&) = delete;

    // Takes more steps of kHoldStep_bytes until MemAvailable, with the free pages on the per-CPU
    // lists, is at most available_bytes; false when all most_bytes are held first.
    bool take_down_to(std::uint64_t available_bytes) {
        for (;;) {
            last_meminfo_ = read_text("/proc/meminfo");
            const std::optional<std::uint64_t> available = meminfo_bytes("MemAvailable:", last_meminfo_);
            if (memory_ == nullptr || !available) return false;
            // The per-CPU lists' free pages count as available: lists shrinking to the size a
            // test set give them back to MemFree, later and all at once.
            if (*available + per_cpu_lists_kib() * 1024 <= available_bytes) return true;
            if (touched_ + kHoldStep_bytes > bytes_) return false;
            std::memset(memory_ + touched_, 1, kHoldStep_bytes);
            touched_ += kHoldStep_bytes;
        }
    }
    // /proc/meminfo as take_down_to last read it.
    const std::string& last_meminfo() const { return last_meminfo_; }

  private:
    static constexpr std::size_t kHoldStep_bytes = 1 << 20;
    std::size_t bytes_;
    char* memory_ = nullptr;
    std::size_t touched_ = 0;
    std::string last_meminfo_;
};

// The least difference between the thresholds of MemTotal and of the ordinary memory that the
// idle host is put between: room for the host's own start (about 6 MiB with 16 KiB pages) and the
// machine's memory moving by a few MiB.
constexpr std::uint64_t kLeastThresholdGap_bytes = 16 * kMiB;
// How far below the threshold of MemTotal the held memory puts MemAvailable before the host starts.
constexpr std::uint64_t kBelowTotalThreshold_bytes = 2 * kMiB;
// How many times memory is held again when the machine gave some back after a hold.
constexpr int kMostHolds = 8;

// Most of the machine reserved as huge pages, as on a KVM host whose guests' memory is a pool:
// the pool is not installed memory, so a host that sits idle with less available than a tenth of
// MemTotal, but more than a tenth of the ordinary memory, gets no alarm, and one taking memory gets
// it at a tenth of the ordinary memory. It
// takes the machine's memory down to its threshold: only where the machine is a disposable one
// (the QEMU stage's).
TEST(Whole_Machine_End_To_End, HugetlbPoolIsNotInstalledMemory) {
    const char* disposable = std::getenv("EBBWATCH_DISPOSABLE_MACHINE");
    if (disposable == nullptr || std::string(disposable) != "1") {
        GTEST_SKIP() << "takes the whole machine's memory down to its threshold: runs in the QEMU stage's "
                        "machine only";
    }
    const std::string cannot_start = Corvale::Testing::program_cannot_start(EBBWATCH_E2E_CHILD_PATH);
    if (!cannot_start.empty()) GTEST_SKIP() << cannot_start;
    const Small_Per_Cpu_Lists small_lists;
    ASSERT_TRUE(small_lists.small()) << "the kernel's per-CPU lists still hold " << small_lists.listed_kib()
                                     << " kB";
    write_control_file("/proc/sys/vm/drop_caches", "3");
    const std::optional<std::uint64_t> available_before = meminfo_bytes("MemAvailable:");
    const std::optional<std::uint64_t> page_bytes = meminfo_bytes("Hugepagesize:");
    ASSERT_TRUE(available_before && page_bytes && *available_before > 64 * kMiB);
    const Huge_Page_Pool pool((*available_before - 64 * kMiB) / *page_bytes);
    const std::optional<std::uint64_t> total = meminfo_bytes("MemTotal:");
    const std::optional<std::uint64_t> pool_bytes = meminfo_bytes("Hugetlb:");
    const std::optional<std::uint64_t> available_pooled = meminfo_bytes("MemAvailable:");
    ASSERT_TRUE(total && pool_bytes && available_pooled && *pool_bytes < *total);
    const std::uint64_t ordinary = *total - *pool_bytes;
    const std::uint64_t threshold = Corvale::Ebbwatch::alarm_threshold_bytes(ordinary);
    const std::uint64_t total_threshold = Corvale::Ebbwatch::alarm_threshold_bytes(*total);
    ASSERT_GE(total_threshold - threshold, kLeastThresholdGap_bytes)
        << "the kernel gave a pool of " << *pool_bytes << " B of " << *total << " B only";
    // A fragmented machine gives fewer huge pages than asked (32 MiB ones with 16 KiB pages most of
    // all): memory held here puts the idle host just below the threshold of MemTotal, where only a
    // pool counted as installed memory would alarm; the host's own start takes it lower still,
    // by a few MiB, towards the threshold of the ordinary memory.
    const std::uint64_t below_total_threshold = total_threshold - kBelowTotalThreshold_bytes;
    // The machine may give memory back some moments after a hold (a list shrinking late; once,
    // 4 MiB with the lists small, by a cause not yet seen): memory is held until a reading taken
    // after the hold stays below too, and what moved is printed.
    Held_Memory held(*available_pooled);
    std::string meminfo_idle;
    std::optional<std::uint64_t> available_idle;
    for (int hold = 0; hold < kMostHolds; ++hold) {
        ASSERT_TRUE(held.take_down_to(below_total_threshold))
            << "MemAvailable did not come down to " << below_total_threshold << " B";
        meminfo_idle = read_text("/proc/meminfo");
        available_idle = meminfo_bytes("MemAvailable:", meminfo_idle);
        ASSERT_TRUE(available_idle.has_value());
        if (*available_idle <= total_threshold) break;
        std::cout << "MemAvailable rose to " << *available_idle << " B after a hold:"
                  << meminfo_moves(held.last_meminfo(), meminfo_idle) << "\n";
    }
    const std::uint64_t per_cpu_idle_kib = per_cpu_lists_kib();
    ASSERT_LE(*available_idle, total_threshold) << "on the per-CPU lists " << per_cpu_idle_kib << " kB";
    ASSERT_GT(*available_idle, threshold + kSlack_bytes) << "on the per-CPU lists " << per_cpu_idle_kib << " kB";

    int to_child[2];
    int from_child[2];
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    const std::string step = std::to_string(kStep_bytes);
    const std::string most = std::to_string(ordinary);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(to_child[0], STDIN_FILENO);
        ::dup2(from_child[1], STDOUT_FILENO);
        ::execl(EBBWATCH_E2E_CHILD_PATH, EBBWATCH_E2E_CHILD_PATH, step.c_str(), most.c_str(), "/dev/null",
                "1", "2000", nullptr);
        _exit(kExecFailed);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    const std::string idle = read_line(from_child[0]);
    const std::string meminfo_hot = read_text("/proc/meminfo");
    const std::string report = read_line(from_child[0]);
    const std::optional<std::uint64_t> available_at_alarm = meminfo_bytes("MemAvailable:");
    const std::uint64_t per_cpu_alarm_kib = per_cpu_lists_kib();
    ::close(to_child[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(from_child[0]);

    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status) << " (out of memory?)";
    ASSERT_EQ(WEXITSTATUS(status), 0) << idle << " / " << report;
    ASSERT_TRUE(available_at_alarm.has_value());
    std::cout << "MemTotal " << *total << " B, HugeTLB pool " << *pool_bytes << " B, ordinary memory "
              << ordinary << " B (threshold " << threshold << " B); idle with " << *available_idle
              << " B available for 2 s: alarms " << idle.substr(4) << "; taking memory in steps of "
              << kStep_bytes << " B: alarm after " << report.substr(6) << " B, " << *available_at_alarm
              << " B available; from the held memory to the idle report:"
              << meminfo_moves(meminfo_idle, meminfo_hot) << "; on the per-CPU lists " << per_cpu_idle_kib
              << " kB idle, " << per_cpu_alarm_kib << " kB at the alarm\n";
    EXPECT_EQ(idle, "HOT 0 0") << "from the held memory to the host's idle report:"
                               << meminfo_moves(meminfo_idle, meminfo_hot);
    ASSERT_EQ(report.rfind("ALARM ", 0), 0u) << report;
    EXPECT_LE(*available_at_alarm, threshold + kSlack_bytes);
    EXPECT_GE(*available_at_alarm + kStep_bytes + kSlack_bytes, threshold);
}

// A folder made inside a cgroup for the length of a test.
class Cgroup_Subfolder {
  public:
    explicit Cgroup_Subfolder(std::string path) : path_(std::move(path)) {
        made_ = ::mkdir(path_.c_str(), 0755) == 0;
    }
    ~Cgroup_Subfolder() {
        // The kernel may take a moment to let go of an exited member.
        for (int attempt = 0; made_ && attempt < 100; ++attempt) {
            if (::rmdir(path_.c_str()) == 0 || errno == ENOENT) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    Cgroup_Subfolder(const Cgroup_Subfolder&) = delete;
    Cgroup_Subfolder& operator=(const Cgroup_Subfolder&) = delete;
    bool made() const { return made_; }

  private:
    std::string path_;
    bool made_ = false;
};

// A sandbox that gives the host a cgroup namespace and leaves /sys/fs/cgroup as mounted outside
// (bubblewrap's --unshare-cgroup-try, unshare -C): /proc/self/cgroup reads "/" and the mount's
// root "/../..". The limit is the namespace root's own; the host sits in it or in an unlimited
// child of it.
struct Namespace_Case {
    const char* name;
    Child_Placement placement;
};

void PrintTo(const Namespace_Case& c, std::ostream* out) { *out << c.name; }

class Cgroup_Namespace_End_To_End : public testing::TestWithParam<Namespace_Case> {};

TEST_P(Cgroup_Namespace_End_To_End, AlarmComesWithinOneStepOfTheThreshold) {
    std::string why_not;
    std::optional<Memory_Cgroup> cgroup = Memory_Cgroup::make(kLimit_bytes, "ebbwatch-e2e-ns", why_not);
    if (!cgroup) GTEST_SKIP() << "no memory-limited cgroup can be made here: " << why_not;
    std::optional<Cgroup_Subfolder> inner;
    if (!GetParam().placement.inner.empty()) {
        inner.emplace(cgroup->folder() + "/" + GetParam().placement.inner);
        if (!inner->made()) GTEST_SKIP() << "cannot make a cgroup inside " << cgroup->folder();
    }
    expect_alarm_within_one_step(*cgroup, GetParam().placement);
}

INSTANTIATE_TEST_SUITE_P(
    Placements, Cgroup_Namespace_End_To_End,
    testing::Values(Namespace_Case{"AtTheNamespaceRoot", Child_Placement{true, ""}},
                    Namespace_Case{"InAnUnlimitedChildOfIt", Child_Placement{true, "inner"}}),
    [](const testing::TestParamInfo<Namespace_Case>& c) { return std::string(c.param.name); });

// The verdict run: a pusher process takes and gives back anonymous memory in steps, small near the
// threshold, turning back a little past it either way; a checker process polls the cheap-first
// probe between two exact ones after every step. Both sit in the test's cgroup, which also holds
// some page cache (an inactive-file share that only the exact figures count as free).
constexpr int kVerdictPolls = 15000;
constexpr std::uint64_t kNearStep_bytes = 128 * 1024;
constexpr std::uint64_t kFarStep_bytes = 4 * kMiB;
constexpr std::uint64_t kNearBand_bytes = 8 * kMiB;    // small steps within this of the threshold
constexpr std::uint64_t kTurnPast_bytes = 3 * kMiB;    // how far past the threshold a sweep goes
constexpr std::uint64_t kExcursion_bytes = 60 * kMiB;  // every kExcursionEvery-th sweep back goes this far
constexpr int kExcursionEvery = 8;
// Less than the band a sweep covers, so the cheap bound (which counts it as used) crosses the
// threshold inside the sweep too.
constexpr std::uint64_t kPageCache_bytes = 1 * kMiB;
// A run that a loaded machine slows down this much stops early, with what it saw so far. About
// 2 s on an idle machine. Under the test's CTest time-out of 120 s.
constexpr std::chrono::seconds kVerdictRunCap{90};

// The cap, or the seconds EBBWATCH_VERDICT_RUN_CAP_S gives. scripts/test-cgroup-v2.sh asks for all
// the polls under QEMU's emulation, where the run took 10 to 33 s idle and under stress-ng --cpu 2,
// and over 90 s with more load besides; its machine runs each program with a deadline of its own.
std::chrono::seconds verdict_run_cap() {
    const char* given = std::getenv("EBBWATCH_VERDICT_RUN_CAP_S");
    const std::optional<std::uint64_t> seconds = given ? parse_u64(given) : std::nullopt;
    return seconds && *seconds > 0 ? std::chrono::seconds(*seconds) : kVerdictRunCap;
}

bool read_exactly(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = ::read(fd, bytes, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool write_exactly(int fd, const void* data, std::size_t size) {
    return ::write(fd, data, size) == static_cast<ssize_t>(size);
}

// A desktop session moves a program it launched into a scope of its own after the program started
// its watch. A child opens the cheap-first probe in one cgroup made by the test, moves itself into
// another, lowers that one's limit, then takes memory step by step; it polls back to back,
// counting polls instead of timing them.
constexpr std::uint64_t kFromLimit_bytes = 4 * kLimit_bytes;
constexpr std::uint64_t kLoweredLimit_bytes = 192 * kMiB;

// The child's side; writes one line, "MOVED <polls> LOWERED <installed> <polls> TAKEN <bytes>
// AVAILABLE <bytes>" or "FAILED <what>", and ends.
[[noreturn]] void run_moved_child(const Memory_Cgroup& from, const Memory_Cgroup& to, int report) {
    const auto fail = [report](const std::string& what) {
        const std::string line = "FAILED " + what + "\n";
        write_exactly(report, line.data(), line.size());
        _exit(1);
    };
    const auto poll = [](Linux_Memory_Probe& probe) { return probe.read(); };
    // No transparent huge pages for the steps, as in the end-to-end child: with 16 KiB pages a huge
    // page is 32 MiB, which a collapse charges before it frees the pages it copies, so the cgroup
    // reached its lowered limit before the steps reached the threshold.
    static_cast<void>(::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0));
    if (!write_control_file(from.procs_file(), std::to_string(getpid()))) fail("joining the first cgroup");
    const auto probe = Linux_Memory_Probe::open("/proc", "");
    const std::optional<Memory_Sample> before = poll(*probe);
    if (!before) fail("the first poll");
    if (before->installed_bytes == kLimit_bytes) fail("the first cgroup's figures were already the second's");
    if (!write_control_file(to.procs_file(), std::to_string(getpid()))) fail("moving to the second cgroup");
    std::uint32_t polls = 0;
    for (std::optional<Memory_Sample> sample; polls <= 2 * Corvale::Platform::kPollsPerCheck;) {
        ++polls;
        sample = poll(*probe);
        if (!sample) fail("a poll after the move");
        if (sample->installed_bytes == kLimit_bytes) break;
    }
    if (!write_control_file(to.limit_file(), std::to_string(kLoweredLimit_bytes))) fail("lowering the limit");
    std::optional<Memory_Sample> lowered;
    std::uint32_t lowered_polls = 0;
    while (lowered_polls < 2 * Corvale::Platform::kPollsPerLimitRead) {
        ++lowered_polls;
        lowered = poll(*probe);
        if (!lowered) fail("a poll after lowering the limit");
        if (lowered->installed_bytes == kLoweredLimit_bytes) break;
    }

    std::vector<char*> blocks;
    std::uint64_t taken_bytes = 0;
    for (std::optional<Memory_Sample> sample = lowered; !Corvale::Ebbwatch::is_low(*sample);) {
        if (taken_bytes >= 2 * kLimit_bytes) fail("no alarm");
        char* block = static_cast<char*>(std::malloc(kStep_bytes));
        if (block == nullptr) fail("malloc");
        std::memset(block, 1, kStep_bytes);
        blocks.push_back(block);
        taken_bytes += kStep_bytes;
        sample = poll(*probe);
        if (!sample) fail("a poll while taking memory");
    }
    const std::optional<std::uint64_t> available = to.available_bytes();
    if (!available) fail("reading the cgroup's figures");
    const std::string line = "MOVED " + std::to_string(polls) + " LOWERED " +
                             std::to_string(lowered->installed_bytes) + " " + std::to_string(lowered_polls) +
                             " TAKEN " + std::to_string(taken_bytes) + " AVAILABLE " +
                             std::to_string(*available) + "\n";
    write_exactly(report, line.data(), line.size());
    _exit(0);
}

TEST(Cgroup_End_To_End, ProbeFollowsAMoveToAnotherCgroup) {
    std::string why_not;
    std::optional<Memory_Cgroup> from = Memory_Cgroup::make(kFromLimit_bytes, "ebbwatch-e2e-from", why_not);
    if (!from) GTEST_SKIP() << "no memory-limited cgroup can be made here: " << why_not;
    std::optional<Memory_Cgroup> to = Memory_Cgroup::make(kLimit_bytes, "ebbwatch-e2e-to", why_not);
    if (!to) GTEST_SKIP() << "no second memory-limited cgroup can be made here: " << why_not;

    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        run_moved_child(*from, *to, report[1]);
    }
    ::close(report[1]);
    const std::string line = read_line(report[0]);
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);

    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status) << " (out of memory?)";
    ASSERT_EQ(WEXITSTATUS(status), 0) << line;
    std::istringstream fields(line);
    std::string name;
    std::uint32_t polls = 0, lowered_polls = 0;
    std::uint64_t lowered = 0, taken = 0, available = 0;
    fields >> name >> polls >> name >> lowered >> lowered_polls >> name >> taken >> name >> available;
    const std::uint64_t threshold = Corvale::Ebbwatch::alarm_threshold_bytes(kLoweredLimit_bytes);
    std::cout << "moved from a " << kFromLimit_bytes << " B cgroup to a " << kLimit_bytes
              << " B one, seen after " << polls << " polls; limit lowered to " << kLoweredLimit_bytes
              << " B, seen as " << lowered << " B after " << lowered_polls << " polls; threshold "
              << threshold << " B, available at alarm " << available << " B, taken " << taken
              << " B in steps of " << kStep_bytes << " B\n";
    EXPECT_LE(polls, Corvale::Platform::kPollsPerCheck);
    EXPECT_EQ(lowered, kLoweredLimit_bytes);
    EXPECT_LE(lowered_polls, Corvale::Platform::kPollsPerLimitRead);
    EXPECT_LE(available, threshold + kSlack_bytes);
    EXPECT_GE(available + kStep_bytes + kSlack_bytes, threshold);
}

// A session moves the process out of its cgroup and removes that cgroup: the reads of the old
// cgroup's files fail, and the failed read finds the process where it went. A child opens the
// probe in one cgroup, moves itself into another, removes the first and polls on; it writes
// "FOLLOWED <polls>" once the figures are the second cgroup's, or "FAILED <what>".
[[noreturn]] void run_removed_child(const Memory_Cgroup& from, const Memory_Cgroup& to, int report) {
    const auto fail = [report](const std::string& what) {
        const std::string line = "FAILED " + what + "\n";
        write_exactly(report, line.data(), line.size());
        _exit(1);
    };
    if (!write_control_file(from.procs_file(), std::to_string(getpid()))) fail("joining the first cgroup");
    for (const Probe_Strategy strategy : {Probe_Strategy::cheap_first, Probe_Strategy::exact_only}) {
        if (strategy == Probe_Strategy::exact_only &&
            !write_control_file(from.procs_file(), std::to_string(getpid()))) {
            fail("joining the first cgroup again");
        }
        const auto probe = Linux_Memory_Probe::open("/proc", "", strategy);
        const std::optional<Memory_Sample> before = probe->read();
        if (!before || before->installed_bytes == kLimit_bytes) fail("the first poll");
        if (!write_control_file(to.procs_file(), std::to_string(getpid())))
            fail("moving to the second cgroup");
        if (::rmdir(from.folder().c_str()) != 0) fail("removing the first cgroup");
        std::uint32_t polls = 0;
        for (std::optional<Memory_Sample> sample; polls <= Corvale::Platform::kPollsPerCheck;) {
            ++polls;
            sample = probe->read();
            if (!sample) fail("poll " + std::to_string(polls) + " after the removal");
            if (sample->installed_bytes == kLimit_bytes) break;
        }
        const std::string line = "FOLLOWED " + std::to_string(polls) + "\n";
        write_exactly(report, line.data(), line.size());
        if (::mkdir(from.folder().c_str(), 0755) != 0 ||
            !write_control_file(from.limit_file(), std::to_string(kFromLimit_bytes))) {
            fail("making the first cgroup again");
        }
    }
    _exit(0);
}

TEST(Cgroup_End_To_End, ProbeFollowsAMoveOutOfARemovedCgroup) {
    std::string why_not;
    std::optional<Memory_Cgroup> from = Memory_Cgroup::make(kFromLimit_bytes, "ebbwatch-e2e-gone", why_not);
    if (!from) GTEST_SKIP() << "no memory-limited cgroup can be made here: " << why_not;
    std::optional<Memory_Cgroup> to = Memory_Cgroup::make(kLimit_bytes, "ebbwatch-e2e-to", why_not);
    if (!to) GTEST_SKIP() << "no second memory-limited cgroup can be made here: " << why_not;

    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        run_removed_child(*from, *to, report[1]);
    }
    ::close(report[1]);
    const std::string cheap = read_line(report[0]);
    const std::string exact = read_line(report[0]);
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << cheap << " / " << exact;
    std::cout << "cheap first: " << cheap << "; exact only: " << exact << "\n";
    for (const std::string& line : {cheap, exact}) {
        ASSERT_EQ(line.rfind("FOLLOWED ", 0), 0u) << line;
        EXPECT_LE(std::stoul(line.substr(9)), Corvale::Platform::kPollsPerLimitRead) << line;
    }
}

// The pusher: for each signed step in bytes (0 ends it) takes or gives back that much, then acknowledges.
[[noreturn]] void run_pusher(const std::string& procs, int commands, int acks) {
    if (!write_control_file(procs, std::to_string(getpid()))) _exit(90);
    // In TMPDIR (/tmp when unset), where the page cache is made of file pages.
    std::string cache_path = (std::filesystem::temp_directory_path() / "ebbwatch-verdict-XXXXXX").string();
    const int cache = ::mkstemp(cache_path.data());
    if (cache < 0) _exit(91);
    ::unlink(cache_path.c_str());
    std::vector<char> block(kMiB, 'x');
    for (std::uint64_t written = 0; written < kPageCache_bytes; written += block.size()) {
        if (!write_exactly(cache, block.data(), block.size())) _exit(92);
    }
    const std::size_t region_bytes = kLimit_bytes;
    auto* region = static_cast<char*>(::mmap(nullptr, region_bytes, PROT_READ | PROT_WRITE,
                                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    if (region == MAP_FAILED) _exit(93);
    // Page by page: a huge page would make a small step a 2 MiB one.
    ::madvise(region, region_bytes, MADV_NOHUGEPAGE);
    std::size_t held = 0;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    for (std::int64_t step = 0; read_exactly(commands, &step, sizeof step) && step != 0;) {
        if (step > 0) {
            const std::size_t target = std::min(region_bytes, held + static_cast<std::size_t>(step));
            for (; held < target; held += page) region[held] = 1;
        } else {
            const std::size_t target =
                held > static_cast<std::size_t>(-step) ? held - static_cast<std::size_t>(-step) : 0;
            ::madvise(region + target, held - target, MADV_DONTNEED);
            held = target;
        }
        const char done = 1;
        if (!write_exactly(acks, &done, 1)) _exit(94);
    }
    _exit(0);
}

std::string figures(const Memory_Sample& sample) {
    return "installed " + std::to_string(sample.installed_bytes) + " available " +
           std::to_string(sample.available_bytes);
}

// The checker: steps the pusher and compares verdicts; reports one line of counts, then each
// disagreement, to report.
[[noreturn]] void run_checker(const std::string& procs, int commands, int acks, int report) {
    if (!write_control_file(procs, std::to_string(getpid()))) _exit(90);
    const auto fast = Linux_Memory_Probe::open("/proc", "");
    const auto exact = Linux_Memory_Probe::open("/proc", "", Probe_Strategy::exact_only);
    if (fast->cgroup_version() == Cgroup_Version::none) _exit(91);
    const std::uint64_t threshold = Corvale::Ebbwatch::alarm_threshold_bytes(kLimit_bytes);
    int polls = 0, changes = 0, unjudged = 0, mismatches = 0, cheap_answers = 0, sweeps = 0;
    bool taking = true;
    std::optional<bool> last_verdict;
    std::string disagreements;
    const auto started = std::chrono::steady_clock::now();
    const std::chrono::seconds run_cap = verdict_run_cap();
    for (; polls < kVerdictPolls && std::chrono::steady_clock::now() - started < run_cap; ++polls) {
        const std::optional<Memory_Sample> before = exact->read();
        const std::optional<Memory_Sample> cheap = fast->read();
        const std::optional<Memory_Sample> after = exact->read();
        if (!before || !cheap || !after) _exit(92);
        const bool low_before = Corvale::Ebbwatch::is_low(*before);
        const bool low_after = Corvale::Ebbwatch::is_low(*after);
        // Memory that crossed the threshold between the exact reads leaves either verdict right.
        if (low_before != low_after) {
            ++unjudged;
        } else if (Corvale::Ebbwatch::is_low(*cheap) != low_before) {
            ++mismatches;
            disagreements += "poll " + std::to_string(polls) + ": cheap " + figures(*cheap) + "; exact " +
                             figures(*before) + " then " + figures(*after) + "\n";
        }
        if (last_verdict && *last_verdict != low_after) ++changes;
        last_verdict = low_after;
        if (cheap->available_bytes != before->available_bytes ||
            cheap->available_bytes != after->available_bytes) {
            ++cheap_answers;
        }

        const std::uint64_t available = after->available_bytes;
        const std::uint64_t turn_back_at =
            threshold + kTurnPast_bytes +
            (sweeps % kExcursionEvery == kExcursionEvery - 1 ? kExcursion_bytes : 0);
        if (taking && available + kTurnPast_bytes < threshold) {
            taking = false;
        } else if (!taking && available > turn_back_at) {
            taking = true;
            ++sweeps;
        }
        const std::uint64_t distance = available > threshold ? available - threshold : threshold - available;
        const auto size =
            static_cast<std::int64_t>(distance < kNearBand_bytes ? kNearStep_bytes : kFarStep_bytes);
        const std::int64_t step = taking ? size : -size;
        char done = 0;
        if (!write_exactly(commands, &step, sizeof step) || !read_exactly(acks, &done, 1)) _exit(93);
    }
    const std::int64_t end = 0;
    write_exactly(commands, &end, sizeof end);
    const std::string counts = "polls " + std::to_string(polls) + " changes " + std::to_string(changes) +
                               " unjudged " + std::to_string(unjudged) + " mismatches " +
                               std::to_string(mismatches) + " cheap " + std::to_string(cheap_answers) +
                               " on " + (fast->cheap_path_on() ? "1" : "0") + "\n";
    write_exactly(report, counts.data(), counts.size());
    write_exactly(report, disagreements.data(), disagreements.size());
    _exit(0);
}

TEST(Cgroup_End_To_End, CheapPathGivesTheExactVerdictAtEveryPoll) {
    std::string why_not;
    std::optional<Memory_Cgroup> cgroup = Memory_Cgroup::make(kLimit_bytes, "ebbwatch-e2e", why_not);
    if (!cgroup) GTEST_SKIP() << "no memory-limited cgroup can be made here: " << why_not;

    int commands[2];
    int acks[2];
    int report[2];
    ASSERT_EQ(::pipe2(commands, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(acks, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const std::string procs = cgroup->procs_file();
    const pid_t pusher = ::fork();
    ASSERT_GE(pusher, 0);
    if (pusher == 0) {
        ::close(commands[1]);
        ::close(acks[0]);
        ::close(report[0]);
        ::close(report[1]);
        run_pusher(procs, commands[0], acks[1]);
    }
    const pid_t checker = ::fork();
    ASSERT_GE(checker, 0);
    if (checker == 0) {
        ::close(commands[0]);
        ::close(acks[1]);
        ::close(report[0]);
        run_checker(procs, commands[1], acks[0], report[1]);
    }
    for (const int fd : {commands[0], commands[1], acks[0], acks[1], report[1]}) ::close(fd);

    std::string text;
    char chunk[4096];
    for (ssize_t got; (got = ::read(report[0], chunk, sizeof chunk)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(report[0]);
    int checker_status = 0;
    int pusher_status = 0;
    ::waitpid(checker, &checker_status, 0);
    ::waitpid(pusher, &pusher_status, 0);

    ASSERT_TRUE(WIFEXITED(checker_status)) << "checker ended by signal " << WTERMSIG(checker_status);
    ASSERT_EQ(WEXITSTATUS(checker_status), 0);
    ASSERT_TRUE(WIFEXITED(pusher_status)) << "pusher ended by signal " << WTERMSIG(pusher_status);
    ASSERT_EQ(WEXITSTATUS(pusher_status), 0);
    const std::string counts = text.substr(0, text.find('\n'));
    std::istringstream fields(counts);
    std::string name;
    int polls = 0, changes = 0, unjudged = 0, mismatches = -1, cheap = 0, on = 0;
    fields >> name >> polls >> name >> changes >> name >> unjudged >> name >> mismatches >> name >> cheap >>
        name >> on;
    std::cout << counts << " (threshold " << Corvale::Ebbwatch::alarm_threshold_bytes(kLimit_bytes)
              << " B)\n";
    EXPECT_EQ(mismatches, 0) << text;
    EXPECT_GT(polls, 0);
    EXPECT_GT(changes, 0);
    // On v2 the exact path, too, stops at limit - current while that is above the threshold, so
    // there the two paths give the same figures, and the cheap path's being on at the end is what
    // shows that it answered.
    if (cgroup->version() == Cgroup_Version::v1) {
        EXPECT_GT(cheap, 0) << "the cheap path never answered";
    }
    EXPECT_EQ(on, 1) << "this kernel's figures broke the cheap bound";
}

}  // namespace
