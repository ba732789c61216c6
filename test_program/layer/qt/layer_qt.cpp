// The Qt 6 Widgets backend of the layer: windows, the dialog, message boxes, threads and library loading.
#include "layer_qt.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDialog>
#include <QEventLoop>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSocketNotifier>
#include <QStyle>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "layer_backend.h"

#if EBBWATCH_HAVE_XCB
#include <QGuiApplication>
#include <xcb/xcb.h>
#endif

namespace {

// How often a wait on the UI thread looks at its condition between the events it services.
constexpr std::chrono::milliseconds ui_wait_poll_interval{2};
// How often a wait on another thread looks at its condition.
constexpr std::chrono::milliseconds thread_wait_poll_interval{1};

// Window style bits of a dialog template (WinUser.h values).
constexpr DWORD ws_visible = 0x10000000;
constexpr DWORD ws_disabled = 0x08000000;
constexpr DWORD ws_caption = 0x00C00000;
constexpr DWORD ws_sysmenu = 0x00080000;
constexpr DWORD ws_thickframe = 0x00040000;
constexpr DWORD ws_minimizebox = 0x00020000;
constexpr DWORD ws_maximizebox = 0x00010000;
constexpr DWORD ws_tabstop = 0x00010000;  // on controls, the bit that is the maximize box on windows

// The system icon size when no style can be asked (Windows's SM_CXICON at 96 dpi).
constexpr int default_icon_size_px = 32;

// ---- Calls posted to the UI thread ----------------------------------------------------------------

// A call for the UI thread; ui_available is false when it runs because no UI runs any more.
using Ui_Task = std::function<void(bool ui_available)>;

// Calls reach the UI thread through this queue; an eventfd, watched by a socket notifier on the
// UI thread, wakes it. No Qt object is touched by the posting thread.
struct Ui_Queue {
    std::mutex mutex;
    std::list<Ui_Task> tasks;   // guarded by mutex; a list, so that a prepared call is spliced in
    bool accepting = false;     // guarded by mutex; true between start_qt_layer and stop_qt_layer
    int boxes_waiting = 0;      // guarded by mutex; boxes of other threads asked for, not yet dismissed
    bool ui_held = false;       // guarded by mutex; the UI thread runs work that services nothing
    int wake_fd = -1;           // guarded by mutex; valid while accepting
    QSocketNotifier* wake_notifier = nullptr;  // (owned) UI thread only
};

Ui_Queue& ui_queue() {
    static Ui_Queue queue;
    return queue;
}

// The UI thread, stored by start_qt_layer; no thread's id while no UI runs. Other threads are
// told apart by their standard id, never by QThread::currentThread(): that would make Qt adopt the
// library's worker or the memory-pressure thread and clean up after it at its exit, which can
// overlap the application object's destruction.
std::atomic<std::thread::id> ui_thread_id{};

// Runs every queued call. UI thread (or the thread stopping the layer, with ui_available false).
void drain_ui_queue(bool ui_available) {
    Ui_Queue& queue = ui_queue();
    for (;;) {
        Ui_Task task;
        {
            const std::lock_guard lock(queue.mutex);
            if (queue.tasks.empty()) return;
            task = std::move(queue.tasks.front());
            queue.tasks.pop_front();
        }
        task(ui_available);
    }
}

// Queues the one task of task_node for the UI thread, moving the list node itself so that nothing
// is allocated, or runs it here with ui_available false when no UI runs. Any thread.
void post_node_to_ui(std::list<Ui_Task>& task_node) {
    Ui_Queue& queue = ui_queue();
    {
        const std::lock_guard lock(queue.mutex);
        if (queue.accepting) {
            queue.tasks.splice(queue.tasks.end(), task_node);
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = write(queue.wake_fd, &one, sizeof one);
            return;
        }
    }
    const Ui_Task task = std::move(task_node.front());
    task_node.clear();
    task(false);
}

// Queues task for the UI thread, or runs it here with ui_available false when no UI runs. Any thread.
void post_to_ui(Ui_Task task) {
    std::list<Ui_Task> task_node;
    task_node.push_back(std::move(task));
    post_node_to_ui(task_node);
}

// The eventfd was written: take its count and run the queued calls. UI thread.
void on_wake() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t read_bytes = read(ui_queue().wake_fd, &count, sizeof count);
    drain_ui_queue(true);
}

