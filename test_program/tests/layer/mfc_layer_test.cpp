// The layer's backend-neutral part (mfc_layer.cpp) over the Qt backend: call_keeping_ui_serviced
// when its helper thread cannot be started.
#include <QMessageBox>
#include <QTimer>

#include <atomic>
#include <functional>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "writable_hooks.h"
#include "mfc_layer.h"
#include "qt_ui.h"

namespace {

// How the start of call_keeping_ui_serviced's helper thread fails.
struct Helper_Start_Failure {
    const char* name;
    std::thread (*start)(std::function<void()> body);
};

const Helper_Start_Failure helper_start_failures[] = {
    {"NoThreadLeft",
     [](std::function<void()>) -> std::thread {
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
     }},
    {"NoMemoryLeft", [](std::function<void()>) -> std::thread { throw std::bad_alloc(); }},
};

class Helper_Thread_That_Cannot_Start : public ::testing::TestWithParam<Helper_Start_Failure> {
  protected:
    void SetUp() override { layer_hooks_->start_helper_thread = GetParam().start; }

    Hooks_Override<Layer_Hooks> layer_hooks_{writable_layer_hooks()};
};

// As OnClose's terminate_ebbwatch while the library's worker waits in the alarm function for its
// message: the work waits for a thread that waits for a box only the UI thread can dismiss.
TEST_P(Helper_Thread_That_Cannot_Start, WorkWaitingForABoxRunsOnlyOnceTheBoxIsDismissed) {
    std::atomic<bool> box_returned{false};
    std::thread alarm([&] {
        AfxMessageBox(L"From the library's worker.", MB_ICONWARNING);
        box_returned = true;
    });
    ASSERT_TRUE(wait_until([] { return visible_box() != nullptr; }));
    bool calling = false;
    QTimer user;  // dismisses the box once the call is under way
    QObject::connect(&user, &QTimer::timeout, [&] {
        if (calling && visible_box() != nullptr) dismiss(visible_box());
    });
    user.start(5);
    bool box_returned_before_work = false;
    calling = true;
    EXPECT_NO_THROW(call_keeping_ui_serviced(
        [&] { box_returned_before_work = poll_until([&] { return box_returned.load(); }); }));
    EXPECT_TRUE(box_returned_before_work) << "the work ran while the box waited for the UI thread";
    EXPECT_TRUE(wait_until([&] { return box_returned.load(); }));
    alarm.join();
}

// A box asked for while the work runs on the UI thread would never be shown: it returns at once.
TEST_P(Helper_Thread_That_Cannot_Start, BoxAskedForWhileTheWorkRunsReturnsAtOnce) {
    std::atomic<bool> box_returned{false};
    std::thread alarm;
    bool box_returned_during_work = false;
    EXPECT_NO_THROW(call_keeping_ui_serviced([&] {
        alarm = std::thread([&] {
            AfxMessageBox(L"From the library's worker.", MB_ICONWARNING);
            box_returned = true;
        });
        box_returned_during_work = poll_until([&] { return box_returned.load(); });
    }));
    EXPECT_TRUE(box_returned_during_work) << "the box waited for the UI thread, which waited for the work";
    // A box shown after all is dismissed, so that its thread ends.
    EXPECT_TRUE(wait_until([&] {
        if (QMessageBox* box = visible_box()) dismiss(box);
        return box_returned.load();
    }));
    if (alarm.joinable()) alarm.join();
}

INSTANTIATE_TEST_SUITE_P(Failures, Helper_Thread_That_Cannot_Start,
                         ::testing::ValuesIn(helper_start_failures),
                         [](const ::testing::TestParamInfo<Helper_Start_Failure>& param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace
