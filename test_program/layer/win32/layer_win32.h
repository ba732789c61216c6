// The Win32 backend of the layer: what its windows are, and the start and end of its use, for the
// program's entry and for the tests that drive the backend directly.
#pragma once

#include "mfc_layer.h"

struct Native_Window {
    HWND hwnd;              // (unowned) destroyed by the window manager, or with its dialog
    WNDPROC original_proc;  // the window's procedure before the layer subclassed it
    PAINTSTRUCT paint;      // of the paint in progress, between a CPaintDC's construction and destruction
};

// The window of a window object; null while it has none. UI thread.
HWND hwnd_of(const CWnd& window);

// Makes the calling thread the UI thread and creates the window through which other threads have
// calls carried out on it. Call once, before any window is made.
void start_win32_layer();

// Ends the layer's use of the UI thread: threads waiting for a posted call are released (the
// call is dropped, as with a window that is gone). UI thread.
void stop_win32_layer();

// The program's run: starts the layer, runs AfxGetApp()->InitInstance() (and a message loop if it
// returns TRUE, which Ebbwatch_Test's does not), stops the layer and returns the exit code.
// Main thread.
int run_win32_application();
