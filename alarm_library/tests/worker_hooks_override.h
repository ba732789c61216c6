// For tests and benchmarks only: the writable side of the worker's seams (Worker_Hooks), and
// Worker_Hooks_Override, which changes them for one scope.
#pragma once

#include "worker.h"

namespace Corvale::Ebbwatch {

Worker_Hooks& writable_worker_hooks();

// Lets a test change the worker's hooks; puts back what they were when it goes out of scope.
// Construct and destroy it while no worker starts.
class Worker_Hooks_Override {
public:
    Worker_Hooks_Override() : saved_(writable_worker_hooks()) {}
    Worker_Hooks_Override(const Worker_Hooks_Override&) = delete;
    Worker_Hooks_Override& operator=(const Worker_Hooks_Override&) = delete;
    ~Worker_Hooks_Override() { writable_worker_hooks() = saved_; }

    Worker_Hooks* operator->() { return &writable_worker_hooks(); }

private:
    const Worker_Hooks saved_;
};

}  // namespace Corvale::Ebbwatch
