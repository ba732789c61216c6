// The application's start-up and the dialog's window: template 102, icon, painting, Help.
#include <QApplication>
#include <QFont>
#include <QImage>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/hooks_override.h"
#include "writable_hooks.h"
#include "layer_qt.h"
#include "resource.h"
#include "test_app.h"
#include "test_dialog.h"

// The Qt backend's seams, writable; for tests only.
Qt_Layer_Hooks& writable_qt_layer_hooks();

namespace {

// Runs steps inside the dialog's modal loop, then ends the dialog if the steps did not.
INT_PTR run_dialog(CEbbwatchTestDlg& dialog, const std::function<void()>& steps) {
    QTimer::singleShot(0, [&] {
        steps();
        if (widget_of(dialog) != nullptr) dialog.EndDialog(IDCANCEL);
    });
    return dialog.DoModal();
}

TEST(Dialog, WindowFollowsTemplate102) {
    CEbbwatchTestDlg dialog;
    run_dialog(dialog, [&] {
        QWidget* window = widget_of(dialog);
        ASSERT_NE(window, nullptr);
        auto* button = qobject_cast<QPushButton*>(widget_of(dialog.start_button));
        ASSERT_NE(button, nullptr);
        EXPECT_TRUE(window->windowTitle().isEmpty());
        EXPECT_EQ(window->font().pointSize(), EBBWATCH_DIALOG_FONT_POINTS);
        const Qt::WindowFlags flags = window->windowFlags();
        EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Window);  // a window of its own: on the taskbar
        EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
        EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
        EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
        EXPECT_NE(window->minimumSize(), window->maximumSize());  // resizable
        EXPECT_EQ(button->text().toStdString(), "Start test");
        EXPECT_FALSE(button->isDefault());
        EXPECT_FALSE(button->autoDefault());
        EXPECT_TRUE(button->isEnabled());
        EXPECT_EQ(window->focusWidget(), button);
    });
}

// Fixed measures of the dialog font, and the pixel geometry Windows gives template 102 with them:
// base units x = (letters / 26 + 1) / 2 and y = height, then MulDiv(units, base x, 4) across and
// MulDiv(units, base y, 8) down, rounded to nearest. Worked by hand.
struct Geometry_Case {
    const char* name;
    Dialog_Font_Measures measures;
    QSize dialog_px;
    QRect button_px;
};

const Geometry_Case geometry_cases[] = {
    // 8 pt "MS Shell Dlg" at 96 dpi on Windows (Tahoma): base units 6 x 13. The button's left edge
    // (263 * 6 / 4 = 394.5) and height (14 * 13 / 8 = 22.75) round up.
    {"BaseUnits6x13", {286, 13}, QSize(480, 325), QRect(395, 11, 75, 23)},
    // 338 / 26 = 13, so base x 7 (an average over 52 letters, 6.5, truncated would give 6);
    // the button's width (50 * 7 / 4 = 87.5) rounds up, its top (7 * 15 / 8 = 13.125) down.
    {"BaseUnits7x15", {338, 15}, QSize(560, 375), QRect(460, 13, 88, 26)},
};

// The dialog font the measure was asked for.
QFont measured_font;
Dialog_Font_Measures fixed_measures{0, 0};

Dialog_Font_Measures measure_fixed(const QFont& font) {
    measured_font = font;
    return fixed_measures;
}

class Dialog_Geometry : public ::testing::TestWithParam<Geometry_Case> {
protected:
    void SetUp() override {
        fixed_measures = GetParam().measures;
        qt_layer_hooks_->measure_dialog_font = measure_fixed;
    }

    Hooks_Override<Qt_Layer_Hooks> qt_layer_hooks_{writable_qt_layer_hooks()};
};

TEST_P(Dialog_Geometry, IsTemplate102InTheFontsDialogUnits) {
    CEbbwatchTestDlg dialog;
    run_dialog(dialog, [&] {
        QWidget* window = widget_of(dialog);
        ASSERT_NE(window, nullptr);
        QWidget* button = widget_of(dialog.start_button);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(measured_font.family().toStdString(), EBBWATCH_DIALOG_FONT_FACE);
        EXPECT_EQ(measured_font.pointSize(), EBBWATCH_DIALOG_FONT_POINTS);
        EXPECT_EQ(window->size(), GetParam().dialog_px);
        EXPECT_EQ(button->geometry(), GetParam().button_px);
        // No layout: resizing leaves the button where it is.
        window->resize(window->width() + 150, window->height() + 90);
        EXPECT_EQ(button->geometry(), GetParam().button_px);
    });
}

INSTANTIATE_TEST_SUITE_P(
    FontMeasures, Dialog_Geometry, ::testing::ValuesIn(geometry_cases),
    [](const ::testing::TestParamInfo<Geometry_Case>& param_info) { return std::string(param_info.param.name); });

