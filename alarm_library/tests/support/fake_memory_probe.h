// A memory probe whose figures the test sets, and the services that hand it to the next worker.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform.h"
#include "testing/hooks_override.h"
#include "worker.h"

namespace Corvale::Testing {

// Figures shared between a test and the probe it lent to a worker; any thread.
struct Fake_Figures {
    std::atomic<std::uint64_t> installed_bytes{1'000'000};
    std::atomic<std::uint64_t> available_bytes{1'000'000};
    std::atomic<bool> fails{false};
    std::atomic<int> reads{0};
    // Runs inside read(), on the worker's thread, before the figures are taken.
    std::function<void()> during_read;

    void set(std::uint64_t installed, std::uint64_t available) {
        installed_bytes.store(installed);
        available_bytes.store(available);
    }
};

class Fake_Memory_Probe final : public Platform::Memory_Probe {
  public:
    explicit Fake_Memory_Probe(std::shared_ptr<Fake_Figures> figures_in) : figures(std::move(figures_in)) {}
    std::optional<Platform::Memory_Sample> read() noexcept override {
        if (figures->during_read) figures->during_read();
        figures->reads.fetch_add(1);
        if (figures->fails.load()) return std::nullopt;
        return Platform::Memory_Sample{figures->installed_bytes.load(), figures->available_bytes.load()};
    }

  private:
    std::shared_ptr<Fake_Figures> figures;
};

// While alive, every worker that starts reads the given figures; restores the platform's probe.
class Fake_Probe_Services {
  public:
    explicit Fake_Probe_Services(std::shared_ptr<Fake_Figures> figures) {
        current() = std::move(figures);
        hooks_->open_memory_probe = [] {
            return std::unique_ptr<Platform::Memory_Probe>(new Fake_Memory_Probe(current()));
        };
    }
    ~Fake_Probe_Services() { current().reset(); }
    Fake_Probe_Services(const Fake_Probe_Services&) = delete;
    Fake_Probe_Services& operator=(const Fake_Probe_Services&) = delete;

  private:
    Hooks_Override<Ebbwatch::Worker_Hooks> hooks_{Ebbwatch::writable_worker_hooks()};

    static std::shared_ptr<Fake_Figures>& current() {
        static std::shared_ptr<Fake_Figures> figures;
        return figures;
    }
};

// A counter that threads can wait on.
class Counter {
  public:
    void increment() {
        {
            std::lock_guard lock(mutex);
            ++value;
        }
        changed.notify_all();
    }
    int get() {
        std::lock_guard lock(mutex);
        return value;
    }
    void reset() {
        std::lock_guard lock(mutex);
        value = 0;
    }
    // Waits until the count reaches at least target; false when the deadline passes first.
    bool wait_for_at_least(int target, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, deadline, [&] { return value >= target; });
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    int value = 0;
};

// A gate an alarm function can block on until the test opens it.
class Gate {
  public:
    void open() {
        {
            std::lock_guard lock(mutex);
            is_open = true;
        }
        changed.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return is_open; });
    }
    void close() {
        std::lock_guard lock(mutex);
        is_open = false;
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    bool is_open = false;
};

// Polls condition until it holds; false when the deadline passes first.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        Platform::sleep_ms(1);
    }
    return true;
}

}  // namespace Corvale::Testing