// A one-shot hand-over from the UI thread to a waiting thread.
class Completion {
public:
    void finish() {
        {
            const std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        done_changed_.wait(lock, [this] { return done_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_ = false;  // guarded by mutex_
};

// Runs work on the UI thread and returns when it has run. Any thread.
void call_on_ui_thread(const std::function<void(bool ui_available)>& work) {
    if (is_ui_thread()) {
        work(true);
        return;
    }
    auto completion = std::make_shared<Completion>();
    post_to_ui([&work, completion](bool ui_available) {
        work(ui_available);
        completion->finish();
    });
    completion->wait();
}

// ---- Message boxes ------------------------------------------------------------------------------

struct Open_Box {
    QPointer<QMessageBox> box;
    std::shared_ptr<Completion> dismissed;
};

// Boxes shown for other threads that are still waiting for a user. UI thread.
std::vector<Open_Box>& open_boxes() {
    static std::vector<Open_Box> boxes;
    return boxes;
}

QMessageBox::Icon box_icon(UINT type) {
    switch (type & 0xF0u) {
        case MB_ICONERROR: return QMessageBox::Critical;
        case MB_ICONQUESTION: return QMessageBox::Question;
        case MB_ICONWARNING: return QMessageBox::Warning;
        case MB_ICONINFORMATION: return QMessageBox::Information;
        default: return QMessageBox::NoIcon;
    }
}

// A message box that, like a Windows one, copies its title, text and buttons on Ctrl+C.
class Layer_Message_Box final : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (!event->matches(QKeySequence::Copy)) {
            QMessageBox::keyPressEvent(event);
            return;
        }
        const QString rule = QStringLiteral("---------------------------\n");
        QString buttons;
        for (QAbstractButton* button : this->buttons()) buttons += button->text().remove(QLatin1Char('&')) + QStringLiteral("   ");
        QGuiApplication::clipboard()->setText(rule + windowTitle() + QLatin1Char('\n') + rule + text() +
                                              QLatin1Char('\n') + rule + buttons + QLatin1Char('\n') + rule);
    }
};

// An OK box titled with the application's name. UI thread.
QMessageBox* make_message_box(const QString& text, UINT type, QWidget* owner) {
    const QString title = AfxGetApp() != nullptr ? QString::fromWCharArray(AfxGetApp()->m_pszAppName) : QString();
    auto* box = new Layer_Message_Box(box_icon(type), title, text, QMessageBox::Ok, owner);
    box->setTextFormat(Qt::PlainText);
    return box;
}

// ---- Program file ---------------------------------------------------------------------------------

// The program file's path, from /proc/self/exe; empty when it cannot be read.
std::string program_path() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return {};
    return std::string(path, static_cast<std::size_t>(length));
}

// ---- Threads ------------------------------------------------------------------------------------

struct Thread_Start {
    void (*proc)(void*);
    void* argument;
};

void* thread_entry(void* start_cell) {
    const Thread_Start start = *static_cast<Thread_Start*>(start_cell);
    delete static_cast<Thread_Start*>(start_cell);
    start.proc(start.argument);
    return nullptr;
}

// ---- The dialog window ----------------------------------------------------------------------------

// Windows's MulDiv for the positive values of dialog-unit conversion: rounded to nearest.
int mul_div(int value, int numerator, int denominator) {
    return static_cast<int>((static_cast<long long>(value) * numerator + denominator / 2) / denominator);
}

#if EBBWATCH_HAVE_XCB
xcb_atom_t intern_atom(xcb_connection_t* connection, const char* name) {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}
#endif

// Qt on X11 shows the application's name in place of an empty window title; a window whose
// caption is empty gets its empty title back. UI thread, after the window is shown.
void keep_title_empty(QWidget& window) {
#if EBBWATCH_HAVE_XCB
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->connection() == nullptr) return;
    xcb_connection_t* connection = x11->connection();
    const xcb_atom_t net_wm_name = intern_atom(connection, "_NET_WM_NAME");
    const xcb_atom_t utf8_string = intern_atom(connection, "UTF8_STRING");
    if (net_wm_name == XCB_ATOM_NONE || utf8_string == XCB_ATOM_NONE) return;
    const auto window_id = static_cast<xcb_window_t>(window.winId());
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window_id, net_wm_name, utf8_string, 8, 0, "");
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window_id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, "");
    xcb_flush(connection);
#else
    (void)window;
