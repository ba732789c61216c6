// The Win32 backend's windows: dialogs from the program's resources, subclassed windows feeding
// the message maps, painting and message boxes.
#include "layer_win32.h"

#include <process.h>

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "layer_backend.h"
#include "posted_calls.h"

namespace {

// The window property that leads from a window to its CWnd object.
constexpr wchar_t kWindowObjectProperty[] = L"Ebbwatch_Test.CWnd";
LRESULT CALLBACK layer_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

// Makes window the object of hwnd: records it and routes hwnd's messages through its message map
// before the window's own procedure. UI thread.
void attach(HWND hwnd, CWnd& window) {
    auto* native = new Native_Window{hwnd, nullptr, {}};
    window.attach_native_window(native);
    SetPropW(hwnd, kWindowObjectProperty, &window);
    native->original_proc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(layer_window_proc)));
}

// Gives hwnd its own procedure back and forgets the object. UI thread.
void detach(HWND hwnd, CWnd& window) {
    Native_Window* native = window.native_window();
    if (native == nullptr) return;
    if (IsWindow(hwnd) &&
        GetWindowLongPtrW(hwnd, GWLP_WNDPROC) == reinterpret_cast<LONG_PTR>(layer_window_proc)) {
        SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(native->original_proc));
    }
    RemovePropW(hwnd, kWindowObjectProperty);
    window.detach_native_window();
}

// The dialog manager's Enter presses the push button that reports itself the default one, and it
// makes a button the default only when the focus moves to it by Tab or WM_NEXTDLGCTL, not when the
// focus is set directly (at the dialog's start, on a click, when the dialog is activated again).
// Here a push button is the default exactly while it has the focus and is enabled, however the
// focus came; any other is not, so that Enter is then the OK command. code is what the button's
// own procedure answered to WM_GETDLGCODE. UI thread.
LRESULT push_button_dialog_code(HWND button, LRESULT code) {
    constexpr LRESULT kPushButtonCodes = DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON;
    if ((code & kPushButtonCodes) == 0) return code;
    const bool is_default = GetFocus() == button && IsWindowEnabled(button);
    return (code & ~kPushButtonCodes) | (is_default ? DLGC_DEFPUSHBUTTON : DLGC_UNDEFPUSHBUTTON);
}

