// The built libEbbwatch.so: its dynamic symbols, its SONAME and its exported functions.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ebbwatch/ebbwatch.h"

// ThreadSanitizer ends a child of a multi-threaded fork that starts a thread, unless told not to;
// the child here must start one. Ignored without ThreadSanitizer.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }

namespace {

struct Dynamic_Table {
    std::set<std::string> defined_symbols;
    std::string soname;
};

// Reads the defined global symbols of .dynsym and DT_SONAME from a 64-bit ELF file.
Dynamic_Table read_dynamic_table(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Dynamic_Table table;
    if (bytes.size() < sizeof(Elf64_Ehdr)) return table;
    Elf64_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return table;
    auto section = [&](std::size_t index) {
        Elf64_Shdr shdr;
        std::memcpy(&shdr, bytes.data() + header.e_shoff + index * header.e_shentsize, sizeof shdr);
        return shdr;
    };
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr shdr = section(i);
        const Elf64_Shdr strings = section(shdr.sh_link);
        const char* names = bytes.data() + strings.sh_offset;
        if (shdr.sh_type == SHT_DYNSYM) {
            for (std::size_t at = shdr.sh_offset + shdr.sh_entsize; at < shdr.sh_offset + shdr.sh_size;
                 at += shdr.sh_entsize) {
                Elf64_Sym symbol;
                std::memcpy(&symbol, bytes.data() + at, sizeof symbol);
                const unsigned binding = ELF64_ST_BIND(symbol.st_info);
                if (symbol.st_shndx != SHN_UNDEF && (binding == STB_GLOBAL || binding == STB_WEAK)) {
                    table.defined_symbols.insert(names + symbol.st_name);
                }
            }
        } else if (shdr.sh_type == SHT_DYNAMIC) {
            for (std::size_t at = shdr.sh_offset; at < shdr.sh_offset + shdr.sh_size; at += sizeof(Elf64_Dyn)) {
                Elf64_Dyn entry;
                std::memcpy(&entry, bytes.data() + at, sizeof entry);
                if (entry.d_tag == DT_SONAME) table.soname = names + entry.d_un.d_val;
            }
        }
    }
    return table;
}

TEST(Shared_Library, ExportsTheThreeFunctionsAndNothingElse) {
    const Dynamic_Table table = read_dynamic_table(EBBWATCH_LIBRARY_PATH);
    EXPECT_EQ(table.defined_symbols,
              (std::set<std::string>{"entrance", "set_call_back_alarm_function", "terminate_ebbwatch"}));
    EXPECT_EQ(table.soname, "libEbbwatch.so.2");
}

TEST(Shared_Library, ResultsFollowTheWatchsState) {
    EXPECT_FALSE(set_call_back_alarm_function(nullptr));
    EXPECT_FALSE(terminate_ebbwatch());
    ASSERT_EQ(entrance(), 0);
    EXPECT_EQ(entrance(), 0);
    EXPECT_TRUE(set_call_back_alarm_function(nullptr));
    EXPECT_TRUE(terminate_ebbwatch());
    EXPECT_FALSE(terminate_ebbwatch());
    EXPECT_FALSE(set_call_back_alarm_function(nullptr));
}

// The ids of the process's threads.
std::set<std::string> thread_ids() {
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ids.insert(entry.path().filename().string());
    }
    return ids;
}

// True while the thread is blocked in its wait between polls (a sleep, or epoll_wait on the probe's
// watch), as /proc/self/task/ID/syscall shows it.
bool is_asleep(const std::string& thread_id) {
    std::ifstream in("/proc/self/task/" + thread_id + "/syscall");
    long call = -1;
    return static_cast<bool>(in >> call) &&
           (call == SYS_clock_nanosleep || call == SYS_nanosleep || call == SYS_epoll_wait || call == SYS_epoll_pwait);
}

// A forked child's view of the watch, checked step by step in the child, which exits with the
// number of the first step that went wrong (0 when none did). The text of each step is what its
// failure means.
constexpr const char* kForkedChildFailures[] = {
    nullptr,
    "set_call_back_alarm_function in the child found the parent's worker",
    "terminate_ebbwatch in the child found the parent's worker",
    "entrance in the child failed",
    "terminate_ebbwatch in the child found no watch after the child's own entrance",
};

// Child side; returns the exit code described above. terminate_ebbwatch returns true only once a
// thread has ended the worker's loop, so the last step proves that the child's entrance started one.
int check_watch_in_forked_child() {
    if (set_call_back_alarm_function(nullptr)) return 1;
    if (terminate_ebbwatch()) return 2;
    if (entrance() != 0) return 3;
    if (!terminate_ebbwatch()) return 4;
    return 0;
}

// A child whose terminate_ebbwatch waits for a thread it does not have would hang: its alarm signal
// ends it instead. The whole child needs a few tens of milliseconds.
constexpr unsigned kForkedChildDeadline_s = 20;

TEST(Shared_Library, ForkedChildForgetsTheParentsWatchAndCanStartItsOwn) {
    const std::set<std::string> threads_before = thread_ids();
    ASSERT_EQ(entrance(), 0);
    ASSERT_TRUE(set_call_back_alarm_function(nullptr));

    // The fork waits until the worker sleeps in its loop, where, without an alarm function, it holds
    // no lock. While a thread starts, the sanitizers' run-times (GCC 12's) take their allocator's
    // locks, and a fork then would leave them held in the child, whose own thread start would hang.
    std::string worker_id;
    for (const std::string& id : thread_ids()) {
        if (!threads_before.contains(id)) worker_id = id;
    }
    ASSERT_FALSE(worker_id.empty()) << "no new thread after entrance";
    const auto asleep_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kForkedChildDeadline_s);
    while (!is_asleep(worker_id)) {
        ASSERT_LT(std::chrono::steady_clock::now(), asleep_deadline) << "the worker was never seen asleep";
        std::this_thread::yield();
    }

    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_NE(child, -1) << "fork failed";
    if (child == 0) {
        alarm(kForkedChildDeadline_s);
        _exit(check_watch_in_forked_child());
    }
    int status = 0;
    pid_t waited = -1;
    do {
        waited = waitpid(child, &status, 0);
    } while (waited == -1 && errno == EINTR);
    ASSERT_EQ(waited, child);
    if (WIFSIGNALED(status)) {
        ADD_FAILURE() << "the child was ended by signal " << WTERMSIG(status)
                      << (WTERMSIG(status) == SIGALRM ? " after hanging for " : " within ") << kForkedChildDeadline_s
                      << " s";
    } else {
        ASSERT_TRUE(WIFEXITED(status));
        const int failed_step = WEXITSTATUS(status);
        ASSERT_LT(static_cast<std::size_t>(failed_step), std::size(kForkedChildFailures)) << "exit code " << failed_step;
        EXPECT_EQ(failed_step, 0) << kForkedChildFailures[failed_step];
    }

    // The parent's watch is untouched.
    EXPECT_TRUE(set_call_back_alarm_function(nullptr));
    EXPECT_TRUE(terminate_ebbwatch());
    EXPECT_FALSE(terminate_ebbwatch());
}

}  // namespace
