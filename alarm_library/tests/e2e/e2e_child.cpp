// Takes memory step by step until the real library's alarm fires, then reports what it took; or
// first reads a file again and again and sits idle, counting the alarms that came meanwhile.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "alarm_latch.h"
#include "ebbwatch/ebbwatch.h"

namespace {

namespace Alarm_Latch = Corvale::Testing::Alarm_Latch;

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
    if (entrance() != 0 || !set_call_back_alarm_function(&count_and_latch_alarm)) return 3;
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
        // A few polls' time for the alarm to come before the next step.
        if (Alarm_Latch::wait_for(std::chrono::milliseconds(60))) break;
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
