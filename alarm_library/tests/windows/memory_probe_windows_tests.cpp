// The Windows memory probe: the machine's figures narrowed to the job object's memory limits,
// through a fake of the system's queries, and once for real in a job this process is put in.
#include <windows.h>
#define PSAPI_VERSION 2
#include <psapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>

#include "memory_probe_windows.h"

namespace Corvale::Platform {
// Printed in failure messages.
void PrintTo(const Memory_Sample& sample, std::ostream* out) {
    *out << "{installed " << sample.installed_bytes << ", available " << sample.available_bytes << "}";
}
inline bool operator==(const Memory_Sample& a, const Memory_Sample& b) {
    return a.installed_bytes == b.installed_bytes && a.available_bytes == b.available_bytes;
}
}  // namespace Corvale::Platform

namespace ebbwatch_test {
namespace {

namespace Platform = Corvale::Platform;
using Platform::Job_Memory_Limits;
using Platform::Memory_Sample;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// The answers the fake gives; a query left unset fails.
struct Answers {
    std::optional<Memory_Sample> machine;
    std::optional<bool> in_job;
    std::optional<Job_Memory_Limits> limits;
    std::optional<std::uint64_t> job_committed_bytes;
    std::optional<std::uint64_t> process_committed_bytes;
};

class Fake_Queries final : public Platform::Memory_Queries {
  public:
    explicit Fake_Queries(const Answers& given) : answers(given) {}
    std::optional<Memory_Sample> machine_memory() noexcept override { return answers.machine; }
    std::optional<bool> in_job() noexcept override { return answers.in_job; }
    std::optional<Job_Memory_Limits> job_limits() noexcept override { return answers.limits; }
    std::optional<std::uint64_t> job_committed_bytes() noexcept override {
        return answers.job_committed_bytes;
    }
    std::optional<std::uint64_t> process_committed_bytes() noexcept override {
        return answers.process_committed_bytes;
    }

