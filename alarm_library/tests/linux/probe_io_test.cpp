// Reading a file whole through the probe's kernel calls, however little each pread hands over.
#include "probe_io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include "probe_fixture_tree.h"

namespace {

using namespace Corvale::Testing;

std::size_t bytes_per_read = 1;

// pread that hands over at most bytes_per_read bytes a call, as pread may.
ssize_t short_pread(int fd, void* buffer, std::size_t size_bytes, off_t offset_bytes) noexcept {
    return ::pread(fd, buffer, std::min(size_bytes, bytes_per_read), offset_bytes);
}

class Short_Reads : public testing::TestWithParam<std::size_t> {};

TEST_P(Short_Reads, AreReadOnToTheEndOfTheFile) {
    for (const Files& layout : {kNearV1Layout, kNearV2Layout, Files{{"proc/meminfo", kMeminfo}}}) {
        Fixture_Tree tree;
        for (const auto& [path, text] : layout) tree.write(path, text);
        const std::optional<Memory_Sample> exact = tree.open_probe()->read();
        ASSERT_TRUE(exact.has_value());
        bytes_per_read = GetParam();
        Probe_Io calls = Corvale::Platform::kSystemProbeIo;
        calls.read_at = &short_pread;
        File_Io_Override io(calls);
        const std::optional<Memory_Sample> sample = tree.open_probe()->read();
        ASSERT_TRUE(sample.has_value()) << layout[1].first;
        EXPECT_EQ(sample->installed_bytes, exact->installed_bytes);
        EXPECT_EQ(sample->available_bytes, exact->available_bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(BytesPerRead, Short_Reads, testing::Values(1, 2, 3, 7, 100));

}  // namespace
