// A broken stand-in for the Ebbwatch library: it lacks terminate_ebbwatch, and counts the calls it gets.
#include <atomic>

#include "ebbwatch/ebbwatch.h"

namespace {
std::atomic<int> calls{0};
}

extern "C" {

EBBWATCH_API int32_t entrance(void) {
    ++calls;
    return 0;
}

EBBWATCH_API bool set_call_back_alarm_function(Alarm_Function) {
    ++calls;
    return true;
}

// How many of its two functions were called; looked up by the tests.
EBBWATCH_API int no_terminate_fake_calls(void) {
    return calls.load();
}

}  // extern "C"
