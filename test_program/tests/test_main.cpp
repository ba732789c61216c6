// The test program's test entry: a Qt application on the offscreen platform unless told otherwise.
#include <QApplication>

#include <gtest/gtest.h>

#include "layer_qt.h"

int main(int argc, char** argv) {
    // No X server is needed: the widgets live in memory.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    start_qt_layer();
    const int result = RUN_ALL_TESTS();
    stop_qt_layer();
    return result;
}
