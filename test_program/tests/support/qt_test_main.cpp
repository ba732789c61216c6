// The Qt suite's test entry: a Qt application on the offscreen platform unless told otherwise,
// with the threads' order perturbed when the command line asks for it (thread_order_delays.h).
#include <QApplication>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "layer_qt.h"
#include "thread_order_delays.h"

Thread_Order_Delays thread_order_delays;

namespace {

// Takes --press_delay_ms=N and --pass_delay_ms=N out of the arguments GoogleTest left.
void take_delays(int& argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (std::strncmp(argument, "--press_delay_ms=", 17) == 0)
            thread_order_delays.press_delay = std::chrono::milliseconds(std::atoi(argument + 17));
        else if (std::strncmp(argument, "--pass_delay_ms=", 16) == 0)
            thread_order_delays.pass_delay = std::chrono::milliseconds(std::atoi(argument + 16));
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    // No X server is needed: the widgets live in memory.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    take_delays(argc, argv);
    QApplication application(argc, argv);
    start_qt_layer();
    const int result = RUN_ALL_TESTS();
    stop_qt_layer();
    return result;
}
