// The Win32 backend of the layer: dialogs from the program's resources, subclassed windows feeding
// the message maps, calls from other threads posted to the UI thread, waits that keep it pumping.
#include "layer_win32.h"

#include <process.h>

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "layer_backend.h"

namespace {

// The window property that leads from a window to its CWnd object.
constexpr wchar_t window_object_property[] = L"Ebbwatch_Test.CWnd";
// The message by which another thread hands the UI thread a call; lparam is a heap
// std::shared_ptr<Posted_Call>*, which the UI thread deletes.
constexpr UINT run_posted_call_message = WM_APP + 1;
// The step of the layer's waits: the same 1 ms the program's other waits take.
constexpr DWORD wait_step_ms = 1;

std::atomic<DWORD> ui_thread_id{0};
// Message-only window of the UI thread; made and destroyed there, read by every thread.
std::atomic<HWND> posted_call_window{nullptr};
HANDLE ui_stopped_event = nullptr;  // manual reset; set by stop_win32_layer, never closed

// A call another thread has the UI thread carry out, and the wait for its result. Shared by the
// waiting thread and the posted message, so either may go first.
struct Posted_Call {
    explicit Posted_Call(std::function<BOOL()> work_to_do)
        : work(std::move(work_to_do)), done(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    Posted_Call(const Posted_Call&) = delete;
    Posted_Call& operator=(const Posted_Call&) = delete;
    ~Posted_Call() {
        if (done != nullptr) CloseHandle(done);
    }
    std::function<BOOL()> work;
    BOOL result = FALSE;
    HANDLE done;  // (owned) manual reset, set once result is written
};

LRESULT CALLBACK posted_call_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message != run_posted_call_message) return DefWindowProcW(hwnd, message, wparam, lparam);
    std::unique_ptr<std::shared_ptr<Posted_Call>> call(reinterpret_cast<std::shared_ptr<Posted_Call>*>(lparam));
    (*call)->result = (*call)->work();
    SetEvent((*call)->done);
    return 0;
}

// Hands call to the UI thread and waits, without holding anything the UI thread may wait for,
// until it has been carried out; returns its result. message_copy is a heap copy of the pointer to
// call that goes with the message; the UI thread deletes it, or this function when the message
// cannot be posted. Allocates nothing. Returns FALSE without the call being carried out when the
// UI thread has stopped. Any thread but the UI thread.
BOOL post_and_wait(Posted_Call& call, std::shared_ptr<Posted_Call>* message_copy) {
    const HWND target = posted_call_window.load();
    if (ui_stopped_event == nullptr || WaitForSingleObject(ui_stopped_event, 0) == WAIT_OBJECT_0 ||
        target == nullptr || !PostMessageW(target, run_posted_call_message, 0, reinterpret_cast<LPARAM>(message_copy))) {
        delete message_copy;
        return FALSE;
    }
    const HANDLE events[] = {call.done, ui_stopped_event};
    return WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 ? call.result : FALSE;
}

// Carries out work on the UI thread and returns its result: at once on the UI thread; from any
// other thread by posting it and waiting. Returns FALSE without running work when the UI thread
// has stopped.
BOOL run_on_ui_thread(std::function<BOOL()> work) {
    if (GetCurrentThreadId() == ui_thread_id.load()) return work();
    if (ui_stopped_event == nullptr || WaitForSingleObject(ui_stopped_event, 0) == WAIT_OBJECT_0) return FALSE;
    auto call = std::make_shared<Posted_Call>(std::move(work));
    if (call->done == nullptr) return FALSE;
    return post_and_wait(*call, new std::shared_ptr<Posted_Call>(call));
}

