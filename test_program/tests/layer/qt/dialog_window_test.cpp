// The Qt backend's dialog window (dialog_window.cpp): the program's template 102 made a window, its
// flags, font and focus, and its geometry in the font's dialog units.
#include <QFont>
#include <QPushButton>

#include <string>

#include <gtest/gtest.h>

#include "writable_hooks.h"
#include "layer_qt.h"
#include "qt_ui.h"
#include "resource.h"
#include "test_dialog.h"

// The Qt backend's seams, writable; for tests only.
Qt_Layer_Hooks& writable_qt_layer_hooks();

namespace {

TEST(Dialog, WindowFollowsTemplate102) {
    CEbbwatchTestDlg dialog;
    run_in_dialog(dialog, [&] {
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
    run_in_dialog(dialog, [&] {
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

INSTANTIATE_TEST_SUITE_P(FontMeasures, Dialog_Geometry, ::testing::ValuesIn(geometry_cases),
                         [](const ::testing::TestParamInfo<Geometry_Case>& param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace
