// The application object of Ebbwatch_Test.
#pragma once

#include "mfc_layer.h"

class CEbbwatchTestApp : public CWinApp {
  public:
    CEbbwatchTestApp();

    // Runs the dialog and returns FALSE, so the program ends when the dialog is closed. UI thread.
    BOOL InitInstance() override;

    DECLARE_MESSAGE_MAP()
};

extern CEbbwatchTestApp the_app;
