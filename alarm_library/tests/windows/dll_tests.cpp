// Ebbwatch.dll as Windows loads it: its export and import tables, its version resource, and its
// alarm path with GlobalMemoryStatusEx replaced through its import table.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <regex>
#include <cstdint>
#include <string>
#include <vector>

#include "library_harness.h"
#include "pe_image.h"

namespace ebbwatch_test {
namespace {

// Checks a loaded Ebbwatch.dll from outside: tables read from the mapped module, version data read
// from the file, and the alarm loop run against a scripted memory query. The base fixture loads
// the library for each test; the alarm fixture also redirects one import slot, so each poll lands
// in the harness's fake. Tests there set the fake's figures before starting the watch, wait on the
// query counter, stop the watch and only then compare counters. Those counters live as long as the
// process, so tests compare differences from a starting value.
class Ebbwatch_Dll : public ::testing::Test {
  protected:
    void SetUp() override {
        library = Loaded_Library::load();
        ASSERT_NE(library.module, nullptr) << "LoadLibraryW(Ebbwatch.dll) failed, error " << GetLastError();
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp, when there may be no module to free.
        if (library.module != nullptr) FreeLibrary(library.module);
    }
    Loaded_Library library;
};

TEST_F(Ebbwatch_Dll, ExportsExactlyTheThreeFunctionsByNameWithOrdinalsOneToThree) {
    const Export_Table table = read_export_table(library.module);
    for (const Named_Export& entry : table.named)
        std::printf("export %lu %s\n", entry.ordinal, entry.name.c_str());

    const std::vector<Named_Export> expected{
        {"entrance", 1}, {"set_call_back_alarm_function", 2}, {"terminate_ebbwatch", 3}};
    // Vector equality covers names, ordinals and their order at once, so an added, missing or
    // renumbered export fails here.
    EXPECT_EQ(table.named, expected);
    // No export by ordinal only.
    EXPECT_EQ(table.function_count, 3u);
    EXPECT_TRUE(library.complete());
}

TEST_F(Ebbwatch_Dll, ImportsOnlyFromKernel32AndTheCRunTime) {
    const std::vector<std::string> dll_names = read_imported_dll_names(library.module);
    // regex_match must cover the whole name, so a DLL whose name merely contains one of these does
    // not pass. The case is ignored because import tables spell names as the linker wrote them,
    // such as KERNEL32.dll.
    const std::regex system_dll("kernel32\\.dll|msvcrt\\.dll|ucrtbase\\.dll|api-ms-win-crt-[a-z0-9-]+\\.dll",
                                std::regex::icase);
    bool imports_kernel32 = false;
    for (const std::string& name : dll_names) {
        std::printf("imports %s\n", name.c_str());
        EXPECT_TRUE(std::regex_match(name, system_dll)) << name << " is not a DLL that comes with Windows";
        imports_kernel32 =
            imports_kernel32 || std::regex_match(name, std::regex("kernel32\\.dll", std::regex::icase));
    }
    // An empty import list would pass the loop without a single check; this makes it fail.
    EXPECT_TRUE(imports_kernel32);
}

// The version resource as GetFileVersionInfoW and VerQueryValueW read it back from the file.
class Ebbwatch_Version_Resource : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::wstring path = path_beside_self(L"Ebbwatch.dll");
        DWORD ignored = 0;
        const DWORD size_bytes = GetFileVersionInfoSizeW(path.c_str(), &ignored);
        ASSERT_GT(size_bytes, 0u) << "no version resource, error " << GetLastError();
        block.resize(size_bytes);
        ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size_bytes, block.data()));
    }

    // The value at sub_block, or null when the resource has none.
    const void* query(const std::wstring& sub_block, UINT* size = nullptr) {
        // VerQueryValueW returns a pointer into block, not a copy, so the result holds only while
        // block is neither resized nor destroyed.
        void* value = nullptr;
        UINT value_size = 0;
        if (!VerQueryValueW(block.data(), sub_block.c_str(), &value, &value_size)) return nullptr;
        if (size != nullptr) *size = value_size;
        return value;
    }

    std::vector<unsigned char> block;
};

