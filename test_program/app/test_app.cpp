// Ebbwatch_Test's start-up: common controls, the framework's managers, then the dialog until it is closed.
#include "test_app.h"

#include "test_dialog.h"

// The global application object carries the process through InitInstance, which blocks in one
// modal dialog; Help commands the dialog leaves unhandled fall through to this map.
BEGIN_MESSAGE_MAP(CEbbwatchTestApp, CWinApp)
ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

CEbbwatchTestApp::CEbbwatchTestApp() { m_dwRestartManagerSupportFlags = AFX_RESTART_MANAGER_SUPPORT_RESTART; }

CEbbwatchTestApp the_app;

BOOL CEbbwatchTestApp::InitInstance() {
    INITCOMMONCONTROLSEX controls;
    controls.dwSize = sizeof(controls);
    controls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&controls);

    CWinApp::InitInstance();
    AfxEnableControlContainer();
    CShellManager* shell_manager = new CShellManager;
    CMFCVisualManager::SetDefaultManager(RUNTIME_CLASS(CMFCVisualManagerWindows));
    SetRegistryKey(L"Local AppWizard-Generated Applications");

    // Its constructor loads the icon through AfxGetApp(), so the_app must already exist.
    CEbbwatchTestDlg dialog;
    m_pMainWnd = &dialog;
    dialog.DoModal();

    delete shell_manager;
    ControlBarCleanUp();
    // The dialog is a local, destroyed on return after its memory-pressure threads end; clearing
    // the pointer first keeps it from dangling.
    m_pMainWnd = nullptr;
    return FALSE;
}
