// Where the process's memory cgroup is: its hierarchy's version, mount point and folder, found from
// /proc/self/cgroup and /proc/self/mountinfo. This file is private to the library.
#pragma once

#include <string>
#include <string_view>

namespace Corvale::Platform {

enum class Cgroup_Version { none, v1, v2 };

struct Cgroup_Location {
    Cgroup_Version version = Cgroup_Version::none;
    std::string mount_point;     // with fs_root in front
    std::string folder;          // the process's memory cgroup, at or below mount_point
    bool mount_is_root = false;  // the mount shows the hierarchy from its root cgroup
    // The process's cgroups could not be read, or its memory cgroup cannot be told in the mounts
    // that show its hierarchy: whether and where it has one is unknown.
    bool unreadable = false;
    // The text of <proc_root>/self/cgroup the location was found from; empty when it was not read.
    std::string membership;
};

// The memory cgroup's lines of /proc/self/cgroup: the path of the hierarchy with a memory controller
// (v1) and of the unified one (v2), as the process's cgroup namespace names them.
struct Cgroup_Membership {
    bool have_v1 = false;
    bool have_v2 = false;
    std::string v1_path;
    std::string v2_path;
};

// Reads the text of /proc/self/cgroup; lines it cannot split into three fields are left out. Any
// thread; throws std::bad_alloc.
Cgroup_Membership parse_cgroup_membership(std::string_view membership);

// Finds the memory cgroup of membership in the text of /proc/self/mountinfo, as find_memory_cgroup
// describes (membership left empty): version none with unreadable false when no mount is of the
// hierarchy, unreadable when one is but none shows the cgroup. A namespace's root above a mount's
// root is told by the cgroup.procs files under <fs_root><mount point>. Any thread; throws
// std::bad_alloc.
Cgroup_Location find_in_mount_table(std::string_view mountinfo, const Cgroup_Membership& membership,
                                    const std::string& fs_root);

// Finds the process's memory cgroup from <proc_root>/self/cgroup and <proc_root>/self/mountinfo.
// A memory controller on a v1 hierarchy wins over the unified one, which then has no memory files.
//
// Both files name cgroups relative to the process's cgroup namespace. A namespace entered while the
// hierarchy stayed mounted from outside it shows the mount's root as "/.." steps up from the
// namespace's root; the namespace's root is then the one folder that many levels below the mount's
// root under which the process's path leads to a cgroup.procs that lists the process (its id as
// its own pid namespace sees it).
//
// version none when there is neither hierarchy, when <proc_root>/self/cgroup does not exist (a
// kernel without cgroups) or when the hierarchy is not mounted where the process can see it.
// unreadable when either file exists but cannot be read, mountinfo is missing, or the hierarchy is
// mounted but no mount shows the process's cgroup as exactly one folder (outside every mount's
// root, or in none or more than one of the folders that could be the namespace's root): another
// cgroup's figures are never taken in its place. Any thread; reads files and folders and allocates
// (throws std::bad_alloc).
Cgroup_Location find_memory_cgroup(const std::string& proc_root, const std::string& fs_root);

}  // namespace Corvale::Platform
