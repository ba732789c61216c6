// Benchmarks: the worker's thread CPU per poll against a bare sleep loop's (variants side by side in
// shuffled segments), idle hosts against as many processes with a bare sleep loop (CPU share and
// wake-ups), the memory query against a bare read of /proc/meminfo, heap allocations per poll and
// the alarm latency.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "alarm_threshold.h"
#include "ebbwatch/ebbwatch.h"
#include "memory_cgroup.h"
#include "memory_probe_linux.h"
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
using Corvale::Platform::Probe_Strategy;
using Clock = std::chrono::steady_clock;

// A /proc of symbolic links to the real one without self/: the probe sees the kernel's figures
// and no memory cgroup, as on a machine without one. Removed at exit.
class Proc_Without_Cgroup {
  public:
    Proc_Without_Cgroup() {
        char pattern[] = "/tmp/ebbwatch-bench-proc-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        root = pattern;
        for (const char* name : {"meminfo", "zoneinfo", "sys"}) {
            if (::symlink((std::string("/proc/") + name).c_str(), (root + "/" + name).c_str()) != 0)
                std::abort();
        }
    }
    ~Proc_Without_Cgroup() {
        for (const char* name : {"meminfo", "zoneinfo", "sys"}) ::unlink((root + "/" + name).c_str());
        ::rmdir(root.c_str());
    }
    std::string root;
};
const Proc_Without_Cgroup& proc_without_cgroup() {
    static const Proc_Without_Cgroup proc;
    return proc;
}

void BM_BarePreadMeminfo(benchmark::State& state) {
    const int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    std::array<char, 8192> buffer{};
    for (auto _ : state) benchmark::DoNotOptimize(::pread(fd, buffer.data(), buffer.size(), 0));
    ::close(fd);
}
BENCHMARK(BM_BarePreadMeminfo);

std::string label_of(const Linux_Memory_Probe& probe) {
    const char* version = probe.cgroup_version() == Corvale::Platform::Cgroup_Version::none ? "no cgroup"
                          : probe.cgroup_version() == Corvale::Platform::Cgroup_Version::v1 ? "cgroup v1"
                                                                                            : "cgroup v2";
    return std::string(version) + (probe.cheap_path_on() ? ", cheap path" : ", exact");
}

// The probe as the library opens it on this machine (with its memory cgroup, if any), back to
// back: warm kernel paths, unlike the worker's polls after a sleep.
void BM_MemoryQuery(benchmark::State& state) {
    auto probe = Linux_Memory_Probe::open(
        "/proc", "", state.range(0) ? Probe_Strategy::exact_only : Probe_Strategy::cheap_first);
    for (auto _ : state) benchmark::DoNotOptimize(probe->read());
    state.SetLabel(label_of(*probe));
}
BENCHMARK(BM_MemoryQuery)->Arg(0)->Arg(1)->ArgName("exact");

// Latency of entrance and terminate_ebbwatch, one call timed per iteration, with the worker's real
// probe and thread. The counters p50_us and p99_us are the percentiles of the single calls.
using Call_Latencies_us = std::vector<double>;

