// The Linux memory probe: /proc/meminfo, narrowed to the process's memory cgroup when it has a limit.
// This file is private to the library.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace Corvale::Platform {

// Parses an unsigned decimal number followed by nothing but white space. nullopt for anything
// else, including overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept;

// Finds "key value" at the start of a line of text (key includes its separator, "MemTotal:" or
// "inactive_file ") and parses the number that follows, ignoring a trailing unit. nullopt when the
// key is absent or its value is not a number.
std::optional<std::uint64_t> find_field(std::string_view text, std::string_view key) noexcept;

// A cgroup file holding one number: 20 digits at most, and a line feed.
inline constexpr std::size_t kNumberFile_bytes = 32;

// A file descriptor kept open for repeated preads.
class File {
public:
    File() noexcept = default;
    explicit File(const std::string& path) noexcept;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();
    bool is_open() const noexcept { return fd >= 0; }
    // Reads the whole file from offset 0 into buffer; nullopt on a read error or a closed file.
    template <std::size_t N>
    std::optional<std::string_view> read(std::array<char, N>& buffer) const noexcept {
        return read_into(buffer.data(), buffer.size());
    }
    // Reads a file that holds one decimal number; nullopt on a read error or anything else in it.
    std::optional<std::uint64_t> read_number() const noexcept;

private:
    std::optional<std::string_view> read_into(char* buffer, std::size_t capacity) const noexcept;
    int fd = -1;
};

enum class Cgroup_Version { none, v1, v2 };

struct Cgroup_Location {
    Cgroup_Version version = Cgroup_Version::none;
    std::string mount_point;  // with fs_root in front
    std::string folder;       // the process's memory cgroup, at or below mount_point
};

// Finds the process's memory cgroup from <proc_root>/self/cgroup and <proc_root>/self/mountinfo.
// A memory controller on a v1 hierarchy wins over the unified one, which then has no memory files.
// version none when there is neither. Any thread; reads files and allocates.
Cgroup_Location find_memory_cgroup(const std::string& proc_root, const std::string& fs_root);

// On the worker's thread after open; all files are found and opened by open(), so read() makes
// only preads and allocates nothing.
class Linux_Memory_Probe final : public Memory_Probe {
public:
    // proc_root is where procfs is mounted ("/proc"); fs_root is put in front of the mount points
    // that mountinfo names ("" on a real system). Tests point both at fixture trees.
    static std::unique_ptr<Linux_Memory_Probe> open(const std::string& proc_root, const std::string& fs_root);

    std::optional<Memory_Sample> read() noexcept override;

    Cgroup_Version cgroup_version() const noexcept { return version; }

private:
    std::optional<Memory_Sample> read_cgroup_v1(const Memory_Sample& host) noexcept;
    std::optional<Memory_Sample> read_cgroup_v2(const Memory_Sample& host) noexcept;

    File meminfo;
    Cgroup_Version version = Cgroup_Version::none;
    File usage;                     // v1 memory.usage_in_bytes, v2 memory.current
    File stat;                      // memory.stat
    File v1_limit;                  // memory.limit_in_bytes, when memory.stat has no hierarchical limit
    std::vector<File> v2_limits;    // memory.max of the cgroup and of every ancestor that has one
    // /proc/meminfo is about 1.5 KiB and memory.stat under 2 KiB on 6.x kernels.
    std::array<char, 8192> buffer{};
};

}  // namespace Corvale::Platform