TEST(Dialog, CarriesIcon128InEverySize) {
    CEbbwatchTestDlg dialog;
    ASSERT_NE(dialog.icon_handle, nullptr);
    EXPECT_EQ(dialog.icon_handle, AfxGetApp()->LoadIcon(IDR_MAINFRAME));  // shared, loaded once
    const QList<QSize> sizes = dialog.icon_handle->icon.availableSizes();
    for (const int size_px : {16, 24, 32, 48, 256}) EXPECT_TRUE(sizes.contains(QSize(size_px, size_px))) << size_px;
    run_dialog(dialog, [&] {
        EXPECT_FALSE(widget_of(dialog)->windowIcon().isNull());
        // The cursor shown while the minimized window is dragged.
        EXPECT_EQ(dialog.SendMessage(WM_QUERYDRAGICON), reinterpret_cast<LRESULT>(dialog.icon_handle));
    });
}

TEST(Dialog, MinimizedPaintsTheIconCentredOnTheBackground) {
    CEbbwatchTestDlg dialog;
    run_dialog(dialog, [&] {
        QWidget* window = widget_of(dialog);
        const int icon_px = GetSystemMetrics(SM_CXICON);
        const QImage icon = dialog.icon_handle->icon.pixmap(QSize(icon_px, icon_px)).toImage();
        // An opaque pixel of the icon, to look for in the painted window.
        std::optional<QPoint> opaque;
        for (int y = icon_px / 4; y < icon_px && !opaque; ++y)
            for (int x = icon_px / 4; x < icon_px && !opaque; ++x)
                if (qAlpha(icon.pixel(x, y)) == 255 && icon.pixel(x, y) != window->palette().window().color().rgba())
                    opaque = QPoint(x, y);
        ASSERT_TRUE(opaque.has_value());
        const QPoint at((window->width() - icon_px + 1) / 2 + opaque->x(), (window->height() - icon_px + 1) / 2 + opaque->y());

        const QImage restored = window->grab().toImage();
        EXPECT_NE(restored.pixel(at), icon.pixel(*opaque));

        window->setWindowState(Qt::WindowMinimized);
        ASSERT_TRUE(dialog.IsIconic());
        const QImage minimized = window->grab().toImage();
        EXPECT_EQ(minimized.pixel(at), icon.pixel(*opaque));
        EXPECT_EQ(minimized.pixel(2, window->height() - 3), window->palette().window().color().rgba());
    });
}

TEST(Dialog, HelpSaysThereIsNoHelpFile) {
    CEbbwatchTestDlg dialog;
    std::string shown_text;
    std::string shown_title;
    QMessageBox::Icon shown_icon = QMessageBox::NoIcon;
    QTimer user;
    QObject::connect(&user, &QTimer::timeout, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box == nullptr || !box->isVisible()) continue;
            shown_text = box->text().toStdString();
            shown_title = box->windowTitle().toStdString();
            shown_icon = box->icon();
            box->button(QMessageBox::Ok)->click();
        }
    });
    user.start(10);
    run_dialog(dialog, [&] {
        QKeyEvent f1(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
        QApplication::sendEvent(widget_of(dialog), &f1);
    });
    EXPECT_EQ(shown_title, "Ebbwatch_Test");
    EXPECT_EQ(shown_text, "Ebbwatch_Test has no help file.\n");
    EXPECT_EQ(shown_icon, QMessageBox::Information);
}

TEST(Application, InitInstanceRunsTheDialogAndEndsTheProgram) {
    EXPECT_EQ(AfxGetApp(), &the_app);
    EXPECT_EQ(std::wstring(the_app.m_pszAppName), L"Ebbwatch_Test");
    EXPECT_EQ(the_app.m_dwRestartManagerSupportFlags, AFX_RESTART_MANAGER_SUPPORT_RESTART);
    bool main_window_was_the_dialog = false;
    QTimer user;  // closes the dialog once it shows
    QObject::connect(&user, &QTimer::timeout, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (!widget->isVisible() || qobject_cast<QMessageBox*>(widget) != nullptr) continue;
            main_window_was_the_dialog = dynamic_cast<CEbbwatchTestDlg*>(the_app.m_pMainWnd) != nullptr &&
                                         widget_of(*the_app.m_pMainWnd) == widget;
            widget->close();
        }
    });
    user.start(10);
    EXPECT_EQ(the_app.InitInstance(), FALSE);
    EXPECT_TRUE(main_window_was_the_dialog);
    EXPECT_EQ(the_app.m_pMainWnd, nullptr);
    EXPECT_EQ(std::wstring(the_app.m_pszRegistryKey), L"Local AppWizard-Generated Applications");
    EXPECT_EQ(CMFCVisualManager::default_manager, RUNTIME_CLASS(CMFCVisualManagerWindows));
}

}  // namespace
