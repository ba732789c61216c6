// Benchmarks: the memory query against a bare read of /proc/meminfo, the worker's CPU time against a
// bare sleep loop, heap allocations per poll and the alarm latency, printed as ratios of one run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ebbwatch/ebbwatch.h"
#include "memory_probe_linux.h"
#include "memory_test.h"
#include "platform.h"
#include "worker.h"

// Every heap allocation of the process, counted: operator new ends in malloc.
namespace {
std::atomic<std::uint64_t> heap_allocations{0};
}
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void* malloc(std::size_t size_bytes) {
    heap_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size_bytes);
}
extern "C" void* calloc(std::size_t count, std::size_t size_bytes) {
    heap_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size_bytes);
}
extern "C" void* realloc(void* memory, std::size_t size_bytes) {
    heap_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(memory, size_bytes);
}

namespace {

using Corvale::Platform::Linux_Memory_Probe;
using Corvale::Platform::Memory_Probe;
using Corvale::Platform::Memory_Sample;
using Clock = std::chrono::steady_clock;

void BM_BarePreadMeminfo(benchmark::State& state) {
    const int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    std::array<char, 8192> buffer{};
    for (auto _ : state) benchmark::DoNotOptimize(::pread(fd, buffer.data(), buffer.size(), 0));
    ::close(fd);
}
BENCHMARK(BM_BarePreadMeminfo);

// The probe as the library opens it on this machine (with its memory cgroup, if any).
void BM_MemoryQuery(benchmark::State& state) {
    auto probe = Linux_Memory_Probe::open("/proc", "");
    for (auto _ : state) benchmark::DoNotOptimize(probe->read());
    state.SetLabel(probe->cgroup_version() == Corvale::Platform::Cgroup_Version::none ? "no cgroup"
                   : probe->cgroup_version() == Corvale::Platform::Cgroup_Version::v1 ? "cgroup v1"
                                                                                     : "cgroup v2");
}
BENCHMARK(BM_MemoryQuery);

// The probe as it is on a machine without a memory cgroup.
void BM_MemoryQueryWithoutCgroup(benchmark::State& state) {
    auto probe = Linux_Memory_Probe::open("/proc", "/nonexistent");
    for (auto _ : state) benchmark::DoNotOptimize(probe->read());
}
BENCHMARK(BM_MemoryQueryWithoutCgroup);

// Keeps the adjusted real time of every run, by name, besides printing it.
class Recording_Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) ns_per_iteration[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ns_per_iteration;
};

double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void never_called() {}

// The probe a worker opens on a machine without a memory cgroup.
std::unique_ptr<Memory_Probe> open_probe_without_cgroup() {
    return Linux_Memory_Probe::open("/proc", "/nonexistent");
}

// CPU time of the process while a watching worker runs for the given time (host memory is plenty),
// with the probe open_probe gives it.
double watching_worker_cpu_seconds(std::chrono::seconds duration,
                                   std::unique_ptr<Memory_Probe> (*open_probe)() = &Corvale::Platform::open_memory_probe) {
    Corvale::Ebbwatch::worker_services.open_memory_probe = open_probe;
    if (entrance() != 0) std::abort();
    set_call_back_alarm_function(&never_called);
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(duration);
    const double spent = process_cpu_seconds() - before;
    terminate_ebbwatch();
    Corvale::Ebbwatch::worker_services = Corvale::Ebbwatch::Worker_Services{};
    return spent;
}

double sleep_loop_cpu_seconds(std::chrono::seconds duration) {
    std::atomic<bool> stop{false};
    const double before = process_cpu_seconds();
    std::thread sleeper([&] {
        while (!stop.load()) Corvale::Platform::sleep_ms(Corvale::Ebbwatch::kPollInterval_ms);
    });
    std::this_thread::sleep_for(duration);
    stop = true;
    sleeper.join();
    return process_cpu_seconds() - before;
}

// Wraps the probe a worker opens, counting its reads (one per poll) and, for the latency, letting
// the figures cross the threshold on demand.
struct Probe_Control {
    std::atomic<std::uint64_t> reads{0};
    std::atomic<bool> fake_low{false};
    std::atomic<bool> use_fake{false};
};
Probe_Control probe_control;

class Counting_Probe final : public Memory_Probe {
public:
    std::optional<Memory_Sample> read() noexcept override {
        probe_control.reads.fetch_add(1, std::memory_order_relaxed);
        if (probe_control.use_fake.load()) {
            return Memory_Sample{1'000'000'000, probe_control.fake_low.load() ? 0u : 1'000'000'000u};
        }
        return real->read();
    }
    std::unique_ptr<Memory_Probe> real = Corvale::Platform::open_memory_probe();
};

