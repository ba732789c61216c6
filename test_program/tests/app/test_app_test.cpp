// The application object (test_app.cpp) over the Qt backend: its start-up, and the Help command
// of its message map.
#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <string>

#include <gtest/gtest.h>

#include "layer_qt.h"
#include "qt_ui.h"
#include "test_app.h"
#include "test_dialog.h"

namespace {

// If no box appears, the three captured values keep their initial state and the checks after the
// dialog fail.
TEST(Dialog, HelpSaysThereIsNoHelpFile) {
    CEbbwatchTestDlg dialog;
    std::string shown_text;
    std::string shown_title;
    QMessageBox::Icon shown_icon = QMessageBox::NoIcon;
    QTimer user;
    // The timer repeats, so a tick that finds no visible box does nothing and a later one tries
    // again.
    QObject::connect(&user, &QTimer::timeout, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box == nullptr || !box->isVisible()) continue;
            // Text, title and icon are read before the click, which closes the box.
            shown_text = box->text().toStdString();
            shown_title = box->windowTitle().toStdString();
            shown_icon = box->icon();
            box->button(QMessageBox::Ok)->click();
        }
    });
    user.start(10);
    run_in_dialog(dialog, [&] {
        QKeyEvent f1(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
        QApplication::sendEvent(widget_of(dialog), &f1);
    });
    EXPECT_EQ(shown_title, "Ebbwatch_Test");
    EXPECT_EQ(shown_text, "Ebbwatch_Test has no help file.\n");
    EXPECT_EQ(shown_icon, QMessageBox::Information);
}

// InitInstance runs the dialog itself, so the closing timer has to be started before the call;
// what holds only while the dialog is open is recorded by the timer, and the rest is checked
// afterwards.
TEST(Application, InitInstanceRunsTheDialogAndEndsTheProgram) {
    EXPECT_EQ(AfxGetApp(), &the_app);
    EXPECT_EQ(std::wstring(the_app.m_pszAppName), L"Ebbwatch_Test");
    EXPECT_EQ(the_app.m_dwRestartManagerSupportFlags, AFX_RESTART_MANAGER_SUPPORT_RESTART);
    bool main_window_was_the_dialog = false;
    QTimer user;  // closes the dialog once it shows
    QObject::connect(&user, &QTimer::timeout, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (!widget->isVisible() || qobject_cast<QMessageBox*>(widget) != nullptr) continue;
            // Looked at before the close, since m_pMainWnd is null again once InitInstance
            // returns. While it is null the cast gives null too, and && keeps the second half from
            // dereferencing it.
            main_window_was_the_dialog = dynamic_cast<CEbbwatchTestDlg*>(the_app.m_pMainWnd) != nullptr &&
                                         widget_of(*the_app.m_pMainWnd) == widget;
            widget->close();
        }
    });
    user.start(10);
    // FALSE is the normal result here: in MFC it makes the program exit instead of entering the
    // main message loop.
    EXPECT_EQ(the_app.InitInstance(), FALSE);
    EXPECT_TRUE(main_window_was_the_dialog);
    EXPECT_EQ(the_app.m_pMainWnd, nullptr);
    EXPECT_EQ(std::wstring(the_app.m_pszRegistryKey), L"Local AppWizard-Generated Applications");
    EXPECT_EQ(CMFCVisualManager::default_manager, RUNTIME_CLASS(CMFCVisualManagerWindows));
}

}  // namespace
