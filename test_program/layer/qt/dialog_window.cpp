// The Qt backend's dialog window: a dialog template's geometry in pixels, its controls, and the
// messages its events become for the dialog object; with DoModal and DDX_Control.
#include <QCloseEvent>
#include <QDialog>
#include <QEventLoop>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "layer_backend.h"
#include "layer_qt.h"
#include "qt_private.h"

namespace {

// Window style bits of a dialog template (WinUser.h values).
constexpr DWORD kWsVisible = 0x10000000;
constexpr DWORD kWsDisabled = 0x08000000;
constexpr DWORD kWsCaption = 0x00C00000;
constexpr DWORD kWsSysMenu = 0x00080000;
constexpr DWORD kWsThickFrame = 0x00040000;
constexpr DWORD kWsMinimizeBox = 0x00020000;
constexpr DWORD kWsMaximizeBox = 0x00010000;
constexpr DWORD kWsTabStop = 0x00010000;  // on controls, the bit that is the maximize box on windows

// Windows's MulDiv for the positive values of dialog-unit conversion: rounded to nearest.
int mul_div(int value, int numerator, int denominator) {
    return static_cast<int>((static_cast<long long>(value) * numerator + denominator / 2) / denominator);
}

class Layer_Dialog final : public QDialog {
  public:
    Layer_Dialog(CDialog& owner, const Dialog_Template& dialog_template, QWidget* parent)
        : QDialog(parent), owner_(owner) {
        QFont font(QString::fromWCharArray(dialog_template.font_face));
        font.setPointSize(dialog_template.font_points);
        font.setItalic(dialog_template.font_italic != 0);
        setFont(font);
        // Dialog base units as Windows takes them from the dialog font: the average width of the
        // 52 Latin letters, rounded, and the font's height.
        const Dialog_Font_Measures measures = qt_layer_hooks().measure_dialog_font(font);
        base_x_px_ = (measures.letters_width_px / 26 + 1) / 2;
        base_y_px_ = measures.height_px;

        const DWORD style = dialog_template.style;
        Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint;
        if ((style & kWsCaption) == kWsCaption) flags |= Qt::WindowTitleHint;
        if (style & kWsSysMenu) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
        if (style & kWsMinimizeBox) flags |= Qt::WindowMinimizeButtonHint;
        if (style & kWsMaximizeBox) flags |= Qt::WindowMaximizeButtonHint;
        setWindowFlags(flags);
        setSizeGripEnabled(false);
        setWindowTitle(QString::fromWCharArray(dialog_template.caption));
        const QSize size_px(to_x_px(dialog_template.cx), to_y_px(dialog_template.cy));
        resize(size_px);
        if (!(style & kWsThickFrame)) setFixedSize(size_px);

        for (std::size_t i = 0; i < dialog_template.control_count; ++i)
            add_control(dialog_template.controls[i]);
    }

    int to_x_px(int dialog_units) const { return mul_div(dialog_units, base_x_px_, 4); }
    int to_y_px(int dialog_units) const { return mul_div(dialog_units, base_y_px_, 8); }

    QWidget* control(UINT id) const {
        const auto found = controls_.find(id);
        return found == controls_.end() ? nullptr : found->second;
    }

    void bind(CWnd& control_object, UINT id) {
        QWidget* widget = control(id);
        if (widget == nullptr || control_object.native_window() != nullptr) return;
        control_object.attach_native_window(new Native_Window{widget});
        bound_.push_back(&control_object);
    }

    // The control objects lose their windows when the dialog's window goes.
    void unbind_all() {
        for (CWnd* control_object : bound_) control_object->detach_native_window();
        bound_.clear();
    }

    void focus_first_tab_stop() {
        for (QWidget* widget : tab_order_) {
            if (widget->isVisible() && widget->isEnabled()) {
                widget->setFocus(Qt::OtherFocusReason);
                return;
            }
        }
    }

    // Messages reach the dialog object only while its DoModal runs.
    void set_running(bool running) { running_ = running; }
    bool ended() const { return ended_; }
    // The first EndDialog's result is the one DoModal returns.
    void end(int result) {
        if (ended_) return;
        ended_ = true;
        done(result);
    }

  protected:
    void paintEvent(QPaintEvent* event) override {
        Native_Window* native = owner_.native_window();
        if (!running_ || native == nullptr) {
            QDialog::paintEvent(event);
            return;
        }
        QPainter painter(this);
        native->paint = {&painter, this};
        owner_.deliver(WM_PAINT, 0, 0);
        native->paint = {nullptr, nullptr};
    }

    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        if (running_) owner_.deliver(WM_CLOSE, 0, 0);
    }

