// The Qt backend's calls from other threads to the UI thread, and the waits that keep it serviced.
#include "posted_calls.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QSocketNotifier>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

#include "layer_backend.h"
#include "layer_qt.h"

namespace {

// How often a wait on another thread than the UI thread looks at its condition; such waits
// service nothing and are short (a test's end, seen from a test's own thread).
constexpr std::chrono::milliseconds kThreadWaitPoll_ms{1};

// Calls reach the UI thread through this queue; an eventfd, watched by a socket notifier on the
// UI thread, wakes it. No Qt object is touched by the posting thread.
struct Ui_Queue {
    std::mutex mutex;
    std::list<Ui_Task> tasks;  // guarded by mutex; a list, so that a prepared call is spliced in
    bool accepting = false;    // guarded by mutex; true between start_qt_layer and stop_qt_layer
    int boxes_waiting = 0;     // guarded by mutex; boxes of other threads asked for, not yet dismissed
    bool ui_held = false;      // guarded by mutex; the UI thread runs work that services nothing
    int wake_fd = -1;          // guarded by mutex; valid while accepting
    QSocketNotifier* wake_notifier = nullptr;  // (owned) UI thread only
};

Ui_Queue& ui_queue() {
    static Ui_Queue queue;
    return queue;
}

// The UI thread, stored by start_qt_layer; no thread's id while no UI runs. Other threads are
// told apart by their standard id, never by QThread::currentThread(): that would make Qt adopt the
// library's worker or the memory-pressure thread and clean up after it at its exit, which can
// overlap the application object's destruction.
std::atomic<std::thread::id> ui_thread_id{};

// Runs every queued call. UI thread (or the thread stopping the layer, with ui_available false).
void drain_ui_queue(bool ui_available) {
    Ui_Queue& queue = ui_queue();
    for (;;) {
        Ui_Task task;
        {
            const std::lock_guard lock(queue.mutex);
            if (queue.tasks.empty()) return;
            task = std::move(queue.tasks.front());
            queue.tasks.pop_front();
        }
        task(ui_available);
    }
}

}  // namespace

void post_node_to_ui(std::list<Ui_Task>& task_node) {
    Ui_Queue& queue = ui_queue();
    {
        const std::lock_guard lock(queue.mutex);
        if (queue.accepting) {
            queue.tasks.splice(queue.tasks.end(), task_node);
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = write(queue.wake_fd, &one, sizeof one);
            return;
        }
    }
    const Ui_Task task = std::move(task_node.front());
    task_node.clear();
    task(false);
}

namespace {

// Queues task for the UI thread, or runs it here with ui_available false when no UI runs. Any thread.
void post_to_ui(Ui_Task task) {
    std::list<Ui_Task> task_node;
    task_node.push_back(std::move(task));
    post_node_to_ui(task_node);
}

// The eventfd was written: take its count and run the queued calls. UI thread.
void on_wake() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t read_bytes = read(ui_queue().wake_fd, &count, sizeof count);
    drain_ui_queue(true);
}

}  // namespace

void wake_ui_waits() noexcept {
    Ui_Queue& queue = ui_queue();
    const std::lock_guard lock(queue.mutex);
    if (!queue.accepting) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(queue.wake_fd, &one, sizeof one);
}

void call_on_ui_thread(const std::function<void(bool ui_available)>& work) {
    if (is_ui_thread()) {
        work(true);
        return;
    }
    auto completion = std::make_shared<Completion>();
    post_to_ui([&work, completion](bool ui_available) {
        work(ui_available);
        completion->finish();
    });
    completion->wait();
}

bool count_box_waiting_for_ui() {
    Ui_Queue& queue = ui_queue();
    const std::lock_guard lock(queue.mutex);
    if (queue.ui_held) return false;
    ++queue.boxes_waiting;
    return true;
}

void uncount_box_waiting_for_ui() {
    {
        Ui_Queue& queue = ui_queue();
        const std::lock_guard lock(queue.mutex);
        --queue.boxes_waiting;
    }
    // A wait on the UI thread may be for no box to wait any more.
    wake_ui_waits();
}

void start_ui_queue() {
    ui_thread_id = std::this_thread::get_id();
    Ui_Queue& queue = ui_queue();
    const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) return;  // calls from other threads then run without a UI
    queue.wake_notifier = new QSocketNotifier(wake_fd, QSocketNotifier::Read);
    QObject::connect(queue.wake_notifier, &QSocketNotifier::activated, [] { on_wake(); });
    const std::lock_guard lock(queue.mutex);
    queue.wake_fd = wake_fd;
    queue.accepting = true;
}

void stop_ui_queue() {
    Ui_Queue& queue = ui_queue();
    int wake_fd = -1;
    {
        const std::lock_guard lock(queue.mutex);
        queue.accepting = false;
        wake_fd = std::exchange(queue.wake_fd, -1);
    }
    delete std::exchange(queue.wake_notifier, nullptr);
    if (wake_fd >= 0) close(wake_fd);
    drain_ui_queue(false);
}

void end_ui_thread() { ui_thread_id = std::thread::id(); }

// ---- Prepared calls -------------------------------------------------------------------------------

struct Prepared_Ui_Call::State {
    std::list<Ui_Task> task_node;            // the call's one task until run() posts it
    std::shared_ptr<Completion> completion;  // shared with the task, which may outlive run()
};

Prepared_Ui_Call::Prepared_Ui_Call(std::function<void()> work) : state_(std::make_unique<State>()) {
    state_->completion = std::make_shared<Completion>();
    state_->task_node.emplace_back(
        [work = std::move(work), completion = state_->completion](bool ui_available) {
            if (ui_available) work();
            completion->finish();
        });
}

Prepared_Ui_Call::~Prepared_Ui_Call() = default;

void Prepared_Ui_Call::run() noexcept {
    if (state_->task_node.empty()) return;
    if (is_ui_thread()) {
        const Ui_Task task = std::move(state_->task_node.front());
        state_->task_node.clear();
        task(true);
        return;
    }
    post_node_to_ui(state_->task_node);
    state_->completion->wait();
}

bool is_ui_thread() {
    const std::thread::id ui_thread = ui_thread_id.load();
    return ui_thread != std::thread::id() && ui_thread == std::this_thread::get_id();
}

bool backend_run_unless_a_box_waits(const std::function<void()>& work) {
    Ui_Queue& queue = ui_queue();
    {
        const std::lock_guard lock(queue.mutex);
        if (queue.boxes_waiting > 0) return false;
        queue.ui_held = true;
    }
    struct Release {
        Ui_Queue& queue;
        ~Release() {
            const std::lock_guard lock(queue.mutex);
            queue.ui_held = false;
        }
    } release{queue};
    work();
    return true;
}

bool backend_box_waits_for_ui() {
    Ui_Queue& queue = ui_queue();
    const std::lock_guard lock(queue.mutex);
    return queue.boxes_waiting > 0;
}

void wait_keeping_ui_serviced(const std::function<bool()>& done) {
    if (done()) return;
    if (!is_ui_thread()) {
        while (!done()) std::this_thread::sleep_for(kThreadWaitPoll_ms);
        return;
    }
    // The loop sleeps until an event comes; done() is looked at each time the events that woke it
    // have been handled. Whatever makes done() true from another thread calls wake_ui_waits.
    QEventLoop loop;
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &loop,
                     [&] {
                         if (done()) loop.quit();
                     });
    loop.exec();
}
