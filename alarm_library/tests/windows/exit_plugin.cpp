// A plugin DLL that starts a watch when its host asks and stops it from a C++ static destructor. The
// destructor runs at the DLL's detach: at process exit that comes after the system has ended every
// other thread of the process, the watch's worker included.
#include <ebbwatch/ebbwatch.h>

namespace {

void plugin_alarm() {}

struct Watch_Until_Unloaded {
    ~Watch_Until_Unloaded() { terminate_ebbwatch(); }
};
Watch_Until_Unloaded watch_until_unloaded;

}  // namespace

// Starts the watch and registers the plugin's alarm function; 0 on success.
extern "C" __declspec(dllexport) int start_plugin_watch() {
    if (entrance() != 0) return 1;
    return set_call_back_alarm_function(&plugin_alarm) ? 0 : 1;
}
