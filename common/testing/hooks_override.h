// For tests only: Hooks_Override, which changes a set of live hooks (a struct of function pointers
// that production code reads) for one scope and puts them back after.
#pragma once

namespace Corvale::Testing {

// Lets a test change live hooks; puts back what they were when it goes out of scope. Construct and
// destroy it while no thread reads the hooks (between tests, or while no worker starts).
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

}  // namespace Corvale::Testing