// Dispatches every message waiting for the UI thread, with dialog keyboard handling. Returns
// false, with its exit code in quit_code, when it took WM_QUIT off the queue. UI thread.
bool pump_waiting_messages(int& quit_code) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            quit_code = static_cast<int>(msg.wParam);
            return false;
        }
        const HWND root = msg.hwnd != nullptr ? GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
        if (root != nullptr && IsDialogMessageW(root, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return true;
}

LRESULT CALLBACK layer_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

// Makes window the object of hwnd: records it and routes hwnd's messages through its message map
// before the window's own procedure. UI thread.
void attach(HWND hwnd, CWnd& window) {
    auto* native = new Native_Window{hwnd, nullptr, {}};
    window.attach_native_window(native);
    SetPropW(hwnd, window_object_property, &window);
    native->original_proc =
        reinterpret_cast<WNDPROC>(SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(layer_window_proc)));
}

// Gives hwnd its own procedure back and forgets the object. UI thread.
void detach(HWND hwnd, CWnd& window) {
    Native_Window* native = window.native_window();
    if (native == nullptr) return;
    if (IsWindow(hwnd) &&
        GetWindowLongPtrW(hwnd, GWLP_WNDPROC) == reinterpret_cast<LONG_PTR>(layer_window_proc)) {
        SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(native->original_proc));
    }
    RemovePropW(hwnd, window_object_property);
    window.detach_native_window();
}

LRESULT CALLBACK layer_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* window = static_cast<CWnd*>(GetPropW(hwnd, window_object_property));
    if (window == nullptr || window->native_window() == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
    const WNDPROC original = window->native_window()->original_proc;
    switch (message) {
    case WM_NCDESTROY:
        detach(hwnd, *window);
        return CallWindowProcW(original, hwnd, message, wparam, lparam);
    case WM_COMMAND:
        return window->deliver(message, wparam, lparam, HIWORD(wparam), LOWORD(wparam));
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
    if (!placed_by_template && !moved_by_init && GetWindow(hwnd, GW_OWNER) == nullptr) centre_on_work_area(hwnd);
    return set_focus;
}

std::wstring program_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return L"";
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

}  // namespace

// ---- Backend of the neutral part ------------------------------------------------------------------

std::wstring backend_program_name() {
    std::wstring name = program_path();
    name.erase(0, name.find_last_of(L"\\/") + 1);
    const size_t dot = name.find_last_of(L'.');
    if (dot != std::wstring::npos) name.erase(dot);
    return name;
}

HICON backend_load_icon(UINT id) {
    return LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id));
}

LRESULT backend_default_procedure(CWnd& window, UINT message, WPARAM wparam, LPARAM lparam) {
    const Native_Window* native = window.native_window();
    if (native == nullptr) return 0;
    return CallWindowProcW(native->original_proc, native->hwnd, message, wparam, lparam);
}

void backend_end_dialog(CDialog& dialog, int result) {
    if (dialog.native_window() != nullptr) ::EndDialog(dialog.native_window()->hwnd, result);
}

// A message box of another thread runs its own message loop on that thread: none waits for the UI thread.
bool backend_run_unless_a_box_waits(const std::function<void()>& work) {
    work();
    return true;
}

bool backend_box_waits_for_ui() {
    return false;
}

void backend_register_for_restart(DWORD flags) {
    if ((flags & AFX_RESTART_MANAGER_SUPPORT_RESTART) == 0) return;
    // No command line: the program reads none. Flags 0: restart after a crash, a hang, an update
    // or a reboot alike. Registration is only a wish to Windows; its failure changes nothing here.
    RegisterApplicationRestart(nullptr, 0);
}

// ---- Windows ---------------------------------------------------------------------------------------

HWND hwnd_of(const CWnd& window) {
    return window.native_window() != nullptr ? window.native_window()->hwnd : nullptr;
}

CWnd::CWnd() = default;

CWnd::~CWnd() {
    if (native_window_ != nullptr) detach(native_window_->hwnd, *this);
}

void CWnd::attach_native_window(Native_Window* window) {
    delete native_window_;
    native_window_ = window;
}

void CWnd::detach_native_window() {
    delete native_window_;
    native_window_ = nullptr;
}

