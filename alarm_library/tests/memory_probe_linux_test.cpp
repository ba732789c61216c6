// The Linux memory probe over fixture trees of /proc and cgroup files, one layout per case.
#include "memory_probe_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <ostream>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "failing_allocator.h"
#include "memory_test.h"
#include "worker.h"
#include "worker_exception.h"

namespace {

namespace fs = std::filesystem;
using Corvale::Platform::Cgroup_Version;
using Corvale::Platform::find_field;
using Corvale::Platform::Linux_Memory_Probe;
using Corvale::Platform::Memory_Sample;
using Corvale::Platform::parse_u64;
using Corvale::Platform::Probe_Io;
using Corvale::Platform::reserve_bound_pages;
using Corvale::Platform::Probe_Io;

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;
// These two are kMeminfo's MemTotal and MemAvailable turned from kB into bytes, 16000000 * 1024 =
// 16384000000. Change them together with that text, since each case that expects host figures
// compares against them.
constexpr std::uint64_t kHostTotal_bytes = 16'000'000ull * 1024;
constexpr std::uint64_t kHostAvailable_bytes = 8'000'000ull * 1024;

// MemFree differs from MemAvailable on purpose: a probe that took the wrong line would give
// 1000000 kB and fail the host cases.
const std::string kMeminfo =
    "MemTotal:       16000000 kB\n"
    "MemFree:         1000000 kB\n"
    "MemAvailable:    8000000 kB\n"
    "Buffers:           12345 kB\n";

const std::string kV2Membership = "0::/user.slice/app.scope\n";
// The ext4 line comes first so that the cgroup2 mount has to be found by its type and not by its
// place in the table.
const std::string kV2Mount =
    "25 1 0:22 / / rw,relatime - ext4 /dev/vda rw\n"
    "30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
// A cgroup's folder is the fixture's "fs" folder, then the mount point, then the path from the
// membership line. The parent below is the same path one level up, where a limit also binds the
// leaf.
const std::string kV2Leaf = "fs/sys/fs/cgroup/user.slice/app.scope/";
const std::string kV2Parent = "fs/sys/fs/cgroup/user.slice/";

// A mixed layout: the memory controller is on v1 while a cgroup2 hierarchy is mounted as well. The
// cases over it expect v1, so the "0::/" line and the cgroup2 mount must not win.
const std::string kV1Membership = "5:memory:/app\n4:cpu,cpuacct:/app\n0::/\n";
const std::string kV1Mount =
    "25 1 0:22 / / rw,relatime - ext4 /dev/vda rw\n"
    "33 25 0:28 / /sys/fs/cgroup/memory rw,nosuid - cgroup cgroup rw,memory\n"
    "34 25 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid - cgroup cgroup rw,cpu,cpuacct\n"
    "35 25 0:30 / /sys/fs/cgroup/unified rw,nosuid - cgroup2 cgroup2 rw\n";
const std::string kV1Leaf = "fs/sys/fs/cgroup/memory/app/";

std::string number(std::uint64_t value) { return std::to_string(value) + "\n"; }

// The plain inactive_file line says 0 and stands before total_inactive_file, so taking the wrong
// one changes the result. With nullopt the hierarchical limit line is left out, which leaves
// memory.limit_in_bytes as the source of the limit.
std::string v1_stat(std::optional<std::uint64_t> hierarchical_limit, std::uint64_t inactive_file) {
    std::string text = "cache 0\nrss 0\ninactive_file 0\n";
    if (hierarchical_limit) text += "hierarchical_memory_limit " + std::to_string(*hierarchical_limit) + "\n";
    return text + "total_cache 0\ntotal_inactive_file " + std::to_string(inactive_file) + "\ntotal_active_file 0\n";
}

// The lines around inactive_file have similar names and other values, so a match on part of a name
// would give 6 or 7 in place of the figure passed in.
std::string v2_stat(std::uint64_t inactive_file) {
    return "anon 1000\nfile 2000\nactive_anon 5\ninactive_anon 6\nactive_file 7\ninactive_file " +
           std::to_string(inactive_file) + "\nslab 9\n";
}

// A v1 memory.stat of more than 8 KiB whose buffer-sized head ends inside total_inactive_file's
// number: cut there, 54572800 would read as 5457.
std::string stat_cut_by_the_buffer() {
    // The head is 37 bytes long and the tail 24. The 8 taken off below are "pgpgin " and its line
    // end, so the filler has 8123 zeros and 37 + 7 + 8123 + 1 + 24 = 8192. The digits 2800 and the
    // rest therefore lie just past the first 8192 bytes. Changing the head or tail keeps the sum,
    // because both sizes are subtracted.
    const std::string head = "hierarchical_memory_limit " + std::to_string(kGiB) + "\n";
    const std::string tail = "total_inactive_file 5457";
    std::string filler = "pgpgin " + std::string(8192 - head.size() - tail.size() - 8, '0') + "\n";
    return head + filler + tail + "2800\n" + std::string(200, 'x') + "\n";
}

using Files = std::vector<std::pair<std::string, std::string>>;

// One tree of files and what a probe opened over it must report. The version is checked for
// failing reads too, so a case can say that the cgroup was recognised although its figures could
// not be had.
struct Probe_Case {
    const char* name;
    Files files;
    std::optional<Memory_Sample> expected;  // nullopt: the read fails
    Cgroup_Version version;
};

void PrintTo(const Probe_Case& c, std::ostream* out) { *out << c.name; }

// Appends and removes no duplicates. Files are written in order, so an entry in the second list
// replaces the text of an earlier one with the same path; some layouts below rely on that to
// change one figure of a shared base.
Files with(Files base, const Files& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

const Files kV2Base = {{"proc/meminfo", kMeminfo}, {"proc/self/cgroup", kV2Membership}, {"proc/self/mountinfo", kV2Mount}};
const Files kV1Base = {{"proc/meminfo", kMeminfo}, {"proc/self/cgroup", kV1Membership}, {"proc/self/mountinfo", kV1Mount}};

// A leaf at 1 GiB whose headroom (limit - usage + inactive file) is 70 MiB, under its 102.4 MiB threshold.
const std::uint64_t kNearUsage_bytes = kGiB - 50 * kMiB;
const std::uint64_t kNearInactive_bytes = 20 * kMiB;
// The limit less usage alone is 50 MiB; counting the 20 MiB of inactive file cache as free gives
// 70 MiB. A case that expects this sample thus proves that memory.stat was read.
const Memory_Sample kNearSample{kGiB, 70 * kMiB};

// The cases keep three outcomes apart: no memory limit gives the host's figures, a limit gives the
// cgroup's figures, and a source that exists but cannot be read or parsed gives no sample. A path
// ending in "/unreadable" makes a folder where the probe expects a file, so reading it fails
// whatever rights the test runs with. Limits at or near 2^63 and limits over MemTotal both mean
// host figures.
std::vector<Probe_Case> probe_cases() {
    // Usage 10 MiB over a 1 GiB limit with 1 MiB inactive gives 0, not a wrapped difference.
    // Inactive file of 2 MiB over a usage of 1 MiB counts as nothing used, so the full 1 GiB is
    // available. A headroom of 1023 MiB is cut to the host's 10240 kB, which is 10 MiB. At 600 MiB
    // used, 424 MiB remain and memory.stat may be absent; at 974 MiB used its absence fails the
    // read. In the mount table \040 is the octal escape for a space, so the folder is "cg root".
    return {
        {"NoCgroupFile", {{"proc/meminfo", kMeminfo}}, Memory_Sample{kHostTotal_bytes, kHostAvailable_bytes},
         Cgroup_Version::none},
        {"V2RootCgroupHasNoLimit", with({{"proc/meminfo", kMeminfo}, {"proc/self/cgroup", "0::/\n"}, {"proc/self/mountinfo", kV2Mount}},
                                        {{"fs/sys/fs/cgroup/cgroup.procs", "1\n"}}),
         Memory_Sample{kHostTotal_bytes, kHostAvailable_bytes}, Cgroup_Version::none},
        {"V2NearThresholdCountsInactiveFileAsFree",
         with(kV2Base, {{kV2Leaf + "memory.max", number(kGiB)},
                        {kV2Leaf + "memory.current", number(kNearUsage_bytes)},
                        {kV2Leaf + "memory.stat", v2_stat(kNearInactive_bytes)}}),
         kNearSample, Cgroup_Version::v2},
        {"V2FarFromThresholdSkipsMemoryStat",
         with(kV2Base, {{kV2Leaf + "memory.max", number(kGiB)}, {kV2Leaf + "memory.current", number(600 * kMiB)}}),
         Memory_Sample{kGiB, kGiB - 600 * kMiB}, Cgroup_Version::v2},
        {"V2NearThresholdWithoutMemoryStatFails",
         with(kV2Base, {{kV2Leaf + "memory.max", number(kGiB)}, {kV2Leaf + "memory.current", number(kNearUsage_bytes)}}),
         std::nullopt, Cgroup_Version::v2},
        {"V2LimitOfAnAncestorCounts",
         with(kV2Base, {{kV2Leaf + "memory.max", "max\n"},
                        {kV2Parent + "memory.max", number(kGiB)},
                        {kV2Leaf + "memory.current", number(kNearUsage_bytes)},
                        {kV2Leaf + "memory.stat", v2_stat(kNearInactive_bytes)}}),
         kNearSample, Cgroup_Version::v2},
        {"V2SmallestOfNestedLimitsCounts",
         with(kV2Base, {{kV2Leaf + "memory.max", number(kGiB)},
                        {kV2Parent + "memory.max", number(4 * kGiB)},
                        {kV2Leaf + "memory.current", number(kNearUsage_bytes)},
                        {kV2Leaf + "memory.stat", v2_stat(kNearInactive_bytes)}}),
         kNearSample, Cgroup_Version::v2},
        {"V2MaxEverywhereMeansHostFigures",
         with(kV2Base, {{kV2Leaf + "memory.max", "max\n"}, {kV2Parent + "memory.max", "max\n"},
                        {kV2Leaf + "memory.current", number(kGiB)}}),
         Memory_Sample{kHostTotal_bytes, kHostAvailable_bytes}, Cgroup_Version::v2},
        {"V2LimitAboveMemTotalMeansHostFigures",
         with(kV2Base, {{kV2Leaf + "memory.max", number(64 * kGiB)}, {kV2Leaf + "memory.current", number(kGiB)}}),
         Memory_Sample{kHostTotal_bytes, kHostAvailable_bytes}, Cgroup_Version::v2},
        {"V2UsageOverTheLimitLeavesNothing",
         with(kV2Base, {{kV2Leaf + "memory.max", number(kGiB)},
                        {kV2Leaf + "memory.current", number(kGiB + 10 * kMiB)},
                        {kV2Leaf + "memory.stat", v2_stat(kMiB)}}),
         Memory_Sample{kGiB, 0}, Cgroup_Version::v2},
        {"V2HostAvailableCapsTheCgroupHeadroom",
         with({{"proc/meminfo", "MemTotal: 16000000 kB\nMemAvailable: 10240 kB\n"},
               {"proc/self/cgroup", kV2Membership}, {"proc/self/mountinfo", kV2Mount}},
              {{kV2Leaf + "memory.max", number(kGiB)}, {kV2Leaf + "memory.current", number(kMiB)},
               {kV2Leaf + "memory.stat", v2_stat(0)}}),
         Memory_Sample{kGiB, 10 * kMiB}, Cgroup_Version::v2},
        {"V2GarbageLimitFails",
         with(kV2Base, {{kV2Leaf + "memory.max", "lots\n"}, {kV2Leaf + "memory.current", number(kGiB)}}),
         std::nullopt, Cgroup_Version::v2},
        {"V2GarbageUsageFails",
         with(kV2Base, {{kV2Leaf + "memory.max", number(kGiB)}, {kV2Leaf + "memory.current", "-5\n"}}),
         std::nullopt, Cgroup_Version::v2},
        {"V1HierarchicalLimit",
         with(kV1Base, {{kV1Leaf + "memory.limit_in_bytes", "9223372036854771712\n"},
                        {kV1Leaf + "memory.usage_in_bytes", number(kNearUsage_bytes)},
                        {kV1Leaf + "memory.stat", v1_stat(kGiB, kNearInactive_bytes)}}),
         kNearSample, Cgroup_Version::v1},
        {"V1UnlimitedSentinelMeansHostFigures",
         with(kV1Base, {{kV1Leaf + "memory.limit_in_bytes", "9223372036854771712\n"},
                        {kV1Leaf + "memory.usage_in_bytes", number(kGiB)},
                        {kV1Leaf + "memory.stat", v1_stat(9223372036854771712ull, 0)}}),
         Memory_Sample{kHostTotal_bytes, kHostAvailable_bytes}, Cgroup_Version::v1},
        {"V1SentinelWithLargePagesMeansHostFigures",
         with(kV1Base, {{kV1Leaf + "memory.usage_in_bytes", number(kGiB)},
                        {kV1Leaf + "memory.stat", v1_stat(9223372036854710272ull, 0)}}),
         Memory_Sample{kHostTotal_bytes, kHostAvailable_bytes}, Cgroup_Version::v1},
        {"V1LimitInBytesWhenStatHasNoHierarchicalLimit",
         with(kV1Base, {{kV1Leaf + "memory.limit_in_bytes", number(kGiB)},
                        {kV1Leaf + "memory.usage_in_bytes", number(kNearUsage_bytes)},
                        {kV1Leaf + "memory.stat", v1_stat(std::nullopt, kNearInactive_bytes)}}),
         kNearSample, Cgroup_Version::v1},
        {"V1InactiveFileOverUsageCountsAsNothingUsed",
         with(kV1Base, {{kV1Leaf + "memory.usage_in_bytes", number(kMiB)},
                        {kV1Leaf + "memory.stat", v1_stat(kGiB, 2 * kMiB)}}),
         Memory_Sample{kGiB, kGiB}, Cgroup_Version::v1},
        {"V1LimitedWithoutUsageFileFails",
         with(kV1Base, {{kV1Leaf + "memory.stat", v1_stat(kGiB, 0)}}), std::nullopt, Cgroup_Version::v1},
        {"V1ContainerSeesItsCgroupAtTheMountRoot",
         with({{"proc/meminfo", kMeminfo},
               {"proc/self/cgroup", "7:memory:/docker/abc\n"},
               {"proc/self/mountinfo", "40 30 0:28 /docker/abc /sys/fs/cgroup/memory ro,nosuid - cgroup cgroup rw,memory\n"}},
              {{"fs/sys/fs/cgroup/memory/memory.usage_in_bytes", number(kNearUsage_bytes)},
               {"fs/sys/fs/cgroup/memory/memory.stat", v1_stat(kGiB, kNearInactive_bytes)}}),
         kNearSample, Cgroup_Version::v1},
        {"V2EscapedMountPoint",
         with({{"proc/meminfo", kMeminfo}, {"proc/self/cgroup", "0::/app\n"},
               {"proc/self/mountinfo", "30 25 0:26 / /sys/fs/cg\\040root rw - cgroup2 cgroup2 rw\n"}},
              {{"fs/sys/fs/cg root/app/memory.max", number(kGiB)},
               {"fs/sys/fs/cg root/app/memory.current", number(kNearUsage_bytes)},
               {"fs/sys/fs/cg root/app/memory.stat", v2_stat(kNearInactive_bytes)}}),
         kNearSample, Cgroup_Version::v2},
        {"MissingMeminfoFails", {{"proc/self/cgroup", kV2Membership}}, std::nullopt, Cgroup_Version::none},
        // A figure counts only with its line's end: a file cut short is never taken as whole.
        {"MeminfoCutInsideMemAvailableFails", {{"proc/meminfo", "MemTotal: 16000000 kB\nMemAvailable: 80"}},
         std::nullopt, Cgroup_Version::none},
        {"V2UsageWithoutItsLineEndFails",
         with(kV2Base, {{kV2Leaf + "memory.max", number(kGiB)}, {kV2Leaf + "memory.current", "123"}}),
         std::nullopt, Cgroup_Version::v2},
        {"V2LimitWithoutItsLineEndFails",
         with(kV2Base, {{kV2Leaf + "memory.max", "1073741824"}, {kV2Leaf + "memory.current", number(kMiB)}}),
         std::nullopt, Cgroup_Version::v2},
        // A file longer than its buffer is a failed read, never a cut one.
        {"MeminfoLongerThanItsBufferFails", {{"proc/meminfo", kMeminfo + std::string(9000, ' ') + "\n"}},
         std::nullopt, Cgroup_Version::none},
        {"V1MemoryStatCutByItsBufferFails",
         with(kV1Base, {{kV1Leaf + "memory.usage_in_bytes", number(kNearUsage_bytes)},
                        {kV1Leaf + "memory.stat", stat_cut_by_the_buffer()}}),
         std::nullopt, Cgroup_Version::v1},
        {"V2UsageLongerThanItsBufferFails",
         with(kV2Base, {{kV2Leaf + "memory.max", number(kGiB)},
                        {kV2Leaf + "memory.current", std::string(40, '0') + "123\n"}}),
         std::nullopt, Cgroup_Version::v2},
        // A memory cgroup that exists but cannot be read is not taken for none.
        {"UnreadableMembershipFails",
         with({{"proc/meminfo", kMeminfo}, {"proc/self/cgroup/unreadable", ""}, {"proc/self/mountinfo", kV1Mount}},
              {{kV1Leaf + "memory.usage_in_bytes", number(600 * kMiB)}, {kV1Leaf + "memory.stat", v1_stat(kGiB, 0)}}),
         std::nullopt, Cgroup_Version::none},
        {"UnreadableMountTableFails",
         with({{"proc/meminfo", kMeminfo}, {"proc/self/cgroup", kV1Membership}, {"proc/self/mountinfo/unreadable", ""}},
              {{kV1Leaf + "memory.usage_in_bytes", number(600 * kMiB)}, {kV1Leaf + "memory.stat", v1_stat(kGiB, 0)}}),
         std::nullopt, Cgroup_Version::none},
        {"V1CgroupWithoutItsFilesFails", with(kV1Base, {{kV1Leaf + "tasks", "1\n"}}), std::nullopt,
         Cgroup_Version::v1},
        {"UnreadableV1MemoryStatFails",
         with(kV1Base, {{kV1Leaf + "memory.limit_in_bytes", "9223372036854771712\n"},
                        {kV1Leaf + "memory.usage_in_bytes", number(kNearUsage_bytes)},
                        {kV1Leaf + "memory.stat/unreadable", ""}}),
         std::nullopt, Cgroup_Version::v1},
        {"MeminfoWithoutMemAvailableFails", {{"proc/meminfo", "MemTotal: 16000000 kB\nMemFree: 5 kB\n"}},
         std::nullopt, Cgroup_Version::none},
        {"MeminfoGarbageFails", {{"proc/meminfo", "MemTotal: lots kB\nMemAvailable: 5 kB\n"}}, std::nullopt,
         Cgroup_Version::none},
        {"MeminfoOverflowFails",
         {{"proc/meminfo", "MemTotal: 99999999999999999999 kB\nMemAvailable: 5 kB\n"}}, std::nullopt,
         Cgroup_Version::none},
    };
}

// A scratch folder laid out as a root file system, removed with the fixture.
class Fixture_Tree {
public:
    // mkdtemp replaces the X's inside the string's own buffer, which is why the pattern is a
    // mutable string, and creates a folder with a unique name. Trees that exist at the same time
    // therefore do not share files.
    Fixture_Tree() {
        std::string pattern = (fs::temp_directory_path() / "ebbwatch-probe-XXXXXX").string();
        root = mkdtemp(pattern.data());
    }
    ~Fixture_Tree() {
        // The overload with an error code is used because a throw from a destructor would end the
        // test program; a folder that cannot be removed is left behind.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    // Creates missing parent folders, then rewrites the file in place. An existing file keeps its
    // inode, so a descriptor or watch the probe already holds sees the new text.
    void write(const std::string& relative, const std::string& text) const {
        const fs::path path = root / relative;
        fs::create_directories(path.parent_path());
        // The stream is a temporary, closed at the end of this statement, so the text has reached
        // the file before the caller polls again.
        std::ofstream(path) << text;
    }
    // The first path takes the place of /proc, the second is put before the mount points found
    // there. Each call makes a new probe, with its own state for the cheap path and its own count
    // of polls.
    std::unique_ptr<Linux_Memory_Probe> open_probe() const {
        return Linux_Memory_Probe::open((root / "proc").string(), (root / "fs").string());
    }
    // Public because one test opens a second probe over the same tree with another probe path.
    fs::path root;
};

class Probe_Layout : public testing::TestWithParam<Probe_Case> {};

// The system's own file calls stay in place here, and the fixture's meminfo is not on procfs, so
// the figures come from the files and not from this machine's sysinfo.
TEST_P(Probe_Layout, ReadsTheFiguresThatCount) {
    Fixture_Tree tree;
    for (const auto& [path, text] : GetParam().files) tree.write(path, text);
    auto probe = tree.open_probe();
    // Asked before the first read: the version is settled when the probe is opened.
    EXPECT_EQ(probe->cgroup_version(), GetParam().version);
    const std::optional<Memory_Sample> sample = probe->read();
    // A mismatch in presence ends the test here. Past the next line both optionals hold a sample,
    // so the figures can be compared one by one.
    ASSERT_EQ(sample.has_value(), GetParam().expected.has_value());
    if (!sample) return;
    EXPECT_EQ(sample->installed_bytes, GetParam().expected->installed_bytes);
    EXPECT_EQ(sample->available_bytes, GetParam().expected->available_bytes);
}

// The case's name becomes part of the test's name, so names in the table must be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, Probe_Layout, testing::ValuesIn(probe_cases()),
                         [](const testing::TestParamInfo<Probe_Case>& layout) { return std::string(layout.param.name); });

// One probe is kept through all the writes. Headroom goes from 1023 MiB, which is not low, to 1
// MiB, which is; then the limit is lifted and the host's total takes its place. A figure or limit
// kept from opening would fail one of the steps.
TEST(Probe, FollowsChangesBetweenReadsWithoutReopening) {
    Fixture_Tree tree;
    for (const auto& [path, text] : with(kV2Base, {{kV2Leaf + "memory.max", number(kGiB)},
                                                    {kV2Leaf + "memory.current", number(kMiB)},
                                                    {kV2Leaf + "memory.stat", v2_stat(0)}})) {
        tree.write(path, text);
    }
    auto probe = tree.open_probe();
    ASSERT_FALSE(Corvale::Ebbwatch::is_low(probe->read().value()));
    tree.write(kV2Leaf + "memory.current", number(kGiB - kMiB));
    EXPECT_TRUE(Corvale::Ebbwatch::is_low(probe->read().value()));
    tree.write(kV2Leaf + "memory.max", "max\n");
    EXPECT_EQ(probe->read().value().installed_bytes, kHostTotal_bytes);
}

// The layout is near the threshold, so each read takes the longest way: two levels of limits, the
// usage and memory.stat.
TEST(Probe, ReadAllocatesNothing) {
    Fixture_Tree tree;
    for (const auto& [path, text] : with(kV2Base, {{kV2Leaf + "memory.max", number(kGiB)},
                                                    {kV2Parent + "memory.max", "max\n"},
                                                    {kV2Leaf + "memory.current", number(kNearUsage_bytes)},
                                                    {kV2Leaf + "memory.stat", v2_stat(kNearInactive_bytes)}})) {
        tree.write(path, text);
    }
    auto probe = tree.open_probe();
    // Counted from after the probe is open, since opening may allocate and only reading may not.
    // Whatever else runs before the second count must not allocate either, or it would be charged
    // to the probe.
    const std::uint64_t before = Corvale::Testing::allocation_count();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(probe->read().has_value());
    EXPECT_EQ(Corvale::Testing::allocation_count(), before);
}

// The real /proc with no prefix before the mount points. The figures differ from machine to
// machine, so the test holds only to what is true on each: some memory is installed, and no more
// is available than that.
TEST(Probe, ReadsThisMachine) {
    auto probe = Linux_Memory_Probe::open("/proc", "");
    const std::optional<Memory_Sample> sample = probe->read();
    ASSERT_TRUE(sample.has_value());
    EXPECT_GT(sample->installed_bytes, 0u);
    EXPECT_LE(sample->available_bytes, sample->installed_bytes);
}

// Fixture layouts whose every figure the probe reads, near the threshold.
const Files kNearV1Layout = with(kV1Base, {{kV1Leaf + "memory.limit_in_bytes", number(kGiB)},
                                           {kV1Leaf + "memory.usage_in_bytes", number(kNearUsage_bytes)},
                                           {kV1Leaf + "memory.stat", v1_stat(kGiB, kNearInactive_bytes)}});
// The parent has a limit file of its own, set to "max", so that the open failure cases can fail
// the leaf's and the parent's limit separately.
const Files kNearV2Layout = with(kV2Base, {{kV2Leaf + "memory.max", number(kGiB)},
                                           {kV2Parent + "memory.max", "max\n"},
                                           {kV2Leaf + "memory.current", number(kNearUsage_bytes)},
                                           {kV2Leaf + "memory.stat", v2_stat(kNearInactive_bytes)}});

// Puts test doubles in place of the probe's file calls for the life of the object.
class File_Io_Override {
public:
    // The calls are a global shared by all probes, so an override acts on each probe used while it
    // lives.
    explicit File_Io_Override(Probe_Io io) noexcept { Corvale::Platform::probe_io = io; }
    // Restores the system's calls, not those found at construction. Two overrides must therefore
    // not be nested: the end of the inner one would also switch off the outer one.
    ~File_Io_Override() { Corvale::Platform::probe_io = Corvale::Platform::kSystemProbeIo; }
    // A copy's destructor would put the system's calls back while the original is still in use.
    File_Io_Override(const File_Io_Override&) = delete;
    File_Io_Override& operator=(const File_Io_Override&) = delete;
};

// A global because the seam takes a plain function pointer, which can carry no state. It must stay
// above 0: a read of 0 bytes means the end of the file.
std::size_t bytes_per_read = 1;

// pread that hands over at most bytes_per_read bytes a call, as pread may.
ssize_t short_pread(int fd, void* buffer, std::size_t size_bytes, off_t offset_bytes) noexcept {
    return ::pread(fd, buffer, std::min(size_bytes, bytes_per_read), offset_bytes);
}

class Short_Reads : public testing::TestWithParam<std::size_t> {};

// A short read is not the end of a file. Each layout is read once with the system's calls and once
// in small pieces, and both must give the same sample; stopping after the first piece would cut a
// number or lose a line.
TEST_P(Short_Reads, AreReadOnToTheEndOfTheFile) {
    for (const Files& layout : {kNearV1Layout, kNearV2Layout, Files{{"proc/meminfo", kMeminfo}}}) {
        Fixture_Tree tree;
        for (const auto& [path, text] : layout) tree.write(path, text);
        // Taken before the override below exists. The override ends with each turn of the loop, so
        // the next layout's reference is read with the system's calls again.
        const std::optional<Memory_Sample> exact = tree.open_probe()->read();
        ASSERT_TRUE(exact.has_value());
        bytes_per_read = GetParam();
        // Starts from the system's table and replaces one entry, so opening and the other calls
        // stay real.
        Probe_Io calls = Corvale::Platform::kSystemProbeIo;
        calls.read_at = &short_pread;
        File_Io_Override io(calls);
        const std::optional<Memory_Sample> sample = tree.open_probe()->read();
        ASSERT_TRUE(sample.has_value()) << layout[1].first;
        EXPECT_EQ(sample->installed_bytes, exact->installed_bytes);
        EXPECT_EQ(sample->available_bytes, exact->available_bytes);
    }
}

// Sizes that do not divide one another put the cuts at different places, inside keys, numbers and
// line ends. With 1 every byte comes alone; with 100 a small file still arrives whole.
INSTANTIATE_TEST_SUITE_P(BytesPerRead, Short_Reads, testing::Values(1, 2, 3, 7, 100));

// Compared with the end of each opened path. It is only a pointer, so the text it points to must
// outlive the opens; the tests give it string literals.
const char* failing_file = "";

// open that fails with EMFILE, as at the process's descriptor limit, for paths ending in failing_file.
int open_failing_one(const char* path, int flags) noexcept {
    const std::string_view name(path);
    const std::string_view failing(failing_file);
    // The length is checked first: for a path shorter than the suffix the subtraction would wrap,
    // substr would throw, and a throw out of this noexcept function ends the program.
    if (name.size() >= failing.size() && name.substr(name.size() - failing.size()) == failing) {
        // The error has to differ from "no such file". A missing cgroup file can mean that there
        // is no cgroup, whereas this one says that the file may well exist and hold a limit.
        errno = EMFILE;
        return -1;
    }
    return ::open(path, flags);
}

// The layout is held by address, and the naming function below compares that address to tell v1
// from v2. A copy of the layout would be named as v2.
struct Open_Failure_Case {
    const char* file;
    const Files* layout;
};

void PrintTo(const Open_Failure_Case& c, std::ostream* out) { *out << c.file; }

class Open_Failure : public testing::TestWithParam<Open_Failure_Case> {};

// A cgroup source that could not be opened must not be treated as absent, since the host's figures
// would then hide the limit. The probe is still made; the failure shows as reads without a sample.
TEST_P(Open_Failure, OfACgroupSourceFailsEveryRead) {
    Fixture_Tree tree;
    for (const auto& [path, text] : *GetParam().layout) tree.write(path, text);
    // Shows that the layout is readable as it stands, so a failure further down comes from the one
    // file that cannot be opened.
    ASSERT_TRUE(tree.open_probe()->read().has_value());
    failing_file = GetParam().file;
    Probe_Io calls = Corvale::Platform::kSystemProbeIo;
    calls.open_file = &open_failing_one;
    File_Io_Override io(calls);
    auto probe = tree.open_probe();
    // Read twice: the failure must last, and a later poll must not fall back to the host's
    // figures.
    EXPECT_FALSE(probe->read().has_value());
    EXPECT_FALSE(probe->read().has_value());
}

// Covers the files that lead to the cgroup and those that hold its figures. The last two v2 cases
// name the folder as well, because "/memory.max" alone would match both the parent's file and the
// leaf's.
INSTANTIATE_TEST_SUITE_P(
    Files, Open_Failure,
    testing::Values(Open_Failure_Case{"/self/cgroup", &kNearV1Layout}, Open_Failure_Case{"/self/mountinfo", &kNearV1Layout},
                    Open_Failure_Case{"/memory.usage_in_bytes", &kNearV1Layout},
                    Open_Failure_Case{"/memory.stat", &kNearV1Layout},
                    Open_Failure_Case{"/memory.limit_in_bytes", &kNearV1Layout},
                    Open_Failure_Case{"/self/cgroup", &kNearV2Layout}, Open_Failure_Case{"/self/mountinfo", &kNearV2Layout},
                    Open_Failure_Case{"/memory.current", &kNearV2Layout}, Open_Failure_Case{"/memory.stat", &kNearV2Layout},
                    Open_Failure_Case{"user.slice/memory.max", &kNearV2Layout},
                    Open_Failure_Case{"app.scope/memory.max", &kNearV2Layout}),
    [](const testing::TestParamInfo<Open_Failure_Case>& c) {
        // Both layouts share names such as "/self/cgroup", so the prefix keeps the test names
        // unique. "V1_/self/cgroup" becomes "V1__self_cgroup" in the next step and
        // "V1_self_cgroup" after the last.
        std::string name = std::string(c.param.layout == &kNearV1Layout ? "V1_" : "V2_") + c.param.file;
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // may have.
        std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
        // unique moves the kept characters to the front and returns the new end; erase then drops
        // what is left over.
        name.erase(std::unique(name.begin(), name.end(), [](char a, char b) { return a == '_' && b == '_'; }), name.end());
        return name;
    });

// Lets the first allocations of an opening succeed and fails a later one, moving the failure on by
// one each turn, so each allocation is hit once. A probe may fail to open or give no sample, but
// if it gives one, it must be the cgroup's.
TEST(Probe, FailedAllocationWhileOpeningNeverGivesHostFigures) {
    for (const Files& layout : {kNearV1Layout, kNearV2Layout}) {
        Fixture_Tree tree;
        for (const auto& [path, text] : layout) tree.write(path, text);
        const Memory_Sample exact = tree.open_probe()->read().value();
        for (std::uint64_t successes = 0;; ++successes) {
            // Declared outside the try block so that it stays null when opening throws and can be
            // read afterwards when it does not.
            std::unique_ptr<Linux_Memory_Probe> probe;
            // Armed just before opening. The paths that open_probe builds allocate too, so the
            // first failures may strike before the probe's own code runs; they end in the same
            // catch.
            Corvale::Testing::fail_allocation_on_this_thread_after(successes);
            try {
                probe = tree.open_probe();
            } catch (const std::bad_alloc&) {
                // A probe that could not be made fails the watch's start: not silent.
            }
            // Cancelled before the read and the checks, which must run with allocation working.
            // The call returns true when the failure was still pending, so its negation says that
            // the failure struck.
            const bool failure_happened = !Corvale::Testing::cancel_allocation_failure_on_this_thread();
            if (probe) {
                const std::optional<Memory_Sample> sample = probe->read();
                if (sample) {
                    // The host's 16384000000 bytes here in place of 1 GiB would mean that an
                    // allocation failure was swallowed and the limit lost with it.
                    EXPECT_EQ(sample->installed_bytes, exact.installed_bytes) << "allocation " << successes;
                    EXPECT_EQ(sample->available_bytes, exact.available_bytes) << "allocation " << successes;
                }
            }
            // The opening needed no more allocations than were allowed, so each of them has been
            // failed once and the loop can end.
            if (!failure_happened) break;
        }
    }
}

// Follows the failure through the worker: a probe that gives no sample must turn into an exception
// at the first poll, not into a verdict that memory is fine.
TEST(Probe, UnreadableCgroupEndsTheWatchAtItsFirstPoll) {
    Fixture_Tree tree;
    for (const auto& [path, text] : kNearV1Layout) tree.write(path, text);
    failing_file = "/memory.stat";
    Probe_Io calls = Corvale::Platform::kSystemProbeIo;
    calls.open_file = &open_failing_one;
    File_Io_Override io(calls);
    // The worker takes ownership of the probe. It is made after the override, so the probe meets
    // the failing open, and it is destroyed before the override ends.
    Corvale::Ebbwatch::Ebbwatch_Worker worker(tree.open_probe());
    try {
        (void)worker.is_memory_low();
        // Reached only if the poll returned. Without this line a worker that swallowed the failure
        // would pass the test.
        ADD_FAILURE() << "the poll gave a verdict";
    } catch (const Corvale::Exception::Ebbwatch_Worker_Exception& failure) {
        EXPECT_EQ(failure.get_message(), L"Failed to retrieve memory status.\n");
    }
}

// The cheap path over fixture trees: the seam says /proc/meminfo is procfs and gives sysinfo's
// figures; zoneinfo and the boost factor are fixture files.
struct Fake_Kernel {
    // Equal to MemTotal in kMeminfo, as the cheap path requires; a different total makes the probe
    // distrust sysinfo.
    std::uint64_t total_bytes = kHostTotal_bytes;
    // Less the reserve this stays under the 8192000000 bytes of MemAvailable, so the bound holds
    // and the check leaves the cheap path on.
    std::uint64_t free_bytes = 4 * kGiB;
    long file_system_type = Corvale::Platform::kProcFileSystemType;
};
// Read by the plain functions below at each call, so a test can change a field between two polls
// and the next poll sees it.
Fake_Kernel fake_kernel;

// With a unit of 1 the totals are already bytes. Fields not set here are 0.
int fake_sysinfo(struct sysinfo* info) noexcept {
    *info = {};
    info->totalram = fake_kernel.total_bytes;
    info->freeram = fake_kernel.free_bytes;
    info->mem_unit = 1;
    return 0;
}

// The descriptor is ignored, so each file the probe asks about has the type set in the fake
// kernel.
long fake_file_system_type(int) noexcept { return fake_kernel.file_system_type; }

// Puts the fake kernel in place for the life of the object, starting from the given figures.
class Fake_Kernel_Override {
public:
    // The figures are set before the calls are installed, so a probe never sees the fake calls
    // with an earlier test's figures.
    explicit Fake_Kernel_Override(Fake_Kernel kernel) {
        fake_kernel = kernel;
        // Opening and reading stay the system's own, which is how the fixture's files are still
        // read for real.
        Probe_Io calls = Corvale::Platform::kSystemProbeIo;
        calls.system_info = &fake_sysinfo;
        calls.file_system_type = &fake_file_system_type;
        Corvale::Platform::probe_io = calls;
    }
    // Puts the system's calls back but leaves the fake figures as they are; the next override sets
    // them anew. The same rule against nesting holds as for File_Io_Override.
    ~Fake_Kernel_Override() { Corvale::Platform::probe_io = Corvale::Platform::kSystemProbeIo; }
    Fake_Kernel_Override(const Fake_Kernel_Override&) = delete;
    Fake_Kernel_Override& operator=(const Fake_Kernel_Override&) = delete;
};

// A single zone with no boost in effect and no protection, so that the high watermark alone
// decides the reserve.
std::string zoneinfo_with_high(std::uint64_t high_pages) {
    return "Node 0, zone   Normal\n  pages free     1000\n        boost    0\n        min      100\n"
           "        low      200\n        high     " + std::to_string(high_pages) + "\n  protection: (0, 0)\n";
}

// One zone, high 1000 pages, boost factor 15000: R = 1000 + max(1024, 1500) = 2500 pages.
const std::uint64_t kReserve_pages = 2500;
// zoneinfo and the boost factor are what the reserve is computed from. min_free_kbytes is there to
// be written to: a change to it tells the probe that the reserve may have moved.
const Files kKernelFiles = {{"proc/zoneinfo", zoneinfo_with_high(1000)},
                            {"proc/sys/vm/watermark_boost_factor", "15000\n"},
                            {"proc/sys/vm/min_free_kbytes", "67584\n"}};

std::uint64_t page_size_bytes() { return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)); }
// Taken from the running system's page size, so the tests hold where pages are not 4 KiB. With 4
// KiB pages the reserve is 10240000 bytes.
std::uint64_t reserve_bytes() { return kReserve_pages * page_size_bytes(); }

