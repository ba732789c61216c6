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
    variants.push_back({"worker, this machine's own cgroup, off the grid",
                        [](std::chrono::milliseconds segment) {
                            Corvale::Ebbwatch::writable_worker_hooks().poll_on_grid = false;
                            return worker_segment(segment, Linux_Memory_Probe::open("/proc", ""));
                        },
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
// and memory far from low, on the shared poll grid or off it (each sleeping the interval from the
// end of its poll, as before the grid), against as many processes that each run a thread doing
// nothing but clock_nanosleep(10 ms) forever. Each process measures itself over the same window:
// its CPU time (every thread's), its context switches and its polls; the parent measures the
// machine: its timer interrupts and context switches.
struct Idle_Figures {
    std::uint64_t cpu_ns = 0;
    std::uint64_t switches = 0;
    std::uint64_t polls = 0;
    std::uint64_t elapsed_ns = 0;
};

// host: a watch on the poll grid; host_off_grid: the same with the grid turned off; the limited
// kinds the same under a 1 GiB v1 limit (every poll reads the cgroup's usage file); bare_loop: a
// thread sleeping 10 ms at a time; none: no process, the machine's own figures.
enum class Idle_Kind { host, host_off_grid, limited_host, limited_host_off_grid, bare_loop, none };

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
                        static_cast<std::uint64_t>(usage.ru_nvcsw + usage.ru_nivcsw), measured.polls.load(),
                        monotonic_ns()};
}

// The machine's local timer interrupts ("LOC:" of /proc/interrupts, summed over the CPUs; 0 where
// the architecture names them otherwise) and context switches ("ctxt" of /proc/stat) so far.
struct Machine_Counters {
    std::uint64_t timer_interrupts = 0;
    std::uint64_t context_switches = 0;
};

Machine_Counters machine_counters() {
    Machine_Counters counters;
    std::ifstream interrupts("/proc/interrupts");
    for (std::string line; std::getline(interrupts, line);) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        if (name != "LOC:") continue;
        for (std::uint64_t count = 0; fields >> count;) counters.timer_interrupts += count;
    }
    std::ifstream stat("/proc/stat");
    for (std::string line; std::getline(stat, line);) {
        if (line.rfind("ctxt ", 0) == 0) counters.context_switches = std::strtoull(line.c_str() + 5, nullptr, 10);
    }
    return counters;
}

// The limit the limited kinds' children open their probe under (set before they are forked).
const Limited_Cgroup* idle_limit = nullptr;

