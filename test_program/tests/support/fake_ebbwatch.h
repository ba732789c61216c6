// The test controls of the fake Ebbwatch library the test program's tests load in place of the real one.
#pragma once

#include <cstdint>

#include "ebbwatch/ebbwatch.h"

#define FAKE_EBBWATCH_API extern "C" __attribute__((visibility("default")))

// What the fake has seen since fake_reset.
struct Fake_Counts {
    int entrance_calls;
    int register_calls;
    int terminate_calls;
    int terminate_true_results;
    int terminates_in_progress;
    int most_terminates_at_once;  // above 1: two threads called terminate_ebbwatch at the same time
    int alarm_calls_started;
    int alarm_calls_finished;
    bool watching;              // between entrance and the end of terminate_ebbwatch
    Alarm_Function registered;  // the latest function registered
};

// Forgets everything; the fake must not be watching. alarm_on_register: the next registration
// triggers an alarm and returns only once the worker has entered the alarm function.
FAKE_EBBWATCH_API void fake_reset(bool alarm_on_register);
// Makes the worker call the registered alarm function once more. Any thread.
FAKE_EBBWATCH_API void fake_request_alarm();
FAKE_EBBWATCH_API Fake_Counts fake_counts();
// Called at the start of every terminate_ebbwatch, on the calling thread; null for none.
FAKE_EBBWATCH_API void fake_set_terminate_hook(void (*hook)());
