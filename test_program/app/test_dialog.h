// The program's only dialog: template 102 with the "Start test" button.
#pragma once

#include "mfc_layer.h"
#include "resource.h"
#include "test_run.h"

class CEbbwatchTestDlg : public CDialogEx {
  public:
    explicit CEbbwatchTestDlg(CWnd* parent = nullptr);
    // Stops the memory-pressure threads (waiting, servicing the UI, for them to end; an alarm
    // message they wait for is brought to the front) before start_button, whose blocks they fill,
    // is destroyed with its blocks. UI thread.
    ~CEbbwatchTestDlg() override;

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
