// Memory figures on Windows: the machine's installed and available physical memory from
// GlobalMemoryStatusEx, narrowed to the memory limits of the job object the process is in.
#include "memory_probe_windows.h"

#include <windows.h>
// GetProcessMemoryInfo as kernel32's K32GetProcessMemoryInfo (Windows 7 and later), not psapi.dll's.
#define PSAPI_VERSION 2
#include <psapi.h>

#include <algorithm>

namespace Corvale::Platform {

namespace {

// The record has been 64 bytes since Windows 2000; dwLength tells the system which one it is.
static_assert(sizeof(MEMORYSTATUSEX) == 64, "MEMORYSTATUSEX is 64 bytes");

// The job information class that reports the job's committed memory now (Windows 10 and later; the
// one Microsoft's container tools read), and its record: the committed memory, then its peak.
// mingw-w64's headers name neither. The extended limit record has only the peak.
constexpr auto kJobMemoryUsageInformationClass = static_cast<JOBOBJECTINFOCLASS>(28);
struct Job_Memory_Usage_Record {
    std::uint64_t job_committed_bytes = 0;
    std::uint64_t peak_job_committed_bytes = 0;
};
static_assert(sizeof(Job_Memory_Usage_Record) == 16, "the job memory usage record is two 64-bit counts");

class System_Memory_Queries final : public Memory_Queries {
  public:
    std::optional<Memory_Sample> machine_memory() noexcept override {
        MEMORYSTATUSEX status{};
        status.dwLength = sizeof status;
        if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
        return Memory_Sample{status.ullTotalPhys, status.ullAvailPhys};
    }

    std::optional<bool> in_job() noexcept override {
        if (found_in_job) return true;
        BOOL in_any_job = FALSE;
        if (!IsProcessInJob(GetCurrentProcess(), nullptr, &in_any_job)) return std::nullopt;
        found_in_job = in_any_job != FALSE;
        return found_in_job;
    }

    std::optional<Job_Memory_Limits> job_limits() noexcept override {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION information{};
        // A null job handle is the calling process's immediate job.
        if (!QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &information,
                                       sizeof information, nullptr))
            return std::nullopt;
        const DWORD flags = information.BasicLimitInformation.LimitFlags;
        Job_Memory_Limits limits;
        if (flags & JOB_OBJECT_LIMIT_JOB_MEMORY) limits.job_commit_limit_bytes = information.JobMemoryLimit;
        if (flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY)
            limits.process_commit_limit_bytes = information.ProcessMemoryLimit;
        return limits;
    }

    std::optional<std::uint64_t> job_committed_bytes() noexcept override {
        Job_Memory_Usage_Record usage;
        if (!QueryInformationJobObject(nullptr, kJobMemoryUsageInformationClass, &usage, sizeof usage,
                                       nullptr))
            return std::nullopt;
        return usage.job_committed_bytes;
    }

    std::optional<std::uint64_t> process_committed_bytes() noexcept override {
        PROCESS_MEMORY_COUNTERS_EX counters{};
        counters.cb = sizeof counters;
        if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                  sizeof counters))
            return std::nullopt;
        return counters.PrivateUsage;
    }

  private:
    bool found_in_job = false;
};

// Narrows sample to a commit limit of limit_bytes of which committed_bytes are taken.
void narrow_to_limit(Memory_Sample& sample, std::uint64_t limit_bytes,
                     std::uint64_t committed_bytes) noexcept {
    sample.installed_bytes = std::min(sample.installed_bytes, limit_bytes);
    const std::uint64_t room_bytes = committed_bytes < limit_bytes ? limit_bytes - committed_bytes : 0;
    sample.available_bytes = std::min(sample.available_bytes, room_bytes);
}

}  // namespace

std::optional<Memory_Sample> read_memory_figures(Memory_Queries& queries) noexcept {
    const std::optional<Memory_Sample> machine = queries.machine_memory();
    if (!machine) return std::nullopt;
    const std::optional<bool> in_job = queries.in_job();
    if (!in_job) return std::nullopt;
    if (!*in_job) return machine;
    const std::optional<Job_Memory_Limits> limits = queries.job_limits();
    if (!limits) return std::nullopt;

    Memory_Sample sample = *machine;
    if (limits->job_commit_limit_bytes) {
        const std::optional<std::uint64_t> committed_bytes = queries.job_committed_bytes();
        if (!committed_bytes) return std::nullopt;
        narrow_to_limit(sample, *limits->job_commit_limit_bytes, *committed_bytes);
    }
    if (limits->process_commit_limit_bytes) {
        const std::optional<std::uint64_t> committed_bytes = queries.process_committed_bytes();
        if (!committed_bytes) return std::nullopt;
        narrow_to_limit(sample, *limits->process_commit_limit_bytes, *committed_bytes);
    }
    return sample;
}

Windows_Memory_Probe::Windows_Memory_Probe(std::unique_ptr<Memory_Queries> queries) noexcept
    : system(std::move(queries)) {}

std::optional<Memory_Sample> Windows_Memory_Probe::read() noexcept { return read_memory_figures(*system); }

std::unique_ptr<Memory_Queries> open_system_memory_queries() {
    return std::make_unique<System_Memory_Queries>();
}

std::unique_ptr<Memory_Probe> open_memory_probe() {
    return std::make_unique<Windows_Memory_Probe>(open_system_memory_queries());
}

}  // namespace Corvale::Platform
