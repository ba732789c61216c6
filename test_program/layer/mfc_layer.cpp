// The backend-neutral part of the layer: message maps and their routing, dialog commands, the application.
#include "mfc_layer.h"

#include <atomic>
#include <string>
#include <thread>

#include <utility>

#include "layer_backend.h"

namespace {

CWinApp* current_app = nullptr;

// Backs CWinApp::m_pszAppName. A function's static, since the application object is itself a
// global that may be constructed before this file's globals.
std::wstring& app_name() {
    static std::wstring name;
    return name;
}

const Message_Map_Entry* find_entry(const Message_Map* map, UINT message, UINT notify_code, UINT control_id) {
    for (; map != nullptr; map = map->base_map != nullptr ? map->base_map() : nullptr) {
        for (const Message_Map_Entry* entry = map->entries; entry->message != 0; ++entry) {
            if (entry->message != message) continue;
            if (message == WM_COMMAND &&
                (entry->notify_code != notify_code || entry->control_id != control_id))
                continue;
            return entry;
        }
    }
    return nullptr;
}

}  // namespace

// ---- CCmdTarget ---------------------------------------------------------------------------------

const Message_Map* CCmdTarget::get_this_message_map() {
    static const Message_Map_Entry no_entries[] = {{0, 0, 0, nullptr, nullptr}};
    static const Message_Map map = {nullptr, no_entries};
    return &map;
}

const Message_Map* CCmdTarget::GetMessageMap() const { return get_this_message_map(); }

bool CCmdTarget::dispatch_to_map(UINT message, UINT notify_code, UINT control_id, LRESULT* result) {
    const Message_Map_Entry* entry = find_entry(GetMessageMap(), message, notify_code, control_id);
    if (entry == nullptr) return false;
    if (entry->on_cursor != nullptr) {
        const HCURSOR cursor = (this->*entry->on_cursor)();
        if (result != nullptr) *result = reinterpret_cast<LRESULT>(cursor);
    } else {
        (this->*entry->on_void)();
        if (result != nullptr) *result = 0;
    }
    return true;
}

// ---- CWnd ---------------------------------------------------------------------------------------

LRESULT CWnd::SendMessage(UINT message, WPARAM wparam, LPARAM lparam) {
    // WM_COMMAND carries the control or command id in the low word, the notification in the high one.
    if (message == WM_COMMAND)
        return deliver(message, wparam, lparam, static_cast<UINT>((wparam >> 16) & 0xFFFF),
                       static_cast<UINT>(wparam & 0xFFFF));
    return deliver(message, wparam, lparam);
}

LRESULT CWnd::deliver(UINT message, WPARAM wparam, LPARAM lparam, UINT notify_code, UINT control_id) {
    const Current_Message outer = current_message_;
    current_message_ = {message, wparam, lparam};
    LRESULT result = 0;
    bool handled = dispatch_to_map(message, notify_code, control_id, &result);
    // Commands nobody in the window handles go to the application, as the Help command does.
    if (!handled && message == WM_COMMAND && AfxGetApp() != nullptr)
        handled = AfxGetApp()->dispatch_to_map(message, notify_code, control_id, &result);
    if (!handled) result = default_procedure(message, wparam, lparam);
    current_message_ = outer;
    return result;
}

LRESULT CWnd::Default() {
    return default_procedure(current_message_.message, current_message_.wparam, current_message_.lparam);
}

LRESULT CWnd::default_procedure(UINT message, WPARAM wparam, LPARAM lparam) {
    return backend_default_procedure(*this, message, wparam, lparam);
}

// ---- CDialog ------------------------------------------------------------------------------------

CDialog::CDialog(UINT template_id, CWnd* parent) : template_id_(template_id), parent_(parent) {}

BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

BOOL CDialog::UpdateData(BOOL save_and_validate) {
    CDataExchange exchange(this, save_and_validate);
    DoDataExchange(&exchange);
    return TRUE;
}

void CDialog::DoDataExchange(CDataExchange*) {}

void CDialog::OnOK() { EndDialog(IDOK); }

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

void CDialog::EndDialog(int result) { backend_end_dialog(*this, result); }

LRESULT CDialog::default_procedure(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_CLOSE) return deliver(WM_COMMAND, IDCANCEL, 0, 0, IDCANCEL);
    if (message == WM_COMMAND && wparam == static_cast<WPARAM>(IDOK)) {
        OnOK();
        return 0;
    }
    if (message == WM_COMMAND && wparam == static_cast<WPARAM>(IDCANCEL)) {
        OnCancel();
        return 0;
    }
    return CWnd::default_procedure(message, wparam, lparam);
}

void CDialogEx::OnPaint() { Default(); }

// ---- CWinApp ------------------------------------------------------------------------------------

CWinApp::CWinApp(const wchar_t* name) {
    current_app = this;
    app_name() = name != nullptr ? std::wstring(name) : backend_program_name();
    m_pszAppName = app_name().c_str();
}

CWinApp::~CWinApp() {
    if (current_app == this) current_app = nullptr;
}

// Registers the program for a restart where the platform has a restart manager (Windows only).
BOOL CWinApp::InitInstance() {
    backend_register_for_restart(m_dwRestartManagerSupportFlags);
    return TRUE;
}

void CWinApp::SetRegistryKey(const wchar_t* key) { m_pszRegistryKey = key; }

HICON CWinApp::LoadIcon(UINT id) const { return backend_load_icon(id); }

void CWinApp::OnHelp() {
    const std::wstring text = std::wstring(m_pszAppName) + L" has no help file.\n";
    AfxMessageBox(text.c_str(), MB_ICONINFORMATION);
}

CWinApp* AfxGetApp() { return current_app; }

std::thread start_std_thread(std::function<void()> body) { return std::thread(std::move(body)); }

Layer_Hooks& writable_layer_hooks() {
    static Layer_Hooks hooks;
    return hooks;
}

const Layer_Hooks& layer_hooks() { return writable_layer_hooks(); }

void call_keeping_ui_serviced(const std::function<void()>& work) {
    if (!is_ui_thread()) {
        work();
        return;
    }
    // The work runs on a helper thread, so that the UI thread can go on servicing the windows the
    // work may wait for.
    std::atomic<bool> finished{false};
    std::thread helper;
    try {
        helper = layer_hooks().start_helper_thread([&] {
            work();
            finished = true;
            wake_ui_waits();
        });
    } catch (...) {
        // Threads or memory have run out. The work (terminate_ebbwatch, say) may wait for another
        // thread that waits for a message box only this thread can show and dismiss: it runs here
        // only while no such box is open.
        while (!backend_run_unless_a_box_waits(work))
            wait_keeping_ui_serviced([] { return !backend_box_waits_for_ui(); });
        return;
    }
    wait_keeping_ui_serviced([&] { return finished.load(); });
    helper.join();
}

// ---- Window objects --------------------------------------------------------------------------------

CWnd::CWnd() = default;

CWnd::~CWnd() {
    backend_window_object_destroyed(*this);
    detach_native_window();
}

void CWnd::attach_native_window(Native_Window* window) {
    detach_native_window();
    native_window_ = window;
}

void CWnd::detach_native_window() { backend_delete_native_window(std::exchange(native_window_, nullptr)); }
