// The memory-pressure thread, the alarm function and the blocks of a test.
#include "test_run.h"

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

namespace {

// The alarm message, as the user sees it.
constexpr wchar_t kAlarmText[] = L"call_back_alarm_function is called: test done well.\n";

// The pause at the end of each pass of the memory-pressure loop.
constexpr std::chrono::milliseconds kPassPause_ms{1};

std::atomic<int> running_pressure_threads{0};

// Lowers the running count when the thread's function returns, whichever way it returns.
struct Pressure_Thread_Exit {
    Pressure_Thread_Exit() = default;
    Pressure_Thread_Exit(const Pressure_Thread_Exit&) = delete;
    Pressure_Thread_Exit& operator=(const Pressure_Thread_Exit&) = delete;
    ~Pressure_Thread_Exit() {
        running_pressure_threads.fetch_sub(1, std::memory_order_acq_rel);
        wake_ui_waits();
    }
};

}  // namespace

unsigned char* allocate_zeroed_bytes(std::uint32_t size) { return new unsigned char[size](); }

const wchar_t* App_Hooks::default_library_file_name() { return EBBWATCH_LIBRARY_FILE_NAME; }

App_Hooks& writable_app_hooks() {
    static App_Hooks hooks;
    return hooks;
}

const App_Hooks& app_hooks() { return writable_app_hooks(); }

std::atomic<bool> stop_test{false};

Memory_Block::Memory_Block(std::uint32_t block_size)
    : data(app_hooks().allocate_block_bytes(block_size)), size(block_size) {}

Memory_Block::Memory_Block(const Memory_Block& other)
    : data(app_hooks().allocate_block_bytes(other.size)), size(other.size) {
    std::memcpy(data, other.data, size);
}

Memory_Block::~Memory_Block() { delete[] data; }

void call_back_alarm_function() {
    stop_test = true;
    // Runs on the library's worker thread, which must see no exception: when memory has run out
    // so far that the box cannot be made, the test still ends, without its message.
    try {
        AfxMessageBox(kAlarmText, MB_ICONWARNING);
    } catch (...) {
    }
}

void pressure_thread_starting() { running_pressure_threads.fetch_add(1, std::memory_order_acq_rel); }

void pressure_thread_not_started() { running_pressure_threads.fetch_sub(1, std::memory_order_acq_rel); }

int pressure_threads_running() { return running_pressure_threads.load(std::memory_order_acquire); }

void stop_pressure_threads() {
    stop_test = true;
    // Each thread wakes the waits as its last act (Pressure_Thread_Exit).
    wait_keeping_ui_serviced([] { return pressure_threads_running() == 0; });
}

Pressure_Thread_Start::Pressure_Thread_Start(Test_Button<CButton>& test_button)
    : button(&test_button), enable_button([target = &test_button] { target->EnableWindow(TRUE); }) {}

void pressure_thread_proc(void* start) {
    const Pressure_Thread_Exit exit_guard;
    if (start == nullptr) return;
    auto* thread_start = static_cast<Pressure_Thread_Start*>(start);
    Test_Button<CButton>* button = thread_start->button;
    // stop_test was cleared by the press before the library's worker started, so an alarm that
    // comes before this thread runs still stops it.
    try {
        for (;;) {
            {
                const Memory_Block block(kBlockSize_bytes);
                button->blocks.push_back(block);
            }
            std::this_thread::sleep_for(kPassPause_ms);
            if (stop_test.load()) break;
        }
    } catch (const std::bad_alloc&) {
        // No memory for another block: the test ends as after an alarm, without allocating.
    }
    thread_start->enable_button.run();
    stop_test = true;
    if (button->terminate_fn != nullptr) button->terminate_fn();
    delete thread_start;
}
