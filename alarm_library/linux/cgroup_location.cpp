// Finding the process's memory cgroup: its membership line, then the mount that shows it.
#include "cgroup_location.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "probe_io.h"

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
        parts.push_back(text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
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

}  // namespace

Cgroup_Location find_memory_cgroup(const std::string& proc_root, const std::string& fs_root) {
    Cgroup_Location unreadable;
    unreadable.unreadable = true;
    std::string v1_path;
    std::string v2_path;
    bool have_v1 = false;
    bool have_v2 = false;
    std::string membership;
    switch (read_text_file(proc_root + "/self/cgroup", membership)) {
        case Text_Read::read: break;
        case Text_Read::missing: return {};
        case Text_Read::failed: return unreadable;
    }
    for (std::string_view line : split(membership, '\n')) {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        if (line.substr(0, first) == "0" && controllers.empty()) {
            have_v2 = true;
            v2_path = path;
        } else if (contains(split(controllers, ','), "memory")) {
            have_v1 = true;
            v1_path = path;
        }
    }
    if (!have_v1 && !have_v2) return {};

    std::string mounts;
    if (read_text_file(proc_root + "/self/mountinfo", mounts) != Text_Read::read) return unreadable;
    for (std::string_view line : split(mounts, '\n')) {
        const std::vector<std::string_view> fields = split(line, ' ');
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
        const std::string_view type = dash[1];
        const bool v1_match = have_v1 && type == "cgroup" && contains(split(dash[3], ','), "memory");
        const bool v2_match = !have_v1 && have_v2 && type == "cgroup2";
        if (!v1_match && !v2_match) continue;

        const std::string root = unescape_mount_path(fields[3]);
        const std::string& path = v1_match ? v1_path : v2_path;
        std::string below;
        if (root == "/") {
            below = path;
        } else if (path.compare(0, root.size(), root) == 0 &&
                   (path.size() == root.size() || path[root.size()] == '/')) {
            below = path.substr(root.size());
        }
        // Otherwise (a cgroup namespace, or a mount of a cgroup elsewhere) the mount's root is
        // the closest folder of the process's cgroup that can be reached.
        if (below == "/") below.clear();
        Cgroup_Location location;
        location.version = v1_match ? Cgroup_Version::v1 : Cgroup_Version::v2;
        location.mount_point = fs_root + unescape_mount_path(fields[4]);
        location.folder = location.mount_point + below;
        location.mount_is_root = root == "/";
        return location;
    }
    return {};
}

}  // namespace Corvale::Platform
