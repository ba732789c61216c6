// Holds a set amount of memory under the real library's watch and reports when the alarm comes.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alarm_latch.h"
#include "ebbwatch/ebbwatch.h"

namespace {

namespace Alarm_Latch = Corvale::Testing::Alarm_Latch;

// Room for a few of the worker's 10 ms polls to see the memory held before "HOLDING" is printed.
constexpr std::chrono::milliseconds kFirstPolls_ms{100};

}  // namespace

// Usage: ebbwatch_e2e_holder HOLD_BYTES. Takes HOLD_BYTES, starts the watch and, after a few polls,
// prints "HOLDING <bytes>", or "ALARM <bytes>" when the alarm has already come. It then waits for
// the alarm, prints "ALARM <bytes>" when it comes and waits for its standard input to close, so
// the caller can read the figures while nothing changes.
int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::size_t hold_bytes = std::strtoull(argv[1], nullptr, 10);
    char* held = static_cast<char*>(std::malloc(hold_bytes));
    if (held == nullptr) return 4;
    std::memset(held, 1, hold_bytes);
    if (entrance() != 0 || !set_call_back_alarm_function(&Alarm_Latch::on_alarm)) return 3;

    if (!Alarm_Latch::wait_for(kFirstPolls_ms)) {
        std::printf("HOLDING %zu\n", hold_bytes);
        std::fflush(stdout);
        Alarm_Latch::wait();
    }
    std::printf("ALARM %zu\n", hold_bytes);
    std::fflush(stdout);
    char ignored[64];
    while (read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
    }
    terminate_ebbwatch();
    std::free(held);
    return 0;
}
