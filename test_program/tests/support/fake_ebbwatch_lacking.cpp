// A broken stand-in for the Ebbwatch library: built once per export it lacks (FAKE_LACKS_ENTRANCE,
// FAKE_LACKS_REGISTER or FAKE_LACKS_TERMINATE), it counts the calls its other functions get.
#include <atomic>

#include "ebbwatch/ebbwatch.h"

namespace {
std::atomic<int> calls{0};
}

extern "C" {

#ifndef FAKE_LACKS_ENTRANCE
EBBWATCH_API int32_t entrance(void) {
    ++calls;
    return 0;
}
#endif

#ifndef FAKE_LACKS_REGISTER
EBBWATCH_API bool set_call_back_alarm_function(Alarm_Function) {
    ++calls;
    return true;
}
#endif

#ifndef FAKE_LACKS_TERMINATE
EBBWATCH_API bool terminate_ebbwatch(void) {
    ++calls;
    return true;
}
#endif

// How many of its functions were called; looked up by the tests.
EBBWATCH_API int partial_fake_calls(void) { return calls.load(); }

}  // extern "C"
