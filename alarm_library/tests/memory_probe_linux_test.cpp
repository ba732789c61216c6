// The Linux memory probe over fixture trees of /proc and cgroup files, one layout per case.
#include "memory_probe_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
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
using Corvale::Platform::Probe_File_Io;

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

std::string number(std::uint64_t value) { return std::to_string(value) + "\n"; }

std::string v1_stat(std::optional<std::uint64_t> hierarchical_limit, std::uint64_t inactive_file) {
    std::string text = "cache 0\nrss 0\ninactive_file 0\n";
    if (hierarchical_limit) text += "hierarchical_memory_limit " + std::to_string(*hierarchical_limit) + "\n";
    return text + "total_cache 0\ntotal_inactive_file " + std::to_string(inactive_file) + "\ntotal_active_file 0\n";
}

std::string v2_stat(std::uint64_t inactive_file) {
    return "anon 1000\nfile 2000\nactive_anon 5\ninactive_anon 6\nactive_file 7\ninactive_file " +
           std::to_string(inactive_file) + "\nslab 9\n";
}

// A v1 memory.stat of more than 8 KiB whose buffer-sized head ends inside total_inactive_file's
// number: cut there, 54572800 would read as 5457.
std::string stat_cut_by_the_buffer() {
    const std::string head = "hierarchical_memory_limit " + std::to_string(kGiB) + "\n";
    const std::string tail = "total_inactive_file 5457";
    std::string filler = "pgpgin " + std::string(8192 - head.size() - tail.size() - 8, '0') + "\n";
    return head + filler + tail + "2800\n" + std::string(200, 'x') + "\n";
}

using Files = std::vector<std::pair<std::string, std::string>>;

struct Probe_Case {
    const char* name;
    Files files;
    std::optional<Memory_Sample> expected;  // nullopt: the read fails
    Cgroup_Version version;
};

void PrintTo(const Probe_Case& c, std::ostream* out) { *out << c.name; }