    void keyPressEvent(QKeyEvent* event) override {
        if (!running_) {
            QWidget::keyPressEvent(event);
            return;
        }
        switch (event->key()) {
            case Qt::Key_Escape:
                owner_.deliver(WM_COMMAND, IDCANCEL, 0, 0, IDCANCEL);
                return;
            case Qt::Key_Return:
            case Qt::Key_Enter: {
                // Enter presses the push button that has the focus; otherwise it is the OK command.
                auto* button = qobject_cast<QPushButton*>(focusWidget());
                if (button != nullptr && button->isEnabled())
                    button->click();
                else
                    owner_.deliver(WM_COMMAND, IDOK, 0, 0, IDOK);
                return;
            }
            case Qt::Key_F1:
                owner_.deliver(WM_COMMAND, ID_HELP, 0, 0, ID_HELP);
                return;
            default:
                QWidget::keyPressEvent(event);
        }
    }

  private:
    void add_control(const Dialog_Control_Template& control_template) {
        // Push buttons are the only controls the program's templates hold.
        if (std::wcscmp(control_template.window_class, L"Button") != 0) return;
        auto* button = new QPushButton(QString::fromWCharArray(control_template.text), this);
        button->setAutoDefault(false);
        button->setDefault(false);
        button->setGeometry(to_x_px(control_template.x), to_y_px(control_template.y),
                            to_x_px(control_template.cx), to_y_px(control_template.cy));
        button->setFocusPolicy(control_template.style & kWsTabStop ? Qt::StrongFocus : Qt::NoFocus);
        button->setEnabled(!(control_template.style & kWsDisabled));
        button->setVisible((control_template.style & kWsVisible) != 0);
        const UINT id = control_template.id;
        QObject::connect(button, &QPushButton::clicked, this, [this, id] {
            if (running_) owner_.deliver(WM_COMMAND, id, 0, BN_CLICKED, id);
        });
        controls_[id] = button;
        if (control_template.style & kWsTabStop) tab_order_.push_back(button);
    }

    CDialog& owner_;
    int base_x_px_ = 0;
    int base_y_px_ = 0;
    bool running_ = false;
    bool ended_ = false;
    std::map<UINT, QWidget*> controls_;  // (unowned: children of this widget)
    std::vector<QWidget*> tab_order_;    // (unowned)
    std::vector<CWnd*> bound_;           // (unowned) objects given a control's window by DDX_Control
};

Layer_Dialog* layer_dialog_of(const CWnd& window) { return dynamic_cast<Layer_Dialog*>(widget_of(window)); }

}  // namespace

Dialog_Font_Measures measure_font_with_qt(const QFont& font) {
    const QFontMetrics metrics(font);
    return {metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")),
            metrics.height()};
}

Qt_Layer_Hooks& writable_qt_layer_hooks() {
    static Qt_Layer_Hooks hooks;
    return hooks;
}

const Qt_Layer_Hooks& qt_layer_hooks() { return writable_qt_layer_hooks(); }

void backend_end_dialog(CDialog& dialog, int result) {
    if (Layer_Dialog* window = layer_dialog_of(dialog)) window->end(result);
}

void DDX_Control(CDataExchange* exchange, int id, CWnd& control) {
    if (exchange == nullptr || exchange->m_pDlgWnd == nullptr) return;
    if (Layer_Dialog* window = layer_dialog_of(*exchange->m_pDlgWnd))
        window->bind(control, static_cast<UINT>(id));
}

CDialog::~CDialog() = default;

INT_PTR CDialog::DoModal() {
    const Dialog_Template* dialog_template = find_dialog_template(template_id_);
    if (dialog_template == nullptr || !is_ui_thread()) return -1;
    // Not QDialog::exec: that would make the dialog modal to the whole application and so block
    // the alarm message box, which must stay usable beside it.
    auto window = std::make_unique<Layer_Dialog>(*this, *dialog_template,
                                                 parent_ != nullptr ? widget_of(*parent_) : nullptr);
    attach_native_window(new Native_Window{window.get()});
    window->set_running(true);
    QEventLoop modal_loop;
    QObject::connect(window.get(), &QDialog::finished, &modal_loop, &QEventLoop::quit);
    const BOOL set_focus = OnInitDialog();
    if (!window->ended()) {
        window->show();
        if (window->windowTitle().isEmpty()) keep_title_empty(*window);
        if (set_focus) window->focus_first_tab_stop();
        modal_loop.exec();
    }
    const int result = window->result();
    window->set_running(false);
    window->unbind_all();
    detach_native_window();
    window.reset();
    return result;
}
