// The Qt backend's window members: CWnd and CPaintDC over widgets, icons and the system metrics.
#include <QApplication>
#include <QPainter>
#include <QStyle>

#include <map>
#include <memory>
#include <string>

#include "layer_backend.h"
#include "layer_qt.h"
#include "program_file.h"
#include "posted_calls.h"

namespace {

// The system icon size when no style can be asked (Windows's SM_CXICON at 96 dpi).
constexpr int kDefaultIconSize_px = 32;

}  // namespace

// Cuts the path after its last slash, then drops the last extension: "/opt/demo/tool.1.bin" gives
// "tool.1". Without a slash, rfind's npos plus 1 wraps to 0 and the whole name stays; a leading
// dot is no extension, so ".tool" is kept whole.
std::wstring backend_program_name() {
    std::string name = program_file_path();
    name = name.substr(name.rfind('/') + 1);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) name.resize(dot);
    return QString::fromLocal8Bit(name.c_str()).toStdWString();
}

// Each id is resolved once and its handle kept in the static map, so repeated calls return the
// same pointer. The map owns the handles; callers must not delete them.
HICON backend_load_icon(UINT id) {
    static std::map<UINT, std::unique_ptr<HICON__>> loaded;
    auto found = loaded.find(id);
    if (found == loaded.end()) {
        QIcon icon = make_icon_resource(id);
        // An unknown id is stored as a null handle, so it is not looked up again either.
        std::unique_ptr<HICON__> handle = icon.isNull() ? nullptr : std::make_unique<HICON__>(HICON__{icon});
        found = loaded.emplace(id, std::move(handle)).first;
    }
    return found->second.get();
}

// For WM_ICONERASEBKGND, wparam carries the HDC__ pointer; 1 says the background was painted, 0
// that it was not.
LRESULT backend_default_procedure(CWnd& window, UINT message, WPARAM wparam, LPARAM) {
    if (message == WM_ICONERASEBKGND) {
        auto* context = reinterpret_cast<HDC__*>(wparam);
        QWidget* widget = widget_of(window);
        if (context == nullptr || context->painter == nullptr || widget == nullptr) return 0;
        context->painter->fillRect(widget->rect(), widget->palette().window());
        return 1;
    }
    return 0;
}

void backend_register_for_restart(DWORD) {}

// Frees the record only: its QPointer does not own the widget.
void backend_delete_native_window(Native_Window* window) { delete window; }

void backend_window_object_destroyed(CWnd&) {}

int GetSystemMetrics(int index) {
    if (index != SM_CXICON && index != SM_CYICON) return 0;
    // Only a QApplication has a widget style; the cast also yields null when no application object
    // exists.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return kDefaultIconSize_px;
    return QApplication::style()->pixelMetric(QStyle::PM_LargeIconSize);
}

// The QPointer turns null when Qt deletes the widget, so a stale window object yields null here.
QWidget* widget_of(const CWnd& window) {
    return window.native_window() != nullptr ? window.native_window()->widget.data() : nullptr;
}

// Returns the earlier state, TRUE if the widget was disabled. Capturing by reference works because
// call_on_ui_thread returns only after the lambda has run. With no UI or no widget, nothing
// changes and the result is FALSE.
BOOL CWnd::EnableWindow(BOOL enable) {
    BOOL was_disabled = FALSE;
    call_on_ui_thread([&](bool ui_available) {
        QWidget* widget = ui_available ? widget_of(*this) : nullptr;
        if (widget == nullptr) return;
        was_disabled = widget->isEnabled() ? FALSE : TRUE;
        widget->setEnabled(enable != FALSE);
    });
    return was_disabled;
}

BOOL CWnd::IsWindowEnabled() const {
    BOOL enabled = FALSE;
    call_on_ui_thread([&](bool ui_available) {
        QWidget* widget = ui_available ? widget_of(*this) : nullptr;
        enabled = widget != nullptr && widget->isEnabled() ? TRUE : FALSE;
    });
    return enabled;
}

// Reads the widget directly on the calling thread, unlike IsWindowEnabled, so call it on the UI
// thread.
BOOL CWnd::IsIconic() const {
    QWidget* widget = widget_of(*this);
    return widget != nullptr && widget->isMinimized() ? TRUE : FALSE;
}

void CWnd::GetClientRect(RECT* rect) const {
    if (rect == nullptr) return;
    QWidget* widget = widget_of(*this);
    *rect = RECT{0, 0, widget != nullptr ? widget->width() : 0, widget != nullptr ? widget->height() : 0};
}

HICON CWnd::SetIcon(HICON icon, BOOL big) {
    QWidget* widget = widget_of(*this);
    if (widget == nullptr) return nullptr;
    // X11 takes one icon with every size; the large and the small icon are the same set here.
    HICON& slot = big ? native_window_->big_icon : native_window_->small_icon;
    const HICON previous = slot;
    slot = icon;
    // The icon set last, big or small, is the one the widget shows; null only empties the slot.
    if (icon != nullptr) widget->setWindowIcon(icon->icon);
    return previous;
}

// A context is available only while a WM_PAINT is being delivered; hdc_ then borrows the window's
// own record.
CPaintDC::CPaintDC(CWnd* window) : window_(window) {
    Native_Window* native = window_ != nullptr ? window_->native_window() : nullptr;
    if (native != nullptr && native->paint.painter != nullptr) hdc_ = &native->paint;
}

CPaintDC::~CPaintDC() = default;

BOOL CPaintDC::DrawIcon(int x, int y, HICON icon) {
    if (hdc_ == nullptr || icon == nullptr) return FALSE;
    // QIcon may return a pixmap smaller than this size, but not a larger one.
    const QSize size_px(GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON));
    hdc_->painter->drawPixmap(x, y, icon->icon.pixmap(size_px));
    return TRUE;
}
