// The small MFC-shaped layer Ebbwatch_Test is written against; layer/qt and layer/win32 provide it.
//
// Only what the program uses is here. Threads: every widget is owned by the UI thread (the thread
// that runs main and DoModal). Calls marked "any thread" are carried out on the UI thread: from
// another thread they are posted there and the caller waits for them. Every wait the layer makes
// on the UI thread keeps the UI serviced (paint, input, posted calls), so a thread waiting for the
// UI thread never deadlocks against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "win_api.h"

class CCmdTarget;
class CWnd;
class CDialog;
class CWinApp;

// ---- Message maps ---------------------------------------------------------------------------

using Void_Handler = void (CCmdTarget::*)();
using Cursor_Handler = HCURSOR (CCmdTarget::*)();

// One handler: a window message, or WM_COMMAND with a notification code from a control (or a
// command id). Exactly one of the two handler pointers is set; the table ends with message 0.
struct Message_Map_Entry {
    UINT message;
    UINT notify_code;
    UINT control_id;
    Void_Handler on_void;
    Cursor_Handler on_cursor;
};

struct Message_Map {
    const Message_Map* (*base_map)();  // null for CCmdTarget
    const Message_Map_Entry* entries;
};

// Declares a class's message map; put it last in the class (it leaves the access protected).
#define DECLARE_MESSAGE_MAP()                         \
  protected:                                          \
    static const Message_Map* get_this_message_map(); \
    const Message_Map* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(the_class, base_class)                                           \
    const Message_Map* the_class::GetMessageMap() const { return get_this_message_map(); } \
    const Message_Map* the_class::get_this_message_map() {                                 \
        using ThisClass [[maybe_unused]] = the_class;                                      \
        using TheBaseClass = base_class;                                                   \
        static const Message_Map_Entry entries[] = {
#define END_MESSAGE_MAP()                                                          \
    { 0, 0, 0, nullptr, nullptr }                                                  \
    }                                                                              \
    ;                                                                              \
    static const Message_Map map = {&TheBaseClass::get_this_message_map, entries}; \
    return &map;                                                                   \
    }

#define ON_WM_PAINT() {WM_PAINT, 0, 0, static_cast<Void_Handler>(&ThisClass::OnPaint), nullptr},
#define ON_WM_CLOSE() {WM_CLOSE, 0, 0, static_cast<Void_Handler>(&ThisClass::OnClose), nullptr},
#define ON_WM_QUERYDRAGICON() \
    {WM_QUERYDRAGICON, 0, 0, nullptr, static_cast<Cursor_Handler>(&ThisClass::OnQueryDragIcon)},
#define ON_BN_CLICKED(id, member) {WM_COMMAND, BN_CLICKED, (id), static_cast<Void_Handler>(member), nullptr},
#define ON_COMMAND(id, member) {WM_COMMAND, 0, (id), static_cast<Void_Handler>(member), nullptr},

// The standard Help command (F1).
inline constexpr UINT ID_HELP = 0xE146;

class CCmdTarget {
  public:
    CCmdTarget() = default;
    CCmdTarget(const CCmdTarget&) = delete;
    CCmdTarget& operator=(const CCmdTarget&) = delete;
    virtual ~CCmdTarget() = default;

    // Runs the handler this class (or a base) maps for the message, writing what a cursor handler
    // returns to *result. Returns false when no entry matches. UI thread.
    bool dispatch_to_map(UINT message, UINT notify_code, UINT control_id, LRESULT* result);

  protected:
    static const Message_Map* get_this_message_map();
    virtual const Message_Map* GetMessageMap() const;
};

// ---- Windows ----------------------------------------------------------------------------------

// What a backend keeps for one window; defined by the backend.
struct Native_Window;

class CRect : public RECT {
  public:
    CRect() : RECT{0, 0, 0, 0} {}
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
};

class CWnd : public CCmdTarget {
  public:
    CWnd();
    ~CWnd() override;

    // Enables or disables the window; returns TRUE if it was disabled before. A control disabled
    // while it has the keyboard focus leaves the focus with its dialog, whose keys (Enter, Escape,
    // Tab) go on working. Any thread; does nothing and returns FALSE when the object has no window.
    BOOL EnableWindow(BOOL enable = TRUE);
    // Any thread; FALSE when the object has no window.
    BOOL IsWindowEnabled() const;
    // UI thread.
    BOOL IsIconic() const;
    void GetClientRect(RECT* rect) const;
    // Sets the large (big TRUE) or small window icon; returns the previous one. UI thread.
    HICON SetIcon(HICON icon, BOOL big);
    // Delivers a message to this window now: its message map, else default processing. UI thread.
    LRESULT SendMessage(UINT message, WPARAM wparam = 0, LPARAM lparam = 0);
    // Default processing of the message being handled. UI thread.
    LRESULT Default();

    // The backend's record of the window; null while the object has none. UI thread.
    Native_Window* native_window() const { return native_window_; }
    void attach_native_window(Native_Window* window);  // takes ownership
    void detach_native_window();