#endif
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
        const Dialog_Font_Measures measures = measure_dialog_font(font);
        base_x_px_ = (measures.letters_width_px / 26 + 1) / 2;
        base_y_px_ = measures.height_px;

        const DWORD style = dialog_template.style;
        Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint;
        if ((style & ws_caption) == ws_caption) flags |= Qt::WindowTitleHint;
        if (style & ws_sysmenu) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
        if (style & ws_minimizebox) flags |= Qt::WindowMinimizeButtonHint;
        if (style & ws_maximizebox) flags |= Qt::WindowMaximizeButtonHint;
        setWindowFlags(flags);
        setSizeGripEnabled(false);
        setWindowTitle(QString::fromWCharArray(dialog_template.caption));
        const QSize size_px(to_x_px(dialog_template.cx), to_y_px(dialog_template.cy));
        resize(size_px);
        if (!(style & ws_thickframe)) setFixedSize(size_px);

        for (std::size_t i = 0; i < dialog_template.control_count; ++i) add_control(dialog_template.controls[i]);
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
        button->setGeometry(to_x_px(control_template.x), to_y_px(control_template.y), to_x_px(control_template.cx),
                            to_y_px(control_template.cy));
        button->setFocusPolicy(control_template.style & ws_tabstop ? Qt::StrongFocus : Qt::NoFocus);
        button->setEnabled(!(control_template.style & ws_disabled));
        button->setVisible((control_template.style & ws_visible) != 0);
        const UINT id = control_template.id;
        QObject::connect(button, &QPushButton::clicked, this, [this, id] {
            if (running_) owner_.deliver(WM_COMMAND, id, 0, BN_CLICKED, id);
        });
        controls_[id] = button;
        if (control_template.style & ws_tabstop) tab_order_.push_back(button);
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

Layer_Dialog* layer_dialog_of(const CWnd& window) {
    return dynamic_cast<Layer_Dialog*>(widget_of(window));
}

}  // namespace

// ---- Dialog font -------------------------------------------------------------------------------------

Dialog_Font_Measures measure_font_with_qt(const QFont& font) {
    const QFontMetrics metrics(font);
    return {metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")),
            metrics.height()};
}

Dialog_Font_Measures (*measure_dialog_font)(const QFont& font) = measure_font_with_qt;

// ---- Layer life -------------------------------------------------------------------------------------

void start_qt_layer() {
    ui_thread_id = std::this_thread::get_id();
    // The dialog ends the program, not the closing of its last window: a message box dismissed
    // while the dialog is hidden must not end the event loops waits run.
    QApplication::setQuitOnLastWindowClosed(false);
    Ui_Queue& queue = ui_queue();
    const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) return;  // calls from other threads then run without a UI
    queue.wake_notifier = new QSocketNotifier(wake_fd, QSocketNotifier::Read);
    QObject::connect(queue.wake_notifier, &QSocketNotifier::activated, [] { on_wake(); });
    const std::lock_guard lock(queue.mutex);
    queue.wake_fd = wake_fd;
    queue.accepting = true;
}

void stop_qt_layer() {
    Ui_Queue& queue = ui_queue();
    int wake_fd = -1;
    {
        const std::lock_guard lock(queue.mutex);
        queue.accepting = false;
        wake_fd = std::exchange(queue.wake_fd, -1);
    }
    delete std::exchange(queue.wake_notifier, nullptr);
    if (wake_fd >= 0) close(wake_fd);
    drain_ui_queue(false);
    // Deleting a box runs its destroyed handler, which prunes open_boxes(): walk a list of our own.
    const std::vector<Open_Box> boxes = std::exchange(open_boxes(), {});
    for (const Open_Box& open : boxes) {
        open.dismissed->finish();
        delete open.box.data();
    }
    ui_thread_id = std::thread::id();
}

int run_qt_application(int argc, char** argv) {
    QApplication application(argc, argv);
    start_qt_layer();
    CWinApp* app = AfxGetApp();
    // A FALSE InitInstance ends the program at once, as Ebbwatch_Test's does after its dialog.
    if (app != nullptr && app->InitInstance()) QApplication::exec();
    stop_qt_layer();
    return 0;
}

// ---- Backend functions ------------------------------------------------------------------------------

std::wstring backend_program_name() {
    std::string name = program_path();
    name = name.substr(name.rfind('/') + 1);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) name.resize(dot);
    return QString::fromLocal8Bit(name.c_str()).toStdWString();
}

