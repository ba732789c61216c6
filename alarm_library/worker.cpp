// The polling loop, the memory test and the worker's thread.
#include "worker.h"

#include <new>
#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif
#include <utility>

#include "alarm_threshold.h"
#include "poll_grid.h"
#include "worker_exception.h"

namespace Corvale::Ebbwatch {

Worker_Hooks& writable_worker_hooks() {
    static Worker_Hooks hooks;
    return hooks;
}

const Worker_Hooks& worker_hooks() { return writable_worker_hooks(); }

namespace {

constexpr std::uint64_t kNanosecondsPerMillisecond = 1'000'000;

// The thread's entry; worker is the worker whose loop it runs. Nothing is freed here: glibc would
// give the thread an allocator arena (64 MiB of address space) for its first free.
void worker_thread_proc(void* worker) {
    if (worker == nullptr) return;
    Platform::prepare_worker_thread();
    static_cast<Ebbwatch_Worker*>(worker)->run();
}

// Raises finished when the loop is left, by return or by an unwind that must go on (pthread_exit,
// cancellation): terminate_ebbwatch waits for it either way.
class Finish_On_Exit {
  public:
    explicit Finish_On_Exit(Platform::Wake_Flag& finished_in) noexcept : finished(finished_in) {}
    ~Finish_On_Exit() { finished.raise(); }
    Finish_On_Exit(const Finish_On_Exit&) = delete;
    Finish_On_Exit& operator=(const Finish_On_Exit&) = delete;

  private:
    Platform::Wake_Flag& finished;
};

}  // namespace

Ebbwatch_Worker::Ebbwatch_Worker() noexcept = default;

Ebbwatch_Worker::Ebbwatch_Worker(std::unique_ptr<Platform::Memory_Probe> probe) noexcept
    : memory_probe(std::move(probe)) {}

Ebbwatch_Worker::~Ebbwatch_Worker() {
    const std::uintptr_t thread = thread_handle.load(std::memory_order_acquire);
    if (thread != 0) Platform::forget_thread(thread);
}

void Ebbwatch_Worker::check_and_alarm() {
    const Alarm_Function alarm = alarm_function.load(std::memory_order_acquire);
    if (alarm == nullptr) return;
    if (!is_alarm_condition()) return;
    // The host's code runs with the worker's signal mask, every asynchronous signal blocked, and
    // may be cancelled; a process it forks gets the starter's mask.
    const Platform::Host_Code_Scope host_code(thread_start);
    alarm();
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
    try {
        if (!memory_probe) memory_probe = worker_hooks().open_memory_probe();
        thread_start = Platform::Thread_Start{&worker_thread_proc, this, {}};
        const std::uintptr_t started = worker_hooks().start_thread(thread_start, kWorkerStack_bytes);
        if (started == Platform::kThreadStartFailed) {
            throw Exception::Ebbwatch_Worker_Exception(L"Failed to start the Ebbwatch_Worker thread.\n");
        }
        thread_handle.store(started, std::memory_order_release);
    } catch (...) {
        // No loop will run: a wait for its end ends at once.
        finished.raise();
        throw;
    }
}

void Ebbwatch_Worker::request_stop() noexcept { stop_requested.raise(); }

bool Ebbwatch_Worker::is_finished() noexcept { return finished.is_settled(); }

void Ebbwatch_Worker::wait_until_finished() noexcept {
    const std::uintptr_t thread = thread_handle.load(std::memory_order_acquire);
    finished.wait_until_settled(thread);
    // The thread ends within microseconds of its loop, unless the caller holds the Windows loader
    // lock (DllMain, a DLL's static destructor at FreeLibrary), which the thread's end needs: the
    // wait is bounded for that case.
    if (thread != 0) Platform::wait_for_thread_end(thread, kThreadEndWait_ms);
}

void Ebbwatch_Worker::set_alarm_function(Alarm_Function f) noexcept {
    alarm_function.store(f, std::memory_order_release);
}

bool Ebbwatch_Worker::wait_for_next_poll() noexcept {
    const std::uint32_t interval_ms = worker_hooks().poll_interval_ms;
    // Without the clock, a relative wait is left (which, on Linux, needs the clock as well).
    const std::optional<std::uint64_t> now_ns =
        worker_hooks().poll_on_grid ? Platform::monotonic_now_ns() : std::nullopt;
    const std::uint64_t interval_ns = interval_ms * kNanosecondsPerMillisecond;
    const Platform::Wait_Outcome outcome =
        now_ns ? stop_requested.wait_until_ns(next_grid_point_ns(*now_ns, interval_ns))
               : stop_requested.wait_ms(interval_ms);
    if (outcome != Platform::Wait_Outcome::cannot_sleep) return true;
    Platform::write_console_line(kCannotSleepLine);
    return false;
}

bool Ebbwatch_Worker::runs_on_calling_thread() noexcept {
    // Once the loop has ended, the thread that ran it may be gone and its id reused.
    return thread_id.load(std::memory_order_relaxed) == Platform::current_thread_id() && !is_finished();
}

// The forced unwind carries no object, so its catch clause binds a null reference, which
// UndefinedBehaviorSanitizer reports; nothing reads it.
#if defined(__GLIBCXX__) && defined(__GNUC__)
__attribute__((no_sanitize("null")))
#endif
void Ebbwatch_Worker::run() {
    thread_id.store(Platform::current_thread_id(), std::memory_order_relaxed);
    const Finish_On_Exit finish(finished);
    try {
        while (!stop_requested.is_raised()) {
            // A wait that cannot sleep (a sandbox refusing every sleeping call) ends the watch: polling
            // on without sleeping would spin.
            if (!wait_for_next_poll()) break;
            // The one point of the library's own where a cancel request (pthread_cancel of the
            // worker while it slept, or from the alarm function) ends the loop.
            Platform::cancellation_point();
            if (stop_requested.is_raised()) break;
            check_and_alarm();
        }
#ifdef __GLIBCXX__
    } catch (const abi::__forced_unwind&) {
        // pthread_exit or cancellation in the alarm function or at the cancellation point: the C
        // library ends the thread once the unwind is through, and aborts the process if it is
        // swallowed. finished is raised on the way out.
        throw;
#endif
    } catch (const Exception::Ebbwatch_Worker_Exception& failure) {
        // Nobody on this thread can handle a failed query; report it and end the watch, so that
        // terminate_ebbwatch still completes.
        Platform::write_console_line(failure.get_message().c_str());
    } catch (...) {
        Platform::write_console_line(L"Unknown error in Ebbwatch_Worker.\n");
    }
}

}  // namespace Corvale::Ebbwatch