// In a forked child: starts its watch or its loop, lets the first polls pass, says it is ready,
// measures itself until stop ends and reports the difference on results.
[[noreturn]] void run_idle_process(Idle_Kind kind, int ready, int stop, int results) {
    measured.polls = 0;
    if (kind != Idle_Kind::bare_loop) {
        Corvale::Ebbwatch::Worker_Hooks& hooks = Corvale::Ebbwatch::writable_worker_hooks();
        hooks.poll_on_grid = kind == Idle_Kind::host || kind == Idle_Kind::limited_host;
        if (kind == Idle_Kind::limited_host || kind == Idle_Kind::limited_host_off_grid) {
            hooks.open_memory_probe = [] {
                return std::unique_ptr<Memory_Probe>(
                    new Segment_Probe(idle_limit->open_probe(Probe_Strategy::cheap_first)));
            };
        } else {
            hooks.open_memory_probe = [] {
                return std::unique_ptr<Memory_Probe>(new Segment_Probe(Corvale::Platform::open_memory_probe()));
            };
        }
        if (entrance() != 0) _exit(1);
        set_call_back_alarm_function(&never_called);
    } else {
        std::thread([] {
            const timespec interval{0, static_cast<long>(Corvale::Ebbwatch::kPollInterval_ms) * 1'000'000};
            for (;;) {
                ::clock_nanosleep(CLOCK_MONOTONIC, 0, &interval, nullptr);
                measured.polls.fetch_add(1, std::memory_order_relaxed);
            }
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
                             after.polls - before.polls, after.elapsed_ns - before.elapsed_ns};
    _exit(::write(results, &spent, sizeof spent) == sizeof spent ? 0 : 3);
}

// What one window of count processes of one kind cost: their CPU share of one core (1.0: a whole
// core), their own wake-ups a second, their CPU per poll, and the machine's timer interrupts and
// context switches a second over the window.
struct Window_Figures {
    double cpu_share = 0;
    double wakeups_per_s = 0;
    double cpu_us_per_poll = 0;
    double timer_interrupts_per_s = 0;
    double context_switches_per_s = 0;
};

Window_Figures idle_window(Idle_Kind kind, int count, std::chrono::milliseconds window) {
    int ready[2], stop[2], results[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0 || ::pipe2(results, O_CLOEXEC) != 0)
        std::abort();
    if (kind == Idle_Kind::none) count = 0;
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        const pid_t child = ::fork();
        if (child < 0) std::abort();
        if (child == 0) {
            ::close(ready[0]);
            ::close(stop[1]);
            ::close(results[0]);
            run_idle_process(kind, ready[1], stop[0], results[1]);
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
    const Machine_Counters machine_before = machine_counters();
    const std::uint64_t machine_began_ns = monotonic_ns();
    std::this_thread::sleep_for(window);
    const Machine_Counters machine_after = machine_counters();
    const double machine_s = static_cast<double>(monotonic_ns() - machine_began_ns) / 1e9;
    ::close(stop[1]);
    Window_Figures figures;
    figures.timer_interrupts_per_s =
        static_cast<double>(machine_after.timer_interrupts - machine_before.timer_interrupts) / machine_s;
    figures.context_switches_per_s =
        static_cast<double>(machine_after.context_switches - machine_before.context_switches) / machine_s;
    std::uint64_t cpu_ns = 0;
    std::uint64_t polls = 0;
    for (int i = 0; i < count; ++i) {
        Idle_Figures spent;
        if (!read_exactly(results[0], &spent, sizeof spent) || spent.elapsed_ns == 0) std::abort();
        figures.cpu_share += static_cast<double>(spent.cpu_ns) / static_cast<double>(spent.elapsed_ns);
        figures.wakeups_per_s += static_cast<double>(spent.switches) * 1e9 / static_cast<double>(spent.elapsed_ns);
        cpu_ns += spent.cpu_ns;
        polls += spent.polls;
    }
    figures.cpu_us_per_poll = polls == 0 ? 0.0 : static_cast<double>(cpu_ns) / 1000.0 / static_cast<double>(polls);
    for (const pid_t child : children) ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(results[0]);
    return figures;
}

// The counts of the idle-host comparison; EBBWATCH_BENCH_IDLE_COUNTS (e.g. "1,100") narrows them.
std::vector<int> idle_counts() {
    std::vector<int> counts{1, 100, 500};
    if (const char* given = std::getenv("EBBWATCH_BENCH_IDLE_COUNTS")) {
        counts.clear();
        std::istringstream list(given);
        for (std::string item; std::getline(list, item, ',');) {
            const int count = std::atoi(item.c_str());
            if (count > 0) counts.push_back(count);
        }
    }
    return counts;
}

// 1, 100 and 500 idle hosts, on the grid and off it, beside as many bare loops, and 100 hosts under
// a v1 limit (root needed), on the grid and off it: rounds of one window each, in shuffled order,
// with a window of no process at all in each round.
void compare_idle_hosts() {
    constexpr std::chrono::milliseconds kWindow{2000};
    constexpr int kRounds = 3;
    constexpr int kLimitedHosts = 100;
    const Limited_Cgroup limited;
    idle_limit = &limited;
    struct Row {
        int count;
        Idle_Kind kind;
        std::vector<Window_Figures> rounds;
    };
    std::vector<Row> rows{{0, Idle_Kind::none, {}}};
    for (const int count : idle_counts()) {
        for (const Idle_Kind kind : {Idle_Kind::host, Idle_Kind::host_off_grid, Idle_Kind::bare_loop})
            rows.push_back(Row{count, kind, {}});
    }
    if (limited.ready()) {
        rows.push_back(Row{kLimitedHosts, Idle_Kind::limited_host, {}});
        rows.push_back(Row{kLimitedHosts, Idle_Kind::limited_host_off_grid, {}});
    }
    std::mt19937 random(std::random_device{}());
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (int round = 0; round < kRounds; ++round) {
        std::shuffle(order.begin(), order.end(), random);
        for (const std::size_t i : order) rows[i].rounds.push_back(idle_window(rows[i].kind, rows[i].count, kWindow));
    }
    double load[3] = {};
    ::getloadavg(load, 3);
    std::printf(
        "\nIdle hosts (a watch, memory far from low, an alarm function registered), on the shared poll\n"
        "grid and off it, beside as many processes running a bare 10 ms clock_nanosleep loop: the\n"
        "machine's timer interrupts (LOC) and context switches a second, and the processes' CPU share of\n"
        "one core, wake-ups a second and CPU per poll (median of %d rounds of %lld ms, in shuffled\n"
        "order; load average %.2f at the end).\n",
        kRounds, static_cast<long long>(kWindow.count()), load[0]);
    std::printf("  %-38s %10s %10s %10s %10s %10s\n", "processes", "timer irq/s", "ctxt/s", "CPU share",
                "wake-ups/s", "us/poll");
    const auto median_of = [](const std::vector<Window_Figures>& rounds, double Window_Figures::*field) {
        std::vector<double> values;
        for (const Window_Figures& figures : rounds) values.push_back(figures.*field);
        return median(values);
    };
    for (const Row& row : rows) {
        const std::string plural = row.count == 1 ? "" : "s";
        std::string name = std::to_string(row.count);
        switch (row.kind) {
            case Idle_Kind::none: name = "none (the machine alone)"; break;
            case Idle_Kind::host: name += " idle host" + plural + ", grid"; break;
            case Idle_Kind::host_off_grid: name += " idle host" + plural + ", off the grid"; break;
            case Idle_Kind::limited_host: name += " hosts under a v1 limit, grid"; break;
            case Idle_Kind::limited_host_off_grid: name += " hosts under a v1 limit, off the grid"; break;
            case Idle_Kind::bare_loop: name += " bare loop" + plural; break;
        }
        std::printf("  %-38s %10.0f %10.0f %9.2f%% %10.0f %10.1f\n", name.c_str(),
                    median_of(row.rounds, &Window_Figures::timer_interrupts_per_s),
                    median_of(row.rounds, &Window_Figures::context_switches_per_s),
                    100 * median_of(row.rounds, &Window_Figures::cpu_share),
                    median_of(row.rounds, &Window_Figures::wakeups_per_s),
                    median_of(row.rounds, &Window_Figures::cpu_us_per_poll));
    }
    if (!limited.ready()) std::printf("  (no hosts under a v1 limit: %s)\n", limited.why_not.c_str());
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
