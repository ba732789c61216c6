// A stand-in for the Ebbwatch library: its three exports, and a worker thread that calls the alarm
// function when the test asks, recording every call.
#include "fake_ebbwatch.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// The exports, the test controls and the worker thread share one Fake_State under one mutex, with
// one condition variable to announce changes. entrance starts the worker, a registration stores
// the alarm function, and a queued request makes the worker call it with the mutex released.
// terminate_ebbwatch raises the stop flag and joins the worker before it clears watching and the
// registered function.
struct Fake_State {
    std::mutex mutex;
    std::condition_variable changed;
    Fake_Counts counts{};                // guarded by mutex
    bool stop_requested = false;         // guarded by mutex
    int alarms_requested = 0;            // guarded by mutex
    bool alarm_on_register = false;      // guarded by mutex
    void (*terminate_hook)() = nullptr;  // guarded by mutex
    std::thread worker;                  // started by entrance, joined by terminate_ebbwatch
};

Fake_State& state() {
    static Fake_State fake;
    return fake;
}

void worker_loop() {
    Fake_State& fake = state();
    std::unique_lock lock(fake.mutex);
    for (;;) {
        // A stop wins over alarms still queued: with both pending, the worker returns and those
        // alarms are not made.
        fake.changed.wait(lock, [&] { return fake.stop_requested || fake.alarms_requested > 0; });
        if (fake.stop_requested) return;
        --fake.alarms_requested;
        // Copied under the mutex, since the call below runs without it. A request that finds no
        // function registered is used up uncounted.
        const Alarm_Function alarm = fake.counts.registered;
        if (alarm == nullptr) continue;
        ++fake.counts.alarm_calls_started;
        fake.changed.notify_all();
        // Released so that other threads can read the counts or ask for a stop while the alarm
        // runs.
        lock.unlock();
        alarm();
        lock.lock();
        ++fake.counts.alarm_calls_finished;
        fake.changed.notify_all();
    }
}

}  // namespace

extern "C" {

EBBWATCH_API int32_t entrance(void) {
    Fake_State& fake = state();
    const std::lock_guard lock(fake.mutex);
    ++fake.counts.entrance_calls;
    // A repeated call is only counted: assigning a new thread over a joinable one would end the
    // process.
    if (fake.counts.watching) return 0;
    fake.counts.watching = true;
    // Still true after an earlier terminate_ebbwatch; left so, the new worker would return at
    // once.
    fake.stop_requested = false;
    fake.alarms_requested = 0;
    fake.worker = std::thread(worker_loop);
    return 0;
}

EBBWATCH_API bool set_call_back_alarm_function(Alarm_Function alarm_function) {
    Fake_State& fake = state();
    std::unique_lock lock(fake.mutex);
    ++fake.counts.register_calls;
    if (!fake.counts.watching) return false;
    fake.counts.registered = alarm_function;
    if (fake.alarm_on_register) {
        fake.alarm_on_register = false;
        const int started = fake.counts.alarm_calls_started;
        ++fake.alarms_requested;
        fake.changed.notify_all();
        // The wait releases the mutex, which the worker needs to take the request. With 2 calls
        // started before, it ends once the count is 3, though that alarm may still be running.
        fake.changed.wait(lock, [&] { return fake.counts.alarm_calls_started > started; });
    }
    return true;
}

EBBWATCH_API bool terminate_ebbwatch(void) {
    Fake_State& fake = state();
    void (*hook)() = nullptr;
    {
        const std::lock_guard lock(fake.mutex);
        ++fake.counts.terminate_calls;
        ++fake.counts.terminates_in_progress;
        if (fake.counts.terminates_in_progress > fake.counts.most_terminates_at_once)
            fake.counts.most_terminates_at_once = fake.counts.terminates_in_progress;
        hook = fake.terminate_hook;
    }
    // Called without the mutex, so a hook can call fake_counts without deadlock.
    if (hook != nullptr) hook();
    std::thread worker;
    {
        std::unique_lock lock(fake.mutex);
        // A second caller at the same time finds nothing to stop, as the contract forbids it anyway.
        if (!fake.counts.watching || fake.counts.terminates_in_progress > 1 || !fake.worker.joinable()) {
            --fake.counts.terminates_in_progress;
            return false;
        }
        fake.stop_requested = true;
        fake.changed.notify_all();
        // Moved out under the mutex but joined without it: the worker needs the mutex to finish
        // its alarm count and see the stop.
        worker = std::move(fake.worker);
    }
    worker.join();  // waits for an alarm call in progress, as the real library does
    const std::lock_guard lock(fake.mutex);
    fake.counts.watching = false;
    fake.counts.registered = nullptr;
    ++fake.counts.terminate_true_results;
    --fake.counts.terminates_in_progress;
    return true;
}

FAKE_EBBWATCH_API void fake_reset(bool alarm_on_register) {
    Fake_State& fake = state();
    const std::lock_guard lock(fake.mutex);
    fake.counts = Fake_Counts{};
    fake.alarm_on_register = alarm_on_register;
    fake.alarms_requested = 0;
    fake.terminate_hook = nullptr;
}

FAKE_EBBWATCH_API void fake_request_alarm() {
    Fake_State& fake = state();
    const std::lock_guard lock(fake.mutex);
    // Requests add up, one turn of the worker each; entrance drops those made before it.
    ++fake.alarms_requested;
    fake.changed.notify_all();
}

FAKE_EBBWATCH_API Fake_Counts fake_counts() {
    Fake_State& fake = state();
    const std::lock_guard lock(fake.mutex);
    return fake.counts;
}

FAKE_EBBWATCH_API void fake_set_terminate_hook(void (*hook)()) {
    Fake_State& fake = state();
    const std::lock_guard lock(fake.mutex);
    fake.terminate_hook = hook;
}

}  // extern "C"
