// The library's Windows platform layer on its own: memory figures, thread start, main module, and
// the diagnostic line on a redirected standard output.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <optional>
#include <string>

#include "library_harness.h"
#include "platform.h"

namespace ebbwatch_test {
namespace {

namespace Platform = Corvale::Platform;

TEST(Windows_Platform, MemoryProbeReadsTheMachinesFigures) {
    const auto probe = Platform::open_memory_probe();
    ASSERT_NE(probe, nullptr);
    const std::optional<Platform::Memory_Sample> sample = probe->read();
    ASSERT_TRUE(sample.has_value());
    std::printf("installed %llu bytes, available %llu bytes\n",
                static_cast<unsigned long long>(sample->installed_bytes),
                static_cast<unsigned long long>(sample->available_bytes));
    // The real figures differ from machine to machine, so only what must hold on each is checked.
    EXPECT_GT(sample->installed_bytes, 0u);
    EXPECT_LE(sample->available_bytes, sample->installed_bytes);
}

TEST(Windows_Platform, DetachedThreadRunsProcWithItsArgument) {
    Event_Counter ran;
    // The lambda captures nothing and reaches the counter only through its argument, so a raise
    // proves that the argument arrived.
    Platform::Thread_Start start{[](void* counter) { static_cast<Event_Counter*>(counter)->raise(); },
                                       &ran, {}};
    const std::uintptr_t handle = Platform::start_detached_thread(start, 0);
    ASSERT_NE(handle, Platform::kThreadStartFailed);
    EXPECT_NE(handle, 0u);
    EXPECT_TRUE(ran.wait_for(1));
}

// What a worker thread sees of itself after prepare_worker_thread, started from a thread at the
// idle priority: its priority normal, its description the worker's name where the system has
// descriptions.
struct Worker_View {
    Event_Counter seen;
    // The value GetThreadPriority returns on failure, so a field that was never filled in cannot
    // pass for normal priority.
    int priority = THREAD_PRIORITY_ERROR_RETURN;
    std::wstring description;
    bool has_descriptions = false;
};

// Runs on the new thread and only records what it sees; the test's own thread does the checking
// once seen is raised.
void look_at_worker_thread(void* view_cell) {
    auto* view = static_cast<Worker_View*>(view_cell);
    Platform::prepare_worker_thread();
    view->priority = GetThreadPriority(GetCurrentThread());
    using Get_Thread_Description = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    // Looked up at run time because older Windows versions lack the function, and a direct import
    // would keep the test program from starting there.
    const auto get_description = reinterpret_cast<Get_Thread_Description>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    PWSTR description = nullptr;
    // If the function is absent or fails, has_descriptions stays false and the test leaves out the
    // name check.
    if (get_description != nullptr && SUCCEEDED(get_description(GetCurrentThread(), &description))) {
        view->has_descriptions = true;
        view->description = description;
        // GetThreadDescription allocates the string and leaves it to the caller to free, so it is
        // copied first.
        LocalFree(description);
    }
    // Must come last: the test reads the other fields, which have no lock of their own, after
    // waiting for this raise.
    view->seen.raise();
}

TEST(Windows_Platform, WorkerThreadHasNormalPriorityAndItsName) {
    Worker_View view;
    Platform::Thread_Start start{&look_at_worker_thread, &view, {}};
    const int starters_priority = GetThreadPriority(GetCurrentThread());
    // With the starter at idle priority, a worker left at its starter's priority would be told
    // apart from one set to normal.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE);
    const std::uintptr_t handle = Platform::start_detached_thread(start, 0);
    // Restored before the first ASSERT, which returns from the test on failure and would leave
    // this thread idle for the tests after it.
    SetThreadPriority(GetCurrentThread(), starters_priority);
    ASSERT_NE(handle, Platform::kThreadStartFailed);
    ASSERT_TRUE(view.seen.wait_for(1));
    // The raise comes from inside the thread's procedure, so the thread may still be running here;
    // this waits for its end before the handle is given up.
    Platform::wait_for_thread_end(handle, 1000);
    Platform::forget_thread(handle);
    EXPECT_EQ(view.priority, THREAD_PRIORITY_NORMAL);
    if (view.has_descriptions) {
        EXPECT_EQ(view.description, Platform::kWorkerThreadNameWide);
    }
}

TEST(Windows_Platform, MainModuleIsAvailable) { EXPECT_TRUE(Platform::main_module_available()); }

constexpr std::uint64_t kHour_ns = 3'600'000'000'000;
constexpr std::uint64_t kShortWait_ns = 2'000'000;

// Returns a value, so it cannot use ASSERT macros; ADD_FAILURE marks the test failed and the
// caller goes on with 0.
std::uint64_t now_ns() {
    const std::optional<std::uint64_t> now = Platform::monotonic_now_ns();
    if (!now) ADD_FAILURE() << "the interrupt time cannot be read";
    return now.value_or(0);
}

// The wait to an absolute deadline through the coalescable timer: never back before the deadline,
// and cut short by a raise.
TEST(Windows_Wake_Flag_Deadline, TimesOutNoEarlierThanTheDeadline) {
    // One flag serves all the waits, so a wait that timed out must leave it fit for the next.
    Platform::Wake_Flag flag;
    for (int wait = 0; wait < 3; ++wait) {
        // The deadline is an absolute time on the clock that now_ns reads, 2 ms ahead, so the same
        // clock can judge the return exactly.
        const std::uint64_t deadline_ns = now_ns() + kShortWait_ns;
        EXPECT_EQ(flag.wait_until_ns(deadline_ns), Platform::Wait_Outcome::timed_out);
        EXPECT_GE(now_ns(), deadline_ns);
    }
    // A deadline long past must time out, not block.
    EXPECT_EQ(flag.wait_until_ns(0), Platform::Wait_Outcome::timed_out);
}

TEST(Windows_Wake_Flag_Deadline, RaiseCutsAnHoursWaitShort) {
    Platform::Wake_Flag flag;
    auto outcome = std::async(std::launch::async, [&] { return flag.wait_until_ns(now_ns() + kHour_ns); });
    // Nothing makes this wait for the other thread, so the raise may come before the wait begins.
    // The flag has to remember it for the outcome to be raised in either order.
    flag.raise();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the raise did not end the wait";
    EXPECT_EQ(outcome.get(), Platform::Wait_Outcome::raised);
}

// Points the C run-time's descriptor 1, and with it the process's standard output handle, at a
// temporary file while it lives, with the C stream fully buffered so that an unflushed write stays
// in the stream's buffer.
class Redirected_Stdout {
  public:
    // The order matters: text already buffered is flushed to the old destination, and descriptor 1
    // is duplicated before _dup2 replaces it, so the destructor can put it back.
    Redirected_Stdout() {
        std::fflush(stdout);
        saved_descriptor = _dup(1);
        wchar_t folder[MAX_PATH + 1];
        GetTempPathW(MAX_PATH + 1, folder);
        GetTempFileNameW(folder, L"ebw", 0, path);
        // Binary mode keeps each newline a single byte; text mode would write a carriage return
        // before it and the expected bytes would not match.
        const int descriptor = _wopen(path, _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY, 0600);
        _dup2(descriptor, 1);
        _close(descriptor);
        // The host texts are far shorter than 4096 bytes, so they stay in the buffer until
        // something flushes them. That is what lets the test see whether the line overtakes them.
        std::setvbuf(stdout, nullptr, _IOFBF, 4096);
    }
    Redirected_Stdout(const Redirected_Stdout&) = delete;
    Redirected_Stdout& operator=(const Redirected_Stdout&) = delete;
    // Flushes while descriptor 1 still leads to the temporary file, so leftovers do not reach the
    // real output. Restoring the descriptor closes the file, which has to happen before it can be
    // deleted.
    ~Redirected_Stdout() {
        std::fflush(stdout);
        _dup2(saved_descriptor, 1);
        _close(saved_descriptor);
        DeleteFileW(path);
    }
    // Reads through a separate stream from the start of the file, so the write position of
    // descriptor 1 does not move. The result is empty if the file cannot be opened.
    std::string contents() {
        std::fflush(stdout);
        std::string bytes;
        if (FILE* file = _wfopen(path, L"rb")) {
            char chunk[512];
            for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
                bytes.append(chunk, got);
            std::fclose(file);
        }
        return bytes;
    }

