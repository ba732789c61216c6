// The program's only dialog: template 102 with the "Start test" button.
#pragma once

#include "mfc_layer.h"
#include "resource.h"
#include "test_run.h"

// The library's file name, loaded from the program's own folder. The build names the platform's
// file (EBBWATCH_LIBRARY_FILE_NAME); a variable so that the tests can point it at other files.
extern const wchar_t* ebbwatch_library_file_name;

// Starts the memory-pressure thread: the layer's begin_thread, a variable so that the tests can make
// the start fail. Same contract as begin_thread.
extern UINT_PTR (*begin_pressure_thread)(void (*proc)(void*), unsigned stack_size, void* argument);

class CEbbwatchTestDlg : public CDialogEx {
public:
    explicit CEbbwatchTestDlg(CWnd* parent = nullptr);

    HICON icon_handle;  // (unowned) icon 128, shared
    Test_Button<CButton> start_button;

    // Handlers; UI thread.
    BOOL OnInitDialog() override;
    void OnPaint();
    HCURSOR OnQueryDragIcon();
    void on_start_test();
    void OnClose();

protected:
    void DoDataExchange(CDataExchange* exchange) override;

private:
    bool closing = false;  // set once OnClose has begun; UI thread only
    DECLARE_MESSAGE_MAP()
};