  private:
    Answers answers;
};

constexpr Memory_Sample kMachine{8 * kGiB, 5 * kGiB};

struct Figures_Case {
    const char* name;
    Answers answers;
    std::optional<Memory_Sample> expected;  // nullopt: the read fails
};

void PrintTo(const Figures_Case& c, std::ostream* out) { *out << c.name; }

Job_Memory_Limits job_limit(std::uint64_t bytes) { return {bytes, std::nullopt}; }
Job_Memory_Limits process_limit(std::uint64_t bytes) { return {std::nullopt, bytes}; }

const Figures_Case kFiguresCases[] = {
    // In no job the machine's figures are the right ones; the job is not asked about.
    {"no_job", {kMachine, false, std::nullopt, std::nullopt, std::nullopt}, kMachine},
    {"job_without_memory_limits",
     {kMachine, true, Job_Memory_Limits{}, std::nullopt, std::nullopt},
     kMachine},
    {"job_limit",
     {kMachine, true, job_limit(1 * kGiB), 700 * kMiB, std::nullopt},
     Memory_Sample{1 * kGiB, 324 * kMiB}},
    {"process_limit",
     {kMachine, true, process_limit(512 * kMiB), std::nullopt, 100 * kMiB},
     Memory_Sample{512 * kMiB, 412 * kMiB}},
    // Either limit can refuse an allocation first: the smaller room counts, whichever limit is smaller.
    {"both_limits_job_room_smaller",
     {kMachine, true, Job_Memory_Limits{1 * kGiB, 512 * kMiB}, 900 * kMiB, 10 * kMiB},
     Memory_Sample{512 * kMiB, 124 * kMiB}},
    {"both_limits_process_room_smaller",
     {kMachine, true, Job_Memory_Limits{1 * kGiB, 512 * kMiB}, 600 * kMiB, 450 * kMiB},
     Memory_Sample{512 * kMiB, 62 * kMiB}},
    // Committed memory above the limit (a limit lowered below it) leaves nothing, never a wrapped figure.
    {"job_usage_above_limit",
     {kMachine, true, job_limit(1 * kGiB), 1 * kGiB + 4096, std::nullopt},
     Memory_Sample{1 * kGiB, 0}},
    {"process_usage_above_limit",
     {kMachine, true, process_limit(256 * kMiB), std::nullopt, 300 * kMiB},
     Memory_Sample{256 * kMiB, 0}},
    // A limit above the machine's memory: the machine's figures cap it.
    {"limit_above_machine", {kMachine, true, job_limit(64 * kGiB), 1 * kGiB, std::nullopt}, kMachine},
    {"machine_available_below_job_room",
     {Memory_Sample{8 * kGiB, 2 * kGiB}, true, job_limit(4 * kGiB), 1 * kGiB, std::nullopt},
     Memory_Sample{4 * kGiB, 2 * kGiB}},
    // A failing query fails the read: a job's figures are never replaced by the machine's.
    {"machine_query_fails", {std::nullopt, false, std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
    {"job_membership_query_fails",
     {kMachine, std::nullopt, Job_Memory_Limits{}, std::nullopt, std::nullopt},
     std::nullopt},
    {"job_limits_query_fails", {kMachine, true, std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
    {"job_usage_query_fails", {kMachine, true, job_limit(1 * kGiB), std::nullopt, 10 * kMiB}, std::nullopt},
    {"process_usage_query_fails",
     {kMachine, true, process_limit(1 * kGiB), 10 * kMiB, std::nullopt},
     std::nullopt},
};

class Memory_Figures : public testing::TestWithParam<Figures_Case> {};

TEST_P(Memory_Figures, AreTheMachinesNarrowedToTheJobsLimits) {
    const Figures_Case& c = GetParam();
    Platform::Windows_Memory_Probe probe(std::make_unique<Fake_Queries>(c.answers));
    EXPECT_EQ(probe.read(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Memory_Figures, testing::ValuesIn(kFiguresCases),
                         [](const testing::TestParamInfo<Figures_Case>& param_info) {
                             return std::string(param_info.param.name);
                         });

// This process's committed memory; 0 where the system does not say (wine reports 0).
std::uint64_t private_usage_bytes() {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof counters)) {
        std::printf("GetProcessMemoryInfo failed with %lu\n", GetLastError());
        return 0;
    }
    return counters.PrivateUsage;
}

// Puts this process, for the rest of its life, in a job whose limits leave it room to spare (a job's
// limits are enforced on the commit of every process in it), and reads the probe's figures there.
// Where the system's job query reports no memory limit for the job (wine keeps none), it skips.
TEST(Windows_Job_Object, ProbeReadsTheLimitsOfTheJobTheProcessIsIn) {
    const std::uint64_t committed_bytes = private_usage_bytes();
    std::printf("this process has committed %llu bytes\n", static_cast<unsigned long long>(committed_bytes));
    const std::uint64_t job_limit_bytes = committed_bytes + 256 * kMiB;
    const std::uint64_t process_limit_bytes = committed_bytes + 512 * kMiB;

    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    ASSERT_NE(job, nullptr) << "CreateJobObjectW failed with " << GetLastError();
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_JOB_MEMORY | JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    limits.JobMemoryLimit = job_limit_bytes;
    limits.ProcessMemoryLimit = process_limit_bytes;
    const bool limits_set =
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    const DWORD set_error = GetLastError();
    const bool assigned = limits_set && AssignProcessToJobObject(job, GetCurrentProcess());
    const DWORD assign_error = GetLastError();
    CloseHandle(job);  // the process stays in the job
    if (!limits_set) {
        std::printf("skipped: the system refused the job's memory limits (error %lu)\n", set_error);
        GTEST_SKIP() << "the system refused the job's memory limits";
    }
    ASSERT_TRUE(assigned) << "AssignProcessToJobObject failed with " << assign_error;

    BOOL in_job = FALSE;
    ASSERT_TRUE(IsProcessInJob(GetCurrentProcess(), nullptr, &in_job))
        << "IsProcessInJob failed with " << GetLastError();
    ASSERT_TRUE(in_job);
    MEMORYSTATUSEX machine{};
    machine.dwLength = sizeof machine;
    ASSERT_TRUE(GlobalMemoryStatusEx(&machine));
    const std::optional<Memory_Sample> sample = Platform::open_memory_probe()->read();
    ASSERT_TRUE(sample.has_value()) << "the probe's read failed in a job";
    std::printf("in a job limited to %llu bytes: installed %llu bytes, available %llu bytes\n",
                static_cast<unsigned long long>(job_limit_bytes),
                static_cast<unsigned long long>(sample->installed_bytes),
                static_cast<unsigned long long>(sample->available_bytes));

    JOBOBJECT_EXTENDED_LIMIT_INFORMATION read_back{};
    ASSERT_TRUE(QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &read_back,
                                          sizeof read_back, nullptr))
        << "QueryInformationJobObject failed with " << GetLastError();
    const DWORD flags = read_back.BasicLimitInformation.LimitFlags;
    if ((flags & JOB_OBJECT_LIMIT_JOB_MEMORY) == 0 || read_back.JobMemoryLimit != job_limit_bytes) {
        std::printf(
            "skipped: the job query reports no memory limit for the job this process is in "
            "(limit flags 0x%lx, job memory limit %llu bytes; wine keeps no job limits)\n",
            flags, static_cast<unsigned long long>(read_back.JobMemoryLimit));
        GTEST_SKIP() << "the job query reports no memory limit for the job this process is in";
    }
    EXPECT_EQ(sample->installed_bytes, std::min<std::uint64_t>(job_limit_bytes, machine.ullTotalPhys));
    // The job has this process's commit at least, so less than its limit is left.
    EXPECT_LT(sample->available_bytes, job_limit_bytes);
}

}  // namespace
}  // namespace ebbwatch_test
