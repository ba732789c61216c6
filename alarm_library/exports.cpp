// The three exported functions and the process's one worker.
#include <atomic>
#include <cstdint>
#include <new>
#include <thread>

#include "ebbwatch/ebbwatch.h"
#include "platform.h"
#include "worker.h"
#include "worker_exception.h"

namespace {

using Corvale::Ebbwatch::Ebbwatch_Worker;
using Corvale::Platform::Process_Id;

// The fork-cleared words (Platform::fork_cleared_words) the exports use; each holds 0 or a process
// id. entrance makes them; before the first entrance there is no watch, and the other two
// functions need none.
constexpr std::size_t kLockWord = 0;        // the process whose thread holds Exports_Lock
constexpr std::size_t kWatchOwnerWord = 1;  // the process that recorded the watch below
static_assert(kWatchOwnerWord < Corvale::Platform::kForkClearedWordCount);

// The lock around the bookkeeping below. Each exported function holds it for a few steps and never
// while it waits for a worker, so an alarm function may call them all. It is a word that a fork
// clears, holding the id of the process whose thread holds it: a child forked while a thread of
// its parent held it finds it free (cleared, or holding another process's id where the platform
// cannot clear it), where a mutex would stay locked for ever.
class Exports_Lock {
    // Holders let go within microseconds: no call made under it reaches the dynamic loader, opens a
    // file or starts a thread (a library constructor that calls in, run by the loader under its own
    // lock, would otherwise wait for a holder that waits for the loader). Sleeps cover a holder
    // that the scheduler put aside.
    static constexpr int kYieldsBeforeSleeping = 100;

  public:
    explicit Exports_Lock(std::atomic<Process_Id>* words) noexcept
        : word(words[kLockWord]), self(Corvale::Platform::current_process_id()) {
        for (int tries = 0;; ++tries) {
            Process_Id holder = word.load(std::memory_order_relaxed);
            if (holder != self && word.compare_exchange_weak(holder, self, std::memory_order_acquire)) return;
            if (tries < kYieldsBeforeSleeping) {
                std::this_thread::yield();
            } else {
                Corvale::Platform::sleep_ms(1);
            }
        }
    }
    ~Exports_Lock() { word.store(0, std::memory_order_release); }
    Exports_Lock(const Exports_Lock&) = delete;
    Exports_Lock& operator=(const Exports_Lock&) = delete;

  private:
    std::atomic<Process_Id>& word;
    const Process_Id self;
};

// The process's one watch, read and written under Exports_Lock only.
struct Watch {
    // The worker, owned by the library; null while idle.
    Ebbwatch_Worker* worker = nullptr;
    // The entrance that recorded the worker is starting its thread, outside the lock.
    bool starting = false;
    // A terminate_ebbwatch is waiting for the worker's loop to end, and will destroy it.
    bool stopping = false;
    // Counts the workers recorded, so that a call waiting for a stop tells its watch from a later one.
    std::uint64_t number = 0;
};
Watch watch;

// A worker a forked child inherited, forgotten untouched. Kept here only so that it stays reachable.
Ebbwatch_Worker* worker_left_by_parent = nullptr;

// The watch, after forgetting one that another process recorded: a forked child inherits the
// bookkeeping but not the worker's thread, which stayed in the parent, and must neither wait for
// that worker nor free what the thread would use. The fork clears the owner's mark where the
// platform can, which also tells a child that has its parent's process id (pid 1 of a new pid
// namespace); elsewhere the mark holds the parent's id. Under Exports_Lock.
Watch& own_watch(std::atomic<Process_Id>* words) noexcept {
    const Process_Id owner = words[kWatchOwnerWord].load(std::memory_order_relaxed);
    if (watch.worker != nullptr && owner != Corvale::Platform::current_process_id()) {
        worker_left_by_parent = watch.worker;
        watch.worker = nullptr;
        watch.starting = false;
        watch.stopping = false;
    }
    return watch;
}

// True once the stop of watch number `number`, which another call is making, has ended.
bool stop_has_ended(std::atomic<Process_Id>* words, std::uint64_t number) noexcept {
    Exports_Lock lock(words);
    const Watch& current = own_watch(words);
    return !current.stopping || current.number != number;
}

// True when the recorded worker's loop has ended by itself (a failed read, no way of sleeping, an
// exception or pthread_exit in the alarm function), with no stop under way: an ended watch. Under
// Exports_Lock.
bool has_ended_by_itself(const Watch& current) noexcept {
    return current.worker != nullptr && !current.starting && !current.stopping && current.worker->is_finished();
}

// Keeps the library mapped for as long as a worker may run its code; the first entrance does it,
// outside every lock, since it asks the dynamic loader.
void pin_library_once() noexcept {
    static std::atomic<bool> pinned{false};
    if (pinned.load(std::memory_order_acquire)) return;
    Corvale::Platform::pin_library();
    pinned.store(true, std::memory_order_release);
}

}  // namespace

