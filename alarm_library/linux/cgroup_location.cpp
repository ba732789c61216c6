// Finding the process's memory cgroup: its membership line, then the mount that shows it.
#include "cgroup_location.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform.h"
#include "probe_io.h"
#include "text_fields.h"

namespace Corvale::Platform {

namespace {

enum class Text_Read { read, missing, failed };

// Reads a whole file of any length into text. Throws std::bad_alloc.
Text_Read read_text_file(const std::string& path, std::string& text) {
    const File file(path);
    if (!file.is_open()) return file.is_missing() ? Text_Read::missing : Text_Read::failed;
    return file.read_all(text) ? Text_Read::read : Text_Read::failed;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = text.find(separator, begin);
        parts.push_back(
            text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
        if (end == std::string_view::npos) return parts;
        begin = end + 1;
    }
}

bool contains(const std::vector<std::string_view>& items, std::string_view wanted) {
    return std::find(items.begin(), items.end(), wanted) != items.end();
}

// mountinfo escapes space, tab, newline and backslash in paths as \ooo.
std::string unescape_mount_path(std::string_view escaped) {
    std::string path;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == '\\' && i + 3 < escaped.size() &&
            escaped.substr(i + 1, 3).find_first_not_of("01234567") == std::string_view::npos) {
            path.push_back(static_cast<char>((escaped[i + 1] - '0') * 64 + (escaped[i + 2] - '0') * 8 +
                                             (escaped[i + 3] - '0')));
            i += 3;
        } else {
            path.push_back(escaped[i]);
        }
    }
    return path;
}

// A cgroup path as /proc/self/cgroup and mountinfo print it, relative to the process's cgroup
// namespace: the steps up out of the namespace's root ("/../.."), then the names down.
struct Namespace_Path {
    std::size_t steps_up = 0;
    std::vector<std::string_view> names;
};

// nullopt for a path that is not absolute, or has "." or ".." after a name: the kernel prints
// neither.
std::optional<Namespace_Path> parse_namespace_path(std::string_view path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    Namespace_Path parsed;
    for (std::string_view name : split(path.substr(1), '/')) {
        if (name.empty()) continue;
        if (name == "." || (name == ".." && !parsed.names.empty())) return std::nullopt;
        if (name == "..") {
            ++parsed.steps_up;
        } else {
            parsed.names.push_back(name);
        }
    }
    return parsed;
}

// The names from first on, each after a slash: "/a/b", or "" for none.
std::string joined(const std::vector<std::string_view>& names, std::size_t first) {
    std::string path;
    for (std::size_t i = first; i < names.size(); ++i) {
        path += '/';
        path += names[i];
    }
    return path;
}

// True when the cgroup.procs file at path lists pid.
bool lists_process(const std::string& path, Process_Id pid) {
    std::string procs;
    if (read_text_file(path, procs) != Text_Read::read) return false;
    for (std::string_view line : split(procs, '\n')) {
        if (parse_u64(line) == std::optional<std::uint64_t>(pid)) return true;
    }
    return false;
}

// The subfolders of folder, by name; none when it cannot be listed.
std::vector<std::string> subfolders(const std::string& folder) {
    std::vector<std::string> names;
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), &::closedir);
    if (!listing) return names;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool is_folder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat about {};
            is_folder = ::stat((folder + "/" + entry->d_name).c_str(), &about) == 0 && S_ISDIR(about.st_mode);
        }
        if (is_folder) names.emplace_back(name);
    }
    return names;
}

// Adds to found the folders depth levels below base whose <folder><below>/cgroup.procs lists pid,
// stopping once it holds two: one is the answer, two are too many.
void find_member_folders(const std::string& base, std::size_t depth, const std::string& below, Process_Id pid,
                         std::vector<std::string>& found) {
    if (depth == 0) {
        if (lists_process(base + below + "/cgroup.procs", pid)) found.push_back(base);
        return;
    }
    for (const std::string& name : subfolders(base)) {
        if (found.size() > 1) return;
        find_member_folders(base + "/" + name, depth - 1, below, pid, found);
    }
}