// Two levels under the mount root, so that a limit on /app is one the process's own cgroup does
// not state in its limit file.
const std::string kV1NestedMembership = "5:memory:/app/leaf\n0::/\n";
const std::string kV1App = "fs/sys/fs/cgroup/memory/app/";
const std::string kV1Nested = "fs/sys/fs/cgroup/memory/app/leaf/";
const std::string kV1Root = "fs/sys/fs/cgroup/memory/";
// 2^63 - 4096, the figure a v1 limit file shows for no limit with 4 KiB pages. It must be treated
// as no limit and not as a size.
const std::string kUnlimitedV1 = "9223372036854771712\n";

// A cgroup of 1 GiB using 300 MiB, 100 MiB of it inactive file cache: exact 824 MiB, bound 724 MiB.
const Files kV1VisibleChain = with(
    {{"proc/meminfo", kMeminfo}, {"proc/self/cgroup", kV1NestedMembership}, {"proc/self/mountinfo", kV1Mount}},
    {{kV1Root + "memory.limit_in_bytes", kUnlimitedV1}, {kV1App + "memory.limit_in_bytes", number(kGiB)},
     {kV1Nested + "memory.limit_in_bytes", kUnlimitedV1}, {kV1Nested + "memory.usage_in_bytes", number(300 * kMiB)},
     {kV1Nested + "memory.stat", v1_stat(kGiB, 100 * kMiB)}});

