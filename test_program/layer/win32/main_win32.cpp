// The program's entry on Windows: the application object's InitInstance, as MFC's WinMain runs it.
#include "layer_win32.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return run_win32_application(); }
