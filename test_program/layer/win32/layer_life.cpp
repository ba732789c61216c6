// The Win32 backend's program run, its threads and its restart registration.
#include <process.h>

#include "layer_backend.h"
#include "layer_win32.h"

UINT_PTR begin_thread(void (*proc)(void*), unsigned stack_size, void* argument) {
    return _beginthread(proc, stack_size, argument);
}

void backend_register_for_restart(DWORD flags) {
    if ((flags & AFX_RESTART_MANAGER_SUPPORT_RESTART) == 0) return;
    // No command line: the program reads none. Flags 0: restart after a crash, a hang, an update
    // or a reboot alike. Registration is only a wish to Windows; its failure changes nothing here.
    RegisterApplicationRestart(nullptr, 0);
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
