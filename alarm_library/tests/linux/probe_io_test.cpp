// Reading a file whole through the probe's kernel calls, however little each pread hands over, and
// never reading or closing a descriptor that a host has taken over.
#include "probe_io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <string>

#include "host_descriptors.h"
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

using Corvale::Platform::File;
using Corvale::Platform::File_Identity;

// The seam's identity checks and closes, counted; the calls themselves are the real ones.
int identity_checks = 0;
std::set<int> closed_descriptors;

bool counted_identity(int fd, File_Identity& identity) noexcept {
    ++identity_checks;
    return Corvale::Platform::kSystemProbeIo.file_identity(fd, identity);
}

int recorded_close(int fd) noexcept {
    closed_descriptors.insert(fd);
    return Corvale::Platform::kSystemProbeIo.close_file(fd);
}

class Counted_Io : public testing::Test {
  protected:
    Counted_Io() {
        identity_checks = 0;
        closed_descriptors.clear();
    }
    static Probe_Io counted() {
        Probe_Io calls = Corvale::Platform::kSystemProbeIo;
        calls.file_identity = &counted_identity;
        calls.close_file = &recorded_close;
        return calls;
    }
    File_Io_Override io{counted()};
    Fixture_Tree tree;
};

TEST_F(Counted_Io, ReadsThatSucceedMakeNoExtraCall) {
    tree.write("limit", "987\n");
    const File limit((tree.root / "limit").string());
    const int checks_at_open = identity_checks;
    for (int read = 0; read < 10; ++read) ASSERT_EQ(limit.read_number(), 987u);
    EXPECT_EQ(identity_checks, checks_at_open);
}

// What the host put under the number of a file the probe holds, and what a read then gives.
struct Taken_Case {
    const char* name;
    std::optional<Host_Descriptor::Kind> host;  // nullopt: the host closed it and left it closed
    std::optional<std::uint64_t> read;
};

void PrintTo(const Taken_Case& c, std::ostream* out) { *out << c.name; }

class Taken_Over : public Counted_Io, public testing::WithParamInterface<Taken_Case> {};

TEST_P(Taken_Over, IsNeitherReadAgainNorClosed) {
    const Taken_Case& c = GetParam();
    tree.write("limit", "987\n");
    Host_Descriptor host;
    const std::set<int> before = open_descriptors();
    std::optional<File> limit(std::in_place, (tree.root / "limit").string());
    const std::set<int> opened = new_descriptors(before, open_descriptors());
    ASSERT_EQ(opened.size(), 1u);
    const int number = *opened.begin();
    ASSERT_EQ(limit->read_number(), 987u);
    if (c.host) {
        ASSERT_TRUE(host.take_number(*c.host, number));
    } else {
        ::close(number);
    }
    // A pid file reads as a number: the File alone cannot tell it from its own (the probe checks
    // the identity of its files before it raises an alarm, and at every check interval).
    EXPECT_EQ(limit->read_number(), c.read);
    EXPECT_FALSE(limit->is_own());
    EXPECT_FALSE(limit->is_open());
    EXPECT_FALSE(limit->read_number().has_value());
    limit.reset();
    EXPECT_FALSE(closed_descriptors.contains(number)) << "the host's descriptor was closed";
    if (c.host) {
        EXPECT_EQ(host.what_changed(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Hosts, Taken_Over,
                         testing::Values(Taken_Case{"Closed", std::nullopt, std::nullopt},
                                         Taken_Case{"Pipe", Host_Descriptor::Kind::pipe, std::nullopt},
                                         Taken_Case{"Eventfd", Host_Descriptor::Kind::counter, std::nullopt},
                                         Taken_Case{"Epoll", Host_Descriptor::Kind::event_loop, std::nullopt},
                                         Taken_Case{"PidFile", Host_Descriptor::Kind::pid_file, 4242}),
                         [](const testing::TestParamInfo<Taken_Case>& c) {
                             return std::string(c.param.name);
                         });

}  // namespace
