// Lines from a pipe, read with a deadline: the end-to-end tests read their children's reports
// through it.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>

namespace Corvale::Testing {

// Lines from the read end of a pipe, which the reader does not own. A line written in one write
// under PIPE_BUF never mixes with another writer's.
class Line_Reader {
  public:
    explicit Line_Reader(int read_end) : fd(read_end) {}
    // The next line, without its line feed; nullopt when the pipe ends or the deadline passes.
    std::optional<std::string> next(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            const std::size_t end = pending.find('\n');
            if (end != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd readable{fd, POLLIN, 0};
            const int ready = ::poll(&readable, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return std::nullopt;
            char chunk[512];
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return std::nullopt;
            pending.append(chunk, static_cast<std::size_t>(got));
        }
    }

  private:
    int fd;
    std::string pending;
};

}  // namespace Corvale::Testing
