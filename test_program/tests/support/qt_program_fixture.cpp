// The Qt suite's fixture for the program's dialog: its pass observer and terminate hook.
#include "qt_program_fixture.h"

#include <thread>

#include "program_file.h"
#include "thread_order_delays.h"

void after_press_delay() {
    if (thread_order_delays.press_delay.count() > 0)
        std::this_thread::sleep_for(thread_order_delays.press_delay);
}

std::string beside_test_program(const char* file_name) { return path_beside_program(file_name); }

QPushButton* button_of(CEbbwatchTestDlg& dialog) {
    return qobject_cast<QPushButton*>(widget_of(dialog.start_button));
}

std::atomic<std::size_t> blocks_before_test{0};
std::atomic<std::size_t> allocations_in_test{0};
std::atomic<unsigned char* (*)(std::uint32_t)> pass_allocator{allocate_zeroed_bytes};
std::atomic<std::size_t> alarm_at_pass{0};
std::atomic<std::size_t> passes_seen{0};
std::atomic<bool> ran_away{false};
std::atomic<CButton*> watched_button{nullptr};
std::atomic<int> terminates_with_button_enabled{0};
std::atomic<int> terminates_with_button_disabled{0};

namespace {

// A guard against a loop that does not stop: it is stopped here, and the test fails on it.
constexpr std::size_t kRunawayPasses = 200;

void observe_pass(std::size_t pass) {
    if (thread_order_delays.pass_delay.count() > 0)
        std::this_thread::sleep_for(thread_order_delays.pass_delay);
    passes_seen = pass;
    if (pass == alarm_at_pass.load()) {
        fake_request_alarm();
        // The alarm function sets the flag first thing, on the fake's worker thread.
        while (!stop_test.load()) std::this_thread::yield();
    }
    if (pass >= kRunawayPasses) {
        ran_away = true;
        stop_test = true;
    }
}

}  // namespace

unsigned char* allocate_observing_passes(std::uint32_t size) {
    unsigned char* bytes = pass_allocator.load()(size);
    const std::size_t allocations = allocations_in_test.fetch_add(1) + 1;
    if (allocations % 2 == 0) observe_pass(allocations / 2);
    return bytes;
}

void record_button_at_terminate() {
    CButton* button = watched_button.load();
    if (button == nullptr) return;
    if (button->IsWindowEnabled())
        ++terminates_with_button_enabled;
    else
        ++terminates_with_button_disabled;
}
