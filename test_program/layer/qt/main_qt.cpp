// The program's entry on Linux: the Qt application around the application object's InitInstance.
#include "layer_qt.h"

int main(int argc, char** argv) { return run_qt_application(argc, argv); }