  private:
    int saved_descriptor = -1;
    wchar_t path[MAX_PATH + 1]{};
};

struct Console_Line_Case {
    const char* name;
    const char* host_text;  // written by the host through the C stream and left buffered
    std::wstring line;
    std::string expected_bytes;
};

class Windows_Console_Line : public ::testing::TestWithParam<Console_Line_Case> {};

TEST_P(Windows_Console_Line, GoesAfterTheHostsBufferedTextAsUtf8) {
    const Console_Line_Case& example = GetParam();
    // Declared outside the block so that the comparison runs after standard output is restored; a
    // failure message printed inside would go to the temporary file.
    std::string bytes;
    {
        Redirected_Stdout redirected;
        std::fputs(example.host_text, stdout);
        Platform::write_console_line(example.line.c_str());
        // This flushes the C stream too, so host text that was still buffered when the line was
        // written would show up after it and fail the comparison.
        bytes = redirected.contents();
    }
    EXPECT_EQ(bytes, example.expected_bytes);
}

// The cases cover two-, three- and four-byte UTF-8 sequences and lines longer than one chunk. In
// the surrogate case 127 letters fill units 0 to 126, so the high half is unit 127 and the low
// half opens the next chunk. The long line has 1001 units: seven chunks of 128 make 896, and 105
// are left for an eighth.
INSTANTIATE_TEST_SUITE_P(
    Lines, Windows_Console_Line,
    ::testing::Values(
        Console_Line_Case{"ascii", "", L"Failed to retrieve memory status.\n",
                          "Failed to retrieve memory status.\n"},
        Console_Line_Case{"after_buffered_host_text", "host text, ", L"then the line\n",
                          "host text, then the line\n"},
        Console_Line_Case{"non_ascii", "", L"caf\u00e9 \u20ac \U0001F600\n",
                          "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\n"},
        // The high half of the surrogate pair falls last in the first 128-unit chunk.
        Console_Line_Case{"surrogate_pair_across_chunks", "", std::wstring(127, L'x') + L"\U0001F600\n",
                          std::string(127, 'x') + "\xf0\x9f\x98\x80\n"},
        Console_Line_Case{"long_line", "", std::wstring(1000, L'y') + L"\n", std::string(1000, 'y') + "\n"}),
    [](const ::testing::TestParamInfo<Console_Line_Case>& example) {
        // Becomes part of the test's name, so case names must be unique and use only letters,
        // digits and underscores.
        return std::string(example.param.name);
    });

}  // namespace
}  // namespace ebbwatch_test
