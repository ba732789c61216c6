// The probe's kernel calls, real and replaceable, and reading a file whole through them.
#include "probe_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "text_fields.h"

namespace Corvale::Platform {

namespace {

int system_open(const char* path, int flags) noexcept { return ::open(path, flags); }

ssize_t system_pread(int fd, void* buffer, std::size_t size_bytes, off_t offset_bytes) noexcept {
    return ::pread(fd, buffer, size_bytes, offset_bytes);
}

int system_sysinfo(struct sysinfo* info) noexcept { return ::sysinfo(info); }

long system_file_system_type(int fd) noexcept {
    struct statfs about {};
    return ::fstatfs(fd, &about) == 0 ? static_cast<long>(about.f_type) : -1;
}

bool system_file_identity(int fd, File_Identity& identity) noexcept {
    struct stat about {};
    if (::fstat(fd, &about) != 0) return false;
    const int descriptor_flags = ::fcntl(fd, F_GETFD);
    const int status_flags = ::fcntl(fd, F_GETFL);
    if (descriptor_flags < 0 || status_flags < 0) return false;
    identity = File_Identity{about.st_dev, about.st_ino, descriptor_flags, status_flags};
    return true;
}

int system_close(int fd) noexcept { return ::close(fd); }

}  // namespace

constexpr Probe_Io kSystemProbeIo{&system_open,          &system_pread,
                                  &system_sysinfo,       &system_file_system_type,
                                  &system_file_identity, &system_close};
constinit Probe_Io probe_io = kSystemProbeIo;

bool is_same_file(int fd, const File_Identity& identity) noexcept {
    File_Identity now;
    return fd >= 0 && probe_io.file_identity(fd, now) && now == identity;
}

File::File(const std::string& path) noexcept : fd(probe_io.open_file(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd < 0) {
        open_error = errno;
        return;
    }
    // A descriptor whose identity cannot be had could never be told from a host's: it is not kept.
    if (!probe_io.file_identity(fd, identity)) {
        open_error = errno;
        probe_io.close_file(fd);
        fd = -1;
    }
}

File::File(File&& other) noexcept
    : fd(other.fd), lost(other.lost), open_error(other.open_error), identity(other.identity) {
    other.fd = -1;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        release();
        fd = other.fd;
        lost = other.lost;
        open_error = other.open_error;
        identity = other.identity;
        other.fd = -1;
    }
    return *this;
}

bool File::is_missing() const noexcept { return fd < 0 && !lost && open_error == ENOENT; }

bool File::is_own() const noexcept {
    if (fd < 0) return !lost;
    if (is_same_file(fd, identity)) return true;
    fd = -1;
    lost = true;
    return false;
}

long File::file_system_type() const noexcept { return fd < 0 ? -1 : probe_io.file_system_type(fd); }

void File::release() noexcept {
    if (is_own() && fd >= 0) probe_io.close_file(fd);
    fd = -1;
}

File::~File() { release(); }

std::optional<std::uint64_t> File::read_number() const noexcept {
    std::array<char, kNumberFile_bytes> number;
    const std::optional<std::string_view> line = read_line(number);
    return line ? parse_u64(*line) : std::nullopt;
}

std::optional<std::string_view> File::read_into(char* buffer, std::size_t capacity,
                                                std::optional<char> last_byte) const noexcept {
    if (fd < 0) return std::nullopt;
    // A read may hand over less than asked (a signal, a file that changes its size); only a read of
    // nothing marks the end. A full buffer is checked for one byte more: a file that does not fit is
    // a failed read, never a cut one.
    std::size_t used = 0;
    for (;;) {
        char beyond = 0;
        const bool full = used == capacity;
        const ssize_t got =
            full ? probe_io.read_at(fd, &beyond, 1, static_cast<off_t>(used))
                 : probe_io.read_at(fd, buffer + used, capacity - used, static_cast<off_t>(used));
        if (got < 0 && errno == EINTR) continue;
        // A read that fails, one of a file longer than the buffer and one of an empty file may be
        // of the host's file: the descriptor is forgotten if it is no longer the file opened.
        if (got < 0 || (got > 0 && full)) {
            is_own();
            return std::nullopt;
        }
        if (got == 0) {
            if (used == 0 && !is_own()) return std::nullopt;
            return std::string_view(buffer, used);
        }
        used += static_cast<std::size_t>(got);
        if (last_byte && buffer[used - 1] == *last_byte) return std::string_view(buffer, used);
    }
}

bool File::read_all(std::string& text) const {
    text.clear();
    if (fd < 0) return false;
    // Read straight into the string: entrance, which opens the probe, may run on a thread with a
    // 16 KiB stack (PTHREAD_STACK_MIN), too small for a page-sized buffer on top of its callers.
    constexpr std::size_t kChunk_bytes = 4096;
    for (;;) {
        const std::size_t used = text.size();
        text.resize(used + kChunk_bytes);
        const ssize_t got = probe_io.read_at(fd, text.data() + used, kChunk_bytes, static_cast<off_t>(used));
        text.resize(got > 0 ? used + static_cast<std::size_t>(got) : used);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            is_own();
            return false;
        }
        if (got == 0) return true;
    }
}

std::optional<System_Figures> read_system_figures() noexcept {
    struct sysinfo info {};
    if (probe_io.system_info(&info) != 0) return std::nullopt;
    const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    const std::uint64_t total = info.totalram;
    const std::uint64_t free = info.freeram;
    if (total > std::numeric_limits<std::uint64_t>::max() / unit) return std::nullopt;
    return System_Figures{total * unit, free * unit};
}

}  // namespace Corvale::Platform
