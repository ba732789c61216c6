// The three exported functions and the process's one worker.
#include <atomic>

#include "ebbwatch/ebbwatch.h"
#include "platform.h"
#include "worker.h"
#include "worker_exception.h"

namespace {

using Corvale::Ebbwatch::Ebbwatch_Worker;

// The process's one worker, owned by the library. The host makes its calls one at a time, so a
// plain pointer would do; the atomic keeps the reads in terminate_ebbwatch's wait loop honest.
std::atomic<Ebbwatch_Worker*> worker_instance{nullptr};

// The process that started worker_instance. A forked child inherits both, but not the worker's
// thread, which stayed in the parent: the child must neither wait for that worker nor free what the
// thread would use. Written with worker_instance, on the host's thread.
std::atomic<Corvale::Platform::Process_Id> worker_owner_process{0};

// A worker a forked child inherited, forgotten untouched. Kept here only so that it stays reachable.
std::atomic<Ebbwatch_Worker*> worker_left_by_parent{nullptr};

// The worker this process started, or null. One that another process started (this process is
// its forked child) is forgotten first, so that the child has no watch until its own entrance
// starts one. Comparing process ids catches every kind of fork (including a raw clone() that skips
// pthread_atfork handlers) and needs no registration that could fail. Host's thread.
Ebbwatch_Worker* own_worker() {
    Ebbwatch_Worker* worker = worker_instance.load(std::memory_order_acquire);
    if (worker == nullptr) return nullptr;
    if (worker_owner_process.load(std::memory_order_relaxed) == Corvale::Platform::current_process_id()) return worker;
    worker_left_by_parent.store(worker, std::memory_order_relaxed);
    worker_instance.store(nullptr, std::memory_order_release);
    return nullptr;
}

}  // namespace

extern "C" EBBWATCH_API int32_t entrance(void) {
    if (!Corvale::Platform::main_module_available()) {
        Corvale::Platform::write_console_line(L"Fatal Error: GetModuleHandle failed.\n");
        return 1;
    }
    if (own_worker() != nullptr) return 0;

    Ebbwatch_Worker* worker = nullptr;
    try {
        worker = new Ebbwatch_Worker();
        worker_owner_process.store(Corvale::Platform::current_process_id(), std::memory_order_relaxed);
        worker_instance.store(worker, std::memory_order_release);
        // Once a thread may run the library's code, the library must outlive it.
        Corvale::Platform::pin_library();
        worker->start();
        return 0;
    } catch (const Corvale::Exception::Ebbwatch_Worker_Exception& failure) {
        Corvale::Platform::write_console_line(failure.get_message().c_str());
    } catch (...) {
        Corvale::Platform::write_console_line(L"Unknown error in Ebbwatch_Worker.\n");
    }
    // No thread runs for a worker whose start failed: keep none, so that terminate_ebbwatch never
    // waits for a loop that never ran and the next entrance starts afresh.
    worker_instance.store(nullptr, std::memory_order_release);
    delete worker;
    return 1;
}

extern "C" EBBWATCH_API bool set_call_back_alarm_function(Alarm_Function alarm_function) {
    Ebbwatch_Worker* worker = own_worker();
    if (worker == nullptr) return false;
    worker->set_alarm_function(alarm_function);
    return true;
}

extern "C" EBBWATCH_API bool terminate_ebbwatch(void) {
    Ebbwatch_Worker* worker = own_worker();
    if (worker == nullptr) return false;
    worker->request_stop();
    for (;;) {
        worker = worker_instance.load(std::memory_order_acquire);
        if (worker == nullptr) return false;
        if (worker->is_finished()) {
            if (worker_instance.load(std::memory_order_acquire) != nullptr) {
                delete worker;
                worker_instance.store(nullptr, std::memory_order_release);
            }
            return true;
        }
        Corvale::Platform::sleep_ms(1);
    }
}
