// For the end-to-end children: an alarm function that latches the first alarm, and waits for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Corvale::Testing::Alarm_Latch {

inline std::mutex mutex;
inline std::condition_variable alarmed_changed;
inline bool alarmed = false;

// The alarm function to register; runs on the library's worker thread.
inline void on_alarm() {
    {
        std::lock_guard lock(mutex);
        alarmed = true;
    }
    alarmed_changed.notify_all();
}

// True once an alarm has come, waiting at most timeout for it. Any thread but the worker's.
inline bool wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return alarmed_changed.wait_for(lock, timeout, [] { return alarmed; });
}

// Waits as long as it takes for an alarm. Any thread but the worker's.
inline void wait() {
    std::unique_lock lock(mutex);
    alarmed_changed.wait(lock, [] { return alarmed; });
}

}  // namespace Corvale::Testing::Alarm_Latch