    // Runs the message through the map, then default processing. Used by the backends. UI thread.
    LRESULT deliver(UINT message, WPARAM wparam, LPARAM lparam, UINT notify_code = 0, UINT control_id = 0);

  protected:
    // What the window does with a message no handler took. UI thread.
    virtual LRESULT default_procedure(UINT message, WPARAM wparam, LPARAM lparam);

  private:
    struct Current_Message {
        UINT message;
        WPARAM wparam;
        LPARAM lparam;
    };
    Native_Window* native_window_ = nullptr;  // (owned)
    Current_Message current_message_{0, 0, 0};
};

class CButton : public CWnd {};

// ---- Painting -----------------------------------------------------------------------------------

// The painting context of one WM_PAINT. UI thread, inside OnPaint only.
class CPaintDC {
  public:
    explicit CPaintDC(CWnd* window);
    ~CPaintDC();
    CPaintDC(const CPaintDC&) = delete;
    CPaintDC& operator=(const CPaintDC&) = delete;

    // Null when painting is not possible (called outside a paint of the window).
    HDC GetSafeHdc() const { return hdc_; }
    // Draws the icon at its system size with its top left corner at x, y; FALSE without a context.
    BOOL DrawIcon(int x, int y, HICON icon);

  private:
    CWnd* window_;
    HDC hdc_ = nullptr;
};

// ---- Dialogs ---------------------------------------------------------------------------------

// A dialog template as data: the values of a resource script's DIALOGEX, in dialog units.
struct Dialog_Control_Template {
    UINT id;
    const wchar_t* window_class;  // L"Button"
    const wchar_t* text;
    short x;
    short y;
    short cx;
    short cy;
    DWORD style;
};

struct Dialog_Template {
    UINT id;
    short x;
    short y;
    short cx;
    short cy;
    DWORD style;
    DWORD ex_style;
    const wchar_t* caption;
    WORD font_points;
    const wchar_t* font_face;
    WORD font_weight;
    BYTE font_italic;
    BYTE font_charset;
    const Dialog_Control_Template* controls;
    std::size_t control_count;
};

// The program's dialog templates by resource id; null for an unknown id. Defined by the program.
const Dialog_Template* find_dialog_template(UINT template_id);

class CDataExchange {
  public:
    CDataExchange(CDialog* dialog, BOOL save_and_validate)
        : m_pDlgWnd(dialog), m_bSaveAndValidate(save_and_validate) {}
    CDialog* m_pDlgWnd;
    BOOL m_bSaveAndValidate;
};

// Makes control the object of the dialog's child window id (the first exchange only). UI thread.
void DDX_Control(CDataExchange* exchange, int id, CWnd& control);

class CDialog : public CWnd {
  public:
    explicit CDialog(UINT template_id, CWnd* parent = nullptr);
    ~CDialog() override;

    // Creates the dialog from its template, runs it until EndDialog and destroys its window.
    // Returns the EndDialog result, or -1 when the template is unknown or the window cannot be made.
    // While it runs, Enter presses the push button that has the keyboard focus if that button is
    // enabled, however the focus came to it, and is the OK command otherwise; Escape is the Cancel
    // command. UI thread.
    virtual INT_PTR DoModal();
    // Ends a running DoModal with result. UI thread.
    void EndDialog(int result);
    // Called once the window and its controls exist, before the dialog is shown. UI thread.
    virtual BOOL OnInitDialog();
    // Exchanges data with the controls (DDX_Control binds them). UI thread.
    BOOL UpdateData(BOOL save_and_validate = TRUE);

    UINT template_id() const { return template_id_; }

  protected:
    virtual void DoDataExchange(CDataExchange* exchange);
    // The standard OK (Enter) and Cancel (Escape) commands: both end the dialog. Default processing
    // turns WM_CLOSE into the Cancel command, and WM_COMMAND IDOK / IDCANCEL into these calls.
    virtual void OnOK();
    virtual void OnCancel();
    LRESULT default_procedure(UINT message, WPARAM wparam, LPARAM lparam) override;

  private:
    UINT template_id_;
    CWnd* parent_;  // (unowned)
};

class CDialogEx : public CDialog {
  public:
    using CDialog::CDialog;

  protected:
    // Paints the dialog the ordinary way.
    void OnPaint();
};

// ---- Application ----------------------------------------------------------------------------

inline constexpr DWORD AFX_RESTART_MANAGER_SUPPORT_RESTART = 0x01;

// Identifies a class for CMFCVisualManager::SetDefaultManager.
struct CRuntimeClass {
    const char* m_lpszClassName;
};
#define RUNTIME_CLASS(class_name) (&class_name::class_info)

class CWinApp : public CCmdTarget {
  public:
    // A null name makes the application's name the program file's name without its extension.
    explicit CWinApp(const wchar_t* app_name = nullptr);
    ~CWinApp() override;

    // The start-up of the program; FALSE ends it without a message loop. UI thread.
    virtual BOOL InitInstance();
    // Records the registry key of the profile settings; nothing is stored under it.
    void SetRegistryKey(const wchar_t* key);
    // Loads an icon resource; shared, never destroyed. Null for an unknown id. UI thread.
    HICON LoadIcon(UINT id) const;
    // The Help command: there is no help file, so it says so in a message box. UI thread.
    void OnHelp();

