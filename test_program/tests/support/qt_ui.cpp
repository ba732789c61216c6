// Waits with a deadline, and the message boxes shown, for the Qt suite's tests.
#include "qt_ui.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <thread>

#include <gtest/gtest.h>

#include "layer_qt.h"

// Both waits look at a condition about every millisecond until the deadline, one through the UI's
// event loop and one by sleeping. The dialog run queues its steps first, because DoModal blocks
// its caller.
bool wait_until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kConditionDeadline_s;
    QTimer look_again;
    look_again.start(std::chrono::milliseconds(1));
    wait_keeping_ui_serviced([&] { return condition() || std::chrono::steady_clock::now() > deadline; });
    // Looked at once more, so a condition that came true just as the deadline passed still counts.
    return condition();
}

bool poll_until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kConditionDeadline_s;
    while (!condition() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return condition();
}

QMessageBox* visible_box() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) return box;
    return nullptr;
}

void dismiss(QMessageBox* box) {
    ASSERT_NE(box, nullptr);
    box->button(QMessageBox::Ok)->click();
}

INT_PTR run_in_dialog(CEbbwatchTestDlg& dialog, const std::function<void()>& steps) {
    // A zero timer fires only in an event loop, here DoModal's; the captured references stay valid
    // because this frame waits there.
    QTimer::singleShot(0, [&] {
        steps();
        if (widget_of(dialog) != nullptr) dialog.EndDialog(IDCANCEL);
    });
    return dialog.DoModal();
}
