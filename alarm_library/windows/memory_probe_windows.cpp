// Memory figures on Windows: the installed and available physical memory from GlobalMemoryStatusEx.
#include <windows.h>

#include "platform.h"

namespace Corvale::Platform {

namespace {

// The record has been 64 bytes since Windows 2000; dwLength tells the system which one it is.
static_assert(sizeof(MEMORYSTATUSEX) == 64, "MEMORYSTATUSEX is 64 bytes");

class Windows_Memory_Probe final : public Memory_Probe {
  public:
    std::optional<Memory_Sample> read() noexcept override {
        MEMORYSTATUSEX status{};
        status.dwLength = sizeof status;
        if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
        return Memory_Sample{status.ullTotalPhys, status.ullAvailPhys};
    }
};

}  // namespace

std::unique_ptr<Memory_Probe> open_memory_probe() { return std::make_unique<Windows_Memory_Probe>(); }

}  // namespace Corvale::Platform
