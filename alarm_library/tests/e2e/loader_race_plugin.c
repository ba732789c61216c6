/* A plugin that registers an alarm function from its constructor, which the dynamic loader runs
   under its own lock while dlopen loads it. */
#include <ebbwatch/ebbwatch.h>

static void plugin_alarm(void) {}

__attribute__((constructor)) static void register_with_the_watch(void) {
    set_call_back_alarm_function(plugin_alarm);
}