TEST_F(Ebbwatch_Version_Resource, FixedPartSaysVersion2010AndDll) {
    UINT size = 0;
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(query(L"\\", &size));
    ASSERT_NE(fixed, nullptr);
    // The size is checked before any field is read, so a shorter block ends the test instead of
    // being read past its end.
    ASSERT_GE(size, sizeof(VS_FIXEDFILEINFO));
    std::printf("file version %u.%u.%u.%u, product version %u.%u.%u.%u, file type %lu\n",
                HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS),
                HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS),
                HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS), fixed->dwFileType);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // MAKELONG takes the low word first: MAKELONG(0, 2) is major 2, minor 0, and MAKELONG(0, 1)
    // below is build 1, revision 0, together 2.0.1.0.
    EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(0, 2));
    EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(0, 1));
    EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(0, 2));
    EXPECT_EQ(fixed->dwProductVersionLS, MAKELONG(0, 1));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
}

TEST_F(Ebbwatch_Version_Resource, TranslationIsUsEnglishUtf16Only) {
    UINT size = 0;
    const auto* translations = static_cast<const WORD*>(query(L"\\VarFileInfo\\Translation", &size));
    ASSERT_NE(translations, nullptr);
    // The size is in bytes: one pair of two WORDs is 4, and a second language would make it 8.
    ASSERT_EQ(size, 2 * sizeof(WORD)) << "exactly one language and code page pair";
    std::printf("translation 0x%04x/%u\n", translations[0], translations[1]);
    EXPECT_EQ(translations[0], 0x0409);
    EXPECT_EQ(translations[1], 1200);
}

TEST_F(Ebbwatch_Version_Resource, StringTable040904b0HoldsTheRequiredStrings) {
    struct Required_String {
        const wchar_t* name;
        const wchar_t* value;
    };
    const Required_String required[] = {
        {L"FileDescription", L"Ebbwatch Library"}, {L"InternalName", L"Ebbwatch.dll"},
        {L"OriginalFilename", L"Ebbwatch.dll"},    {L"FileVersion", L"2.0.1.0"},
        {L"ProductVersion", L"2.0.1.0"},
    };
    // The table's key joins the translation pair in hexadecimal: language 0409 and code page 04b0,
    // which is 1200. It must stay in step with the Translation value, through which readers find
    // the table.
    for (const Required_String& entry : required) {
        const auto* value =
            static_cast<const wchar_t*>(query(std::wstring(L"\\StringFileInfo\\040904b0\\") + entry.name));
        ASSERT_NE(value, nullptr) << "missing string " << ::testing::PrintToString(std::wstring(entry.name));
        std::printf("\"%ls\" \"%ls\"\n", entry.name, value);
        // Both sides become std::wstring so that the text is compared, not the two pointers.
        EXPECT_EQ(std::wstring(value), std::wstring(entry.value));
    }
}

// The real library polling a memory query that reports what the test says, through its import
// table: the alarm decision, the query's record and the failure messages of the shipped code.
class Ebbwatch_Dll_Alarm : public Ebbwatch_Dll {
  protected:
    void SetUp() override {
        Ebbwatch_Dll::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so without this check
        // the code below would go on with a null module.
        if (HasFatalFailure()) return;
        void** slot = find_import_slot(library.module, "kernel32.dll", "GlobalMemoryStatusEx");
        ASSERT_NE(slot, nullptr) << "Ebbwatch.dll does not import GlobalMemoryStatusEx from KERNEL32.dll";
        replacement.emplace(slot, reinterpret_cast<void*>(&fake_global_memory_status_ex));
        // The fake is one global shared by all tests, and the failed-query cases leave succeeds
        // false. The prepared flag only ever falls to false during queries, so it too must be set
        // again for each test.
        fake_memory_status.succeeds = true;
        fake_memory_status.every_record_prepared = true;
    }
    void TearDown() override {
        // The slot lies inside the DLL's mapped image, so the replacement must end before the base
        // class frees the library.
        replacement.reset();
        Ebbwatch_Dll::TearDown();
    }

