// Fixture trees laid out as a root file system, the /proc and cgroup files that fill them, and the
// seams that stand in for the kernel's calls: what the Linux probe's tests share.
#pragma once

#include <stdlib.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "memory_probe_linux.h"
#include "platform.h"
#include "probe_io.h"
#include "worker.h"
#include "worker_exception.h"

namespace Corvale::Testing {

namespace fs = std::filesystem;
using Platform::Cgroup_Version;
using Platform::Linux_Memory_Probe;
using Platform::Memory_Sample;
using Platform::Probe_Io;

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t kHostTotal_bytes = 16'000'000ull * 1024;
constexpr std::uint64_t kHostAvailable_bytes = 8'000'000ull * 1024;

const std::string kMeminfo =
    "MemTotal:       16000000 kB\n"
    "MemFree:         1000000 kB\n"
    "MemAvailable:    8000000 kB\n"
    "Buffers:           12345 kB\n";

const std::string kV2Membership = "0::/user.slice/app.scope\n";
const std::string kV2Mount =
    "25 1 0:22 / / rw,relatime - ext4 /dev/vda rw\n"
    "30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
const std::string kV2Leaf = "fs/sys/fs/cgroup/user.slice/app.scope/";
const std::string kV2Parent = "fs/sys/fs/cgroup/user.slice/";

const std::string kV1Membership = "5:memory:/app\n4:cpu,cpuacct:/app\n0::/\n";
const std::string kV1Mount =
    "25 1 0:22 / / rw,relatime - ext4 /dev/vda rw\n"
    "33 25 0:28 / /sys/fs/cgroup/memory rw,nosuid - cgroup cgroup rw,memory\n"
    "34 25 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid - cgroup cgroup rw,cpu,cpuacct\n"
    "35 25 0:30 / /sys/fs/cgroup/unified rw,nosuid - cgroup2 cgroup2 rw\n";
const std::string kV1Leaf = "fs/sys/fs/cgroup/memory/app/";

inline std::string number(std::uint64_t value) { return std::to_string(value) + "\n"; }

// A v1 memory.stat: the cgroup's own lines, then the hierarchy's totals.
inline std::string v1_stat(std::optional<std::uint64_t> hierarchical_limit, std::uint64_t inactive_file,
                           std::uint64_t active_file = 0, std::uint64_t shmem = 0,
                           std::uint64_t unevictable = 0) {
    std::string text = "cache 0\nrss 0\ninactive_file 0\nactive_file 0\n";
    if (hierarchical_limit) text += "hierarchical_memory_limit " + std::to_string(*hierarchical_limit) + "\n";
    return text + "total_cache " + std::to_string(active_file + inactive_file + shmem) + "\ntotal_shmem " +
           std::to_string(shmem) + "\ntotal_inactive_anon " + std::to_string(shmem) +
           "\ntotal_inactive_file " + std::to_string(inactive_file) + "\ntotal_active_file " +
           std::to_string(active_file) + "\ntotal_unevictable " + std::to_string(unevictable) + "\n";
}

// A v2 memory.stat: file counts shmem as the kernel's does, and the reclaimable slab line only
// where one is given.
inline std::string v2_stat(std::uint64_t inactive_file, std::uint64_t active_file = 0,
                           std::uint64_t shmem = 0,
                           std::optional<std::uint64_t> slab_reclaimable = std::nullopt,
                           std::uint64_t unevictable = 0) {
    std::string text = "anon 1000\nfile " + std::to_string(active_file + inactive_file + shmem) + "\nshmem " +
                       std::to_string(shmem) + "\nactive_anon 5\ninactive_anon " + std::to_string(6 + shmem) +
                       "\nactive_file " + std::to_string(active_file) + "\ninactive_file " +
                       std::to_string(inactive_file) + "\nunevictable " + std::to_string(unevictable) + "\n";
    if (slab_reclaimable) text += "slab_reclaimable " + std::to_string(*slab_reclaimable) + "\n";
    return text + "slab 9\n";
}

// A v1 memory.stat of more than 8 KiB whose buffer-sized head ends inside total_inactive_file's
// number: cut there, 54572800 would read as 5457.
inline std::string stat_cut_by_the_buffer() {
    const std::string head = "hierarchical_memory_limit " + std::to_string(kGiB) + "\n";
    const std::string tail = "total_inactive_file 5457";
    std::string filler = "pgpgin " + std::string(8192 - head.size() - tail.size() - 8, '0') + "\n";
    return head + filler + tail + "2800\n" + std::string(200, 'x') + "\n";
}

using Files = std::vector<std::pair<std::string, std::string>>;

// A cgroup namespace entered while the hierarchy stayed mounted from outside it: the mount's root
// is steps_up "/.." steps above the namespace's root, as mountinfo prints it.
inline std::string namespace_steps_up(std::size_t steps_up) {
    std::string root;
    for (std::size_t step = 0; step < steps_up; ++step) root += "/..";
    return root.empty() ? "/" : root;
}
inline std::string v1_memory_mount(const std::string& root) {
    return "33 25 0:28 " + root + " /sys/fs/cgroup/memory rw,nosuid - cgroup cgroup rw,memory\n";
}
inline std::string v2_mount(const std::string& root) {
    return "30 25 0:26 " + root + " /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
}
// A cgroup.procs that lists the test's own process among others.
inline std::string procs_with_this_process() { return "1\n" + std::to_string(::getpid()) + "\n4242\n"; }

inline Files with(Files base, const Files& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

const Files kV2Base = {
    {"proc/meminfo", kMeminfo}, {"proc/self/cgroup", kV2Membership}, {"proc/self/mountinfo", kV2Mount}};
const Files kV1Base = {
    {"proc/meminfo", kMeminfo}, {"proc/self/cgroup", kV1Membership}, {"proc/self/mountinfo", kV1Mount}};

// The low watermarks of a 1 GiB machine: min_free_kbytes sqrt(16 x 1048576) = 4096 KiB, and
// low = 4096 + max(4096 / 4, 1048576 x 10 / 10000) KiB.
constexpr std::uint64_t kLowWatermarkOf1GiB_bytes = 5144 * 1024;
// And of a 256 MiB machine: 2048 + max(2048 / 4, 262144 x 10 / 10000) KiB.
constexpr std::uint64_t kLowWatermarkOf256MiB_bytes = 2560 * 1024;
// A leaf at 1 GiB whose headroom (limit - usage + file cache less the 1 GiB machine's low
// watermark, since that is below the cache's half) is 65 MiB, under its 102.4 MiB threshold.
const std::uint64_t kNearUsage_bytes = kGiB - 50 * kMiB;
const std::uint64_t kNearInactive_bytes = 20 * kMiB;
const Memory_Sample kNearSample{kGiB, 70 * kMiB - kLowWatermarkOf1GiB_bytes};

// A scratch folder laid out as a root file system, removed with the fixture.
class Fixture_Tree {
  public:
    Fixture_Tree() {
        std::string pattern = (fs::temp_directory_path() / "ebbwatch-probe-XXXXXX").string();
        root = mkdtemp(pattern.data());
    }
    ~Fixture_Tree() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    void write(const std::string& relative, const std::string& text) const {
        const fs::path path = root / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    std::unique_ptr<Linux_Memory_Probe> open_probe() const {
        return Linux_Memory_Probe::open((root / "proc").string(), (root / "fs").string());
    }
    fs::path root;
};

// Fixture layouts whose every figure the probe reads, near the threshold.
const Files kNearV1Layout = with(kV1Base, {{kV1Leaf + "memory.limit_in_bytes", number(kGiB)},
                                           {kV1Leaf + "memory.usage_in_bytes", number(kNearUsage_bytes)},
                                           {kV1Leaf + "memory.stat", v1_stat(kGiB, kNearInactive_bytes)}});
const Files kNearV2Layout = with(kV2Base, {{kV2Leaf + "memory.max", number(kGiB)},
                                           {kV2Parent + "memory.max", "max\n"},
                                           {kV2Leaf + "memory.current", number(kNearUsage_bytes)},
                                           {kV2Leaf + "memory.stat", v2_stat(kNearInactive_bytes)}});

// Puts test doubles in place of the probe's file calls for the life of the object.
class File_Io_Override {
  public:
    explicit File_Io_Override(Probe_Io io) noexcept { Platform::probe_io = io; }
    ~File_Io_Override() { Platform::probe_io = Platform::kSystemProbeIo; }
    File_Io_Override(const File_Io_Override&) = delete;
    File_Io_Override& operator=(const File_Io_Override&) = delete;
};

// The cheap path over fixture trees: the seam says /proc/meminfo is procfs and gives sysinfo's
// figures; zoneinfo and the boost factor are fixture files.
struct Fake_Kernel {
    std::uint64_t total_bytes = kHostTotal_bytes;
    std::uint64_t free_bytes = 4 * kGiB;
    long file_system_type = Platform::kProcFileSystemType;
};
inline Fake_Kernel fake_kernel;

inline int fake_sysinfo(struct sysinfo* info) noexcept {
    *info = {};
    info->totalram = fake_kernel.total_bytes;
    info->freeram = fake_kernel.free_bytes;
    info->mem_unit = 1;
    return 0;
}

inline long fake_file_system_type(int) noexcept { return fake_kernel.file_system_type; }

// Puts the fake kernel in place for the life of the object, starting from the given figures.
class Fake_Kernel_Override {
  public:
    explicit Fake_Kernel_Override(Fake_Kernel kernel) {
        fake_kernel = kernel;
        Probe_Io calls = Platform::kSystemProbeIo;
        calls.system_info = &fake_sysinfo;
        calls.file_system_type = &fake_file_system_type;
        Platform::probe_io = calls;
    }
    ~Fake_Kernel_Override() { Platform::probe_io = Platform::kSystemProbeIo; }
    Fake_Kernel_Override(const Fake_Kernel_Override&) = delete;
    Fake_Kernel_Override& operator=(const Fake_Kernel_Override&) = delete;
};

inline std::string zoneinfo_with_high(std::uint64_t high_pages) {
    return "Node 0, zone   Normal\n  pages free     1000\n        boost    0\n        min      100\n"
           "        low      200\n        high     " +
           std::to_string(high_pages) + "\n  protection: (0, 0)\n";
}

// One zone, high 1000 pages, boost factor 15000: R = 1000 + max(1024, 1500) = 2500 pages.
const std::uint64_t kReserve_pages = 2500;
const Files kKernelFiles = {{"proc/zoneinfo", zoneinfo_with_high(1000)},
                            {"proc/sys/vm/watermark_boost_factor", "15000\n"},
                            {"proc/sys/vm/min_free_kbytes", "67584\n"}};

inline std::uint64_t page_size_bytes() { return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)); }
inline std::uint64_t reserve_bytes() { return kReserve_pages * page_size_bytes(); }

const std::string kV1NestedMembership = "5:memory:/app/leaf\n0::/\n";
const std::string kV1App = "fs/sys/fs/cgroup/memory/app/";
const std::string kV1Nested = "fs/sys/fs/cgroup/memory/app/leaf/";
const std::string kV1Root = "fs/sys/fs/cgroup/memory/";
const std::string kUnlimitedV1 = "9223372036854771712\n";

// A cgroup of 1 GiB using 300 MiB, 100 MiB of it inactive file cache: exact 824 MiB, bound 724 MiB.
const Files kV1VisibleChain = with({{"proc/meminfo", kMeminfo},
                                    {"proc/self/cgroup", kV1NestedMembership},
                                    {"proc/self/mountinfo", kV1Mount}},
                                   {{kV1Root + "memory.limit_in_bytes", kUnlimitedV1},
                                    {kV1App + "memory.limit_in_bytes", number(kGiB)},
                                    {kV1Nested + "memory.limit_in_bytes", kUnlimitedV1},
                                    {kV1Nested + "memory.usage_in_bytes", number(300 * kMiB)},
                                    {kV1Nested + "memory.stat", v1_stat(kGiB, 100 * kMiB)}});

// The message with which a worker's first poll over probe ends the watch; empty when the poll gave
// a verdict instead.
inline std::wstring first_poll_failure(std::unique_ptr<Linux_Memory_Probe> probe) {
    Corvale::Ebbwatch::Ebbwatch_Worker worker(std::move(probe));
    try {
        (void)worker.is_memory_low();
    } catch (const Corvale::Exception::Ebbwatch_Worker_Exception& failure) {
        return failure.get_message();
    }
    return L"";
}

}  // namespace Corvale::Testing