HICON backend_load_icon(UINT id) {
    static std::map<UINT, std::unique_ptr<HICON__>> loaded;
    auto found = loaded.find(id);
    if (found == loaded.end()) {
        QIcon icon = make_icon_resource(id);
        std::unique_ptr<HICON__> handle = icon.isNull() ? nullptr : std::make_unique<HICON__>(HICON__{icon});
        found = loaded.emplace(id, std::move(handle)).first;
    }
    return found->second.get();
}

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

void backend_end_dialog(CDialog& dialog, int result) {
    if (Layer_Dialog* window = layer_dialog_of(dialog)) window->end(result);
}

bool backend_run_unless_a_box_waits(const std::function<void()>& work) {
    Ui_Queue& queue = ui_queue();
    {
        const std::lock_guard lock(queue.mutex);
        if (queue.boxes_waiting > 0) return false;
        queue.ui_held = true;
    }
    struct Release {
        Ui_Queue& queue;
        ~Release() {
            const std::lock_guard lock(queue.mutex);
            queue.ui_held = false;
        }
    } release{queue};
    work();
    return true;
}

bool backend_box_waits_for_ui() {
    Ui_Queue& queue = ui_queue();
    const std::lock_guard lock(queue.mutex);
    return queue.boxes_waiting > 0;
}

void backend_register_for_restart(DWORD) {}

// ---- Windows API and layer calls ----------------------------------------------------------------------

int GetSystemMetrics(int index) {
    if (index != SM_CXICON && index != SM_CYICON) return 0;
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return default_icon_size_px;
    return QApplication::style()->pixelMetric(QStyle::PM_LargeIconSize);
}

QWidget* widget_of(const CWnd& window) {
    return window.native_window() != nullptr ? window.native_window()->widget.data() : nullptr;
}

CWnd::CWnd() = default;

CWnd::~CWnd() {
    detach_native_window();
}

void CWnd::attach_native_window(Native_Window* window) {
    detach_native_window();
    native_window_ = window;
}

void CWnd::detach_native_window() {
    delete native_window_;
    native_window_ = nullptr;
}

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
    if (icon != nullptr) widget->setWindowIcon(icon->icon);
    return previous;
}

CPaintDC::CPaintDC(CWnd* window) : window_(window) {
    Native_Window* native = window_ != nullptr ? window_->native_window() : nullptr;
    if (native != nullptr && native->paint.painter != nullptr) hdc_ = &native->paint;
}

CPaintDC::~CPaintDC() = default;

BOOL CPaintDC::DrawIcon(int x, int y, HICON icon) {
    if (hdc_ == nullptr || icon == nullptr) return FALSE;
    const QSize size_px(GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON));
    hdc_->painter->drawPixmap(x, y, icon->icon.pixmap(size_px));
    return TRUE;
}

void DDX_Control(CDataExchange* exchange, int id, CWnd& control) {
    if (exchange == nullptr || exchange->m_pDlgWnd == nullptr) return;
    if (Layer_Dialog* window = layer_dialog_of(*exchange->m_pDlgWnd)) window->bind(control, static_cast<UINT>(id));
}

CDialog::~CDialog() = default;

