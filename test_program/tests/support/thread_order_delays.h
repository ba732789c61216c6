// Perturbations of the threads' order in the Qt suite, off unless the command line asks for
// them, that show the tests hold whichever thread runs first.
#pragma once

#include <chrono>

struct Thread_Order_Delays {
    // --press_delay_ms=N: the UI thread is held after each press, so that the memory-pressure
    // thread runs ahead.
    std::chrono::milliseconds press_delay{0};
    // --pass_delay_ms=N: the memory-pressure thread is held after each of its passes, so that it
    // falls behind.
    std::chrono::milliseconds pass_delay{0};
};

// Set by main from the command line before any test runs; read only afterwards.
extern Thread_Order_Delays thread_order_delays;
