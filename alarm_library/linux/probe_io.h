// The probe's kernel calls behind one seam (Probe_Io), and what reads through it: File, a file kept
// open and read whole with pread, and sysinfo's memory figures. This file is private to the library.
//
// Hosts that close every descriptor above 2 after start-up (daemons, sandboxes) take the probe's
// descriptors from under it and reuse their numbers for files of their own. Each descriptor the
// probe opens therefore carries the identity of what it was opened on, and one whose identity no
// longer matches is never read, dropped or closed again.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

struct sysinfo;

namespace Corvale::Platform {

// What a descriptor refers to, fstat(2)'s device and inode, and how it was opened: its descriptor
// flags (FD_CLOEXEC, which every descriptor of the probe's has) and its file status flags (access
// mode, O_APPEND, O_NONBLOCK...) from fcntl(2). A host's descriptor on the same file at the same
// number differs in these unless it too was opened read-only with O_CLOEXEC and nothing else: that
// one alone the probe cannot tell from its own.
struct File_Identity {
    dev_t device = 0;
    ino_t inode = 0;
    int descriptor_flags = 0;
    int status_flags = 0;
    bool operator==(const File_Identity&) const = default;
};

// The kernel calls the probe makes: open(2), pread(2), sysinfo(2), the file system type from
// fstatfs(2) (-1 when it fails), the identity from fstat(2) and fcntl(2) (false when either fails)
// and close(2).
// Tests replace them to inject failed opens, short reads and memory figures, and to count the
// identity checks and closes. Set before a probe is opened; failures are reported through errno.
struct Probe_Io {
    int (*open_file)(const char* path, int flags) noexcept;
    ssize_t (*read_at)(int fd, void* buffer, std::size_t size_bytes, off_t offset_bytes) noexcept;
    int (*system_info)(struct sysinfo* info) noexcept;
    long (*file_system_type)(int fd) noexcept;
    bool (*file_identity)(int fd, File_Identity& identity) noexcept;
    int (*close_file)(int fd) noexcept;
};
extern Probe_Io probe_io;
// The real calls.
extern const Probe_Io kSystemProbeIo;

// statfs(2) f_type of procfs (PROC_SUPER_MAGIC in linux/magic.h).
inline constexpr long kProcFileSystemType = 0x9fa0;

// A cgroup file holding one number: 20 digits at most, and a line feed.
inline constexpr std::size_t kNumberFile_bytes = 32;

// True while fd still refers to what had the given identity when it was opened.
bool is_same_file(int fd, const File_Identity& identity) noexcept;

// A file descriptor kept open for repeated preads. Its identity is taken when it is opened and
// checked where a read fails or ends early, and before it is closed; a descriptor that is no
// longer the file opened (the host closed it and reused the number) is forgotten, never read or
// closed again. A read that succeeds makes no extra call.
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
    // True when the open failed because the file does not exist (ENOENT); any other failure (the
    // descriptor limit, permissions) means the file is there but cannot be read.
    bool is_missing() const noexcept;
    // False once the descriptor has been found to be another's (it is then forgotten); true for a
    // file still open as it was opened, checked now with one fstat, and for one never opened.
    bool is_own() const noexcept;
    // Lets go of the descriptor without closing it, as if it had been found to be another's: the
    // probe has seen the host take one of its descriptors and can no longer tell which are its own.
    void forget() noexcept {
        if (fd >= 0) lost = true;
        fd = -1;
    }
    // statfs(2) f_type of the file's file system; -1 when it cannot be had.
    long file_system_type() const noexcept;
    // Reads the whole file from offset 0 into buffer, until pread reports its end; nullopt on a read
    // error, a closed file or a file longer than the buffer.
    template <std::size_t N>
    std::optional<std::string_view> read(std::array<char, N>& buffer) const noexcept {
        return read_into(buffer.data(), buffer.size());
    }
    std::optional<std::string_view> read(std::vector<char>& buffer) const noexcept {
        return read_into(buffer.data(), buffer.size());
    }
    // Reads a file that holds one line; the line without its line feed, nullopt when the read
    // fails, the line feed is missing or the line does not fit. The line feed ends the reading: a
    // read that stops short of it is read on, and one that reaches it has the whole line.
    template <std::size_t N>
    std::optional<std::string_view> read_line(std::array<char, N>& buffer) const noexcept {
        std::optional<std::string_view> text = read_into(buffer.data(), buffer.size(), '\n');
        if (!text || text->empty()) return std::nullopt;
        if (text->back() != '\n') {
            // A line cut short: the file may be another's now.
            is_own();
            return std::nullopt;
        }
        text->remove_suffix(1);
        return text;
    }
    // Reads a file that holds one decimal number and its line feed; nullopt on a read error or
    // anything else in it.
    std::optional<std::uint64_t> read_number() const noexcept;
    // Reads the whole file, of any length, into text; false on a read error or a closed file.
    // For files read once, at start. Throws std::bad_alloc.
    bool read_all(std::string& text) const;

  private:
    // Reads from offset 0 until pread reports the end, or until the text read so far ends in
    // last_byte when one is given. A read that fails, finds the file empty or finds it longer than
    // the buffer checks the identity.
    std::optional<std::string_view> read_into(char* buffer, std::size_t capacity,
                                              std::optional<char> last_byte = std::nullopt) const noexcept;
    // Closes the descriptor if it is still the file opened; forgets it either way.
    void release() noexcept;

    // -1 when not open, and once found to be another's: a const read that finds it so forgets it.
    mutable int fd = -1;
    mutable bool lost = false;  // the descriptor was found to be another's
    int open_error = 0;         // errno of a failed open
    File_Identity identity;     // of the file opened, from fstat at open
};

// Free and total memory from sysinfo(2), in bytes.
struct System_Figures {
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;
};

// sysinfo(2)'s figures; nullopt when the call fails or they do not fit in 64 bits.
std::optional<System_Figures> read_system_figures() noexcept;

}  // namespace Corvale::Platform