    const wchar_t* m_pszAppName = nullptr;
    const wchar_t* m_pszRegistryKey = nullptr;
    CWnd* m_pMainWnd = nullptr;  // (unowned)
    DWORD m_dwRestartManagerSupportFlags = 0;
};

// The program's one application object; null before it is constructed.
CWinApp* AfxGetApp();

// Shows a message box titled with the application's name and waits until it is dismissed; returns
// the button pressed (IDOK). On the UI thread the box is modal to the main window; from any other
// thread it has no owner, blocks nothing, and only the calling thread waits.
int AfxMessageBox(const wchar_t* text, UINT type = MB_OK, UINT help_id = 0);

// Brings the message boxes that other threads show (AfxMessageBox off the UI thread) in front of
// the program's windows, and gives one of them the keyboard focus where the window system lets a
// program move it. For a wait the user started that such a box holds up, so that the user sees
// what the wait is for; the boxes keep having no owner. Does nothing while no such box is shown.
// Throws nothing. UI thread.
void bring_other_threads_boxes_to_front();

// Start-up calls with nothing to do outside MFC on Windows: there are no ActiveX controls, shell
// manager, visual managers or control bars to set up or release.
inline void AfxEnableControlContainer() {}
class CShellManager {};
class CMFCVisualManager {
  public:
    static void SetDefaultManager(const CRuntimeClass* manager_class) { default_manager = manager_class; }
    static inline const CRuntimeClass* default_manager = nullptr;
};
class CMFCVisualManagerWindows : public CMFCVisualManager {
  public:
    static inline const CRuntimeClass class_info{"CMFCVisualManagerWindows"};
};
inline void ControlBarCleanUp() {}

// ---- Threads and the library --------------------------------------------------------------

// Starts a detached thread running proc(argument) with the default stack (stack_size 0) or the
// given one. Returns a nonzero handle, or all bits set when no thread could be started. Any thread.
UINT_PTR begin_thread(void (*proc)(void*), unsigned stack_size, void* argument);

// True on the UI thread.
bool is_ui_thread();

// A call for the UI thread made ready in advance: the constructor allocates all that posting it
// and waiting for it need, so that run() allocates nothing and cannot throw. For a thread that must
// still reach the UI once memory has run out.
class Prepared_Ui_Call {
  public:
    // work is carried out on the UI thread by run(), or not at all when no UI runs by then. Throws
    // std::bad_alloc when the call cannot be made ready. Any thread.
    explicit Prepared_Ui_Call(std::function<void()> work);
    Prepared_Ui_Call(const Prepared_Ui_Call&) = delete;
    Prepared_Ui_Call& operator=(const Prepared_Ui_Call&) = delete;
    ~Prepared_Ui_Call();

    // Has work carried out on the UI thread (at once when called there) and returns when it has
    // been. Allocates nothing and never throws; work itself must not throw. Any thread; calls
    // after the first do nothing.
    void run() noexcept;

    struct State;  // the backend's

  private:
    std::unique_ptr<State> state_;
};

// Waits on the UI thread until done() returns true, servicing the UI meanwhile; done is called on
// the UI thread. Returns at once elsewhere if done() already holds; from another thread it waits
// without servicing anything. Any thread.
void wait_keeping_ui_serviced(const std::function<bool()>& done);

// Runs work, which may block for a long time (for instance until a message box of another thread
// is dismissed), and returns when it has finished, servicing the UI meanwhile when called on the
// UI thread. work must not throw; nothing else is thrown. Any thread.
// On the UI thread the work runs on a helper thread. When none can be started, it runs on the UI
// thread itself once no message box of another thread waits for the UI thread (servicing the UI
// until then), and boxes other threads ask for while it runs return IDOK at once without being
// shown, as when no UI runs.
void call_keeping_ui_serviced(const std::function<void()>& work);

// Wakes a wait_keeping_ui_serviced on the UI thread so that it looks at its condition again: a
// thread that makes such a condition true calls it afterwards. Allocates nothing. Any thread.
void wake_ui_waits() noexcept;

// Starts call_keeping_ui_serviced's helper thread running body; throws what std::thread's
// constructor throws.
std::thread start_std_thread(std::function<void()> body);

// The layer's seams: how call_keeping_ui_serviced starts its helper thread. The defaults are the
// production ones; tests change them only between tests.
struct Layer_Hooks {
    std::thread (*start_helper_thread)(std::function<void()> body) = start_std_thread;
};
const Layer_Hooks& layer_hooks();

// A library loaded at run time; never unloaded.
struct Library_Module;
using Library_Function = void (*)();

// Loads the library of this file name from the folder the program's own file is in; no search
// path and no current directory. Returns null when it cannot be loaded. Any thread.
Library_Module* load_library_beside_program(const wchar_t* file_name);
// Looks a function up by its narrow name; null when the library lacks it. Any thread.
Library_Function find_library_function(Library_Module* module, const char* name);
