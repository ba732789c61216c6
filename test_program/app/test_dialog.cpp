// The dialog's handlers: painting, starting a test and closing.
#include "test_dialog.h"

#include <new>

CEbbwatchTestDlg::CEbbwatchTestDlg(CWnd* parent)
    : CDialogEx(IDD_EBBWATCH_TEST_DIALOG, parent), icon_handle(AfxGetApp()->LoadIcon(IDR_MAINFRAME)) {}

CEbbwatchTestDlg::~CEbbwatchTestDlg() {
    // After Escape or Enter: the end waits for an alarm message still shown, which the user must see.
    bring_other_threads_boxes_to_front();
    stop_pressure_threads();
}

void CEbbwatchTestDlg::DoDataExchange(CDataExchange* exchange) {
    CDialogEx::DoDataExchange(exchange);
    DDX_Control(exchange, IDC_START_TEST, start_button);
}

BEGIN_MESSAGE_MAP(CEbbwatchTestDlg, CDialogEx)
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
ON_BN_CLICKED(IDC_START_TEST, &CEbbwatchTestDlg::on_start_test)
ON_WM_CLOSE()
END_MESSAGE_MAP()

BOOL CEbbwatchTestDlg::OnInitDialog() {
    CDialogEx::OnInitDialog();
    SetIcon(icon_handle, TRUE);
    SetIcon(icon_handle, FALSE);
    return TRUE;
}

void CEbbwatchTestDlg::OnPaint() {
    if (!IsIconic()) {
        CDialogEx::OnPaint();
        return;
    }
    CPaintDC dc(this);
    SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
    const int icon_width = GetSystemMetrics(SM_CXICON);
    const int icon_height = GetSystemMetrics(SM_CYICON);
    CRect client;
    GetClientRect(&client);
    const int x = (client.Width() - icon_width + 1) / 2;
    const int y = (client.Height() - icon_height + 1) / 2;
    dc.DrawIcon(x, y, icon_handle);
}

HCURSOR CEbbwatchTestDlg::OnQueryDragIcon() { return icon_handle; }

void CEbbwatchTestDlg::on_start_test() {
    // The previous test's memory-pressure thread is still ending (its terminate call waits until
    // the alarm message is dismissed): a test started now would be left without a watching
    // worker once that call destroys it, so the press does nothing. So does a press while closing.
    if (closing || pressure_threads_running() != 0) return;

    Library_Module* library = load_library_beside_program(app_hooks().library_file_name);
    if (library == nullptr) return;
    start_button.entrance_fn =
        reinterpret_cast<decltype(&entrance)>(find_library_function(library, "entrance"));
    start_button.set_call_back_alarm_function_fn = reinterpret_cast<decltype(&set_call_back_alarm_function)>(
        find_library_function(library, "set_call_back_alarm_function"));
    start_button.terminate_fn =
        reinterpret_cast<decltype(&terminate_ebbwatch)>(find_library_function(library, "terminate_ebbwatch"));
    if (start_button.entrance_fn == nullptr || start_button.set_call_back_alarm_function_fn == nullptr ||
        start_button.terminate_fn == nullptr)
        return;

    start_button.EnableWindow(FALSE);
    // Cleared before the worker starts, so that an alarm that comes before the memory-pressure
    // thread runs is not undone.
    stop_test = false;
    start_button.entrance_fn();
    start_button.set_call_back_alarm_function_fn(call_back_alarm_function);

    // This program exists to run memory out: a thread start that cannot be allocated is a thread
    // that could not be started, not an exception out of a UI handler.
    Pressure_Thread_Start* start = nullptr;
    try {
        start = new Pressure_Thread_Start(start_button);
    } catch (const std::bad_alloc&) {
    }
    pressure_thread_starting();
    start_button.pressure_thread_handle =
        start != nullptr ? app_hooks().begin_pressure_thread(pressure_thread_proc, 0, start)
                         : static_cast<UINT_PTR>(-1);
    if (start_button.pressure_thread_handle != static_cast<UINT_PTR>(-1)) return;
    delete start;
    // Nothing would ever stop this watch, and Escape and Enter end the dialog without OnClose: it
    // is stopped now. The worker may be inside the alarm function, whose message the UI thread
    // keeps servicing meanwhile. The thread stays counted until the watch has stopped, so that a
    // press or a close in the meantime waits for it as for a running test.
    const auto terminate_fn = start_button.terminate_fn;
    call_keeping_ui_serviced([terminate_fn] {
        terminate_fn();
        pressure_thread_not_started();
    });
    start_button.EnableWindow(TRUE);
}

void CEbbwatchTestDlg::OnClose() {
    // The close waits for an alarm message still shown (the worker's terminate call waits for its
    // dismissal), which has no owner and may be behind the dialog: the user must see what the close
    // waits for, also when closing again after bringing the dialog back to the front.
    bring_other_threads_boxes_to_front();
    // A second close while the first still waits below: the first one ends the dialog.
    if (closing) return;
    closing = true;
    // The memory-pressure thread, if one runs, makes its own terminate call at its end; letting it
    // finish first keeps the two calls apart, and the button alive for as long as the thread uses it.
    stop_pressure_threads();
    if (start_button.terminate_fn != nullptr) {
        const auto terminate_fn = start_button.terminate_fn;
        // The worker may be inside the alarm function, waiting for its message to be dismissed.
        call_keeping_ui_serviced([terminate_fn] { terminate_fn(); });
    }
    Default();
}
