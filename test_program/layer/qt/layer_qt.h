// The Qt 6 Widgets backend of the layer: what its windows, icons and paint contexts are, for the
// backend itself and for the tests that look at the widgets.
#pragma once

#include <QIcon>
#include <QPointer>
#include <QWidget>

#include "mfc_layer.h"

class QFont;
class QPainter;

struct HICON__ {
    QIcon icon;
};

struct HDC__ {
    QPainter* painter;  // (unowned) the painter of the paint in progress
    QWidget* widget;    // (unowned)
};

struct Native_Window {
    QPointer<QWidget> widget;  // (owned by the dialog window for controls; by the dialog's CDialog otherwise)
    HDC__ paint{nullptr, nullptr};  // set while a WM_PAINT is delivered
    HICON big_icon = nullptr;       // (unowned) as set by SetIcon
    HICON small_icon = nullptr;     // (unowned)
};

// What dialog base units are taken from: the width of the 52 Latin letters "A".."Z", "a".."z" set in
// the dialog's font, and the font's height.
struct Dialog_Font_Measures {
    int letters_width_px;
    int height_px;
};
// Measures a dialog's font with Qt's font metrics. UI thread.
Dialog_Font_Measures measure_font_with_qt(const QFont& font);

// The Qt backend's seams: how a dialog's font is measured when its window is made (UI thread). The
// defaults are the production ones; tests change them only between tests.
struct Qt_Layer_Hooks {
    Dialog_Font_Measures (*measure_dialog_font)(const QFont& font) = measure_font_with_qt;
};
const Qt_Layer_Hooks& qt_layer_hooks();

// The widget of a window object; null while it has none. UI thread.
QWidget* widget_of(const CWnd& window);

// The program's icon resources as Qt icons; a null icon for an unknown id. Provided by the program.
QIcon make_icon_resource(UINT id);

// Sets up what the layer needs of an existing QApplication: records the UI thread and keeps the
// application running when its last window closes. Call once on the thread that created it.
void start_qt_layer();

// Ends the layer's use of the application: message boxes still waiting for a user are released as
// if dismissed, and calls posted from now on run without a UI. Call before destroying it. UI thread.
void stop_qt_layer();

// Creates the QApplication, runs AfxGetApp()->InitInstance() and returns the exit code. Main thread.
int run_qt_application(int argc, char** argv);
