// One test's machinery: the "Start test" button with its blocks, the stop flag, the alarm function
// and the memory-pressure thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>

#include "ebbwatch/ebbwatch.h"
#include "mfc_layer.h"

// One owned run of bytes, every one of them written by the program. Never moved.
class Memory_Block {
  public:
    // Allocates size bytes, all zero. Throws std::bad_alloc when they cannot be had.
    explicit Memory_Block(std::uint32_t size);
    // Allocates separate bytes of the same size and copies the contents. Throws std::bad_alloc.
    Memory_Block(const Memory_Block& other);
    Memory_Block& operator=(const Memory_Block&) = delete;
    ~Memory_Block();

    unsigned char* data;  // (owned)
    std::uint32_t size;
};

// The bytes of one pass of the memory-pressure loop.
inline constexpr std::uint32_t kBlockSize_bytes = 2'000'000;

// Allocates size zeroed bytes for a block; throws std::bad_alloc on failure.
unsigned char* allocate_zeroed_bytes(std::uint32_t size);

// The program's seams: which library file is loaded from the program's folder, how the
// memory-pressure thread is started (begin_thread's contract) and how a block's bytes are allocated
// (allocate_zeroed_bytes's contract). The defaults are the production ones; tests change them only
// between tests.
struct App_Hooks {
    const wchar_t* library_file_name = default_library_file_name();
    UINT_PTR (*begin_pressure_thread)
    (void (*proc)(void*), unsigned stack_size, void* argument) = begin_thread;
    unsigned char* (*allocate_block_bytes)(std::uint32_t size) = allocate_zeroed_bytes;

    // The platform's library file (EBBWATCH_LIBRARY_FILE_NAME of the build).
    static const wchar_t* default_library_file_name();
};
const App_Hooks& app_hooks();

// The stop signal of the memory-pressure loop. Written by the library's worker thread (alarm), the
// UI thread (a press clears it, closing sets it) and the memory-pressure thread (at its end).
extern std::atomic<bool> stop_test;

// The button that starts a test; it holds the functions bound from the library, the latest
// memory-pressure thread's handle and every block the tests have collected.
template <class T>
class Test_Button : public T {
  public:
    // Frees every block. The owner stops the memory-pressure threads first (stop_pressure_threads).
    Test_Button() = default;

    std::list<Memory_Block> blocks;  // written only by the running memory-pressure thread
    UINT_PTR pressure_thread_handle = 0;
    decltype(&entrance) entrance_fn = nullptr;
    decltype(&set_call_back_alarm_function) set_call_back_alarm_function_fn = nullptr;
    decltype(&terminate_ebbwatch) terminate_fn = nullptr;
};

// The program's Alarm_Function: stops the memory-pressure loop and tells the user the test went
// well, returning when the message is dismissed. Runs on the library's worker thread.
void call_back_alarm_function();

// What a memory-pressure thread is started with, on the heap; the thread deletes it at its end.
struct Pressure_Thread_Start {
    // Throws std::bad_alloc. UI thread.
    explicit Pressure_Thread_Start(Test_Button<CButton>& test_button);

    Test_Button<CButton>* button;  // (unowned)
    // The end's EnableWindow(TRUE), made ready before the first block: the loop ends when memory
    // has run out, and then the end must not need any.
    Prepared_Ui_Call enable_button;
};

// The memory-pressure thread's entry. start is a new Pressure_Thread_Start, which the thread
// deletes; the thread must have been counted with pressure_thread_starting() first. From its first
// failed allocation on, the thread allocates nothing.
void pressure_thread_proc(void* start);

// The count of memory-pressure threads that are starting or running: raised by the starter before
// the thread is started (or the start undone with pressure_thread_not_started()), lowered by the
// thread as its very last act, after its terminate call and after freeing its cell. Any thread.
void pressure_thread_starting();
void pressure_thread_not_started();
int pressure_threads_running();

// Sets stop_test and waits, servicing the UI, until no memory-pressure thread runs. UI thread.
void stop_pressure_threads();