BOOL CWnd::EnableWindow(BOOL enable) {
    return run_on_ui_thread([this, enable] {
        const HWND hwnd = hwnd_of(*this);
        return hwnd != nullptr ? ::EnableWindow(hwnd, enable) : FALSE;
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

// ---- Prepared calls -------------------------------------------------------------------------------

struct Prepared_Ui_Call::State {
    std::shared_ptr<Posted_Call> call;
    std::unique_ptr<std::shared_ptr<Posted_Call>> message_copy;  // goes with the message; null once run
};

Prepared_Ui_Call::Prepared_Ui_Call(std::function<void()> work) : state_(std::make_unique<State>()) {
    state_->call = std::make_shared<Posted_Call>([work = std::move(work)] {
        work();
        return TRUE;
    });
    // An event that cannot be made is a shortage of the same kind as memory.
    if (state_->call->done == nullptr) throw std::bad_alloc();
    state_->message_copy = std::make_unique<std::shared_ptr<Posted_Call>>(state_->call);
}

Prepared_Ui_Call::~Prepared_Ui_Call() = default;

void Prepared_Ui_Call::run() noexcept {
    if (state_->message_copy == nullptr) return;
    if (GetCurrentThreadId() == ui_thread_id.load()) {
        state_->message_copy.reset();
        state_->call->work();
        return;
    }
    post_and_wait(*state_->call, state_->message_copy.release());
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

// ---- Threads and the library -------------------------------------------------------------------

UINT_PTR begin_thread(void (*proc)(void*), unsigned stack_size, void* argument) {
    return _beginthread(proc, stack_size, argument);
}

bool is_ui_thread() {
    return GetCurrentThreadId() == ui_thread_id.load();
}

void wait_keeping_ui_serviced(const std::function<bool()>& done) {
    if (!is_ui_thread()) {
        while (!done()) Sleep(wait_step_ms);
        return;
    }
    // After WM_QUIT the program is ending: stop pumping, and hand the quit on to the message loop
    // further out once the wait is over (posting it at once would wake this loop for ever).
    bool quitting = false;
    int quit_code = 0;
    while (!done()) {
        if (quitting) {
            Sleep(wait_step_ms);
            continue;
        }
        MsgWaitForMultipleObjectsEx(0, nullptr, wait_step_ms, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        quitting = !pump_waiting_messages(quit_code);
    }
    if (quitting) PostQuitMessage(quit_code);
}

Library_Module* load_library_beside_program(const wchar_t* file_name) {
    std::wstring path = program_path();
    const size_t folder_end = path.find_last_of(L"\\/");
    if (path.empty() || folder_end == std::wstring::npos) return nullptr;
    path.erase(folder_end + 1);
    path += file_name;
    // The full path decides which file is loaded; the library's own imports come from its folder
    // and System32, never from the current directory or the PATH.
    HMODULE module =
        LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    // Windows 7 without KB2533623 knows no LOAD_LIBRARY_SEARCH_* flags.
    if (module == nullptr && GetLastError() == ERROR_INVALID_PARAMETER)
        module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    return reinterpret_cast<Library_Module*>(module);
}

Library_Function find_library_function(Library_Module* module, const char* name) {
    if (module == nullptr) return nullptr;
    return reinterpret_cast<Library_Function>(GetProcAddress(reinterpret_cast<HMODULE>(module), name));
}

// ---- Start and end -------------------------------------------------------------------------------

void start_win32_layer() {
    ui_thread_id.store(GetCurrentThreadId());
    if (ui_stopped_event == nullptr) ui_stopped_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ResetEvent(ui_stopped_event);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = posted_call_window_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"Ebbwatch_Test.PostedCalls";
    RegisterClassExW(&window_class);
    posted_call_window = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                         window_class.hInstance, nullptr);
}

void stop_win32_layer() {
    if (ui_stopped_event != nullptr) SetEvent(ui_stopped_event);
    const HWND window = posted_call_window.exchange(nullptr);
    if (window != nullptr) DestroyWindow(window);
}

int run_win32_application() {
    // Nothing this program loads by name comes from the current directory.
    SetDllDirectoryW(L"");
    start_win32_layer();
    int exit_code = 0;
    CWinApp* app = AfxGetApp();
    if (app != nullptr && app->InitInstance()) {
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        exit_code = static_cast<int>(msg.wParam);
    }
    stop_win32_layer();
    return exit_code;
}
