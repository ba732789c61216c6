// How fast a worker raises its alarm when it runs on the test's own thread: the pace that tells a
// worker that sleeps between polls from one that spins.
#pragma once

#include <time.h>

#include <array>
#include <chrono>

#include "worker.h"

namespace Corvale::Testing {

// The alarms a paced run counts: the worker's wait comes between each two of them.
inline constexpr int kPacedAlarms = 10;

namespace paced {
inline std::array<timespec, kPacedAlarms + 1> alarm_times;
inline int alarms = 0;
inline Ebbwatch::Ebbwatch_Worker* worker = nullptr;

inline void record_alarm() {
    if (alarms <= kPacedAlarms)
        ::clock_gettime(CLOCK_MONOTONIC, &alarm_times[static_cast<std::size_t>(alarms)]);
    if (++alarms == kPacedAlarms + 1) worker->request_stop();
}
}  // namespace paced

// Runs worker's loop on the calling thread, with an alarm function that stops it at its
// (kPacedAlarms + 1)th call, and returns the time from the first call to the last; the figures
// must call for an alarm at every poll. A negative time when the loop ended before. Not
// reentrant: the alarm function keeps its record in globals.
inline std::chrono::nanoseconds time_between_alarms(Ebbwatch::Ebbwatch_Worker& worker) {
    paced::alarms = 0;
    paced::worker = &worker;
    worker.set_alarm_function(&paced::record_alarm);
    worker.run();
    if (paced::alarms <= kPacedAlarms) return std::chrono::nanoseconds(-1);
    const timespec& first = paced::alarm_times.front();
    const timespec& last = paced::alarm_times.back();
    return std::chrono::seconds(last.tv_sec - first.tv_sec) +
           std::chrono::nanoseconds(last.tv_nsec - first.tv_nsec);
}

}  // namespace Corvale::Testing