void report_call_percentiles(benchmark::State& state, Call_Latencies_us& latencies_us) {
    std::sort(latencies_us.begin(), latencies_us.end());
    if (latencies_us.empty()) return;
    const auto at = [&](double fraction) {
        return latencies_us[std::min(latencies_us.size() - 1,
                                     static_cast<std::size_t>(fraction * static_cast<double>(latencies_us.size())))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
}

double microseconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// entrance on an idle library: the probe's opening and the thread start.
void BM_EntranceCall(benchmark::State& state) {
    Call_Latencies_us latencies_us;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (entrance() != 0) std::abort();
        const double elapsed_us = microseconds_since(start);
        state.SetIterationTime(elapsed_us / 1e6);
        latencies_us.push_back(elapsed_us);
        terminate_ebbwatch();
    }
    report_call_percentiles(state, latencies_us);
}
BENCHMARK(BM_EntranceCall)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

// A probe that holds nothing: what terminate_ebbwatch costs besides closing the real probe's files.
class Empty_Probe final : public Memory_Probe {
  public:
    std::optional<Memory_Sample> read() noexcept override { return std::nullopt; }
};

// terminate_ebbwatch with no alarm call in progress, made at a random point of the worker's poll
// period: the stop, the wait for the loop's end and the worker's destruction. Argument probe: 1 the
// platform's probe (its files are closed in the call), 0 a probe that holds nothing.
void BM_TerminateCall(benchmark::State& state) {
    if (state.range(0) == 0) {
        Corvale::Ebbwatch::writable_worker_hooks().open_memory_probe = [] {
            return std::unique_ptr<Memory_Probe>(new Empty_Probe());
        };
    }
    Call_Latencies_us latencies_us;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> phase_us(0, 10'000);
    for (auto _ : state) {
        if (entrance() != 0) std::abort();
        std::this_thread::sleep_for(std::chrono::microseconds(phase_us(random)));
        const auto start = std::chrono::steady_clock::now();
        if (!terminate_ebbwatch()) std::abort();
        const double elapsed_us = microseconds_since(start);
        state.SetIterationTime(elapsed_us / 1e6);
        latencies_us.push_back(elapsed_us);
    }
    Corvale::Ebbwatch::writable_worker_hooks() = Corvale::Ebbwatch::Worker_Hooks{};
    report_call_percentiles(state, latencies_us);
}
BENCHMARK(BM_TerminateCall)
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("probe");

// Keeps the adjusted real time of every run, by name, besides printing it, and says when the
// benchmark library itself was built for debugging (its own warning line, not ours).
class Recording_Reporter : public benchmark::ConsoleReporter {
  public:
    // Colours only on a terminal: redirected output stays plain text.
    Recording_Reporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    bool ReportContext(const Context& context) override {
        std::ostringstream captured;
        std::ostream& previous = GetErrorStream();
        SetErrorStream(&captured);
        const bool printed = ConsoleReporter::ReportContext(context);
        SetErrorStream(&previous);
        previous << captured.str();
        if (captured.str().find("built as DEBUG") != std::string::npos) {
            previous << "(The DEBUG warning above is about Debian's Google Benchmark library, libbenchmark, "
                        "not about this program, which is built Release.)\n";
        }
        return printed;
    }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) ns_per_iteration[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ns_per_iteration;
};

void never_called() {}

std::uint64_t thread_cpu_ns(clockid_t clock) {
    timespec now{};
    if (::clock_gettime(clock, &now) != 0) std::abort();
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull +
           static_cast<std::uint64_t>(now.tv_nsec);
}

// The thread being measured: its CPU clock and its polls so far.
struct Measured_Thread {
    std::atomic<clockid_t> clock{};
    std::atomic<bool> clock_known{false};
    std::atomic<std::uint64_t> polls{0};
    void record_clock() {
        clockid_t own{};
        if (::pthread_getcpuclockid(::pthread_self(), &own) != 0) std::abort();
        clock = own;
        clock_known = true;
    }
};
Measured_Thread measured;

// Starts the library's worker thread through its seam, noting the thread's CPU clock first.
Corvale::Platform::Thread_Start worker_start;
void recording_thread_proc(void* start) {
    measured.record_clock();
    const auto* worker = static_cast<const Corvale::Platform::Thread_Start*>(start);
    worker->proc(worker->argument);
}
Corvale::Platform::Thread_Start recording_start{&recording_thread_proc, &worker_start, {}};
std::uintptr_t recording_start_thread(Corvale::Platform::Thread_Start& start, std::size_t stack_bytes) noexcept {
    worker_start = start;
    return Corvale::Platform::start_detached_thread(recording_start, stack_bytes);
}

// A probe handed to the worker for one segment, counting its reads (one per poll).
class Segment_Probe final : public Memory_Probe {
  public:
    explicit Segment_Probe(std::unique_ptr<Memory_Probe> probe) : real(std::move(probe)) {}
    std::optional<Memory_Sample> read() noexcept override {
        measured.polls.fetch_add(1, std::memory_order_relaxed);
        return real->read();
    }
    std::unique_ptr<Memory_Probe> real;
};
std::unique_ptr<Memory_Probe> next_segment_probe;

// Thread CPU per poll, in ns, of a watching worker or of a loop that sleeps the worker's 10 ms and
// then runs one step, over about segment after a few polls of warm-up.
double cpu_ns_per_poll(std::chrono::milliseconds segment, const std::function<void()>& run,
                       const std::function<void()>& stop) {
    measured.polls = 0;
    measured.clock_known = false;
    run();
    while (!measured.clock_known.load() || measured.polls.load() < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::uint64_t cpu_before = thread_cpu_ns(measured.clock.load());
    const std::uint64_t polls_before = measured.polls.load();
    std::this_thread::sleep_for(segment);
    const std::uint64_t cpu = thread_cpu_ns(measured.clock.load()) - cpu_before;
    const std::uint64_t polls = measured.polls.load() - polls_before;
    stop();
    return polls == 0 ? 0.0 : static_cast<double>(cpu) / static_cast<double>(polls);
}

double worker_segment(std::chrono::milliseconds segment, std::unique_ptr<Memory_Probe> probe) {
    next_segment_probe = std::move(probe);
    Corvale::Ebbwatch::writable_worker_hooks().open_memory_probe = [] {
        return std::unique_ptr<Memory_Probe>(new Segment_Probe(std::move(next_segment_probe)));
    };
    Corvale::Ebbwatch::writable_worker_hooks().start_thread = &recording_start_thread;
    const double ns = cpu_ns_per_poll(
        segment,
        [] {
            if (entrance() != 0) std::abort();
            set_call_back_alarm_function(&never_called);
        },
        [] { terminate_ebbwatch(); });
    Corvale::Ebbwatch::writable_worker_hooks() = Corvale::Ebbwatch::Worker_Hooks{};
    return ns;
}

double loop_segment(std::chrono::milliseconds segment, const std::function<void()>& step) {
    std::atomic<bool> stop{false};
    std::thread looper;
    return cpu_ns_per_poll(
        segment,
        [&] {
            looper = std::thread([&] {
                measured.record_clock();
                while (!stop.load()) {
                    Corvale::Platform::sleep_ms(Corvale::Ebbwatch::kPollInterval_ms);
                    step();
                    measured.polls.fetch_add(1, std::memory_order_relaxed);
                }
            });
        },
        [&] {
            stop = true;
            looper.join();
        });
}

bool write_small_file(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

// A child memory cgroup of this process's own v1 hierarchy with a 1 GiB limit, for probes opened
// while the process sits in it; removed when destroyed.
class Limited_Cgroup {
  public:
    static constexpr std::uint64_t kLimit_bytes = 1ull << 30;
    Limited_Cgroup() : cgroup(make(origin, why_not)) {}
    bool ready() const { return cgroup.has_value(); }
    // Opens a probe from inside the cgroup, then moves the process back where it was.
    std::unique_ptr<Linux_Memory_Probe> open_probe(Probe_Strategy strategy) const {
        const std::string self = std::to_string(::getpid());
        if (!write_small_file(cgroup->procs_file(), self)) std::abort();
        auto probe = Linux_Memory_Probe::open("/proc", "", strategy);
        if (!write_small_file(origin + "/cgroup.procs", self)) std::abort();
        return probe;
    }
    std::string usage_path() const { return cgroup->usage_file(); }
    std::string origin;
    std::string why_not;

  private:
    static std::optional<Corvale::Testing::Memory_Cgroup> make(std::string& origin_out, std::string& reason) {
        const auto own = Corvale::Platform::find_memory_cgroup("/proc", "");
        if (own.version != Corvale::Platform::Cgroup_Version::v1) {
            reason = "no cgroup v1 memory hierarchy here";
            return std::nullopt;
        }
        origin_out = own.folder;
        return Corvale::Testing::Memory_Cgroup::make(kLimit_bytes, "ebbwatch-bench", reason);
    }
    const std::optional<Corvale::Testing::Memory_Cgroup> cgroup;
};

struct Variant {
    std::string name;
    std::function<double(std::chrono::milliseconds)> run;  // CPU ns per poll over one segment
    std::vector<double> ratios;                            // to the first bare loop of each round
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Worker CPU per poll / a bare sleep loop's, by variant: each round runs every variant for one
// segment in a shuffled order, and the ratios are taken within the round.
void compare_cpu(int cpu_seconds) {
    constexpr std::chrono::milliseconds kSegment{500};
    const int rounds = std::max(1, cpu_seconds * 1000 / static_cast<int>(kSegment.count()));
    const Limited_Cgroup limited;
    const std::string no_cgroup = proc_without_cgroup().root;
    const auto bare = [](std::chrono::milliseconds segment) { return loop_segment(segment, [] {}); };
    const auto worker_with = [](std::function<std::unique_ptr<Memory_Probe>()> open) {
        return [open](std::chrono::milliseconds segment) { return worker_segment(segment, open()); };
    };
    const auto sysinfo_alone = [](std::chrono::milliseconds segment) {
        return loop_segment(segment, [] {
            struct sysinfo info {};
            benchmark::DoNotOptimize(::sysinfo(&info));
        });
    };
    std::shared_ptr<int> usage_fd;
    if (limited.ready()) {
        const int fd = ::open(limited.usage_path().c_str(), O_RDONLY | O_CLOEXEC);
        usage_fd = std::shared_ptr<int>(new int(fd), [](int* f) {
            ::close(*f);
            delete f;
        });
    }
    // Listed (and printed) in the order of the table in docs/benchmarks.md; they run shuffled.
    std::vector<Variant> variants;
    variants.push_back({"bare 10 ms sleep loop (reference)", bare, {}});
    variants.push_back({"bare 10 ms sleep loop, again (noise floor)", bare, {}});
    variants.push_back({"worker, no memory cgroup",
                        worker_with([no_cgroup] { return Linux_Memory_Probe::open(no_cgroup, ""); }),
                        {}});
    variants.push_back({"worker, this machine's own cgroup",
                        worker_with([] { return Linux_Memory_Probe::open("/proc", ""); }),
                        {}});
    if (limited.ready()) {
        variants.push_back(
            {"worker, under a 1 GiB v1 limit",
             worker_with([&limited] { return limited.open_probe(Probe_Strategy::cheap_first); }),
             {}});
    }
    variants.push_back({"exact path alone, no memory cgroup",
                        worker_with([no_cgroup] {
                            return Linux_Memory_Probe::open(no_cgroup, "", Probe_Strategy::exact_only);
                        }),
                        {}});
    variants.push_back(
        {"exact path alone, this machine's own cgroup",
         worker_with([] { return Linux_Memory_Probe::open("/proc", "", Probe_Strategy::exact_only); }),
         {}});
    if (limited.ready()) {
        variants.push_back(
            {"exact path alone, under a 1 GiB v1 limit",
             worker_with([&limited] { return limited.open_probe(Probe_Strategy::exact_only); }),
             {}});
    }
    variants.push_back({"floor: sysinfo alone", sysinfo_alone, {}});
    if (limited.ready()) {
        variants.push_back({"floor: sysinfo + the cgroup's usage",
                            [usage_fd](std::chrono::milliseconds segment) {
                                return loop_segment(segment, [fd = *usage_fd] {
                                    struct sysinfo info {};
                                    benchmark::DoNotOptimize(::sysinfo(&info));
                                    std::array<char, 32> number;
                                    benchmark::DoNotOptimize(::pread(fd, number.data(), number.size(), 0));
                                });
                            },
                            {}});
    }

    std::mt19937 random(std::random_device{}());
    std::vector<std::size_t> order(variants.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::vector<double> reference_ns;
    for (int round = 0; round < rounds; ++round) {
        std::shuffle(order.begin(), order.end(), random);
        std::vector<double> ns(variants.size());
        for (const std::size_t i : order) ns[i] = variants[i].run(kSegment);
        reference_ns.push_back(ns[0]);
        for (std::size_t i = 0; i < variants.size(); ++i)
            variants[i].ratios.push_back(ns[0] > 0 ? ns[i] / ns[0] : 0.0);
    }

    std::printf(
        "\nThread CPU time per poll of each variant / that of a bare 10 ms sleep loop in the same round\n"
        "(%d rounds of %lld ms per variant, in shuffled order; the bare loop took a median %.1f us of CPU a "
        "poll).\n"
        "Lower is better; 1.00 costs what sleeping alone does. median: over the rounds; middle half: the\n"
        "middle 50%% of the rounds (25th to 75th percentile); all rounds: lowest-highest. The second bare\n"
        "loop shows the noise floor; a floor row is the least a poll that reads the figures must do.\n",
        rounds, static_cast<long long>(kSegment.count()), median(reference_ns) / 1000.0);
    std::printf("  %-46s %7s   %s\n", "variant", "median", "middle half .. all rounds");
    for (const Variant& variant : variants) {
        std::vector<double> sorted = variant.ratios;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t n = sorted.size();
        std::printf("  %-46s %7.2f   %.2f-%.2f .. %.2f-%.2f\n", variant.name.c_str(), median(sorted),
                    sorted[n / 4], sorted[std::min(n - 1, (3 * n) / 4)], sorted.front(), sorted.back());
    }
    if (!limited.ready()) std::printf("  (no run under a v1 limit: %s)\n", limited.why_not.c_str());
}

// Idle hosts beside bare loops: processes that each run a watch with an alarm function registered
// and memory far from low, against as many processes that each run a thread doing nothing but
// clock_nanosleep(10 ms) forever. Each process measures itself over the same window: its CPU time
// (every thread's) and its context switches, one for each wake-up of a thread that slept.
struct Idle_Figures {
    std::uint64_t cpu_ns = 0;
    std::uint64_t switches = 0;
    std::uint64_t elapsed_ns = 0;
};

// host: a watch with an alarm function; host_without_alarm: a watch with none registered, whose
// worker wakes and reads nothing; bare_loop: a thread sleeping 10 ms at a time.
enum class Idle_Kind { host, host_without_alarm, bare_loop };

bool read_exactly(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = ::read(fd, bytes, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

std::uint64_t monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

Idle_Figures own_idle_figures() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return Idle_Figures{thread_cpu_ns(CLOCK_PROCESS_CPUTIME_ID),
                        static_cast<std::uint64_t>(usage.ru_nvcsw + usage.ru_nivcsw), monotonic_ns()};
}

// In a forked child: starts its watch or its loop, lets the first polls pass, says it is ready,
// measures itself until stop ends and reports the difference on results.
[[noreturn]] void run_idle_process(Idle_Kind kind, const std::string& cgroup_procs, int ready, int stop,
                                   int results) {
    if (!cgroup_procs.empty() && !Corvale::Testing::write_control_file(cgroup_procs, std::to_string(::getpid())))
        _exit(4);
    if (kind != Idle_Kind::bare_loop) {
        if (entrance() != 0) _exit(1);
        if (kind == Idle_Kind::host) set_call_back_alarm_function(&never_called);
    } else {
        std::thread([] {
            const timespec interval{0, static_cast<long>(Corvale::Ebbwatch::kPollInterval_ms) * 1'000'000};
            for (;;) ::clock_nanosleep(CLOCK_MONOTONIC, 0, &interval, nullptr);
        }).detach();
    }
    // The first poll opens and checks its sources: not what an idle host costs.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Idle_Figures before = own_idle_figures();
    const char one = 1;
    if (::write(ready, &one, 1) != 1) _exit(2);
    char ignored = 0;
    while (::read(stop, &ignored, 1) < 0 && errno == EINTR) {
    }
    const Idle_Figures after = own_idle_figures();
    const Idle_Figures spent{after.cpu_ns - before.cpu_ns, after.switches - before.switches,
                             after.elapsed_ns - before.elapsed_ns};
    _exit(::write(results, &spent, sizeof spent) == sizeof spent ? 0 : 3);
}

// The CPU share of one core (1.0: a whole core) and the wake-ups per second of count processes of
// one kind over about window, summed over the processes; each moves itself into the cgroup whose
// cgroup.procs is given first, if one is.
std::pair<double, double> idle_window(Idle_Kind kind, int count, std::chrono::milliseconds window,
                                      const std::string& cgroup_procs) {
    int ready[2], stop[2], results[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0 || ::pipe2(results, O_CLOEXEC) != 0)
        std::abort();
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        const pid_t child = ::fork();
        if (child < 0) std::abort();
        if (child == 0) {
            ::close(ready[0]);
            ::close(stop[1]);
            ::close(results[0]);
            run_idle_process(kind, cgroup_procs, ready[1], stop[0], results[1]);
        }
        children.push_back(child);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    ::close(results[1]);
    for (int i = 0; i < count; ++i) {
        char one = 0;
        if (::read(ready[0], &one, 1) != 1) std::abort();
    }
    std::this_thread::sleep_for(window);
    ::close(stop[1]);
    double cpu_share = 0;
    double wakeups_per_s = 0;
    for (int i = 0; i < count; ++i) {
        Idle_Figures spent;
        if (!read_exactly(results[0], &spent, sizeof spent) || spent.elapsed_ns == 0) std::abort();
        cpu_share += static_cast<double>(spent.cpu_ns) / static_cast<double>(spent.elapsed_ns);
        wakeups_per_s += static_cast<double>(spent.switches) * 1e9 / static_cast<double>(spent.elapsed_ns);
    }
    for (const pid_t child : children) ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(results[0]);
    return {cpu_share, wakeups_per_s};
}

// The limit of the cgroup the limited idle rows run in: far above what they use, as a container's.
constexpr std::uint64_t kIdleCgroupLimit_bytes = 8ull << 30;

// 1 and 100 idle hosts beside as many bare loops, and 100 of each in a memory cgroup limited to
// kIdleCgroupLimit_bytes where one can be made: rounds of one window each, in shuffled order.
void compare_idle_hosts() {
    constexpr std::chrono::milliseconds kWindow{2000};
    constexpr int kRounds = 3;
    struct Row {
        int count;
        Idle_Kind kind;
        bool limited;
        std::vector<double> cpu_shares;
        std::vector<double> wakeups;
    };
    std::vector<Row> rows;
    for (const int count : {1, 100}) {
        for (const Idle_Kind kind : {Idle_Kind::host, Idle_Kind::host_without_alarm, Idle_Kind::bare_loop}) {
            rows.push_back(Row{count, kind, false, {}, {}});
        }
    }
    std::string why_not;
    const std::optional<Corvale::Testing::Memory_Cgroup> limit =
        Corvale::Testing::Memory_Cgroup::make(kIdleCgroupLimit_bytes, "ebbwatch-bench-idle", why_not);
    if (limit) {
        for (const Idle_Kind kind : {Idle_Kind::host, Idle_Kind::bare_loop})
            rows.push_back(Row{100, kind, true, {}, {}});
    }
    std::mt19937 random(std::random_device{}());
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (int round = 0; round < kRounds; ++round) {
        std::shuffle(order.begin(), order.end(), random);
        for (const std::size_t i : order) {
            const auto [cpu_share, wakeups] =
                idle_window(rows[i].kind, rows[i].count, kWindow, rows[i].limited ? limit->procs_file() : "");
            rows[i].cpu_shares.push_back(cpu_share);
            rows[i].wakeups.push_back(wakeups);
        }
    }
    std::printf(
        "\nIdle hosts (a watch, memory far from low; with an alarm function registered or with none)\n"
        "beside as many processes running a bare 10 ms clock_nanosleep loop: the CPU share of one core\n"
        "and the wake-ups per second, summed over the processes (median of %d rounds of %lld ms, in\n"
        "shuffled order).\n",
        kRounds, static_cast<long long>(kWindow.count()));
    if (!limit) std::printf("  (no rows under a memory limit: %s)\n", why_not.c_str());
    std::printf("  %-36s %12s %12s   %s\n", "processes", "CPU share", "wake-ups/s", "CPU / the bare loops'");
    for (const Row& row : rows) {
        const double share = median(row.cpu_shares);
        const std::string plural = row.count == 1 ? "" : "s";
        std::string name = std::to_string(row.count);
        switch (row.kind) {
            case Idle_Kind::host: name += " idle host" + plural; break;
            case Idle_Kind::host_without_alarm: name += " idle host" + plural + ", no alarm function"; break;
            case Idle_Kind::bare_loop: name += " bare loop" + plural; break;
        }
        if (row.limited) name += ", 8 GiB limit";
        if (row.kind == Idle_Kind::bare_loop) {
            std::printf("  %-36s %11.3f%% %12.0f\n", name.c_str(), 100 * share, median(row.wakeups));
            continue;
        }
        double bare_share = 0;
        for (const Row& other : rows) {
            if (other.kind == Idle_Kind::bare_loop && other.count == row.count && other.limited == row.limited)
                bare_share = median(other.cpu_shares);
        }
        std::printf("  %-36s %11.3f%% %12.0f   %.2f\n", name.c_str(), 100 * share, median(row.wakeups),
                    bare_share > 0 ? share / bare_share : 0.0);
    }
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
    Corvale::Ebbwatch::writable_worker_hooks().open_memory_probe = [] {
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
    Corvale::Ebbwatch::writable_worker_hooks() = Corvale::Ebbwatch::Worker_Hooks{};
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
    Corvale::Ebbwatch::writable_worker_hooks().open_memory_probe = [] {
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
    Corvale::Ebbwatch::writable_worker_hooks() = Corvale::Ebbwatch::Worker_Hooks{};
    std::sort(latencies.begin(), latencies.end());
    return latencies;
}

double percentile(const std::vector<double>& sorted, double fraction) {
    const std::size_t index =
        std::min(sorted.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(sorted.size())));
    return sorted[index];
}

}  // namespace

// Options: Google Benchmark's own, and --cpu-seconds=N (10 by default): how long each variant of
// the CPU comparison runs in all, in half-second segments.
int main(int argc, char** argv) {
    int cpu_seconds = 10;
    std::vector<char*> passed;
    for (int i = 0; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        constexpr std::string_view kCpuSeconds = "--cpu-seconds=";
        if (argument.substr(0, kCpuSeconds.size()) == kCpuSeconds) {
            const std::string_view value = argument.substr(kCpuSeconds.size());
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), cpu_seconds);
            if (error != std::errc() || end != value.data() + value.size() || cpu_seconds <= 0) {
                std::fprintf(
                    stderr,
                    "ebbwatch_bench: --cpu-seconds needs a whole number of seconds above 0, not \"%.*s\"\n",
                    static_cast<int>(value.size()), value.data());
                return 2;
            }
        } else {
            passed.push_back(argv[i]);
        }
    }
    int passed_count = static_cast<int>(passed.size());
    benchmark::Initialize(&passed_count, passed.data());
    if (benchmark::ReportUnrecognizedArguments(passed_count, passed.data())) return 2;
    Recording_Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const double bare_ns = reporter.ns_per_iteration["BM_BarePreadMeminfo"];
    const double query_ns = reporter.ns_per_iteration["BM_MemoryQuery/exact:0"];
    const double exact_query_ns = reporter.ns_per_iteration["BM_MemoryQuery/exact:1"];

    compare_cpu(cpu_seconds);
    compare_idle_hosts();
    const double per_poll = allocations_per_poll();
    const std::vector<double> latencies = alarm_latencies_ms(200);

    std::printf("\n");
    // Left out when --benchmark_filter skipped the runs they come from.
    if (bare_ns > 0 && query_ns > 0 && exact_query_ns > 0) {
        std::printf("Wall time of one call, back to back (warm kernel paths); lower is better.\n");
        std::printf(
            "memory query / bare pread of /proc/meminfo:                 %.2f (%.0f ns a query, %.0f ns a "
            "pread)\n",
            query_ns / bare_ns, query_ns, bare_ns);
        std::printf("exact memory query / bare pread:                            %.2f (%.0f ns a query)\n",
                    exact_query_ns / bare_ns, exact_query_ns);
    }
    std::printf("heap allocations per poll (0 expected):                     %.3f\n", per_poll);
    std::printf(
        "alarm latency from crossing to call, 200 trials (up to about one 10 ms poll period):\n"
        "                                                            p50 %.2f ms, p99 %.2f ms\n",
        percentile(latencies, 0.50), percentile(latencies, 0.99));
    return 0;
}
