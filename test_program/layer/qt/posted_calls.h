// The Qt backend's queue of calls to the UI thread, and the waits on it. Private to the Qt backend.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>

// A call for the UI thread; ui_available is false when it runs because no UI runs any more.
using Ui_Task = std::function<void(bool ui_available)>;

// A one-shot hand-over from the UI thread to a waiting thread.
class Completion {
  public:
    void finish() {
        {
            const std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        done_changed_.wait(lock, [this] { return done_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_ = false;  // guarded by mutex_
};

// Queues the one task of task_node for the UI thread, moving the list node itself so that nothing
// is allocated, or runs it here with ui_available false when no UI runs. Any thread.
void post_node_to_ui(std::list<Ui_Task>& task_node);

// Runs work on the UI thread and returns when it has run. Any thread.
void call_on_ui_thread(const std::function<void(bool ui_available)>& work);

// Counts a message box of another thread as waiting for the UI thread; false, counting nothing,
// while the UI thread runs work that services nothing (the box would never be shown). Any thread.
bool count_box_waiting_for_ui();
// Ends what count_box_waiting_for_ui counted, once the box is dismissed. Any thread.
void uncount_box_waiting_for_ui();

// Starts taking calls from other threads: records the calling thread as the UI thread. Once, on
// the thread that made the QApplication.
void start_ui_queue();
// Stops taking calls: the calls still queued, and any posted later, run here with ui_available
// false. UI thread.
void stop_ui_queue();

// Forgets the UI thread: from now on no thread is it. UI thread, last of all.
void end_ui_thread();
