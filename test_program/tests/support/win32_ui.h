// What the Win32 suite's tests share: waits with a deadline, the dialogs and message boxes of a
// thread, and the program's dialog run while a driver thread works its window.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "test_dialog.h"

// Long enough for a loaded machine; every wait ends as soon as its condition holds.
inline constexpr DWORD kDeadline_ms = 30000;
inline constexpr DWORD kPollStep_ms = 5;

// Polls condition from the calling thread until it holds or the deadline passes.
bool eventually(const std::function<bool()>& condition);

// Waits on the UI thread, servicing it, until condition holds; false after the deadline. The
// conditions here are changed by threads that do not wake the UI thread's waits: a thread timer
// looks at them again every step.
bool eventually_on_ui_thread(const std::function<bool()>& condition);

// A visible dialog (#32770) of the thread other than the window given; null when there is none.
HWND visible_dialog_of_thread(DWORD thread_id, HWND other_than = nullptr);

// Waits for a message box of the thread other than the window given, ready once its OK button is.
HWND await_message_box(DWORD thread_id, HWND other_than = nullptr);

// The box's static control with text; null when it has none.
HWND static_text_of(HWND box);

std::wstring text_of(HWND window);

// Runs a dialog (the program's, or a test's own) modally while driver runs on a thread of its own
// with the dialog's window; the dialog is closed (WM_CLOSE) once the driver is done, if the driver
// did not end it. Returns DoModal's result.
INT_PTR run_dialog_with(CDialog& dialog, const std::function<void(HWND)>& driver);