    // Optional because the slot is known only once the library is loaded, and so that TearDown can
    // end the replacement at a chosen moment.
    std::optional<Import_Replacement> replacement;
};

// One poll's figures and whether they must raise the alarm.
struct Threshold_Case {
    std::uint64_t installed_bytes;
    std::uint64_t available_bytes;
    bool alarm;
};

class Ebbwatch_Dll_Threshold : public Ebbwatch_Dll_Alarm,
                               public ::testing::WithParamInterface<Threshold_Case> {};

TEST_P(Ebbwatch_Dll_Threshold, AlarmsAtEveryPollExactlyWhenAvailableIsAtOrBelowTheThreshold) {
    const Threshold_Case& example = GetParam();
    fake_memory_status.installed_bytes = example.installed_bytes;
    fake_memory_status.available_bytes = example.available_bytes;
    const int queries_before = fake_memory_status.queries.value();
    const int alarms_before = alarm_calls.value();

    ASSERT_EQ(library.entrance(), 0);
    ASSERT_TRUE(library.set_call_back_alarm_function(&count_alarm));
    const bool polled = fake_memory_status.queries.wait_for(queries_before + 3);
    // The watch is stopped before polled is asserted, so a timed-out wait does not leave the test
    // with the worker still running.
    ASSERT_TRUE(library.terminate_ebbwatch());
    ASSERT_TRUE(polled) << "the worker did not query the memory status three times";

    // terminate_ebbwatch has waited for the loop's end: every poll's alarm call is counted.
    const int queries = fake_memory_status.queries.value() - queries_before;
    const int alarms = alarm_calls.value() - alarms_before;
    // With an alarm due, three queries must give three alarms; a poll made before the registration
    // would leave only two. With none due, the count must stay at 0 however many polls ran.
    EXPECT_EQ(alarms, example.alarm ? queries : 0);
    EXPECT_TRUE(fake_memory_status.every_record_prepared) << "the record was not zeroed with dwLength 64";
}

// The ull suffix makes the shift 64 bits wide; 16 << 30 does not fit in a 32-bit int.
constexpr std::uint64_t k16_GiB = 16ull << 30;
// The threshold of 16 GiB, truncated to whole hundredths first: 1,717,986,910 bytes.
constexpr std::uint64_t k16GiBThreshold_bytes = k16_GiB / 100 * 10;

// The values sit on both sides of installed / 100 * 10 in whole numbers. 1999 gives 19 * 10 = 190,
// so 190 alarms and 191 does not; 99 gives 0, so only 0 available bytes alarm. The largest 64-bit
// size would overflow if it were multiplied by 10 before the division.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, Ebbwatch_Dll_Threshold,
    ::testing::Values(Threshold_Case{1999, 190, true}, Threshold_Case{1999, 191, false},
                      Threshold_Case{k16_GiB, k16GiBThreshold_bytes, true},
                      Threshold_Case{k16_GiB, k16GiBThreshold_bytes + 1, false},
                      // A tenth of 16 GiB without the truncation is 8 bytes above the threshold.
                      Threshold_Case{k16_GiB, k16_GiB / 10, false}, Threshold_Case{99, 0, true},
                      Threshold_Case{99, 1, false}, Threshold_Case{~0ull, ~0ull / 100 * 10, true},
                      Threshold_Case{~0ull, ~0ull, false}),
    [](const ::testing::TestParamInfo<Threshold_Case>& example) {
        // The names must be unique within the suite and hold only letters, digits and underscores,
        // so a repeated pair of figures cannot be added.
        return "installed_" + std::to_string(example.param.installed_bytes) + "_available_" +
               std::to_string(example.param.available_bytes);
    });

