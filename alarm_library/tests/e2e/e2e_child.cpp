// Takes memory step by step until the real library's alarm fires, then reports what it took.
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "alarm_latch.h"
#include "ebbwatch/ebbwatch.h"

namespace {

namespace Alarm_Latch = Corvale::Testing::Alarm_Latch;

}  // namespace

// Usage: ebbwatch_e2e_child STEP_BYTES MAX_BYTES. Prints "ALARM <bytes taken>" and waits for its
// standard input to close, so the caller can read the figures while nothing changes.
int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::size_t step_bytes = std::strtoull(argv[1], nullptr, 10);
    const std::size_t max_bytes = std::strtoull(argv[2], nullptr, 10);
    // No transparent huge pages for the steps: khugepaged, collapsing a range of them, charges the
    // huge page to the cgroup before it frees the pages it copies, and a fault can take a whole huge
    // page at once. With 16 KiB pages a huge page is 32 MiB, eight steps: for as long as a collapse
    // copies (long under emulation) the cgroup holds that much more than the child took, and the
    // alarm, right about the figures of that moment, came 30 MB before the child's own steps reached
    // the threshold. Kernels before 3.15 have no such setting, and no collapse to disable with it.
    static_cast<void>(::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0));
    if (entrance() != 0 || !set_call_back_alarm_function(&Alarm_Latch::on_alarm)) return 3;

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