double allocations_per_poll() {
    Corvale::Ebbwatch::worker_services.open_memory_probe = [] {
        return std::unique_ptr<Memory_Probe>(new Counting_Probe());
    };
    if (entrance() != 0) std::abort();
    set_call_back_alarm_function(&never_called);
    while (probe_control.reads.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::uint64_t reads_before = probe_control.reads.load();
    const std::uint64_t allocations_before = heap_allocations.load();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::uint64_t allocations = heap_allocations.load() - allocations_before;
    const std::uint64_t polls = probe_control.reads.load() - reads_before;
    terminate_ebbwatch();
    Corvale::Ebbwatch::worker_services = Corvale::Ebbwatch::Worker_Services{};
    std::printf("allocations: %llu in %llu polls\n", static_cast<unsigned long long>(allocations),
                static_cast<unsigned long long>(polls));
    return polls == 0 ? -1.0 : static_cast<double>(allocations) / static_cast<double>(polls);
}

std::mutex latency_mutex;
std::condition_variable latency_changed;
bool alarm_seen = false;
Clock::time_point alarm_at;

void latency_alarm() {
    std::lock_guard lock(latency_mutex);
    if (alarm_seen) return;
    alarm_seen = true;
    alarm_at = Clock::now();
    latency_changed.notify_all();
}

// Milliseconds from the figures crossing the threshold to the alarm call, one per trial.
std::vector<double> alarm_latencies_ms(int trials) {
    Corvale::Ebbwatch::worker_services.open_memory_probe = [] {
        return std::unique_ptr<Memory_Probe>(new Counting_Probe());
    };
    probe_control.use_fake = true;
    probe_control.fake_low = false;
    if (entrance() != 0) std::abort();
    set_call_back_alarm_function(&latency_alarm);
    std::mt19937 random(42);
    std::uniform_int_distribution<int> phase_us(0, 10'000);
    std::vector<double> latencies;
    for (int trial = 0; trial < trials; ++trial) {
        // Cross at a random point of the poll period.
        std::this_thread::sleep_for(std::chrono::microseconds(phase_us(random)));
        std::unique_lock lock(latency_mutex);
        alarm_seen = false;
        const Clock::time_point crossed = Clock::now();
        probe_control.fake_low = true;
        latency_changed.wait(lock, [] { return alarm_seen; });
        probe_control.fake_low = false;
        latencies.push_back(std::chrono::duration<double, std::milli>(alarm_at - crossed).count());
    }
    terminate_ebbwatch();
    probe_control.use_fake = false;
    Corvale::Ebbwatch::worker_services = Corvale::Ebbwatch::Worker_Services{};
    std::sort(latencies.begin(), latencies.end());
    return latencies;
}

double percentile(const std::vector<double>& sorted, double fraction) {
    const std::size_t index = std::min(sorted.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(sorted.size())));
    return sorted[index];
}

}  // namespace

// Options: Google Benchmark's own, and --cpu-seconds=N (10 by default) for the CPU comparison.
int main(int argc, char** argv) {
    int cpu_seconds = 10;
    std::vector<char*> passed;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--cpu-seconds=", 14) == 0) {
            cpu_seconds = std::atoi(argv[i] + 14);
        } else {
            passed.push_back(argv[i]);
        }
    }
    int passed_count = static_cast<int>(passed.size());
    benchmark::Initialize(&passed_count, passed.data());
    Recording_Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const double bare_ns = reporter.ns_per_iteration["BM_BarePreadMeminfo"];
    const double query_ns = reporter.ns_per_iteration["BM_MemoryQuery"];
    const double plain_query_ns = reporter.ns_per_iteration["BM_MemoryQueryWithoutCgroup"];

    const double worker_cpu = watching_worker_cpu_seconds(std::chrono::seconds(cpu_seconds));
    const double plain_worker_cpu =
        watching_worker_cpu_seconds(std::chrono::seconds(cpu_seconds), &open_probe_without_cgroup);
    const double sleep_cpu = sleep_loop_cpu_seconds(std::chrono::seconds(cpu_seconds));
    const double per_poll = allocations_per_poll();
    const std::vector<double> latencies = alarm_latencies_ms(200);

    std::printf("\n");
    std::printf("memory query / bare pread of /proc/meminfo, this machine:  %.2f (%.0f ns / %.0f ns)\n",
                query_ns / bare_ns, query_ns, bare_ns);
    std::printf("memory query / bare pread of /proc/meminfo, no cgroup:     %.2f (%.0f ns / %.0f ns)\n",
                plain_query_ns / bare_ns, plain_query_ns, bare_ns);
    std::printf("CPU of a watching worker / a bare 10 ms sleep loop, %d s,\n", cpu_seconds);
    std::printf("  this machine:                                            %.2f (%.4f s / %.4f s)\n",
                sleep_cpu > 0 ? worker_cpu / sleep_cpu : 0.0, worker_cpu, sleep_cpu);
    std::printf("  no cgroup:                                               %.2f (%.4f s / %.4f s)\n",
                sleep_cpu > 0 ? plain_worker_cpu / sleep_cpu : 0.0, plain_worker_cpu, sleep_cpu);
    std::printf("heap allocations per poll:                                 %.3f\n", per_poll);
    std::printf("alarm latency from crossing to call (200 trials):          p50 %.2f ms, p99 %.2f ms\n",
                percentile(latencies, 0.50), percentile(latencies, 0.99));
    return 0;
}
