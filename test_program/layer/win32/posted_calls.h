// The Win32 backend's hand-over of calls to the UI thread. Private to the Win32 backend.
#pragma once

#include <functional>

#include "win_api.h"

// Carries out work on the UI thread and returns its result: at once on the UI thread; from any
// other thread by posting it and waiting. Returns FALSE without running work when the UI thread
// has stopped.
BOOL run_on_ui_thread(std::function<BOOL()> work);
