// Where the worker's poll deadlines lie: on a grid of the poll interval that every process of the
// machine shares. This file is private to the library.
#pragma once

#include <cstdint>
#include <limits>

namespace Corvale::Ebbwatch {

// The next poll deadline for a worker that has finished its poll (or begun its loop) at now_ns:
// the smallest multiple of interval_ns on the monotonic clock that is later than now_ns. Every
// process computes the same multiples, so the kernel serves the timers of all watching processes
// of the machine in one wake-up per interval (a clock the processes share: CLOCK_MONOTONIC on
// Linux, the interrupt time on Windows). A poll that woke on time waits until the next point, an
// interval after the one it woke at; a poll that ran past that point waits for the one after,
// never for none; the first wait of a loop ends at the first point after its start, up to one
// interval later. The wait is therefore never zero and never longer than interval_ns. interval_ns
// 0 (no grid) gives now_ns; a deadline past the clock's range gives the clock's end. Pure.
constexpr std::uint64_t next_grid_point_ns(std::uint64_t now_ns, std::uint64_t interval_ns) noexcept {
    if (interval_ns == 0) return now_ns;
    const std::uint64_t slots = now_ns / interval_ns + 1;
    if (slots > std::numeric_limits<std::uint64_t>::max() / interval_ns)
        return std::numeric_limits<std::uint64_t>::max();
    return slots * interval_ns;
}

}  // namespace Corvale::Ebbwatch