INT_PTR CDialog::DoModal() {
    const Dialog_Template* dialog_template = find_dialog_template(template_id_);
    if (dialog_template == nullptr || !is_ui_thread()) return -1;
    // Not QDialog::exec: that would make the dialog modal to the whole application and so block
    // the alarm message box, which must stay usable beside it.
    auto window =
        std::make_unique<Layer_Dialog>(*this, *dialog_template, parent_ != nullptr ? widget_of(*parent_) : nullptr);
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

// ---- Prepared calls -------------------------------------------------------------------------------

struct Prepared_Ui_Call::State {
    std::list<Ui_Task> task_node;           // the call's one task until run() posts it
    std::shared_ptr<Completion> completion;  // shared with the task, which may outlive run()
};

Prepared_Ui_Call::Prepared_Ui_Call(std::function<void()> work) : state_(std::make_unique<State>()) {
    state_->completion = std::make_shared<Completion>();
    state_->task_node.emplace_back([work = std::move(work), completion = state_->completion](bool ui_available) {
        if (ui_available) work();
        completion->finish();
    });
}

Prepared_Ui_Call::~Prepared_Ui_Call() = default;

void Prepared_Ui_Call::run() noexcept {
    if (state_->task_node.empty()) return;
    if (is_ui_thread()) {
        const Ui_Task task = std::move(state_->task_node.front());
        state_->task_node.clear();
        task(true);
        return;
    }
    post_node_to_ui(state_->task_node);
    state_->completion->wait();
}

bool is_ui_thread() {
    const std::thread::id ui_thread = ui_thread_id.load();
    return ui_thread != std::thread::id() && ui_thread == std::this_thread::get_id();
}

int AfxMessageBox(const wchar_t* text, UINT type, UINT) {
    if (is_ui_thread()) {
        const QString message = QString::fromWCharArray(text != nullptr ? text : L"");
        QWidget* owner = nullptr;
        if (AfxGetApp() != nullptr && AfxGetApp()->m_pMainWnd != nullptr) owner = widget_of(*AfxGetApp()->m_pMainWnd);
        std::unique_ptr<QMessageBox> box(make_message_box(message, type, owner != nullptr && owner->isVisible() ? owner : nullptr));
        box->setWindowModality(box->parentWidget() != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
        box->exec();
        return IDOK;
    }
    // From any other thread: a box of its own, owned by nothing and modal to nothing, while this
    // thread waits for its dismissal.
    // The text crosses as a standard string: Qt's shared strings count their owners with atomics
    // the thread sanitizer cannot see inside Qt's own library.
    auto dismissed = std::make_shared<Completion>();
    std::list<Ui_Task> task_node;
    task_node.emplace_back([text_copy = std::wstring(text != nullptr ? text : L""), type, dismissed](bool ui_available) {
        if (!ui_available) {
            dismissed->finish();
            return;
        }
        QMessageBox* box = make_message_box(QString::fromStdWString(text_copy), type, nullptr);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::NonModal);
        QObject::connect(box, &QDialog::finished, box, [dismissed] { dismissed->finish(); });
        QObject::connect(box, &QObject::destroyed, [dismissed] {
            dismissed->finish();
            std::erase_if(open_boxes(), [](const Open_Box& open) { return open.box.isNull(); });
        });
        open_boxes().push_back(Open_Box{box, dismissed});
        box->show();
    });
    Ui_Queue& queue = ui_queue();
    {
        const std::lock_guard lock(queue.mutex);
        // The UI thread runs work that may wait for this thread, and would never show the box.
        if (queue.ui_held) return IDOK;
        ++queue.boxes_waiting;
    }
    post_node_to_ui(task_node);
    dismissed->wait();
    const std::lock_guard lock(queue.mutex);
    --queue.boxes_waiting;
    return IDOK;
}

UINT_PTR begin_thread(void (*proc)(void*), unsigned stack_size, void* argument) {
    constexpr UINT_PTR failed = static_cast<UINT_PTR>(-1);
    if (proc == nullptr) return failed;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return failed;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (stack_size != 0) pthread_attr_setstacksize(&attributes, stack_size);
    auto* start = new (std::nothrow) Thread_Start{proc, argument};
    if (start == nullptr) {
        pthread_attr_destroy(&attributes);
        return failed;
    }
    pthread_t thread;
    const int error = pthread_create(&thread, &attributes, thread_entry, start);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        delete start;
        return failed;
    }
    return static_cast<UINT_PTR>(thread);
}

void wait_keeping_ui_serviced(const std::function<bool()>& done) {
    if (done()) return;
    if (!is_ui_thread()) {
        while (!done()) std::this_thread::sleep_for(thread_wait_poll_interval);
        return;
    }
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    poll.start(ui_wait_poll_interval);
    loop.exec();
}

Library_Module* load_library_beside_program(const wchar_t* file_name) {
    if (file_name == nullptr || *file_name == L'\0') return nullptr;
    // A plain ASCII file name, no folder: the library is looked for beside the program only.
    std::string narrow_name;
    for (const wchar_t* c = file_name; *c != L'\0'; ++c) {
        if (*c < 0x20 || *c >= 0x7F || *c == L'/') return nullptr;
        narrow_name.push_back(static_cast<char>(*c));
    }
    const std::string program = program_path();
    const std::size_t slash = program.rfind('/');
    if (slash == std::string::npos) return nullptr;
    const std::string path = program.substr(0, slash + 1) + narrow_name;
    return static_cast<Library_Module*>(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
}

Library_Function find_library_function(Library_Module* module, const char* name) {
    if (module == nullptr || name == nullptr) return nullptr;
    void* symbol = dlsym(module, name);
    // POSIX guarantees a function's address survives the trip through dlsym's void*.
    Library_Function function = nullptr;
    static_assert(sizeof function == sizeof symbol);
    std::memcpy(&function, &symbol, sizeof function);
    return function;
}
