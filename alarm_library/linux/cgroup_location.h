// Where the process's memory cgroup is: its hierarchy's version, mount point and folder, found from
// /proc/self/cgroup and /proc/self/mountinfo. This file is private to the library.
#pragma once

#include <string>

namespace Corvale::Platform {

enum class Cgroup_Version { none, v1, v2 };

struct Cgroup_Location {
    Cgroup_Version version = Cgroup_Version::none;
    std::string mount_point;  // with fs_root in front
    std::string folder;       // the process's memory cgroup, at or below mount_point
    bool mount_is_root = false;  // the mount shows the hierarchy from its root cgroup
    // The process's cgroups could not be read: whether it has a memory cgroup is unknown.
    bool unreadable = false;
};

// Finds the process's memory cgroup from <proc_root>/self/cgroup and <proc_root>/self/mountinfo.
// A memory controller on a v1 hierarchy wins over the unified one, which then has no memory files.
// version none when there is neither, when <proc_root>/self/cgroup does not exist (a kernel
// without cgroups) or when the hierarchy is not mounted where the process can see it. unreadable
// when either file exists but cannot be read, or mountinfo is missing. Any thread; reads files
// and allocates (throws std::bad_alloc).
Cgroup_Location find_memory_cgroup(const std::string& proc_root, const std::string& fs_root);

}  // namespace Corvale::Platform
