// The Qt backend's start and end around the application's run.
#include <QApplication>

#include "layer_qt.h"
#include "qt_private.h"
#include "posted_calls.h"

void start_qt_layer() {
    start_ui_queue();
    // The dialog ends the program, not the closing of its last window: a message box dismissed
    // while the dialog is hidden must not end the event loops waits run.
    QApplication::setQuitOnLastWindowClosed(false);
}

void stop_qt_layer() {
    stop_ui_queue();
    release_open_boxes();
    end_ui_thread();
}

int run_qt_application(int argc, char** argv) {
    QApplication application(argc, argv);
    start_qt_layer();
    CWinApp* app = AfxGetApp();
    // A FALSE InitInstance ends the program at once, as Ebbwatch_Test's does after its dialog.
    if (app != nullptr && app->InitInstance()) QApplication::exec();
    stop_qt_layer();
    return 0;
}
