// For tests only: the writable side of the program's seams (App_Hooks, Layer_Hooks and, on the Qt
// backend, Qt_Layer_Hooks), and Hooks_Override, which changes them for one scope.
#pragma once

#include "mfc_layer.h"
#include "test_run.h"

App_Hooks& writable_app_hooks();
Layer_Hooks& writable_layer_hooks();

// Lets a test change live hooks; puts back what they were when it goes out of scope. Construct and
// destroy it between tests, or while no thread of the program reads the hooks.
template <class Hooks>
class Hooks_Override {
public:
    explicit Hooks_Override(Hooks& live) : live_(live), saved_(live) {}
    Hooks_Override(const Hooks_Override&) = delete;
    Hooks_Override& operator=(const Hooks_Override&) = delete;
    ~Hooks_Override() { live_ = saved_; }

    Hooks* operator->() { return &live_; }

private:
    Hooks& live_;
    const Hooks saved_;
};
