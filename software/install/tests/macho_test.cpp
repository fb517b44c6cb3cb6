// Mach-O slice helpers over written fixtures: which files run here, the
// slice walk's limits and edges, and the largest SDK version.

#include "software/install/bp_macho.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "tests/support/macho_writer.h"
#include "tests/support/pipe_waits.h"
#include "tests/support/test_support.h"

namespace {

using namespace software;
using corvel::testing::FatSlice;
using corvel::testing::MachOSlice;

class MachO : public ::testing::Test {
  protected:
    std::string file(const std::string &name, const Bytes &bytes) {
        const std::string path = root.path() + "/" + name;
        EXPECT_TRUE(corvel::testing::writeBytes(path, bytes));
        return path;
    }
    // The number of visits, or -1 when the walk failed.
    int visits(const std::string &path, int stopAfter = 1000) {
        int n = 0;
        const bool ok = iterate_macho_slices_at_path(path.c_str(), [&](const BPFatArch *, const Bytes &) {
            return ++n < stopAfter;
        });
        return ok ? n : -1;
    }
    corvel::testing::TempRoot root;
};

TEST_F(MachO, WhichFilesRunHere) {
    MachOSlice arm;  // 12/12, the device's own
    MachOSlice other;
    other.cpuType = 7;
    other.cpuSubtype = 3;
    MachOSlice swapped64 = arm;
    swapped64.is64 = true;
    swapped64.otherByteOrder = true;
    MachOSlice generic = arm;
    generic.cpuSubtype = 0;
    const Bytes thin = corvel::testing::machOSlice(arm);
    const Bytes table3 = corvel::testing::fatTable(3, 12, 12, 0, 0);
    struct Case {
        const char *name;
        Bytes bytes;
        bool matches;
        int64_t code;
    } cases[] = {
        {"thin32", corvel::testing::machOSlice(arm), true, 0},
        {"thin-other", corvel::testing::machOSlice(other), false, 15},
        {"thin64-swapped", corvel::testing::machOSlice(swapped64), true, 0},
        {"generic-subtype", corvel::testing::machOSlice(generic), true, 0},
        {"fat", corvel::testing::fatFile({{other}, {arm}}), true, 0},
        {"fat-none", corvel::testing::fatFile({{other}}), false, 15},
        {"twenty-bytes", Bytes(thin.begin(), thin.begin() + 20), false, 15},
        {"text", Bytes(64, 'x'), false, 15},
        {"fat-1025", corvel::testing::fatTable(1025, 12, 12, 0, 0), false, 4},
        {"fat-short-table", Bytes(table3.begin(), table3.end() - 1), false, 4},
        // The table ending at the end of the file is enough for this check.
        {"fat-table-only", corvel::testing::fatTable(2, 12, 12, 4096, 100), true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Error error;
        const std::string path = file(c.name, c.bytes);
        EXPECT_EQ(BPMachOFileMatchesMyArchitecture(path.c_str(), &error), c.matches);
        if (!c.matches) {
            EXPECT_EQ(error.code(), c.code);
            if (c.code == 15) {
                EXPECT_EQ(error.userInfo().at(BPLegacyErrorStringKey).stringValue(), "IncorrectArchitecture");
            }
        }
    }
    Error error;
    EXPECT_FALSE(BPMachOFileMatchesMyArchitecture(nullptr, &error));
    EXPECT_EQ(error.code(), 4);
    EXPECT_FALSE(BPMachOFileMatchesMyArchitecture((root.path() + "/missing").c_str(), &error));
    EXPECT_EQ(error.code(), 4);
    ASSERT_TRUE(error.underlying());
    EXPECT_EQ(error.underlying()->code(), ENOENT);
}

TEST_F(MachO, TheWalkAndItsLimits) {
    MachOSlice a, b;
    b.cpuType = 7;
    b.cpuSubtype = 3;
    EXPECT_EQ(visits(file("thin", corvel::testing::machOSlice(a))), 1);
    EXPECT_EQ(visits(file("fat", corvel::testing::fatFile({{a}, {b}}))), 2);
    EXPECT_EQ(visits(file("fat-le", corvel::testing::fatFile({{a}, {b}}, true))), 2);
    EXPECT_EQ(visits(file("fat-stop", corvel::testing::fatFile({{a}, {b}})), 1), 1);  // stopped, still true

    // 1024 entries are read, 1025 refused before the table.
    Bytes many = corvel::testing::fatTable(1024, 12, 12, 0, 0);
    many.resize(many.size() + 1, 0);
    EXPECT_EQ(visits(file("fat-1024", many)), -1);  // read, then the zero offset slice has no header
    Bytes tooMany = corvel::testing::fatTable(1025, 12, 12, 0, 0);
    tooMany.resize(tooMany.size() + 4096, 0);
    EXPECT_EQ(visits(file("fat-1025", tooMany)), -1);
    // The table ending exactly at the end of the file.
    EXPECT_EQ(visits(file("fat-table-only", corvel::testing::fatTable(2, 12, 12, 4096, 100))), -1);
    // An entry beyond the end.
    Bytes beyond = corvel::testing::fatTable(1, 12, 12, 1 << 20, 100);
    beyond.resize(beyond.size() + 64, 0);
    EXPECT_EQ(visits(file("fat-beyond", beyond)), -1);

    // Header and commands ending exactly at the end of the file.
    MachOSlice bare = a;
    bare.codeBytes = 0;
    bare.signature.clear();
    corvel::testing::MachOLayout layout;
    Bytes exact = corvel::testing::machOSlice(bare, &layout);
    ASSERT_EQ(exact.size(), layout.headerSize + layout.sizeOfCommands);
    EXPECT_EQ(visits(file("exact", exact)), -1);
    exact.push_back(0);
    EXPECT_EQ(visits(file("one-more", exact)), 1);

    const Bytes thin = corvel::testing::machOSlice(a);
    EXPECT_EQ(visits(file("twenty", Bytes(thin.begin(), thin.begin() + 20))), -1);
    EXPECT_EQ(visits(file("eight", Bytes(thin.begin(), thin.begin() + 8))), -1);
    EXPECT_EQ(visits(file("unknown", Bytes(64, 0x42))), -1);
    EXPECT_EQ(visits(root.path() + "/missing"), -1);
}

TEST_F(MachO, CommandCountsMustFitTheirSize) {
    Bytes bytes = corvel::testing::machOSlice(MachOSlice{});
    const uint32_t lying = 1000;  // more commands than 8 bytes each could hold
    std::memcpy(bytes.data() + 16, &lying, 4);
    const int fd = ::open(file("lying", bytes).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(copy_mach_header_and_commands(fd, 0, bytes.size()));
    ::close(fd);
}

TEST_F(MachO, TheLargestLinkedSDKVersion) {
    MachOSlice old, newer, none;
    old.sdkVersion = 0x00030000;
    newer.cpuType = 7;
    newer.sdkVersion = 0x00040200;
    none.cpuType = 16777228;
    none.sdkVersion.reset();
    EXPECT_EQ(max_linked_sdk_version_of_file(file("fat", corvel::testing::fatFile({{old}, {newer}, {none}})).c_str()),
              0x00040200u);
    EXPECT_EQ(max_linked_sdk_version_of_file(file("none", corvel::testing::machOSlice(none)).c_str()), 0u);
    EXPECT_EQ(max_linked_sdk_version_of_file((root.path() + "/missing").c_str()), 0u);
}

// A bundle's executable is its maker's: a pipe put there fails the walk at
// once, and the version asked of it is none, rather than a wait for a writer.
TEST_F(MachO, APipeIsNotWalkedNorWaitedFor) {
    const std::string pipe = root.path() + "/pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    auto asked = std::async(std::launch::async, [&] {
        return std::make_pair(visits(pipe), max_linked_sdk_version_of_file(pipe.c_str()));
    });
    corvel::testing::cameWithoutWaitingOn(pipe, asked);
    EXPECT_EQ(asked.get(), std::make_pair(-1, 0u));
}

// The file asked about is a bundle's executable, its maker's: what stands
// there and is no plain file is refused at once as a file that cannot be
// opened, a pipe included, which nothing writes.
TEST_F(MachO, WhatIsNoPlainFileDoesNotRunHereAndAPipeIsNotWaitedFor) {
    const std::string pipe = root.path() + "/pipe", folder = root.path() + "/folder";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    for (const std::string &path : {pipe, folder}) {
        SCOPED_TRACE(path);
        Error error;
        auto asked =
            std::async(std::launch::async, [&] { return BPMachOFileMatchesMyArchitecture(path.c_str(), &error); });
        corvel::testing::cameWithoutWaitingOn(pipe, asked);
        EXPECT_FALSE(asked.get());
        EXPECT_EQ(error.code(), 4);
        EXPECT_NE(error.localizedDescription().find("can't open input file " + path), std::string::npos)
            << error.localizedDescription();
    }
}

}  // namespace
