// What the Qt suite's tests share on the UI thread: waits with a deadline, and the message boxes
// shown.
#pragma once

#include <chrono>
#include <functional>

#include "test_dialog.h"

class QMessageBox;

// Long enough for any condition here on a loaded machine, even under the thread sanitizer.
inline constexpr std::chrono::seconds kConditionDeadline_s{30};

// Waits, servicing the UI, until condition holds; false if it did not within the deadline. UI thread.
// The conditions here are changed by threads that do not wake the UI thread's waits: a timer looks
// at them again every millisecond.
bool wait_until(const std::function<bool()>& condition);

// Polls condition on the calling thread, servicing nothing, until it holds; false if it did not
// within the deadline.
bool poll_until(const std::function<bool()>& condition);

// The message box on the screen; null when none is. UI thread.
QMessageBox* visible_box();

// Clicks the box's OK button; a test failure when there is no box. UI thread.
void dismiss(QMessageBox* box);

// Runs steps inside the dialog's modal loop, then ends the dialog if the steps did not; returns
// DoModal's result. UI thread.
INT_PTR run_in_dialog(CEbbwatchTestDlg& dialog, const std::function<void()>& steps);
