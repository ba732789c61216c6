// Unloading Ebbwatch.dll: without a watch it goes; while a watch runs it stays mapped, so its worker
// keeps polling and alarming after FreeLibrary and can still be stopped.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>

#include "library_harness.h"
#include "pe_image.h"

namespace ebbwatch_test {
namespace {

bool library_mapped() { return GetModuleHandleW(L"Ebbwatch.dll") != nullptr; }

TEST(Ebbwatch_Unload, LibraryWithoutAWatchIsUnmappedByFreeLibrary) {
    if (library_mapped()) GTEST_SKIP() << "an earlier test in this process already started a watch";
    Loaded_Library library = Loaded_Library::load();
    ASSERT_NE(library.module, nullptr);
    ASSERT_TRUE(FreeLibrary(library.module));
    EXPECT_FALSE(library_mapped()) << "loading alone must not pin the library";
}

TEST(Ebbwatch_Unload, WatchingLibraryOutlivesFreeLibraryAndKeepsAlarming) {
    Loaded_Library library = Loaded_Library::load();
    ASSERT_TRUE(library.complete());
    void** slot = find_import_slot(library.module, "kernel32.dll", "GlobalMemoryStatusEx");
    ASSERT_NE(slot, nullptr);
    std::optional<Import_Replacement> replacement;
    replacement.emplace(slot, reinterpret_cast<void*>(&fake_global_memory_status_ex));
    fake_memory_status.installed_bytes = 1000;
    fake_memory_status.available_bytes = 100;

    ASSERT_EQ(library.entrance(), 0);
    ASSERT_TRUE(library.set_call_back_alarm_function(&count_alarm));
    ASSERT_TRUE(alarm_calls.wait_for(1));

    const HMODULE module = library.module;
    ASSERT_TRUE(FreeLibrary(module));
    ASSERT_EQ(GetModuleHandleW(L"Ebbwatch.dll"), module) << "the watching library was unmapped";

    // A few dozen more polls of the library's code after the host let go of it.
    const int alarms_at_free = alarm_calls.value();
    EXPECT_TRUE(alarm_calls.wait_for(alarms_at_free + 30));

    const auto terminate = bind_function<bool (*)()>(module, "terminate_ebbwatch");
    ASSERT_NE(terminate, nullptr);
    EXPECT_TRUE(terminate());
    replacement.reset();
    EXPECT_EQ(GetModuleHandleW(L"Ebbwatch.dll"), module) << "the library stays pinned until the process ends";
}

}  // namespace
}  // namespace ebbwatch_test