// A layout and a kernel, with the result of the second poll. The cheap path gives a lower bound in
// place of the exact figure, so the expected bytes show which of the two ways was taken.
struct Cheap_Case {
    const char* name;
    Files files;
    Fake_Kernel kernel;
    // What the second poll gives: the first is a check and always exact. available nullopt: the
    // host's free memory less R.
    std::uint64_t installed_bytes;
    std::optional<std::uint64_t> available_bytes;
    // False both when the path was never usable, as without zoneinfo, and when the first check
    // turned it off.
    bool cheap_path_on_after;
};

void PrintTo(const Cheap_Case& c, std::ostream* out) { *out << c.name; }

// In a cgroup the bound is limit less usage: 1024 - 300 = 724 MiB. Exact figures add the 100 MiB
// of inactive file and give 824 MiB. A process whose mount shows only /docker/abc cannot see the
// limits above it, so that case must read memory.stat even far from the threshold. A bound that
// comes near the threshold is not used either, and the exact figure is read instead.
std::vector<Cheap_Case> cheap_cases() {
    // With 4 GiB free the host's bound is larger than the cgroup figures in these cases, so it
    // does not cap them. The cases that set their own kernel change one figure from this one.
    const Fake_Kernel plenty{};
    return {
        {"NoCgroupFarFromThresholdGivesTheBound", with({{"proc/meminfo", kMeminfo}}, kKernelFiles), plenty,
         kHostTotal_bytes, std::nullopt, true},
        {"NoCgroupNearThresholdReadsMeminfo", with({{"proc/meminfo", kMeminfo}}, kKernelFiles),
         Fake_Kernel{kHostTotal_bytes, kGiB, Corvale::Platform::kProcFileSystemType}, kHostTotal_bytes,
         kHostAvailable_bytes, true},
        {"BoundAboveMemAvailableTurnsItOff", with({{"proc/meminfo", kMeminfo}}, kKernelFiles),
         Fake_Kernel{kHostTotal_bytes, 9'000'000'000, Corvale::Platform::kProcFileSystemType}, kHostTotal_bytes,
         kHostAvailable_bytes, false},
        {"TotalOtherThanMemTotalTurnsItOff", with({{"proc/meminfo", kMeminfo}}, kKernelFiles),
         Fake_Kernel{16'000'000'000, 4 * kGiB, Corvale::Platform::kProcFileSystemType}, kHostTotal_bytes,
         kHostAvailable_bytes, false},
        {"MeminfoNotProcfsIsAlwaysExact", with({{"proc/meminfo", kMeminfo}}, kKernelFiles),
         Fake_Kernel{kHostTotal_bytes, 4 * kGiB, 0x65735546 /* FUSE_SUPER_MAGIC */}, kHostTotal_bytes,
         kHostAvailable_bytes, false},
        {"WithoutZoneinfoIsAlwaysExact", {{"proc/meminfo", kMeminfo}}, plenty, kHostTotal_bytes, kHostAvailable_bytes,
         false},
        {"UnparsableZoneinfoTurnsItOff",
         with({{"proc/meminfo", kMeminfo}}, {{"proc/zoneinfo", "Node 0, zone Normal\n  low 5\n"}}), plenty,
         kHostTotal_bytes, kHostAvailable_bytes, false},
        {"V1VisibleChainGivesLimitMinusUsage", with(kV1VisibleChain, kKernelFiles), plenty, kGiB, 724 * kMiB, true},
        {"V1RootCgroupGivesTheHostBound",
         with({{"proc/meminfo", kMeminfo}, {"proc/self/cgroup", "5:memory:/\n"}, {"proc/self/mountinfo", kV1Mount}},
              with(kKernelFiles, {{kV1Root + "memory.limit_in_bytes", kUnlimitedV1},
                                  {kV1Root + "memory.usage_in_bytes", number(300 * kMiB)},
                                  {kV1Root + "memory.stat", v1_stat(9223372036854771712ull, 0)}})),
         plenty, kHostTotal_bytes, std::nullopt, true},
        {"V1HiddenAncestorReadsMemoryStat",
         with({{"proc/meminfo", kMeminfo}, {"proc/self/cgroup", "7:memory:/docker/abc\n"},
               {"proc/self/mountinfo", "40 30 0:28 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n"}},
              with(kKernelFiles, {{kV1Root + "memory.limit_in_bytes", kUnlimitedV1},
                                  {kV1Root + "memory.usage_in_bytes", number(300 * kMiB)},
                                  {kV1Root + "memory.stat", v1_stat(kGiB, 100 * kMiB)}})),
         plenty, kGiB, 824 * kMiB, true},
        {"V1NearThresholdReadsMemoryStat",
         with(kV1VisibleChain, with(kKernelFiles, {{kV1Nested + "memory.usage_in_bytes", number(kNearUsage_bytes)},
                                                   {kV1Nested + "memory.stat", v1_stat(kGiB, kNearInactive_bytes)}})),
         plenty, kGiB, kNearSample.available_bytes, true},
        {"V2ChainGivesLimitMinusCurrent",
         with(kV2Base, with(kKernelFiles, {{kV2Leaf + "memory.max", number(4 * kGiB)},
                                           {kV2Parent + "memory.max", number(kGiB)},
                                           {kV2Leaf + "memory.current", number(300 * kMiB)},
                                           {kV2Leaf + "memory.stat", v2_stat(100 * kMiB)}})),
         plenty, kGiB, 724 * kMiB, true},
        {"V2UnlimitedGivesTheHostBound",
         with(kV2Base, with(kKernelFiles, {{kV2Leaf + "memory.max", "max\n"},
                                           {kV2Leaf + "memory.current", number(300 * kMiB)}})),
         plenty, kHostTotal_bytes, std::nullopt, true},
        {"V2NearThresholdReadsMemoryStat",
         with(kV2Base, with(kKernelFiles, {{kV2Leaf + "memory.max", number(kGiB)},
                                           {kV2Leaf + "memory.current", number(kNearUsage_bytes)},
                                           {kV2Leaf + "memory.stat", v2_stat(kNearInactive_bytes)}})),
         plenty, kGiB, kNearSample.available_bytes, true},
    };
}

class Cheap_Path : public testing::TestWithParam<Cheap_Case> {};

// The cheap figures may be lower than the exact ones, but the verdict must be the same. Two reads
// are needed, because the first checks the bound against exact figures and returns the exact ones.
TEST_P(Cheap_Path, GivesTheExactVerdict) {
    const Cheap_Case& c = GetParam();
    Fixture_Tree tree;
    for (const auto& [path, text] : c.files) tree.write(path, text);
    // The reference comes from a probe that never takes the cheap path, read before the fake
    // kernel is in place. It depends on the fixture's files alone.
    const Memory_Sample exact = Linux_Memory_Probe::open((tree.root / "proc").string(), (tree.root / "fs").string(),
                                                         Corvale::Platform::Probe_Path::exact_only)
                                    ->read()
                                    .value();
    // Installed before the tested probe is opened, so that opening and reading both see the same
    // kernel.
    Fake_Kernel_Override kernel(c.kernel);
    auto probe = tree.open_probe();
    const Memory_Sample first = probe->read().value();
    EXPECT_EQ(first.installed_bytes, exact.installed_bytes);
    EXPECT_EQ(first.available_bytes, exact.available_bytes);
    const Memory_Sample second = probe->read().value();
    EXPECT_EQ(second.installed_bytes, c.installed_bytes);
    // Where the case names no figure, the host's bound is expected: free memory less the reserve.
    // In the default kernel that is 4294967296 - 10240000 = 4284727296 bytes with 4 KiB pages.
    EXPECT_EQ(second.available_bytes, c.available_bytes.value_or(c.kernel.free_bytes - reserve_bytes()));
    EXPECT_EQ(Corvale::Ebbwatch::is_low(second), Corvale::Ebbwatch::is_low(exact));
    // Asked after the second read, because the first check may have turned the path off.
    EXPECT_EQ(probe->cheap_path_on(), c.cheap_path_on_after);
}

INSTANTIATE_TEST_SUITE_P(Layouts, Cheap_Path, testing::ValuesIn(cheap_cases()),
                         [](const testing::TestParamInfo<Cheap_Case>& c) { return std::string(c.param.name); });

// Starts each test right after a successful check, with the cheap path on. The tests then count
// polls, so a read added to SetUp would shift each check they expect.
class Cheap_Path_Over_Time : public testing::Test {
protected:
    void SetUp() override {
        for (const auto& [path, text] : with({{"proc/meminfo", kMeminfo}}, kKernelFiles)) tree.write(path, text);
        probe = tree.open_probe();
        // Uses up the first poll. It must give the exact MemAvailable; the bound would be a lower
        // figure.
        ASSERT_EQ(probe->read().value().available_bytes, kHostAvailable_bytes);  // the first poll checks
        ASSERT_TRUE(probe->cheap_path_on());
    }
    // The polls until the next check, one of which just passed.
    void poll_until_the_check(std::uint64_t expected_available_bytes) {
        // Makes one poll fewer than the interval, so the caller's next read is the check itself.
        // Each poll here must give the cheap figure.
        for (std::uint32_t poll = 1; poll < Corvale::Platform::kPollsPerCheck; ++poll) {
            ASSERT_EQ(probe->read().value().available_bytes, expected_available_bytes) << "poll " << poll;
        }
    }
    // The order of these members matters. The probe is destroyed first, while its files exist and
    // the fake calls are in place; then the tree goes, then the kernel.
    Fake_Kernel_Override kernel{Fake_Kernel{}};
    Fixture_Tree tree;
    std::unique_ptr<Linux_Memory_Probe> probe;
};

// A write to zoneinfo alone is not noticed between checks. The polls up to the check go on using
// 2500 pages, the check returns the exact figure and reads zoneinfo again, and the poll after it
// uses the new reserve: 100000 + max(1024, 150000) = 250000 pages.
TEST_F(Cheap_Path_Over_Time, RefreshesTheReserveAtEveryCheck) {
    tree.write("proc/zoneinfo", zoneinfo_with_high(100'000));
    poll_until_the_check(fake_kernel.free_bytes - reserve_bytes());
    EXPECT_EQ(probe->read().value().available_bytes, kHostAvailable_bytes);
    // 100000 pages high and as much again for a boost.
    EXPECT_EQ(probe->read().value().available_bytes, fake_kernel.free_bytes - 250'000 * page_size_bytes());
    EXPECT_TRUE(probe->cheap_path_on());
}

// Memory added or removed moves the watermarks, so a new total must not be paired with the old
// reserve until the next check. The very next poll gives the new total and the new reserve of
// 250000 pages.
TEST_F(Cheap_Path_Over_Time, RefreshesTheReserveWhenTheTotalChanges) {
    tree.write("proc/zoneinfo", zoneinfo_with_high(100'000));
    fake_kernel.total_bytes += kGiB;
    const Memory_Sample sample = probe->read().value();
    EXPECT_EQ(sample.installed_bytes, fake_kernel.total_bytes);
    EXPECT_EQ(sample.available_bytes, fake_kernel.free_bytes - 250'000 * page_size_bytes());
}

TEST_F(Cheap_Path_Over_Time, ABoundAboveTheExactFiguresTurnsItOffForGood) {
    // Chosen so that free memory less the reserve is 1 MiB over MemAvailable. A lower bound may
    // never exceed the exact figure, so the next check must see that it cannot be relied on.
    fake_kernel.free_bytes = kHostAvailable_bytes + reserve_bytes() + kMiB;
    poll_until_the_check(kHostAvailable_bytes + kMiB);
    // The check returns the exact figure, not the bound it has just refuted.
    EXPECT_EQ(probe->read().value().available_bytes, kHostAvailable_bytes);
    EXPECT_FALSE(probe->cheap_path_on());
    // The bound would hold again from here on, yet the path must stay off.
    fake_kernel.free_bytes = 4 * kGiB;
    // One poll more than a full interval, so that a check falls within the loop; passing a check
    // does not bring the cheap path back.
    for (std::uint32_t poll = 0; poll <= Corvale::Platform::kPollsPerCheck; ++poll) {
        ASSERT_EQ(probe->read().value().available_bytes, kHostAvailable_bytes) << "poll " << poll;
    }
}

// Cheap polls do not read meminfo, so a file that has lost its MemAvailable line goes unnoticed
// until the check. Then the read must fail and not return the bound.
TEST_F(Cheap_Path_Over_Time, AnUnreadableMeminfoIsReportedAtTheNextCheck) {
    tree.write("proc/meminfo", "MemTotal: 16000000 kB\n");
    poll_until_the_check(fake_kernel.free_bytes - reserve_bytes());
    EXPECT_FALSE(probe->read().has_value());
}

TEST_F(Cheap_Path_Over_Time, ReadAllocatesNothing) {
    const std::uint64_t before = Corvale::Testing::allocation_count();
    // Three intervals take in cheap polls and checks alike, so neither may allocate, nor may the
    // refresh of the reserve.
    for (std::uint32_t poll = 0; poll < 3 * Corvale::Platform::kPollsPerCheck; ++poll) ASSERT_TRUE(probe->read().has_value());
    EXPECT_EQ(Corvale::Testing::allocation_count(), before);
}

// Limits and reserve sysctls are watched, not read at every poll: a write is seen at the next one.
struct Watched_Write_Case {
    const char* name;
    Files files;
    // The one path that is rewritten between the polls, and its new text.
    std::pair<std::string, std::string> write;
    // Available 0: the host's free memory less R, for 1000 pages high before and 100000 after.
    Memory_Sample before;
    // The figures at the first poll after the write. As above, 0 stands for the host's bound and
    // not for no memory left.
    Memory_Sample after;
};

void PrintTo(const Watched_Write_Case& c, std::ostream* out) { *out << c.name; }

// The worker waits in the probe between polls, and the wait notes the watch's events; a probe read
// back to back asks the watch itself.
enum class Poll_Spacing { back_to_back, with_waits };

// A wait between polls in tests: short, since the tests wait for no one.
constexpr std::uint32_t kTestWait_ms = 1;

// Each write is tried with both spacings, since the news of it reaches the probe by a different
// way in each.
class Watched_Write : public testing::TestWithParam<std::tuple<Watched_Write_Case, Poll_Spacing>> {};

// The limits are kept between polls, so a missed event would leave an old limit in use until the
// next check. The polls after the first one here are meant to be cheap ones, well before that
// check.
TEST_P(Watched_Write, IsSeenAtTheNextPoll) {
    const auto& [c, spacing] = GetParam();
    Fixture_Tree tree;
    for (const auto& [path, text] : with(c.files, kKernelFiles)) tree.write(path, text);
    Fake_Kernel_Override kernel{Fake_Kernel{}};
    auto probe = tree.open_probe();
    // Before C++20 a lambda cannot capture a structured binding, hence the copy under the same
    // name.
    const auto poll = [&, spacing = spacing] {
        if (spacing == Poll_Spacing::with_waits) probe->wait_ms(kTestWait_ms);
        return probe->read().value();
    };
    // The first poll is a check and gives exact figures, so it is kept out of the loop that
    // compares cheap ones.
    ASSERT_TRUE(probe->read().has_value());  // the first poll checks
    // Polls with no write between them must repeat the same figures; a watch that reported events
    // without cause could show here.
    for (int quiet = 0; quiet < 3; ++quiet) {
        const Memory_Sample sample = poll();
        ASSERT_EQ(sample.installed_bytes, c.before.installed_bytes);
        ASSERT_EQ(sample.available_bytes, c.before.available_bytes ? c.before.available_bytes : fake_kernel.free_bytes - reserve_bytes());
    }
    // Written before the watched file, and not itself enough to refresh the reserve. If the host's
    // bound then comes out with 250000 pages, it was the watched write that made the probe read
    // zoneinfo again.
    tree.write("proc/zoneinfo", zoneinfo_with_high(100'000));  // read only when R is refreshed
    tree.write(c.write.first, c.write.second);
    const Memory_Sample sample = poll();
    EXPECT_EQ(sample.installed_bytes, c.after.installed_bytes);
    EXPECT_EQ(sample.available_bytes,
              c.after.available_bytes ? c.after.available_bytes : fake_kernel.free_bytes - 250'000 * page_size_bytes());
    EXPECT_TRUE(probe->cheap_path_on());
}

// The parent has no limit at first, so one case can lower it and see it overtake the leaf's 1 GiB.
const Files kV2Watched = with(kV2Base, {{kV2Leaf + "memory.max", number(kGiB)},
                                        {kV2Parent + "memory.max", "max\n"},
                                        {kV2Leaf + "memory.current", number(300 * kMiB)},
                                        {kV2Leaf + "memory.stat", v2_stat(100 * kMiB)}});

// With 300 MiB in use, raising the leaf to 2 GiB leaves 1748 MiB, and lowering the parent to 512
// MiB leaves 212 MiB, as the smaller limit wins. In the v1 case memory.stat still says 1 GiB after
// the write, yet the host's figures are expected: on a cheap poll the limits come from the limit
// files of the visible chain.
INSTANTIATE_TEST_SUITE_P(
    Files, Watched_Write,
    testing::Combine(testing::Values(
        Watched_Write_Case{"V2LeafLimitRaised", kV2Watched, {kV2Leaf + "memory.max", number(2 * kGiB)},
                           Memory_Sample{kGiB, 724 * kMiB}, Memory_Sample{2 * kGiB, 2 * kGiB - 300 * kMiB}},
        Watched_Write_Case{"V2ParentLimitLowered", kV2Watched, {kV2Parent + "memory.max", number(512 * kMiB)},
                           Memory_Sample{kGiB, 724 * kMiB}, Memory_Sample{512 * kMiB, 212 * kMiB}},
        Watched_Write_Case{"V1AncestorLimitRaised",
                           with(kV1VisibleChain, {{kV1Nested + "memory.stat", v1_stat(kGiB, 100 * kMiB)}}),
                           {kV1App + "memory.limit_in_bytes", kUnlimitedV1},
                           Memory_Sample{kGiB, 724 * kMiB}, Memory_Sample{kHostTotal_bytes, 0}},
        Watched_Write_Case{"ReserveSysctlWritten", {{"proc/meminfo", kMeminfo}}, {"proc/sys/vm/min_free_kbytes", "90000\n"},
                           Memory_Sample{kHostTotal_bytes, 0},
                           Memory_Sample{kHostTotal_bytes, 0}}),
                     testing::Values(Poll_Spacing::back_to_back, Poll_Spacing::with_waits)),
    [](const testing::TestParamInfo<std::tuple<Watched_Write_Case, Poll_Spacing>>& c) {
        // Each case runs twice, so the spacing has to be part of the name.
        return std::string(std::get<0>(c.param).name) +
               (std::get<1>(c.param) == Poll_Spacing::with_waits ? "_WithWaits" : "_BackToBack");
    });

// Tests of the wait itself. It has two duties: to last the full time whatever interrupts it, and
// to keep note of the events it receives for the next read.
class Watch_Wait : public testing::Test {
protected:
    void SetUp() override {
        for (const auto& [path, text] : with(kV2Watched, kKernelFiles)) tree.write(path, text);
        probe = tree.open_probe();
        ASSERT_TRUE(probe->read().has_value());  // the first poll checks
    }
    // Declared first so that it is destroyed last, after the probe has closed its files.
    Fake_Kernel_Override kernel{Fake_Kernel{}};
    Fixture_Tree tree;
    std::unique_ptr<Linux_Memory_Probe> probe;
};

// The write falls after the wait has looked at the watch. The read right after it may still use
// the old limit; the promise is for the next poll, so the first read is checked only for giving a
// sample.
TEST_F(Watch_Wait, AWriteBetweenTheWaitAndTheReadIsSeenAtTheNextPoll) {
    probe->wait_ms(kTestWait_ms);
    tree.write(kV2Leaf + "memory.max", number(2 * kGiB));
    ASSERT_TRUE(probe->read().has_value());
    probe->wait_ms(kTestWait_ms);
    EXPECT_EQ(probe->read().value().installed_bytes, 2 * kGiB);
}

// Does nothing but must exist: without a handler SIGUSR1 would end the test program.
void ignore_signal(int) {}

// A host's signals land on any thread, the worker's too: each one cuts the sleep short, and the
// wait must go on sleeping the rest.
TEST_F(Watch_Wait, SignalsLeaveTheWaitNoShorter) {
    // Many times the 1 ms between signals, so the sleep is cut short again and again. A wait that
    // restarted its full time after each signal would go on for as long as signals came.
    constexpr std::uint32_t kWait_ms = 50;
    struct sigaction handler {};
    handler.sa_handler = &ignore_signal;  // no SA_RESTART: epoll_wait returns EINTR
    struct sigaction previous {};
    // Installed before the thread starts, so no signal meets the default action, and an early
    // return from this assertion leaves no running thread behind.
    ASSERT_EQ(::sigaction(SIGUSR1, &handler, &previous), 0);
    std::atomic<bool> done{false};
    // Not atomic, as it is written by the waiter and read only after the join, which orders the
    // two.
    std::chrono::steady_clock::duration waited{};
    std::thread waiter([&] {
        const auto started = std::chrono::steady_clock::now();
        probe->wait_ms(kWait_ms);
        waited = std::chrono::steady_clock::now() - started;
        // Set last, after the time has been taken, so the signals go on until the whole wait is
        // over.
        done = true;
    });
    int signals = 0;
    // The thread has not been joined yet, so its handle stays valid even if it ends between this
    // test and the signal.
    while (!done.load()) {
        ::pthread_kill(waiter.native_handle(), SIGUSR1);
        ++signals;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    waiter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    // At least the full time is demanded, with no upper bound, since a busy machine may wake the
    // thread late.
    EXPECT_GE(waited, std::chrono::milliseconds(kWait_ms)) << "after " << signals << " signals";
    // The interrupted wait must leave the probe usable and its limit unchanged.
    EXPECT_EQ(probe->read().value().installed_bytes, kGiB);
}

// The write comes before the wait, so an event is already pending when the sleep begins. The wait
// must take it in, sleep the rest of its time, and still let the read see the new limit: returning
// early or dropping the event both fail.
TEST_F(Watch_Wait, AnEventLeavesTheWaitNoShorter) {
    constexpr std::uint32_t kWait_ms = 30;
    tree.write(kV2Leaf + "memory.max", number(2 * kGiB));
    const auto started = std::chrono::steady_clock::now();
    probe->wait_ms(kWait_ms);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kWait_ms));
    EXPECT_EQ(probe->read().value().installed_bytes, 2 * kGiB);
}

// A zoneinfo text and a boost factor, with the reserve in pages that they must give; nullopt means
// that no bound can be had and the text is refused.
struct Reserve_Case {
    const char* name;
    const char* zoneinfo;
    std::uint64_t boost_factor;
    std::optional<std::uint64_t> pages;
};

void PrintTo(const Reserve_Case& c, std::ostream* out) { *out << c.name; }

class Reserve_Bound : public testing::TestWithParam<Reserve_Case> {};

// Works on text alone, with neither fixture tree nor fake kernel, so zone layouts that this
// machine does not have can be tested too.
TEST_P(Reserve_Bound, FromZoneinfo) {
    EXPECT_EQ(reserve_bound_pages(GetParam().zoneinfo, GetParam().boost_factor), GetParam().pages);
}

// This machine's zones, per-CPU lists and node statistics cut short.
constexpr const char* kFiveZones =
    "Node 0, zone      DMA\n  per-node stats\n      nr_inactive_anon 17554\n      nr_active_anon 23\n"
    "  pages free     3840\n        boost    0\n        min      28\n        low      35\n        high     42\n"
    "        promo    49\n        spanned  4095\n        present  3998\n        managed  3840\n"
    "        protection: (0, 3018, 9034, 9034, 9034)\n  pagesets\n    cpu: 0\n              count:    0\n"
    "              high:     0\n              batch:    1\n  node_unreclaimable:  0\n"
    "Node 0, zone    DMA32\n  pages free     700000\n        boost    0\n        min      5636\n"
    "        low      7045\n        high     8454\n        protection: (0, 0, 6016, 6016, 6016)\n"
    "  pagesets\n    cpu: 0\n              count:    10\n              high:     3522\n"
    "Node 0, zone   Normal\n  pages free     4000000\n        boost    0\n        min      11231\n"
    "        low      14038\n        high     16845\n        protection: (0, 0, 0, 0, 0)\n"
    "Node 0, zone  Movable\n  pages free     0\n        boost    0\n        min      32\n        low      32\n"
    "        high     32\n        protection: (0, 0, 0, 0, 0)\n"
    "Node 0, zone   Device\n  pages free     0\n        boost    0\n        min      0\n        low      0\n"
    "        high     0\n        protection: (0, 0, 0, 0, 0)\n";

// Each zone adds its largest protection, its high watermark without the boost, and room for a
// boost of at least 1024 pages. The boost is high * factor / 10000, rounded up: 16845 * 1.5 =
// 25267.5 gives 25268. An empty zone still adds 1024. The "high:" lines under pagesets belong to
// per-CPU lists and do not count. If the low watermarks come to more than this sum, they are the
// result: 5000 against 1000 + 1024.
INSTANTIATE_TEST_SUITE_P(
    Samples, Reserve_Bound,
    testing::Values(
        // DMA 9034 + 42 + 1024, DMA32 6016 + 8454 + 12681, Normal 16845 + 25268, Movable 32 + 1024, Device 1024.
        Reserve_Case{"FiveZones", kFiveZones, 15000, 81444},
        // The high line includes the boost: 1000 without it, and room for max(1024, 1500) more.
        Reserve_Case{"Boosted", "Node 0, zone Normal\n boost 100\n low 800\n high 1100\n protection: (0, 0)\n", 15000, 2500},
        Reserve_Case{"NoBoostFactor", "Node 0, zone Normal\n boost 0\n low 800\n high 1000\n protection: (0, 0)\n", 0, 2024},
        Reserve_Case{"TwoNodes",
                     "Node 0, zone Normal\n low 800\n high 1000\n protection: (0, 7)\n"
                     "Node 1, zone Normal\n low 800\n high 3000\n protection: (0, 9)\n",
                     10000, 7 + 1000 + 1024 + 9 + 3000 + 3000},
        Reserve_Case{"KernelBeforeBoosts", "Node 0, zone Normal\n low 800\n high 1000\n protection: (0, 500)\n", 0, 2524},
        Reserve_Case{"LowWatermarksWhenLarger", "Node 0, zone Normal\n low 5000\n high 1000\n protection: (0)\n", 0, 5000},
        Reserve_Case{"ZoneWithoutHighFails", "Node 0, zone Normal\n low 800\n protection: (0)\n", 0, std::nullopt},
        Reserve_Case{"BoostAboveHighFails", "Node 0, zone Normal\n boost 2000\n low 800\n high 1000\n", 0, std::nullopt},
        Reserve_Case{"GarbageProtectionFails", "Node 0, zone Normal\n low 8\n high 10\n protection: (0, x)\n", 0, std::nullopt},
        Reserve_Case{"NoZoneFails", "", 0, std::nullopt}),
    [](const testing::TestParamInfo<Reserve_Case>& c) { return std::string(c.param.name); });

struct Number_Case {
    const char* text;
    std::optional<std::uint64_t> value;
};

void PrintTo(const Number_Case& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class Number_Parsing : public testing::TestWithParam<Number_Case> {};

// Figures from the probe's files pass through this parser, so a sign, an exponent or a second
// number must refuse the text; a prefix taken as the value would look like a real size.
TEST_P(Number_Parsing, AcceptsOnlyADecimalNumber) { EXPECT_EQ(parse_u64(GetParam().text), GetParam().value); }

// The two long numbers lie on either side of the 64-bit limit: the first is the largest that fits,
// the second needs one bit more and is refused.
INSTANTIATE_TEST_SUITE_P(Cases, Number_Parsing,
                         testing::Values(Number_Case{"0\n", 0}, Number_Case{"123", 123},
                                         Number_Case{"18446744073709551615\n", 18446744073709551615ull},
                                         Number_Case{"18446744073709551616", std::nullopt},
                                         Number_Case{"", std::nullopt}, Number_Case{"\n", std::nullopt},
                                         Number_Case{"max\n", std::nullopt}, Number_Case{"-1", std::nullopt},
                                         Number_Case{"12 34", std::nullopt}, Number_Case{"1e9", std::nullopt}));

// The key includes its colon or trailing space, as in the calls on real kernel text.
struct Field_Case {
    const char* text;
    const char* key;
    std::optional<std::uint64_t> value;
};

void PrintTo(const Field_Case& c, std::ostream* out) { *out << c.key << " in \"" << c.text << '"'; }

class Field_Lookup : public testing::TestWithParam<Field_Case> {};

TEST_P(Field_Lookup, FindsTheKeyOnlyAtTheStartOfALine) {
    EXPECT_EQ(find_field(GetParam().text, GetParam().key), GetParam().value);
}

// The pair with and without a final line end shows that the same line is taken when whole and
// refused when it may have been cut. A key that is missing and a key whose value cannot be read
// give the same nullopt, so callers cannot tell them apart by the result.
INSTANTIATE_TEST_SUITE_P(
    Cases, Field_Lookup,
    testing::Values(Field_Case{"MemTotal:  42 kB\n", "MemTotal:", 42},
                    Field_Case{"A: 1 kB\nMemAvailable: 7 kB\n", "MemAvailable:", 7},
                    Field_Case{"A: 1 kB\nMemAvailable: 7 kB", "MemAvailable:", std::nullopt},
                    Field_Case{"MemAvailable: 80", "MemAvailable:", std::nullopt},
                    Field_Case{"active_file 5\ninactive_file 9\n", "inactive_file ", 9},
                    Field_Case{"total_inactive_file 9\n", "inactive_file ", std::nullopt},
                    Field_Case{"MemTotal: x kB\n", "MemTotal:", std::nullopt},
                    Field_Case{"MemTotal:5kB\n", "MemTotal:", std::nullopt},
                    Field_Case{"MemFree: 1 kB\n", "MemTotal:", std::nullopt}));

}  // namespace