struct Failed_Query_Case {
    bool succeeds;
    std::uint64_t installed_bytes;
    const char* line;
};

class Ebbwatch_Dll_Failed_Query : public Ebbwatch_Dll_Alarm,
                                  public ::testing::WithParamInterface<Failed_Query_Case> {};

TEST_P(Ebbwatch_Dll_Failed_Query, WorkerWritesOneLineAndEndsItsLoopWithoutAnAlarm) {
    const Failed_Query_Case& example = GetParam();
    fake_memory_status.succeeds = example.succeeds;
    fake_memory_status.installed_bytes = example.installed_bytes;
    // Zero available bytes is at or below any threshold, so a missing alarm can only come from the
    // failed query, not from the figures.
    fake_memory_status.available_bytes = 0;
    const int alarms_before = alarm_calls.value();
    const int queries_before = fake_memory_status.queries.value();

    // The capture starts before the worker does, so that the worker's line cannot reach the real
    // standard output first.
    Stdout_Capture capture;
    ASSERT_EQ(library.entrance(), 0);
    ASSERT_TRUE(library.set_call_back_alarm_function(&count_alarm));
    const bool polled = fake_memory_status.queries.wait_for(queries_before + 1);
    // The fake counts a query before it returns to the worker, so the line may not be written yet
    // when the wait ends. Stopping the watch waits for the loop's end, after which the captured
    // text is complete.
    ASSERT_TRUE(library.terminate_ebbwatch());
    ASSERT_TRUE(polled);

    EXPECT_EQ(capture.text(), example.line);
    EXPECT_EQ(fake_memory_status.queries.value(), queries_before + 1) << "the loop went on after the failure";
    EXPECT_EQ(alarm_calls.value(), alarms_before);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, Ebbwatch_Dll_Failed_Query,
    ::testing::Values(Failed_Query_Case{false, 1ull << 30, "Failed to retrieve memory status.\n"},
                      Failed_Query_Case{
                          true, 0, "Failed to retrieve memory status: installed zero bytes of memory.\n"}),
    [](const ::testing::TestParamInfo<Failed_Query_Case>& example) {
        // succeeds alone tells the two cases apart; a further case would need a name of its own.
        return example.param.succeeds ? std::string("zero_installed") : std::string("query_fails");
    });

TEST_F(Ebbwatch_Dll_Alarm, NewWatchAfterTerminateCallsNoAlarmUntilOneIsRegisteredAgain) {
    // The threshold of 1000 is 100, so with 0 available every poll with a registered function
    // raises the alarm.
    fake_memory_status.installed_bytes = 1000;
    fake_memory_status.available_bytes = 0;
    ASSERT_EQ(library.entrance(), 0);
    ASSERT_TRUE(library.set_call_back_alarm_function(&count_alarm));
    ASSERT_TRUE(alarm_calls.wait_for(alarm_calls.value() + 1));
    ASSERT_TRUE(library.terminate_ebbwatch());
    EXPECT_FALSE(library.terminate_ebbwatch());
    EXPECT_FALSE(library.set_call_back_alarm_function(&count_alarm));

    // The fresh worker starts without an alarm function: had it queried before the registration,
    // there would be fewer alarms than queries.
    const int queries_before = fake_memory_status.queries.value();
    const int alarms_before = alarm_calls.value();
    ASSERT_EQ(library.entrance(), 0);
    ASSERT_TRUE(library.set_call_back_alarm_function(&count_alarm));
    EXPECT_TRUE(alarm_calls.wait_for(alarms_before + 2));
    ASSERT_TRUE(library.terminate_ebbwatch());
    // Compared only after the watch has stopped; while it runs, a query may already be counted and
    // its alarm not yet.
    EXPECT_EQ(alarm_calls.value() - alarms_before, fake_memory_status.queries.value() - queries_before);
}

}  // namespace
}  // namespace ebbwatch_test