Files with(Files base, const Files& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

const Files kV2Base = {{"proc/meminfo", kMeminfo}, {"proc/self/cgroup", kV2Membership}, {"proc/self/mountinfo", kV2Mount}};
const Files kV1Base = {{"proc/meminfo", kMeminfo}, {"proc/self/cgroup", kV1Membership}, {"proc/self/mountinfo", kV1Mount}};

// A leaf at 1 GiB whose headroom (limit - usage + inactive file) is 70 MiB, under its 102.4 MiB threshold.
const std::uint64_t kNearUsage_bytes = kGiB - 50 * kMiB;
const std::uint64_t kNearInactive_bytes = 20 * kMiB;
const Memory_Sample kNearSample{kGiB, 70 * kMiB};

std::vector<Probe_Case> probe_cases() {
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

class Probe_Layout : public testing::TestWithParam<Probe_Case> {};

TEST_P(Probe_Layout, ReadsTheFiguresThatCount) {
    Fixture_Tree tree;
    for (const auto& [path, text] : GetParam().files) tree.write(path, text);
    auto probe = tree.open_probe();
    EXPECT_EQ(probe->cgroup_version(), GetParam().version);
    const std::optional<Memory_Sample> sample = probe->read();
    ASSERT_EQ(sample.has_value(), GetParam().expected.has_value());
    if (!sample) return;
    EXPECT_EQ(sample->installed_bytes, GetParam().expected->installed_bytes);
    EXPECT_EQ(sample->available_bytes, GetParam().expected->available_bytes);
}

INSTANTIATE_TEST_SUITE_P(Layouts, Probe_Layout, testing::ValuesIn(probe_cases()),
                         [](const testing::TestParamInfo<Probe_Case>& layout) { return std::string(layout.param.name); });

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

TEST(Probe, ReadAllocatesNothing) {
    Fixture_Tree tree;
    for (const auto& [path, text] : with(kV2Base, {{kV2Leaf + "memory.max", number(kGiB)},
                                                    {kV2Parent + "memory.max", "max\n"},
                                                    {kV2Leaf + "memory.current", number(kNearUsage_bytes)},
                                                    {kV2Leaf + "memory.stat", v2_stat(kNearInactive_bytes)}})) {
        tree.write(path, text);
    }
    auto probe = tree.open_probe();
    const std::uint64_t before = Corvale::Testing::allocation_count();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(probe->read().has_value());
    EXPECT_EQ(Corvale::Testing::allocation_count(), before);
}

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
const Files kNearV2Layout = with(kV2Base, {{kV2Leaf + "memory.max", number(kGiB)},
                                           {kV2Parent + "memory.max", "max\n"},
                                           {kV2Leaf + "memory.current", number(kNearUsage_bytes)},
                                           {kV2Leaf + "memory.stat", v2_stat(kNearInactive_bytes)}});

// Puts test doubles in place of the probe's file calls for the life of the object.
class File_Io_Override {
public:
    explicit File_Io_Override(Probe_File_Io io) noexcept { Corvale::Platform::probe_file_io = io; }
    ~File_Io_Override() { Corvale::Platform::probe_file_io = Corvale::Platform::kSystemFileIo; }
    File_Io_Override(const File_Io_Override&) = delete;
    File_Io_Override& operator=(const File_Io_Override&) = delete;
};

std::size_t bytes_per_read = 1;

// pread that hands over at most bytes_per_read bytes a call, as pread may.
ssize_t short_pread(int fd, void* buffer, std::size_t size_bytes, off_t offset_bytes) noexcept {
    return ::pread(fd, buffer, std::min(size_bytes, bytes_per_read), offset_bytes);
}

class Short_Reads : public testing::TestWithParam<std::size_t> {};

TEST_P(Short_Reads, AreReadOnToTheEndOfTheFile) {
    for (const Files& layout : {kNearV1Layout, kNearV2Layout, Files{{"proc/meminfo", kMeminfo}}}) {
        Fixture_Tree tree;
        for (const auto& [path, text] : layout) tree.write(path, text);
        const std::optional<Memory_Sample> exact = tree.open_probe()->read();
        ASSERT_TRUE(exact.has_value());
        bytes_per_read = GetParam();
        File_Io_Override io({Corvale::Platform::kSystemFileIo.open_file, &short_pread});
        const std::optional<Memory_Sample> sample = tree.open_probe()->read();
        ASSERT_TRUE(sample.has_value()) << layout[1].first;
        EXPECT_EQ(sample->installed_bytes, exact->installed_bytes);
        EXPECT_EQ(sample->available_bytes, exact->available_bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(BytesPerRead, Short_Reads, testing::Values(1, 2, 3, 7, 100));

const char* failing_file = "";

// open that fails with EMFILE, as at the process's descriptor limit, for paths ending in failing_file.
int open_failing_one(const char* path, int flags) noexcept {
    const std::string_view name(path);
    const std::string_view failing(failing_file);
    if (name.size() >= failing.size() && name.substr(name.size() - failing.size()) == failing) {
        errno = EMFILE;
        return -1;
    }
    return ::open(path, flags);
}

struct Open_Failure_Case {
    const char* file;
    const Files* layout;
};

void PrintTo(const Open_Failure_Case& c, std::ostream* out) { *out << c.file; }

class Open_Failure : public testing::TestWithParam<Open_Failure_Case> {};

TEST_P(Open_Failure, OfACgroupSourceFailsEveryRead) {
    Fixture_Tree tree;
    for (const auto& [path, text] : *GetParam().layout) tree.write(path, text);
    ASSERT_TRUE(tree.open_probe()->read().has_value());
    failing_file = GetParam().file;
    File_Io_Override io({&open_failing_one, Corvale::Platform::kSystemFileIo.read_at});
    auto probe = tree.open_probe();
    EXPECT_FALSE(probe->read().has_value());
    EXPECT_FALSE(probe->read().has_value());
}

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
        std::string name = std::string(c.param.layout == &kNearV1Layout ? "V1_" : "V2_") + c.param.file;
        std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
        name.erase(std::unique(name.begin(), name.end(), [](char a, char b) { return a == '_' && b == '_'; }), name.end());
        return name;
    });

TEST(Probe, FailedAllocationWhileOpeningNeverGivesHostFigures) {
    for (const Files& layout : {kNearV1Layout, kNearV2Layout}) {
        Fixture_Tree tree;
        for (const auto& [path, text] : layout) tree.write(path, text);
        const Memory_Sample exact = tree.open_probe()->read().value();
        for (std::uint64_t successes = 0;; ++successes) {
            std::unique_ptr<Linux_Memory_Probe> probe;
            Corvale::Testing::fail_allocation_on_this_thread_after(successes);
            try {
                probe = tree.open_probe();
            } catch (const std::bad_alloc&) {
                // A probe that could not be made fails the watch's start: not silent.
            }
            const bool failure_happened = !Corvale::Testing::cancel_allocation_failure_on_this_thread();
            if (probe) {
                const std::optional<Memory_Sample> sample = probe->read();
                if (sample) {
                    EXPECT_EQ(sample->installed_bytes, exact.installed_bytes) << "allocation " << successes;
                    EXPECT_EQ(sample->available_bytes, exact.available_bytes) << "allocation " << successes;
                }
            }
            if (!failure_happened) break;
        }
    }
}

TEST(Probe, UnreadableCgroupEndsTheWatchAtItsFirstPoll) {
    Fixture_Tree tree;
    for (const auto& [path, text] : kNearV1Layout) tree.write(path, text);
    failing_file = "/memory.stat";
    File_Io_Override io({&open_failing_one, Corvale::Platform::kSystemFileIo.read_at});
    Corvale::Ebbwatch::Ebbwatch_Worker worker(tree.open_probe());
    try {
        (void)worker.is_memory_low();
        ADD_FAILURE() << "the poll gave a verdict";
    } catch (const Corvale::Exception::Ebbwatch_Worker_Exception& failure) {
        EXPECT_EQ(failure.get_message(), L"Failed to retrieve memory status.\n");
    }
}

struct Number_Case {
    const char* text;
    std::optional<std::uint64_t> value;
};

void PrintTo(const Number_Case& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class Number_Parsing : public testing::TestWithParam<Number_Case> {};

TEST_P(Number_Parsing, AcceptsOnlyADecimalNumber) { EXPECT_EQ(parse_u64(GetParam().text), GetParam().value); }

INSTANTIATE_TEST_SUITE_P(Cases, Number_Parsing,
                         testing::Values(Number_Case{"0\n", 0}, Number_Case{"123", 123},
                                         Number_Case{"18446744073709551615\n", 18446744073709551615ull},
                                         Number_Case{"18446744073709551616", std::nullopt},
                                         Number_Case{"", std::nullopt}, Number_Case{"\n", std::nullopt},
                                         Number_Case{"max\n", std::nullopt}, Number_Case{"-1", std::nullopt},
                                         Number_Case{"12 34", std::nullopt}, Number_Case{"1e9", std::nullopt}));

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