extern "C" EBBWATCH_API int32_t entrance(void) {
    // A cancel request to the caller takes effect after the call, never inside it.
    const Corvale::Platform::Cancellation_Deferred deferred;
    if (!Corvale::Platform::main_module_available()) {
        Corvale::Platform::write_console_line(L"Fatal Error: GetModuleHandle failed.\n");
        return 1;
    }
    // Once a thread may run the library's code, the library must outlive it.
    pin_library_once();
    std::atomic<Process_Id>* words = Corvale::Platform::fork_cleared_words(true);

    Ebbwatch_Worker* worker = nullptr;
    Ebbwatch_Worker* ended = nullptr;
    std::uint64_t number = 0;
    {
        Exports_Lock lock(words);
        Watch& current = own_watch(words);
        // An ended watch is replaced by a fresh one; a running one, also while a stop or a start is
        // under way, stays as it is: this call then counts as made before that stop.
        if (has_ended_by_itself(current)) {
            ended = current.worker;
            current.worker = nullptr;
        }
        if (current.worker != nullptr) return 0;
        // The lines of the new watch go to the file that is standard output now, and nowhere else.
        Corvale::Platform::remember_console();
        worker = new (std::nothrow) Ebbwatch_Worker();
        if (worker != nullptr) {
            current.worker = worker;
            current.starting = true;
            number = ++current.number;
            words[kWatchOwnerWord].store(Corvale::Platform::current_process_id(), std::memory_order_relaxed);
        }
    }
    delete ended;
    if (worker == nullptr) {
        Corvale::Platform::write_console_line(L"Unknown error in Ebbwatch_Worker.\n");
        return 1;
    }

    // Outside the lock: opening the probe reads files, and the thread start asks the loader for the
    // thread's TLS.
    bool started = false;
    try {
        worker->start();
        started = true;
    } catch (const Corvale::Exception::Ebbwatch_Worker_Exception& failure) {
        Corvale::Platform::write_console_line(failure.get_message().c_str());
    } catch (...) {
        Corvale::Platform::write_console_line(L"Unknown error in Ebbwatch_Worker.\n");
    }

    Exports_Lock lock(words);
    Watch& current = own_watch(words);
    // A fork child inherited the parent's record, which it forgot: nothing of it is this call's.
    if (current.worker != worker || current.number != number) return started ? 0 : 1;
    current.starting = false;
    if (started) return 0;
    if (current.stopping) {
        // A terminate_ebbwatch waits for this worker, whose failed start counts as its loop's end:
        // that call destroys it.
        return 1;
    }
    // No thread runs for a worker whose start failed: keep none, so that terminate_ebbwatch never
    // waits for a loop that never ran and the next entrance starts afresh.
    current.worker = nullptr;
    delete worker;
    return 1;
}

extern "C" EBBWATCH_API bool set_call_back_alarm_function(Alarm_Function alarm_function) {
    const Corvale::Platform::Cancellation_Deferred deferred;
    std::atomic<Process_Id>* words = Corvale::Platform::fork_cleared_words(false);
    if (words == nullptr) return false;
    Exports_Lock lock(words);
    const Watch& current = own_watch(words);
    // A watch that has ended would never call the function: the host hears so, and may call
    // entrance for a fresh one.
    if (current.worker == nullptr || current.worker->is_finished()) return false;
    current.worker->set_alarm_function(alarm_function);
    return true;
}

extern "C" EBBWATCH_API bool terminate_ebbwatch(void) {
    const Corvale::Platform::Cancellation_Deferred deferred;
    std::atomic<Process_Id>* words = Corvale::Platform::fork_cleared_words(false);
    if (words == nullptr) return false;
    Ebbwatch_Worker* worker = nullptr;
    std::uint64_t number = 0;
    bool stopped_by_another_call = false;
    {
        Exports_Lock lock(words);
        Watch& current = own_watch(words);
        worker = current.worker;
        if (worker == nullptr) return false;
        // Called from the alarm function: the loop cannot end before that returns, so waiting for
        // it would never end. Nothing changes; the host stops the watch from another thread.
        if (worker->runs_on_calling_thread()) return false;
        number = current.number;
        stopped_by_another_call = current.stopping;
        if (!stopped_by_another_call) {
            current.stopping = true;
            worker->request_stop();
        }
    }
    if (stopped_by_another_call) {
        // That call destroys the worker and returns true; this one returns once the watch is over.
        while (!stop_has_ended(words, number)) Corvale::Platform::sleep_ms(1);
        return false;
    }
    // Only this call destroys the worker, so it stays valid while the lock is not held. A start
    // still under way ends with the thread running, or with finished set by the failed start.
    worker->wait_until_finished();
    for (;;) {
        {
            Exports_Lock lock(words);
            // The entrance that starts this worker touches it until it has recorded the start's end.
            if (!watch.starting) {
                delete worker;
                watch.worker = nullptr;
                watch.stopping = false;
                return true;
            }
        }
        std::this_thread::yield();
    }
}
