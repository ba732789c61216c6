// The built libEbbwatch.so: its dynamic symbols, its SONAME and its exported functions.
#include <elf.h>
#include <gtest/gtest.h>
#include <sched.h>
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
#include "user_emulation.h"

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
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        return table;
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
            for (std::size_t at = shdr.sh_offset; at < shdr.sh_offset + shdr.sh_size;
                 at += sizeof(Elf64_Dyn)) {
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

// True while the thread is blocked in its wait between polls (the futex wait a stop cuts short, or a
// sleep where a sandbox refuses it), as /proc/self/task/ID/syscall shows it.
bool is_asleep(const std::string& thread_id) {
    std::ifstream in("/proc/self/task/" + thread_id + "/syscall");
    long call = -1;
    if (!(in >> call)) return false;
    return call == SYS_futex || call == SYS_clock_nanosleep || call == SYS_nanosleep || call == SYS_ppoll;
}

// The id of a thread of the process that is not among before; empty when there is none.
std::string new_thread_id(const std::set<std::string>& before) {
    for (const std::string& id : thread_ids()) {
        if (!before.contains(id)) return id;
    }
    return {};
}

// A child whose terminate_ebbwatch waits for a thread it does not have would hang: its alarm signal
// ends it instead. The whole child needs a few tens of milliseconds.
constexpr unsigned kForkedChildDeadline_s = 20;

// Waits until the worker whose thread is thread_id sleeps in its loop; false when it is not seen
// asleep within kForkedChildDeadline_s. A fork must wait for this: while a thread starts, the
// sanitizers' run-times (GCC 12's) take their allocator's locks, and a fork then would leave them
// held in the child, whose own thread start would hang. Asleep without an alarm function, the
// worker holds no lock.
bool seen_asleep(const std::string& thread_id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kForkedChildDeadline_s);
    while (!is_asleep(thread_id)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// The wait status of the child, once it has ended; -1 when it cannot be waited for.
int wait_status(pid_t child) {
    int status = 0;
    pid_t waited = -1;
    do {
        waited = waitpid(child, &status, 0);
    } while (waited == -1 && errno == EINTR);
    return waited == child ? status : -1;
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

TEST(Shared_Library, ForkedChildForgetsTheParentsWatchAndCanStartItsOwn) {
    // The worker is seen asleep through the kernel's view of its system call.
    const std::string unseen = Corvale::Testing::syscall_numbers_unseen();
    if (!unseen.empty()) GTEST_SKIP() << unseen;
    const std::set<std::string> threads_before = thread_ids();
    ASSERT_EQ(entrance(), 0);
    ASSERT_TRUE(set_call_back_alarm_function(nullptr));

    const std::string worker_id = new_thread_id(threads_before);
    ASSERT_FALSE(worker_id.empty()) << "no new thread after entrance";
    ASSERT_TRUE(seen_asleep(worker_id)) << "the worker was never seen asleep";

    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_NE(child, -1) << "fork failed";
    if (child == 0) {
        alarm(kForkedChildDeadline_s);
        _exit(check_watch_in_forked_child());
    }
    const int status = wait_status(child);
    ASSERT_NE(status, -1) << "the child could not be waited for";
    if (WIFSIGNALED(status)) {
        ADD_FAILURE() << "the child was ended by signal " << WTERMSIG(status)
                      << (WTERMSIG(status) == SIGALRM ? " after hanging for " : " within ")
                      << kForkedChildDeadline_s << " s";
    } else {
        ASSERT_TRUE(WIFEXITED(status));
        const int failed_step = WEXITSTATUS(status);
        ASSERT_LT(static_cast<std::size_t>(failed_step), std::size(kForkedChildFailures))
            << "exit code " << failed_step;
        EXPECT_EQ(failed_step, 0) << kForkedChildFailures[failed_step];
    }

    // The parent's watch is untouched.
    EXPECT_TRUE(set_call_back_alarm_function(nullptr));
    EXPECT_TRUE(terminate_ebbwatch());
    EXPECT_FALSE(terminate_ebbwatch());
}

// The pid-namespace run: a host that is pid 1 of its pid namespace watches and forks a child into
// a new pid namespace, where the child is pid 1 too, as `unshare -p -f` makes them. Each process
// exits with the number of the first thing that went wrong; 1 to 4 are kForkedChildFailures'.
constexpr int kFirstNamespaceFailure = 10;
constexpr const char* kNamespaceFailures[] = {
    "the host was not pid 1 of its namespace",
    "entrance in the host failed",
    "the host's worker was never seen asleep",
    "the host could not fork a child into a new pid namespace",
    "the child was not pid 1 of its namespace",
    "the child hung, and its alarm ended it",
    "the host's own watch did not survive its child's calls",
    "the host hung, and its parent ended it",
};
enum Namespace_Failure {
    host_not_pid_1 = kFirstNamespaceFailure,
    host_entrance_failed,
    host_worker_not_asleep,
    child_not_forked,
    child_not_pid_1,
    child_hung,
    host_watch_lost,
    host_hung,
};
static_assert(host_hung - kFirstNamespaceFailure + 1 == std::size(kNamespaceFailures));
// No pid namespace could be made here.
constexpr int kNoPidNamespace = 77;

// The host, pid 1 of its namespace; returns its exit code.
int run_pid_namespace_host() {
    if (getpid() != 1) return host_not_pid_1;
    const std::set<std::string> threads_before = thread_ids();
    if (entrance() != 0) return host_entrance_failed;
    if (!seen_asleep(new_thread_id(threads_before))) return host_worker_not_asleep;
    std::fflush(nullptr);
    if (unshare(CLONE_NEWPID) != 0) return child_not_forked;
    const pid_t child = fork();
    if (child == -1) return child_not_forked;
    if (child == 0) {
        if (getpid() != 1) _exit(child_not_pid_1);
        // The init of a pid namespace takes only the signals it handles.
        signal(SIGALRM, [](int) { _exit(child_hung); });
        alarm(kForkedChildDeadline_s);
        _exit(check_watch_in_forked_child());
    }
    const int status = wait_status(child);
    if (status == -1 || !WIFEXITED(status)) return child_hung;
    if (WEXITSTATUS(status) != 0) return WEXITSTATUS(status);
    if (!set_call_back_alarm_function(nullptr) || !terminate_ebbwatch()) return host_watch_lost;
    return 0;
}

// The host's process id, for the alarm handler of the process that made its namespace.
volatile sig_atomic_t namespace_host = 0;

// Makes a pid namespace (with a user namespace where that is what permits it), runs the host in it
// and returns the host's exit code, or kNoPidNamespace.
int make_pid_namespace_and_run_host() {
    if (unshare(CLONE_NEWPID) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) {
        std::fprintf(stderr, "unshare(CLONE_NEWPID): %s\n", std::strerror(errno));
        return kNoPidNamespace;
    }
    const pid_t host = fork();
    if (host == -1) return kNoPidNamespace;
    if (host == 0) _exit(run_pid_namespace_host());
    namespace_host = host;
    // A signal from outside its namespace ends the host, and with it every process in the namespace.
    signal(SIGALRM, [](int) { kill(namespace_host, SIGKILL); });
    alarm(2 * kForkedChildDeadline_s);
    const int status = wait_status(host);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : host_hung;
}

TEST(Shared_Library, ChildInANewPidNamespaceForgetsTheWatchOfAHostWithItsProcessId) {
    const std::string unseen = Corvale::Testing::syscall_numbers_unseen();
    if (!unseen.empty()) GTEST_SKIP() << unseen;
    std::fflush(nullptr);
    const pid_t maker = fork();
    ASSERT_NE(maker, -1) << "fork failed";
    if (maker == 0) _exit(make_pid_namespace_and_run_host());
    const int status = wait_status(maker);
    ASSERT_TRUE(status != -1 && WIFEXITED(status)) << "the namespace's maker ended abnormally";
    const int failure = WEXITSTATUS(status);
    if (failure == kNoPidNamespace) {
        GTEST_SKIP()
            << "no pid namespace can be made here: unshare(CLONE_NEWPID) needs CAP_SYS_ADMIN or a user "
               "namespace (the maker's message is above)";
    }
    if (failure >= kFirstNamespaceFailure && failure <= host_hung) {
        FAIL() << kNamespaceFailures[failure - kFirstNamespaceFailure];
    }
    ASSERT_LT(static_cast<std::size_t>(failure), std::size(kForkedChildFailures)) << "exit code " << failure;
    EXPECT_EQ(failure, 0) << kForkedChildFailures[failure];
}

}  // namespace
