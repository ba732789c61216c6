// Finding the process's memory cgroup over fixture trees: mounts that show it, hide it, and cgroup
// namespaces whose root lies below the mount's root.
#include "cgroup_location.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "probe_fixture_tree.h"

namespace {

using namespace Corvale::Testing;
using Corvale::Platform::Cgroup_Location;
using Corvale::Platform::find_memory_cgroup;

constexpr const char* kV1MountPoint = "fs/sys/fs/cgroup/memory";
constexpr const char* kV2MountPoint = "fs/sys/fs/cgroup";

Cgroup_Location find_in(const Fixture_Tree& tree) {
    return find_memory_cgroup((tree.root / "proc").string(), (tree.root / "fs").string());
}

std::string membership(Cgroup_Version version, const std::string& path) {
    return version == Cgroup_Version::v1 ? "5:memory:" + path + "\n4:cpu,cpuacct:/\n0::/\n"
                                         : "0::" + path + "\n";
}

std::string mount_line(Cgroup_Version version, const std::string& root) {
    return version == Cgroup_Version::v1 ? v1_memory_mount(root) : v2_mount(root);
}

std::string mount_point(Cgroup_Version version) {
    return version == Cgroup_Version::v1 ? kV1MountPoint : kV2MountPoint;
}

// The folders depth levels below a mount, two at each level: "a/a", "a/b", "b/a", "b/b" at depth 2.
std::vector<std::string> folders_at(std::size_t depth) {
    std::vector<std::string> folders{""};
    for (std::size_t level = 0; level < depth; ++level) {
        std::vector<std::string> deeper;
        for (const std::string& folder : folders) {
            for (const char* name : {"a", "b"}) deeper.push_back(folder.empty() ? name : folder + "/" + name);
        }
        folders = deeper;
    }
    return folders;
}

// Where the process is among the folders at the namespace root's depth.
enum class Membership { one, none, two };

struct Namespace_Case {
    Cgroup_Version version;
    std::size_t depth;  // levels from the mount's root down to the namespace's root
    std::string below;  // the process's path in the namespace: "" for its root, or "/leaf"
    Membership membership;
};

void PrintTo(const Namespace_Case& c, std::ostream* out) {
    *out << (c.version == Cgroup_Version::v1 ? "v1" : "v2") << " depth " << c.depth << " path '" << c.below
         << "'";
}

std::vector<Namespace_Case> namespace_cases() {
    std::vector<Namespace_Case> cases;
    for (Cgroup_Version version : {Cgroup_Version::v1, Cgroup_Version::v2}) {
        for (std::size_t depth = 1; depth <= 4; ++depth) {
            for (const char* below : {"", "/leaf"}) {
                for (Membership membership : {Membership::one, Membership::none, Membership::two}) {
                    cases.push_back({version, depth, below, membership});
                }
            }
        }
    }
    return cases;
}

class Namespace_Root : public testing::TestWithParam<Namespace_Case> {};

// Every folder at the depth holds other processes (some whose ids contain this one's digits) and a
// "leaf" child. Decoys that a search looking in the wrong place would take: the target's parent
// lists the process, and one other folder lists it where the process's path does not lead.
TEST_P(Namespace_Root, IsTheOneFolderAtItsDepthWhosePathListsTheProcess) {
    const Namespace_Case& c = GetParam();
    const std::string pid = std::to_string(::getpid());
    const std::string others = "1\n" + pid + "0\n1" + pid + "\n";
    const std::vector<std::string> folders = folders_at(c.depth);
    const std::string target = folders[folders.size() / 2];
    const std::string decoy = folders.front();
    const std::string base = mount_point(c.version) + "/";

    Fixture_Tree tree;
    tree.write("proc/self/cgroup", membership(c.version, c.below.empty() ? "/" : c.below));
    tree.write("proc/self/mountinfo",
               "25 1 0:22 / / rw - ext4 /dev/vda rw\n" + mount_line(c.version, namespace_steps_up(c.depth)));
    tree.write(base + "cgroup.procs", procs_with_this_process());
    for (const std::string& folder : folders) {
        tree.write(base + folder + "/cgroup.procs", others);
        tree.write(base + folder + "/leaf/cgroup.procs", others);
    }
    if (target.find('/') != std::string::npos) {
        tree.write(base + target.substr(0, target.rfind('/')) + "/cgroup.procs", procs_with_this_process());
    }
    tree.write(base + decoy + (c.below.empty() ? "/leaf" : "") + "/cgroup.procs", procs_with_this_process());
    if (c.membership != Membership::none)
        tree.write(base + target + c.below + "/cgroup.procs", procs_with_this_process());
    if (c.membership == Membership::two)
        tree.write(base + decoy + c.below + "/cgroup.procs", procs_with_this_process());

    const Cgroup_Location location = find_in(tree);
    if (c.membership != Membership::one) {
        EXPECT_TRUE(location.unreadable);
        return;
    }
    EXPECT_FALSE(location.unreadable);
    EXPECT_EQ(location.version, c.version);
    EXPECT_EQ(location.mount_point, (tree.root / mount_point(c.version)).string());
    EXPECT_EQ(location.folder, (tree.root / (base + target)).string() + c.below);
    EXPECT_FALSE(location.mount_is_root);
}

std::string namespace_case_name(const testing::TestParamInfo<Namespace_Case>& info) {
    const Namespace_Case& c = info.param;
    const char* where = c.membership == Membership::one    ? "InOne"
                        : c.membership == Membership::none ? "InNone"
                                                           : "InTwo";
    return std::string(c.version == Cgroup_Version::v1 ? "V1" : "V2") + "Depth" + std::to_string(c.depth) +
           (c.below.empty() ? "AtItsRoot" : "Below") + where;
}

INSTANTIATE_TEST_SUITE_P(Layouts, Namespace_Root, testing::ValuesIn(namespace_cases()), namespace_case_name);

// Mounts whose root and the process's path are told apart by their names alone.
struct Mount_Case {
    const char* name;
    std::string membership;
    std::string mounts;
    Files folders;
    // The folder found, relative to the tree; nullopt: unreadable.
    std::optional<std::string> folder;
};

void PrintTo(const Mount_Case& c, std::ostream* out) { *out << c.name; }

std::vector<Mount_Case> mount_cases() {
    const std::string v1 = std::string(kV1MountPoint) + "/";
    const std::string v2 = std::string(kV2MountPoint) + "/";
    return {
        {"V2MountMadeInTheNamespace", membership(Cgroup_Version::v2, "/app"), v2_mount("/"), {}, v2 + "app"},
        {"V1ContainerMountOfItsOwnCgroup",
         membership(Cgroup_Version::v1, "/docker/abc/sub"),
         v1_memory_mount("/docker/abc"),
         {},
         v1 + "sub"},
        {"V1SubtreeThatHoldsAnotherCgroupIsUnreadable",
         membership(Cgroup_Version::v1, "/other"),
         v1_memory_mount("/docker/abc"),
         {},
         std::nullopt},
        {"V1SecondMountShowsTheCgroup",
         membership(Cgroup_Version::v1, "/app"),
         v1_memory_mount("/docker/abc") + "40 25 0:28 / /mnt/memory rw - cgroup cgroup rw,memory\n",
         {},
         "fs/mnt/memory/app"},
        {"V2CgroupOutsideTheNamespaceOnItsOwnMountIsUnreadable",
         membership(Cgroup_Version::v2, "/../outside"),
         v2_mount("/"),
         {{v2 + "outside/cgroup.procs", procs_with_this_process()}},
         std::nullopt},
        {"V2MountRootBesideTheNamespaceIsUnreadable",
         membership(Cgroup_Version::v2, "/"),
         v2_mount("/../other"),
         {{v2 + "cgroup.procs", procs_with_this_process()}},
         std::nullopt},
        {"V2CgroupAboveTheMountRootIsUnreadable",
         membership(Cgroup_Version::v2, "/../../../x"),
         v2_mount("/../.."),
         {{v2 + "x/cgroup.procs", procs_with_this_process()}},
         std::nullopt},
        {"V2SameStepsUpLeadBelowTheMountRoot",
         membership(Cgroup_Version::v2, "/../a/b"),
         v2_mount("/../a"),
         {},
         v2 + "b"},
        // Moved out of its namespace on the outer mount: the namespace's root is one level down,
        // the cgroup a sibling of it.
        {"V2CgroupBesideTheNamespaceOnTheOuterMount",
         membership(Cgroup_Version::v2, "/../sibling"),
         v2_mount("/../.."),
         {{v2 + "one/ns/cgroup.procs", "1\n"},
          {v2 + "one/sibling/cgroup.procs", procs_with_this_process()},
          {v2 + "two/ns/cgroup.procs", "1\n"}},
         v2 + "one/sibling"},
        {"V1HierarchyNotMountedIsNone",
         membership(Cgroup_Version::v1, "/app"),
         "34 25 0:29 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
         {},
         ""},
    };
}

class Mount_View : public testing::TestWithParam<Mount_Case> {};

TEST_P(Mount_View, ShowsTheProcessCgroupOrNone) {
    const Mount_Case& c = GetParam();
    Fixture_Tree tree;
    tree.write("proc/self/cgroup", c.membership);
    tree.write("proc/self/mountinfo", "25 1 0:22 / / rw - ext4 /dev/vda rw\n" + c.mounts);
    for (const auto& [path, text] : c.folders) tree.write(path, text);
    const Cgroup_Location location = find_in(tree);
    EXPECT_EQ(location.membership, c.membership);
    if (!c.folder) {
        EXPECT_TRUE(location.unreadable);
        return;
    }
    EXPECT_FALSE(location.unreadable);
    if (c.folder->empty()) {
        EXPECT_EQ(location.version, Cgroup_Version::none);
    } else {
        EXPECT_NE(location.version, Cgroup_Version::none);
        EXPECT_EQ(location.folder, (tree.root / *c.folder).string());
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, Mount_View, testing::ValuesIn(mount_cases()),
                         [](const testing::TestParamInfo<Mount_Case>& c) {
                             return std::string(c.param.name);
                         });

// A namespace whose root cannot be told apart is a cgroup that cannot be read: the watch ends at
// its first poll instead of reading the hierarchy root's figures.
TEST(Namespace_Root, ThatCannotBeToldEndsTheWatchAtItsFirstPoll) {
    Fixture_Tree tree;
    for (const auto& [path, text] : with({{"proc/meminfo", kMeminfo},
                                          {"proc/self/cgroup", membership(Cgroup_Version::v1, "/")},
                                          {"proc/self/mountinfo", v1_memory_mount(namespace_steps_up(1))}},
                                         {{kV1Root + "memory.limit_in_bytes", kUnlimitedV1},
                                          {kV1Root + "memory.usage_in_bytes", number(300 * kMiB)},
                                          {kV1Root + "memory.stat", v1_stat(9223372036854771712ull, 0)},
                                          {kV1Root + "a/cgroup.procs", procs_with_this_process()},
                                          {kV1Root + "b/cgroup.procs", procs_with_this_process()}})) {
        tree.write(path, text);
    }
    EXPECT_EQ(first_poll_failure(tree.open_probe()), L"Failed to retrieve memory status.\n");
}

}  // namespace
