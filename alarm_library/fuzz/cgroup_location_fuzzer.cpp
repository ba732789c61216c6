// Fuzzes where the memory cgroup is found: the text of /proc/self/cgroup, a NUL byte, then the
// text of /proc/self/mountinfo (a container's runtime shapes the mount table). The mount points lie
// under a folder that does not exist, so a namespace's root is never found on this machine's files.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cgroup_location.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string_view membership = input.substr(0, split);
    const std::string_view mountinfo =
        split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
    static const std::string kFsRoot = "/nonexistent-ebbwatch-fuzz-root";
    const Corvale::Platform::Cgroup_Membership paths = Corvale::Platform::parse_cgroup_membership(membership);
    static_cast<void>(Corvale::Platform::find_in_mount_table(mountinfo, paths, kFsRoot));
    return 0;
}
