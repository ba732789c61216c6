// A memory-limited child cgroup made by a test or benchmark, where the machine lets it make one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cgroup_location.h"

namespace Corvale::Testing {

// Writes text to a cgroup control file in one write(2), as the kernel wants it; false when it fails.
bool write_control_file(const std::string& path, const std::string& text);

// A child memory cgroup of the calling process's own, with a limit and no swap; removed when
// destroyed.
class Memory_Cgroup {
  public:
    // Makes "<name>-<pid>". On v2, where a cgroup that holds processes cannot hand the memory
    // controller to a child, its parent and then the root are tried as well. Empty, with the
    // reason in why_not, where the machine lets the caller make none.
    static std::optional<Memory_Cgroup> make(std::uint64_t limit_bytes, const std::string& name,
                                             std::string& why_not);

    Memory_Cgroup(Memory_Cgroup&& other) noexcept;
    Memory_Cgroup& operator=(Memory_Cgroup&&) = delete;
    ~Memory_Cgroup();

    // limit - (usage - inactive file), as the kernel accounts the cgroup right now, with the limit
    // it has now.
    std::optional<std::uint64_t> available_bytes() const;

    Platform::Cgroup_Version version() const { return version_; }
    const std::string& folder() const { return folder_; }
    std::string procs_file() const { return folder_ + "/cgroup.procs"; }
    // v1 memory.usage_in_bytes, v2 memory.current.
    std::string usage_file() const;
    // v1 memory.limit_in_bytes, v2 memory.max.
    std::string limit_file() const;

  private:
    Memory_Cgroup() = default;
    Platform::Cgroup_Version version_ = Platform::Cgroup_Version::none;
    std::string folder_;
};

}  // namespace Corvale::Testing