// Where a mount of the hierarchy shows the process's cgroup: true, with folder set, when exactly
// one folder under mount_point is it. mount_root and cgroup_path are as the kernel prints them.
bool find_in_mount(std::string_view mount_root, std::string_view cgroup_path, const std::string& mount_point,
                   std::string& folder) {
    const std::optional<Namespace_Path> root = parse_namespace_path(mount_root);
    const std::optional<Namespace_Path> cgroup = parse_namespace_path(cgroup_path);
    // A cgroup further up than the mount's root is outside it: the kernel counts the steps up to
    // the nearest folder the two share, so the names after them part from the mount's line.
    if (!root || !cgroup || cgroup->steps_up > root->steps_up) return false;
    if (cgroup->steps_up == root->steps_up) {
        if (root->names.size() > cgroup->names.size() ||
            !std::equal(root->names.begin(), root->names.end(), cgroup->names.begin())) {
            return false;
        }
        folder = mount_point + joined(cgroup->names, root->names.size());
        return true;
    }
    // The mount's root lies above the namespace's root: a namespace entered while the hierarchy
    // stayed mounted from outside it. Only a root made of steps up alone is an ancestor of the
    // cgroup; which of the folders that many levels down leads to it, only the process's
    // membership tells.
    if (!root->names.empty()) return false;
    const std::string below = joined(cgroup->names, 0);
    std::vector<std::string> found;
    find_member_folders(mount_point, root->steps_up - cgroup->steps_up, below, current_process_id(), found);
    if (found.size() != 1) return false;
    folder = found.front() + below;
    return true;
}

}  // namespace

Cgroup_Membership parse_cgroup_membership(std::string_view membership) {
    Cgroup_Membership parsed;
    for (std::string_view line : split(membership, '\n')) {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        if (line.substr(0, first) == "0" && controllers.empty()) {
            parsed.have_v2 = true;
            parsed.v2_path = path;
        } else if (contains(split(controllers, ','), "memory")) {
            parsed.have_v1 = true;
            parsed.v1_path = path;
        }
    }
    return parsed;
}

Cgroup_Location find_in_mount_table(std::string_view mountinfo, const Cgroup_Membership& membership,
                                    const std::string& fs_root) {
    bool hierarchy_mounted = false;
    for (std::string_view line : split(mountinfo, '\n')) {
        const std::vector<std::string_view> fields = split(line, ' ');
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
        const std::string_view type = dash[1];
        const bool v1_match =
            membership.have_v1 && type == "cgroup" && contains(split(dash[3], ','), "memory");
        const bool v2_match = !membership.have_v1 && membership.have_v2 && type == "cgroup2";
        if (!v1_match && !v2_match) continue;

        // A mount that does not show the process's cgroup (a subtree mounted elsewhere) may be
        // followed by one that does.
        hierarchy_mounted = true;
        const std::string root = unescape_mount_path(fields[3]);
        const std::string mount_point = fs_root + unescape_mount_path(fields[4]);
        std::string folder;
        if (!find_in_mount(root, v1_match ? membership.v1_path : membership.v2_path, mount_point, folder))
            continue;
        Cgroup_Location location;
        location.version = v1_match ? Cgroup_Version::v1 : Cgroup_Version::v2;
        location.mount_point = mount_point;
        location.folder = std::move(folder);
        location.mount_is_root = root == "/";
        return location;
    }
    Cgroup_Location not_shown;
    not_shown.unreadable = hierarchy_mounted;
    return not_shown;
}

Cgroup_Location find_memory_cgroup(const std::string& proc_root, const std::string& fs_root) {
    Cgroup_Location unreadable;
    unreadable.unreadable = true;
    std::string membership;
    switch (read_text_file(proc_root + "/self/cgroup", membership)) {
        case Text_Read::read:
            break;
        case Text_Read::missing:
            return {};
        case Text_Read::failed:
            return unreadable;
    }
    const Cgroup_Membership paths = parse_cgroup_membership(membership);
    Cgroup_Location location;
    std::string mounts;
    if (!paths.have_v1 && !paths.have_v2) {
        // No memory cgroup: version none.
    } else if (read_text_file(proc_root + "/self/mountinfo", mounts) != Text_Read::read) {
        location = std::move(unreadable);
    } else {
        location = find_in_mount_table(mounts, paths, fs_root);
    }
    location.membership = std::move(membership);
    return location;
}

}  // namespace Corvale::Platform
