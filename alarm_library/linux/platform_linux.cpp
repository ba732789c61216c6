// Threads, sleeping, the console line, the process id, fork-cleared words and module pinning on Linux.
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "monotonic_sleep.h"
#include "platform.h"
#include "posix/detached_thread.h"

namespace Corvale::Platform {

namespace {

// Appends the UTF-8 form of one code point to out; returns the bytes written (at most 4).
std::size_t encode_utf8(char32_t code_point, char* out) noexcept {
    if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) code_point = 0xFFFD;
    if (code_point < 0x80) {
        out[0] = static_cast<char>(code_point);
        return 1;
    }
    if (code_point < 0x800) {
        out[0] = static_cast<char>(0xC0 | (code_point >> 6));
        out[1] = static_cast<char>(0x80 | (code_point & 0x3F));
        return 2;
    }
    if (code_point < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (code_point >> 12));
        out[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (code_point & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (code_point >> 18));
    out[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 4;
}

// glibc carves a thread's descriptor (struct pthread, about 2.3 KiB in 2.36) and its static TLS
// (the TLS blocks of the modules loaded at start, and a surplus of about 1.7 KiB for later ones)
// out of the stack it is given: ThreadSanitizer's run-time alone has 768 KiB of TLS. This covers
// the descriptor and the surplus, with room to spare.
constexpr std::size_t kThreadDescriptorAllowance_bytes = 16 * 1024;

// What a thread's stack must hold besides its frames: the TLS blocks of every loaded module (an
// upper bound of the static TLS) and the descriptor allowance. Any thread.
std::size_t thread_area_bytes() noexcept {
    std::size_t tls_bytes = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* module, std::size_t, void* sum) {
            for (ElfW(Half) i = 0; i < module->dlpi_phnum; ++i) {
                const ElfW(Phdr)& header = module->dlpi_phdr[i];
                if (header.p_type != PT_TLS) continue;
                const std::size_t align = header.p_align > 1 ? header.p_align : 1;
                *static_cast<std::size_t*>(sum) += (header.p_memsz + align - 1) / align * align;
            }
            return 0;
        },
        &tls_bytes);
    return tls_bytes + kThreadDescriptorAllowance_bytes;
}

void write_all(const char* bytes, std::size_t count) noexcept {
    while (count > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes, count);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
}

}  // namespace

std::uintptr_t start_detached_thread(const Thread_Start& start, std::size_t stack_bytes) noexcept {
    // The worker handles no signals: they are all blocked in it, so the host's handlers run on the
    // host's own threads.
    static_assert(kThreadStartFailed == Posix::kThreadStartFailed);
    const std::size_t size_bytes = stack_bytes == 0 ? 0 : stack_bytes + thread_area_bytes();
    return Posix::start_detached_thread(start, size_bytes, Posix::Thread_Signals::all_blocked);
}

Thread_Id current_thread_id() noexcept { return static_cast<Thread_Id>(pthread_self()); }

bool sleep_ms(std::uint32_t duration_ms) noexcept {
    timespec deadline{};
    return monotonic_deadline_after(duration_ms, deadline) && sleep_until(deadline);
}

void write_console_line(const wchar_t* line) noexcept {
    // The host may have made stdout wide-oriented or may never have used it: write the bytes
    // beneath the stream, after flushing what the host has buffered, under the stream's lock.
    flockfile(stdout);
    std::fflush(stdout);
    char chunk[256];
    std::size_t used = 0;
    for (const wchar_t* next = line; *next != L'\0'; ++next) {
        if (used + 4 > sizeof chunk) {
            write_all(chunk, used);
            used = 0;
        }
        used += encode_utf8(static_cast<char32_t>(*next), chunk + used);
    }
    write_all(chunk, used);
    funlockfile(stdout);
}

Process_Id current_process_id() noexcept { return static_cast<Process_Id>(::getpid()); }

std::atomic<Process_Id>* fork_cleared_words(bool make) noexcept {
    // Where no page can be cleared on fork.
    static std::atomic<Process_Id> inherited_words[kForkClearedWordCount]{};
    static std::atomic<std::atomic<Process_Id>*> words{nullptr};
    std::atomic<Process_Id>* made = words.load(std::memory_order_acquire);
    if (made != nullptr || !make) return made;

    std::atomic<Process_Id>* fresh = inherited_words;
    const std::size_t page_bytes = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* page = mmap(nullptr, page_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED) {
        // A fork gives the child this page zeroed (Linux 4.14 and later; EINVAL before).
        if (madvise(page, page_bytes, MADV_WIPEONFORK) == 0) {
            fresh = static_cast<std::atomic<Process_Id>*>(page);
            for (std::size_t i = 0; i < kForkClearedWordCount; ++i)
                new (fresh + i) std::atomic<Process_Id>(0);
        } else {
            munmap(page, page_bytes);
        }
    }
    // Two threads may get here at once: the first to publish its words wins.
    std::atomic<Process_Id>* published = nullptr;
    if (words.compare_exchange_strong(published, fresh, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
        return fresh;
    }
    if (fresh != inherited_words) munmap(page, page_bytes);
    return published;
}

bool main_module_available() noexcept {
    void* main_program = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
    if (main_program == nullptr) return false;
    dlclose(main_program);
    return true;
}

void pin_library() noexcept {
    Dl_info self{};
    if (dladdr(reinterpret_cast<const void*>(&pin_library), &self) == 0 || self.dli_fname == nullptr) return;
    // RTLD_NODELETE on a library already loaded makes every later dlclose leave it mapped.
    if (void* handle = dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(handle);
}

}  // namespace Corvale::Platform
