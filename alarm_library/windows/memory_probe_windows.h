// The Windows memory probe: the machine's figures from GlobalMemoryStatusEx, narrowed to the memory
// limits of the job object the process is in, with the system's queries behind one seam
// (Memory_Queries). This file is private to the library.
//
// A job's memory limits are commit limits: JOB_OBJECT_LIMIT_JOB_MEMORY for all of the job's
// processes together and JOB_OBJECT_LIMIT_PROCESS_MEMORY for each of them. An allocation that would
// take a limit's committed memory past it fails, whatever physical memory the machine has free, so
// a limited job counts as a machine of its limit's size, as a memory-limited cgroup does on Linux:
//   installed = min(machine's installed, each limit set)
//   available = min(machine's available, each limit set less what it counts, floored at 0)
// where the job limit counts the job's committed memory and the process limit this process's
// (PrivateUsage). The limits read are those of the process's immediate job: a stricter limit of a
// job it is nested in is enforced but cannot be read from inside.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform.h"

namespace Corvale::Platform {

// The memory limits of the process's immediate job; nullopt for a limit the job does not set.
struct Job_Memory_Limits {
    std::optional<std::uint64_t> job_commit_limit_bytes;
    std::optional<std::uint64_t> process_commit_limit_bytes;
};

// The system's answers the probe reads. Each returns nullopt when its query fails, never a guess.
// Tests replace them. Called on the worker's thread only; they allocate nothing.
class Memory_Queries {
  public:
    virtual ~Memory_Queries() = default;
    // The machine's installed and available physical memory (GlobalMemoryStatusEx).
    virtual std::optional<Memory_Sample> machine_memory() noexcept = 0;
    // Whether the process is in a job object (IsProcessInJob). A process once in a job stays in it
    // (the association cannot be broken), so the real query asks only until it finds it in one.
    virtual std::optional<bool> in_job() noexcept = 0;
    // The memory limits of the process's immediate job (QueryInformationJobObject).
    virtual std::optional<Job_Memory_Limits> job_limits() noexcept = 0;
    // The memory the job's processes have committed together.
    virtual std::optional<std::uint64_t> job_committed_bytes() noexcept = 0;
    // The memory this process has committed (PrivateUsage).
    virtual std::optional<std::uint64_t> process_committed_bytes() noexcept = 0;
};

// Reads the figures through queries by the rule above. The job's figures are asked for only when
// the process is in a job, and each usage only when its limit is set. nullopt when a query that
// the figures need fails: a job's figures are never replaced by the machine's.
std::optional<Memory_Sample> read_memory_figures(Memory_Queries& queries) noexcept;

// The probe over queries.
class Windows_Memory_Probe final : public Memory_Probe {
  public:
    explicit Windows_Memory_Probe(std::unique_ptr<Memory_Queries> queries) noexcept;
    std::optional<Memory_Sample> read() noexcept override;

  private:
    std::unique_ptr<Memory_Queries> system;
};

// The real queries.
std::unique_ptr<Memory_Queries> open_system_memory_queries();

}  // namespace Corvale::Platform
