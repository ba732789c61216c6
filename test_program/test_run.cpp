// The memory-pressure thread, the alarm function and the blocks of a test.
#include "test_run.h"

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

namespace {

// The alarm message, as the user sees it.
constexpr wchar_t alarm_text[] = L"call_back_alarm_function is called: test done well.\n";

// The pause at the end of each pass of the memory-pressure loop.
constexpr std::chrono::milliseconds pass_pause{1};

std::atomic<int> running_pressure_threads{0};

unsigned char* allocate_zeroed(std::uint32_t size) {
    return new unsigned char[size]();
}

// Lowers the running count when the thread's function returns, whichever way it returns.
struct Pressure_Thread_Exit {
    Pressure_Thread_Exit() = default;
    Pressure_Thread_Exit(const Pressure_Thread_Exit&) = delete;
    Pressure_Thread_Exit& operator=(const Pressure_Thread_Exit&) = delete;
    ~Pressure_Thread_Exit() { running_pressure_threads.fetch_sub(1, std::memory_order_acq_rel); }
};

}  // namespace

unsigned char* (*allocate_block_bytes)(std::uint32_t size) = allocate_zeroed;
void (*pass_observer)(std::size_t block_count) = nullptr;
std::atomic<bool> stop_test{false};

Memory_Block::Memory_Block(std::uint32_t block_size) : data(allocate_block_bytes(block_size)), size(block_size) {}

Memory_Block::Memory_Block(const Memory_Block& other)
    : data(allocate_block_bytes(other.size)), size(other.size) {
    std::memcpy(data, other.data, size);
}

Memory_Block::~Memory_Block() {
    delete[] data;
}

void call_back_alarm_function() {
    stop_test = true;
    // Runs on the library's worker thread, which must see no exception: when memory has run out
    // so far that the box cannot be made, the test still ends, without its message.
    try {
        AfxMessageBox(alarm_text, MB_ICONWARNING);
    } catch (...) {
    }
}

void pressure_thread_starting() {
    running_pressure_threads.fetch_add(1, std::memory_order_acq_rel);
}

void pressure_thread_not_started() {
    running_pressure_threads.fetch_sub(1, std::memory_order_acq_rel);
}

int pressure_threads_running() {
    return running_pressure_threads.load(std::memory_order_acquire);
}

void stop_pressure_threads() {
    stop_test = true;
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
                const Memory_Block block(block_size_bytes);
                button->blocks.push_back(block);
            }
            if (pass_observer != nullptr) pass_observer(button->blocks.size());
            std::this_thread::sleep_for(pass_pause);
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
