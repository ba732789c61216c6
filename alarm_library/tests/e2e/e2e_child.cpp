// Takes memory step by step until the real library's alarm fires, then reports what it took; or
// first reads a file again and again and sits idle, counting the alarms that came meanwhile.
#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alarm_latch.h"
#include "ebbwatch/ebbwatch.h"

namespace {

namespace Alarm_Latch = Corvale::Testing::Alarm_Latch;

// How long to wait for the alarm after a step where the worker's polls cannot be counted: a few
// polls' time on an idle machine.
constexpr std::chrono::milliseconds kStepWait_ms{60};
// How often the worker's sleeps are counted while the alarm is awaited.
constexpr std::chrono::milliseconds kSleepCheck_ms{2};
// The worker's sleeps after a step before the next one: the poll between the first two began after
// the step, and one more covers a sleep that was no poll's end (the worker blocking on the latch's
// mutex as it raises the alarm).
constexpr long kSleepsPerStep = 3;

std::set<std::string> thread_ids() {
    std::set<std::string> ids;
    DIR* const tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return ids;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] != '.') ids.insert(entry->d_name);
    }
    ::closedir(tasks);
    return ids;
}

// The times the thread has gone to sleep (voluntary_ctxt_switches in its status); -1 when it
// cannot be read, as once the thread has ended.
long sleeps_of(const std::string& thread_id) {
    std::ifstream status("/proc/self/task/" + thread_id + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::strtol(line.c_str() + 24, nullptr, 10);
    }
    return -1;
}

// True once the alarm has come after a step, false when the worker has polled after the step
// without raising it. The worker (empty: not found) sleeps 10 ms between polls, so its sleeps
// count its polls: on a loaded machine, an emulated one most of all, a fixed wait may see no poll
// at all, and the child would take another step before the alarm for this one came.
bool alarm_after_step(const std::string& worker) {
    const long before = worker.empty() ? -1 : sleeps_of(worker);
    if (before < 0) return Alarm_Latch::wait_for(kStepWait_ms);
    for (;;) {
        if (Alarm_Latch::wait_for(kSleepCheck_ms)) return true;
        const long now = sleeps_of(worker);
        if (now < 0 || now >= before + kSleepsPerStep)
            return Alarm_Latch::wait_for(std::chrono::milliseconds(0));
    }
}

std::atomic<unsigned> alarm_count{0};

void count_and_latch_alarm() {
    alarm_count.fetch_add(1, std::memory_order_relaxed);
    Alarm_Latch::on_alarm();
}

// Reads the file whole, passes times; false when it cannot be read.
bool read_file(const char* path, int passes) {
    static char buffer[1 << 20];
    for (int pass = 0; pass < passes; ++pass) {
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        ssize_t got = 0;
        while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        }
        close(fd);
        if (got < 0) return false;
    }
    return true;
}

}  // namespace

// Usage: ebbwatch_e2e_child STEP_BYTES MAX_BYTES [FILE PASSES IDLE_MS]. With a file, first reads
// it PASSES times, sits idle IDLE_MS and prints "HOT <alarms while reading> <alarms while idle>".
// Prints "ALARM <bytes taken>" and waits for its standard input to close, so the caller can read
// the figures while nothing changes.
int main(int argc, char** argv) {
    if (argc != 3 && argc != 6) return 2;
    const std::size_t step_bytes = std::strtoull(argv[1], nullptr, 10);
    const std::size_t max_bytes = std::strtoull(argv[2], nullptr, 10);
    // No transparent huge pages for the steps: khugepaged, collapsing a range of them, charges the
    // huge page to the cgroup before it frees the pages it copies, and a fault can take a whole huge
    // page at once. With 16 KiB pages a huge page is 32 MiB, eight steps: for as long as a collapse
    // copies (long under emulation) the cgroup holds that much more than the child took, and the
    // alarm, right about the figures of that moment, came 30 MB before the child's own steps reached
    // the threshold. Kernels before 3.15 have no such setting, and no collapse to disable with it.
    static_cast<void>(::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0));
    const std::set<std::string> threads_before = thread_ids();
    if (entrance() != 0 || !set_call_back_alarm_function(&count_and_latch_alarm)) return 3;
    // The watch's worker: the one thread entrance started; none where that cannot be told.
    std::vector<std::string> started;
    for (const std::string& id : thread_ids()) {
        if (threads_before.count(id) == 0) started.push_back(id);
    }
    const std::string worker = started.size() == 1 ? started.front() : std::string();
    if (argc == 6) {
        if (!read_file(argv[3], std::atoi(argv[4]))) return 6;
        const unsigned while_reading = alarm_count.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[5])));
        std::printf("HOT %u %u\n", while_reading, alarm_count.load() - while_reading);
        std::fflush(stdout);
        std::lock_guard lock(Alarm_Latch::mutex);
        Alarm_Latch::alarmed = false;
    }

    std::vector<char*> blocks;
    std::size_t taken_bytes = 0;
    for (;;) {
        char* block = static_cast<char*>(std::malloc(step_bytes));
        if (block == nullptr) return 4;
        std::memset(block, 1, step_bytes);
        blocks.push_back(block);
        taken_bytes += step_bytes;
        if (alarm_after_step(worker)) break;
        if (taken_bytes >= max_bytes) {
            std::printf("NO ALARM %zu\n", taken_bytes);
            return 5;
        }
    }
    std::printf("ALARM %zu\n", taken_bytes);
    std::fflush(stdout);
    char ignored[64];
    while (read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
    }
    terminate_ebbwatch();
    for (char* block : blocks) std::free(block);
    return 0;
}
