// The polling loop, the memory test and the worker's thread.
#include "worker.h"

#include <new>
#include <utility>

#include "alarm_threshold.h"
#include "worker_exception.h"

namespace Corvale::Ebbwatch {

Worker_Hooks& writable_worker_hooks() {
    static Worker_Hooks hooks;
    return hooks;
}

const Worker_Hooks& worker_hooks() { return writable_worker_hooks(); }

namespace {

// The thread's entry; worker is the worker whose loop it runs. Nothing is freed here: glibc would
// give the thread an allocator arena (64 MiB of address space) for its first free.
void worker_thread_proc(void* worker) {
    if (worker != nullptr) static_cast<Ebbwatch_Worker*>(worker)->run();
}

}  // namespace

Ebbwatch_Worker::Ebbwatch_Worker() noexcept = default;

Ebbwatch_Worker::Ebbwatch_Worker(std::unique_ptr<Platform::Memory_Probe> probe) noexcept
    : memory_probe(std::move(probe)) {}

Ebbwatch_Worker::~Ebbwatch_Worker() = default;

void Ebbwatch_Worker::check_and_alarm() {
    const Alarm_Function alarm = alarm_function.load(std::memory_order_acquire);
    if (alarm == nullptr) return;
    if (is_alarm_condition()) alarm();
}

bool Ebbwatch_Worker::is_alarm_condition() { return is_memory_low(); }

bool Ebbwatch_Worker::is_memory_low() {
    const std::optional<Platform::Memory_Sample> sample = memory_probe ? memory_probe->read() : std::nullopt;
    if (!sample) throw Exception::Ebbwatch_Worker_Exception(L"Failed to retrieve memory status.\n");
    if (sample->installed_bytes == 0) {
        throw Exception::Ebbwatch_Worker_Exception(
            L"Failed to retrieve memory status: installed zero bytes of memory.\n");
    }
    return is_low(*sample);
}

void Ebbwatch_Worker::start() {
    if (!memory_probe) memory_probe = worker_hooks().open_memory_probe();
    thread_start = Platform::Thread_Start{&worker_thread_proc, this};
    thread_handle = worker_hooks().start_thread(thread_start, kWorkerStack_bytes);
    if (thread_handle == Platform::kThreadStartFailed) {
        throw Exception::Ebbwatch_Worker_Exception(L"Failed to start the Ebbwatch_Worker thread.\n");
    }
}

void Ebbwatch_Worker::request_stop() noexcept { stop_requested.store(true, std::memory_order_release); }

bool Ebbwatch_Worker::is_finished() noexcept { return finished.load(std::memory_order_acquire); }

void Ebbwatch_Worker::set_alarm_function(Alarm_Function f) noexcept {
    alarm_function.store(f, std::memory_order_release);
}

bool Ebbwatch_Worker::wait_for_next_poll() noexcept {
    return memory_probe ? memory_probe->wait_ms(kPollInterval_ms) : Platform::sleep_ms(kPollInterval_ms);
}

bool Ebbwatch_Worker::runs_on_calling_thread() noexcept {
    // Once the loop has ended, the thread that ran it may be gone and its id reused.
    return thread_id.load(std::memory_order_relaxed) == Platform::current_thread_id() && !is_finished();
}

void Ebbwatch_Worker::run() {
    thread_id.store(Platform::current_thread_id(), std::memory_order_relaxed);
    try {
        while (!stop_requested.load(std::memory_order_acquire)) {
            // A wait that cannot sleep (a sandbox refusing every sleeping call) ends the watch: polling
            // on without sleeping would spin. The probe has said why.
            if (!wait_for_next_poll()) break;
            check_and_alarm();
        }
    } catch (const Exception::Ebbwatch_Worker_Exception& failure) {
        // Nobody on this thread can handle a failed query; report it and end the watch, so that
        // terminate_ebbwatch still completes.
        Platform::write_console_line(failure.get_message().c_str());
    } catch (...) {
        Platform::write_console_line(L"Unknown error in Ebbwatch_Worker.\n");
    }
    finished.store(true, std::memory_order_release);
}

}  // namespace Corvale::Ebbwatch
