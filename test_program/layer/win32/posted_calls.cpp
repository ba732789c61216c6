// The Win32 backend's calls from other threads to the UI thread, and the waits that keep it pumping.
#include <atomic>
#include <functional>
#include <memory>
#include <new>

#include "layer_backend.h"
#include "layer_win32.h"
#include "posted_calls.h"

namespace {

// The message by which another thread hands the UI thread a call; lparam is a heap
// std::shared_ptr<Posted_Call>*, which the UI thread deletes.
constexpr UINT kRunPostedCallMessage = WM_APP + 1;
// The step of a wait on another thread than the UI thread, which services nothing.
constexpr DWORD kThreadWaitStep_ms = 1;

std::atomic<DWORD> ui_thread_id{0};
// Message-only window of the UI thread; made and destroyed there, read by every thread.
std::atomic<HWND> posted_call_window{nullptr};
HANDLE ui_stopped_event = nullptr;  // manual reset; set by stop_win32_layer, never closed
// Auto reset; set by wake_ui_waits, waited for by wait_keeping_ui_serviced. Made by the first
// start_win32_layer, never closed.
HANDLE ui_wake_event = nullptr;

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
    if (message != kRunPostedCallMessage) return DefWindowProcW(hwnd, message, wparam, lparam);
    std::unique_ptr<std::shared_ptr<Posted_Call>> call(
        reinterpret_cast<std::shared_ptr<Posted_Call>*>(lparam));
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
        target == nullptr ||
        !PostMessageW(target, kRunPostedCallMessage, 0, reinterpret_cast<LPARAM>(message_copy))) {
        delete message_copy;
        return FALSE;
    }
    const HANDLE events[] = {call.done, ui_stopped_event};
    return WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 ? call.result : FALSE;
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

}  // namespace

// Carries out work on the UI thread and returns its result: at once on the UI thread; from any
// other thread by posting it and waiting. Returns FALSE without running work when the UI thread
// has stopped.
BOOL run_on_ui_thread(std::function<BOOL()> work) {
    if (GetCurrentThreadId() == ui_thread_id.load()) return work();
    if (ui_stopped_event == nullptr || WaitForSingleObject(ui_stopped_event, 0) == WAIT_OBJECT_0)
        return FALSE;
    auto call = std::make_shared<Posted_Call>(std::move(work));
    if (call->done == nullptr) return FALSE;
    return post_and_wait(*call, new std::shared_ptr<Posted_Call>(call));
}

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

bool is_ui_thread() { return GetCurrentThreadId() == ui_thread_id.load(); }

void wait_keeping_ui_serviced(const std::function<bool()>& done) {
    if (!is_ui_thread()) {
        while (!done()) Sleep(kThreadWaitStep_ms);
        return;
    }
    // The thread sleeps until a message comes or wake_ui_waits is called, and looks at done()
    // after each. After WM_QUIT the program is ending: stop pumping, and hand the quit on to the
    // message loop further out once the wait is over (posting it at once would wake this loop for ever).
    bool quitting = false;
    int quit_code = 0;
    while (!done()) {
        if (quitting) {
            WaitForSingleObject(ui_wake_event, INFINITE);
            continue;
        }
        MsgWaitForMultipleObjectsEx(1, &ui_wake_event, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        quitting = !pump_waiting_messages(quit_code);
    }
    if (quitting) PostQuitMessage(quit_code);
}

void wake_ui_waits() noexcept {
    if (ui_wake_event != nullptr) SetEvent(ui_wake_event);
}

// A message box of another thread runs its own message loop on that thread: none waits for the UI thread.
bool backend_run_unless_a_box_waits(const std::function<void()>& work) {
    work();
    return true;
}

bool backend_box_waits_for_ui() { return false; }

void start_win32_layer() {
    ui_thread_id.store(GetCurrentThreadId());
    if (ui_stopped_event == nullptr) ui_stopped_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ResetEvent(ui_stopped_event);
    if (ui_wake_event == nullptr) ui_wake_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = posted_call_window_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"Ebbwatch_Test.PostedCalls";
    RegisterClassExW(&window_class);
    posted_call_window = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                         nullptr, window_class.hInstance, nullptr);
}

void stop_win32_layer() {
    if (ui_stopped_event != nullptr) SetEvent(ui_stopped_event);
    const HWND window = posted_call_window.exchange(nullptr);
    if (window != nullptr) DestroyWindow(window);
}
