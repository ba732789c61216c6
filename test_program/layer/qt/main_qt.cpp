// The program's entry on Linux: the Qt application around the application object's InitInstance.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "layer_qt.h"

namespace {

// Whether Qt can have a platform to show the dialog on: one chosen by QT_QPA_PLATFORM or -platform
// (offscreen, vnc, ...), or a session's display. Without one, QApplication aborts the process.
bool display_can_be_had(int argc, char** argv) {
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    for (int index = 1; index < argc; ++index) {
        if (std::strcmp(argv[index], "-platform") == 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (!display_can_be_had(argc, argv)) {
        std::fprintf(stderr,
                     "Ebbwatch_Test: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): it is a "
                     "desktop program; run it in a desktop session, or under xvfb-run -a\n");
        return 1;
    }
    return run_qt_application(argc, argv);
}