// A push button the dialog manager made the default as the focus came to it by Tab is drawn as an
// ordinary one again when it loses the focus, since Enter presses it only while it has the focus.
// (Where the focus goes on to another push button, the dialog manager draws that one as the
// default.) UI thread.
void undraw_default_when_focus_leaves(HWND window) {
    wchar_t class_name[16] = L"";
    GetClassNameW(window, class_name, 16);
    if (_wcsicmp(class_name, L"Button") != 0) return;
    if ((GetWindowLongPtrW(window, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
        SendMessageW(window, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
}

// A control disabled while it has the keyboard focus loses it to no window (wine), or keeps it and
// takes no keys: either way the dialog's keys no longer reach the dialog manager (without a focus
// they arrive as system keys, which it leaves alone), so that Enter, Escape and Tab would do
// nothing. The dialog itself takes the focus instead. control has just been disabled. UI thread.
void keep_focus_in_dialog_of(HWND control) {
    const HWND dialog = GetAncestor(control, GA_ROOT);
    if (dialog == nullptr || dialog == control || GetActiveWindow() != dialog) return;
    const HWND focus = GetFocus();
    if (focus != nullptr && focus != control && !IsChild(control, focus)) return;
    SetFocus(dialog);
}

LRESULT CALLBACK layer_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* window = static_cast<CWnd*>(GetPropW(hwnd, kWindowObjectProperty));
    if (window == nullptr || window->native_window() == nullptr)
        return DefWindowProcW(hwnd, message, wparam, lparam);
    const WNDPROC original = window->native_window()->original_proc;
    switch (message) {
        case WM_NCDESTROY:
            detach(hwnd, *window);
            return CallWindowProcW(original, hwnd, message, wparam, lparam);
        case WM_COMMAND:
            return window->deliver(message, wparam, lparam, HIWORD(wparam), LOWORD(wparam));
        case WM_GETDLGCODE:
            return push_button_dialog_code(hwnd, window->deliver(message, wparam, lparam));
        case WM_KILLFOCUS: {
            const LRESULT result = window->deliver(message, wparam, lparam);
            undraw_default_when_focus_leaves(hwnd);
            return result;
        }
        case WM_HELP:
            // F1: the standard Help command, which the application handles.
            if (dynamic_cast<CDialog*>(window) != nullptr) {
                window->deliver(WM_COMMAND, MAKEWPARAM(ID_HELP, 0), 0, 0, ID_HELP);
                return TRUE;
            }
            break;
        default:
            break;
    }
    return window->deliver(message, wparam, lparam);
}

// Centres a top-level window on the work area of its monitor, as MFC does for a dialog whose
// template leaves its place to the framework. UI thread.
void centre_on_work_area(HWND hwnd) {
    RECT window_rect;
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (!GetWindowRect(hwnd, &window_rect) ||
        !GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &monitor))
        return;
    const RECT& work = monitor.rcWork;
    const LONG width = window_rect.right - window_rect.left;
    const LONG height = window_rect.bottom - window_rect.top;
    LONG x = (work.left + work.right) / 2 - width / 2;
    LONG y = (work.top + work.bottom) / 2 - height / 2;
    // Keep the title bar on the screen when the window is larger than the work area.
    if (x + width > work.right) x = work.right - width;
    if (x < work.left) x = work.left;
    if (y + height > work.bottom) y = work.bottom - height;
    if (y < work.top) y = work.top;
    SetWindowPos(hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

INT_PTR CALLBACK dialog_proc(HWND hwnd, UINT message, WPARAM, LPARAM lparam) {
    if (message != WM_INITDIALOG) return FALSE;  // everything else reaches the dialog's message map first
    auto* dialog = reinterpret_cast<CDialog*>(lparam);
    attach(hwnd, *dialog);
    RECT before{};
    GetWindowRect(hwnd, &before);
    const BOOL set_focus = dialog->OnInitDialog();
    RECT after{};
    GetWindowRect(hwnd, &after);
    const LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
    const bool placed_by_template = (style & (DS_CENTER | DS_CENTERMOUSE | DS_ABSALIGN)) != 0;
    const bool moved_by_init = before.left != after.left || before.top != after.top;
    if (!placed_by_template && !moved_by_init && GetWindow(hwnd, GW_OWNER) == nullptr)
        centre_on_work_area(hwnd);
    return set_focus;
}

}  // namespace

// ---- Backend of the neutral part ------------------------------------------------------------------

HICON backend_load_icon(UINT id) { return LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id)); }

LRESULT backend_default_procedure(CWnd& window, UINT message, WPARAM wparam, LPARAM lparam) {
    const Native_Window* native = window.native_window();
    if (native == nullptr) return 0;
    return CallWindowProcW(native->original_proc, native->hwnd, message, wparam, lparam);
}

void backend_end_dialog(CDialog& dialog, int result) {
    if (dialog.native_window() != nullptr) ::EndDialog(dialog.native_window()->hwnd, result);
}

// ---- Windows ---------------------------------------------------------------------------------------

HWND hwnd_of(const CWnd& window) {
    return window.native_window() != nullptr ? window.native_window()->hwnd : nullptr;
}

void backend_delete_native_window(Native_Window* window) { delete window; }

void backend_window_object_destroyed(CWnd& window) {
    if (window.native_window() != nullptr) detach(window.native_window()->hwnd, window);
}

BOOL CWnd::EnableWindow(BOOL enable) {
    return run_on_ui_thread([this, enable] {
        const HWND hwnd = hwnd_of(*this);
        if (hwnd == nullptr) return FALSE;
        const BOOL was_disabled = ::EnableWindow(hwnd, enable);
        if (!enable) keep_focus_in_dialog_of(hwnd);
        return was_disabled;
    });
}

BOOL CWnd::IsWindowEnabled() const {
    return run_on_ui_thread([this] {
        const HWND hwnd = hwnd_of(*this);
        return hwnd != nullptr ? ::IsWindowEnabled(hwnd) : FALSE;
    });
}

BOOL CWnd::IsIconic() const {
    const HWND hwnd = hwnd_of(*this);
    return hwnd != nullptr ? ::IsIconic(hwnd) : FALSE;
}

void CWnd::GetClientRect(RECT* rect) const {
    const HWND hwnd = hwnd_of(*this);
    if (hwnd == nullptr || !::GetClientRect(hwnd, rect)) *rect = RECT{0, 0, 0, 0};
}

HICON CWnd::SetIcon(HICON icon, BOOL big) {
    const HWND hwnd = hwnd_of(*this);
    if (hwnd == nullptr) return nullptr;
    return reinterpret_cast<HICON>(
        ::SendMessageW(hwnd, WM_SETICON, big ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon)));
}

