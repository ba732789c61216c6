// What each backend of the layer provides to the backend-neutral part (mfc_layer.cpp). Private to the layer.
#pragma once

#include <functional>
#include <string>

#include "mfc_layer.h"

// The program file's name without folder and extension ("Ebbwatch_Test"). Any thread.
std::wstring backend_program_name();

// Loads icon resource id; null when the program has no such icon. UI thread.
HICON backend_load_icon(UINT id);

// A top-level window's own default processing of a message CDialog does not handle itself
// (painting, erasing the background of a minimized window). UI thread.
LRESULT backend_default_procedure(CWnd& window, UINT message, WPARAM wparam, LPARAM lparam);

// Ends the dialog's running DoModal with result. UI thread.
void backend_end_dialog(CDialog& dialog, int result);

// Runs work, during which the UI thread services nothing, unless a message box of another thread
// waits for the UI thread: then returns false at once without running it. While work runs, message
// boxes other threads ask for that would wait for the UI thread return IDOK at once without being
// shown. Returns true once work has run. UI thread.
bool backend_run_unless_a_box_waits(const std::function<void()>& work);

// True while a message box of another thread waits for the UI thread. Any thread.
bool backend_box_waits_for_ui();

// Registers the program with the platform's restart manager as flags (m_dwRestartManagerSupportFlags)
// ask: with AFX_RESTART_MANAGER_SUPPORT_RESTART, for a restart without a recovery callback. Does
// nothing where there is no restart manager. UI thread, from CWinApp::InitInstance.
void backend_register_for_restart(DWORD flags);

// Deletes a window object's native window (null: nothing). UI thread.
void backend_delete_native_window(Native_Window* window);

// The window object is being destroyed while it may still have a native window: the backend lets
// go of what ties the window to the object. UI thread.
void backend_window_object_destroyed(CWnd& window);