// ---- Painting -------------------------------------------------------------------------------------

CPaintDC::CPaintDC(CWnd* window) : window_(window) {
    Native_Window* native = window_ != nullptr ? window_->native_window() : nullptr;
    if (native != nullptr) hdc_ = BeginPaint(native->hwnd, &native->paint);
}

CPaintDC::~CPaintDC() {
    Native_Window* native = window_ != nullptr ? window_->native_window() : nullptr;
    if (native != nullptr && hdc_ != nullptr) EndPaint(native->hwnd, &native->paint);
}

BOOL CPaintDC::DrawIcon(int x, int y, HICON icon) {
    return hdc_ != nullptr ? ::DrawIcon(hdc_, x, y, icon) : FALSE;
}

// ---- Dialogs --------------------------------------------------------------------------------------

void DDX_Control(CDataExchange* exchange, int id, CWnd& control) {
    if (control.native_window() != nullptr || exchange == nullptr || exchange->m_pDlgWnd == nullptr) return;
    const HWND dialog = hwnd_of(*exchange->m_pDlgWnd);
    const HWND child = dialog != nullptr ? GetDlgItem(dialog, id) : nullptr;
    if (child != nullptr) attach(child, control);
}

CDialog::~CDialog() = default;

INT_PTR CDialog::DoModal() {
    const HWND owner = parent_ != nullptr ? hwnd_of(*parent_) : nullptr;
    return DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(template_id_), owner, dialog_proc,
                           reinterpret_cast<LPARAM>(this));
}

// ---- Application -----------------------------------------------------------------------------------

int AfxMessageBox(const wchar_t* text, UINT type, UINT) {
    const CWinApp* app = AfxGetApp();
    HWND owner = nullptr;
    if (is_ui_thread() && app != nullptr && app->m_pMainWnd != nullptr) owner = hwnd_of(*app->m_pMainWnd);
    return MessageBoxW(owner, text, app != nullptr ? app->m_pszAppName : L"", type);
}

namespace {

// A message box of another thread of this process: a visible top-level window of the dialog class
// without owner. UI thread.
bool is_other_threads_box(HWND window) {
    DWORD process_id = 0;
    const DWORD thread_id = GetWindowThreadProcessId(window, &process_id);
    if (process_id != GetCurrentProcessId() || thread_id == GetCurrentThreadId()) return false;
    wchar_t class_name[16] = L"";
    GetClassNameW(window, class_name, 16);
    return wcscmp(class_name, L"#32770") == 0 && IsWindowVisible(window) &&
           GetWindow(window, GW_OWNER) == nullptr;
}

BOOL CALLBACK bring_box_to_front(HWND window, LPARAM) {
    if (!is_other_threads_box(window)) return TRUE;
    // wine 8 passes no activation of an existing window on to the X11 window manager
    // (SetForegroundWindow changes only wine's own foreground), while every window manager,
    // Windows's too, puts a window that is shown anew on top and gives it the focus. So a box that
    // is not in the foreground is shown anew.
    if (GetForegroundWindow() != window) {
        ShowWindow(window, SW_HIDE);
        ShowWindow(window, SW_SHOW);
    }
    SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SetForegroundWindow(window);
    return TRUE;
}

}  // namespace

void bring_other_threads_boxes_to_front() { EnumWindows(bring_box_to_front, 0); }
