// Signature-agnostic hashing: what signing again changes is left out, every
// other byte counts; the section search and the refusals.

#include "software/install/bp_signature_agnostic_hasher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>

#include "tests/support/macho_writer.h"
#include "tests/support/pipe_waits.h"
#include "tests/support/test_support.h"

namespace {

using namespace software;
using corvel::testing::MachOLayout;
using corvel::testing::MachOSlice;

// Builds synthetic Mach-O files, hashes them from disk and compares the digests per architecture,
// or the code and text of the refusal. Cases with file contents go through hash(), which writes
// the bytes and runs a new hasher; the pipe and folder case runs the hasher directly. MachOLayout
// reports where the builder put each field, so a test can alter chosen bytes of a finished image.
class AgnosticHash : public ::testing::Test {
  protected:
    // Overwrites the same file on every call and returns the hashes by value, so results of
    // several calls can be compared. A refusal gives nullopt, with its reason in error when the
    // caller passed one; hasSection is filled in either way.
    std::optional<std::map<uint64_t, Bytes>> hash(const Bytes &bytes, Error *error = nullptr,
                                                  const char *section = nullptr, bool *hasSection = nullptr) {
        const std::string path = root.path() + "/exe";
        EXPECT_TRUE(corvel::testing::writeBytes(path, bytes));
        BPSignatureAgnosticHasher h(path, section ? std::optional<std::string>(section) : std::nullopt);
        Error local;
        const bool ok = h.performHashWithError(error ? error : &local);
        // Checked before the result is looked at, so a refusal too must leave the descriptor
        // closed.
        EXPECT_EQ(h.fd(), -1);
        if (hasSection) *hasSection = h.hasNamedSection();
        if (!ok) return std::nullopt;
        return h.hashes();
    }
    corvel::testing::TempRoot root;
};

// Writes in the host's byte order, which is the order the hasher accepts. memcpy makes any
// alignment of the offset fine, but four bytes must exist from there on.
void put32(Bytes &b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

TEST_F(AgnosticHash, ResigningKeepsTheHashAnyOtherByteChangesIt) {
    for (bool is64 : {false, true}) {
        SCOPED_TRACE(is64);
        MachOSlice s;
        s.is64 = is64;
        MachOLayout layout;
        const Bytes original = corvel::testing::machOSlice(s, &layout);
        auto base = hash(original);
        ASSERT_TRUE(base);
        ASSERT_EQ(base->size(), 1u);
        // The type fills the upper 32 bits and the subtype the lower: 12 and 12 give 12 *
        // 4294967296 + 12 = 51539607564.
        const uint64_t key = BPSignatureAgnosticHasher::packedNumberForCPUTypeSubtype(12, 12);
        EXPECT_EQ(key, (uint64_t{12} << 32) | 12);
        ASSERT_TRUE(base->count(key));
        EXPECT_EQ(base->at(key).size(), 20u);

        // What a new signature changes: its bytes, its size and __LINKEDIT's sizes.
        Bytes resigned = original;
        // XOR with 0xff flips every bit, so each signature byte is sure to differ from the
        // original.
        for (size_t i = 0; i < layout.signatureSize; ++i) resigned[layout.signatureOffset + i] ^= 0xff;
        resigned[layout.linkeditVMSizeOffset] ^= 0x10;
        resigned[layout.linkeditFileSizeOffset + 1] ^= 0x01;
        resigned[layout.signatureSizeOffset + 3] ^= 0x00;
        auto again = hash(resigned);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *base);

        // Every other byte counts: a sample across header, commands and code.
        for (size_t at : {size_t{4}, size_t{24}, layout.headerSize + 9, layout.codeOffset, layout.signatureOffset - 1}) {
            SCOPED_TRACE(at);
            Bytes changed = original;
            changed[at] ^= 0x01;
            auto h = hash(changed);
            // A changed byte may also make the file unreadable as a Mach-O, and a refusal is an
            // acceptable outcome. Only a hash that does come back is compared, and it must differ.
            if (h) {
                EXPECT_NE(*h, *base);
            }
        }
    }
}

TEST_F(AgnosticHash, FatFilesGiveOneEntryPerSliceAndEntriesMustMatchTheirHeaders) {
    MachOSlice a, b;
    b.cpuType = 16777228;
    b.cpuSubtype = 0;
    b.is64 = true;
    auto both = hash(corvel::testing::fatFile({{a}, {b}}));
    ASSERT_TRUE(both);
    EXPECT_EQ(both->size(), 2u);
    int32_t type = 0, subtype = 0;
    // The map is ordered by key and the type sits in the upper bits, so 16777228 sorts after 12
    // and the last entry is b's.
    BPSignatureAgnosticHasher::unpackPackedCpuTypeAndSubTypeCputypeSubtype(both->rbegin()->first, &type, &subtype);
    EXPECT_EQ(type, 16777228);
    EXPECT_EQ(subtype, 0);

    Error error;
    corvel::testing::FatSlice wrong{a};
    // Only the fat entry says 9; the slice's own header keeps 12, so the message quotes both.
    wrong.entryCPUSubtype = 9;
    EXPECT_FALSE(hash(corvel::testing::fatFile({wrong}), &error));
    EXPECT_EQ(error.code(), 73);
    EXPECT_EQ(error.localizedDescription(), "Mismatched cpusubtype between fat_arch and mach_header: fa: 9, mh: 12");
    // Equal type and subtype pack to the same key, and the second slice is refused instead of
    // replacing the first.
    EXPECT_FALSE(hash(corvel::testing::fatFile({{a}, {a}}), &error));
    EXPECT_NE(error.localizedDescription().find("Already have an entry"), std::string::npos);
}

TEST_F(AgnosticHash, TheNamedSectionCountsOnlyInADataSegment) {
    MachOSlice data;
    data.dataSections = std::vector<std::string>{"__bandkit"};
    MachOSlice text;
    text.textSections = {"__text", "__bandkit"};
    MachOSlice dataConst = data;
    dataConst.dataSegmentName = "__DATA_CONST";
    bool has = false;
    ASSERT_TRUE(hash(corvel::testing::machOSlice(data), nullptr, "__bandkit", &has));
    EXPECT_TRUE(has);
    ASSERT_TRUE(hash(corvel::testing::machOSlice(text), nullptr, "__bandkit", &has));
    // The same section name in the text segment does not count, and its absence is no failure of
    // the hash. The flag was true from the run before, so this also shows it is set anew.
    EXPECT_FALSE(has);
    ASSERT_TRUE(hash(corvel::testing::machOSlice(dataConst), nullptr, "__bandkit", &has));
    EXPECT_TRUE(has);
}

TEST_F(AgnosticHash, Refusals) {
    auto message = [&](const Bytes &bytes) {
        Error error;
        EXPECT_FALSE(hash(bytes, &error));
        EXPECT_EQ(error.code(), 73);
        return error.localizedDescription();
    };
    MachOSlice swapped;
    swapped.otherByteOrder = true;
    EXPECT_EQ(message(corvel::testing::machOSlice(swapped)), "Header magic indicates non-native-endian slice; that's not allowed.");
    MachOSlice dylib;
    dylib.fileType = 6;
    EXPECT_EQ(message(corvel::testing::machOSlice(dylib)), "Mach header specified unknown filetype 6");
    MachOSlice unsigned_;
    unsigned_.codeSignature = false;
    EXPECT_NE(message(corvel::testing::machOSlice(unsigned_)).find("Failed to find LC_CODE_SIGNATURE load command"),
              std::string::npos);
    MachOSlice noLinkedit;
    noLinkedit.linkedit = false;
    EXPECT_NE(message(corvel::testing::machOSlice(noLinkedit)).find("Failed to find __LINKEDIT segment"), std::string::npos);
    MachOSlice early;
    // The order of the load commands matters: __LINKEDIT has to come before LC_CODE_SIGNATURE.
    early.signatureBeforeLinkedit = true;
    EXPECT_NE(message(corvel::testing::machOSlice(early)).find("__LINKEDIT segment found after LC_CODE_SIGNATURE"),
              std::string::npos);

    // A signature region past the slice's end.
    MachOLayout layout;
    Bytes longer = corvel::testing::machOSlice(MachOSlice{}, &layout);
    put32(longer, layout.signatureSizeOffset, static_cast<uint32_t>(layout.signatureSize + 100));
    EXPECT_NE(message(longer).find("Hashed more ("), std::string::npos);

    // A signature region over the load commands: bytes would escape the hash.
    Bytes over = corvel::testing::machOSlice(MachOSlice{}, &layout);
    // In LC_CODE_SIGNATURE the data offset is the four bytes before the size. Commands start after
    // the header and end at headerSize + sizeOfCommands, so a region starting at sizeOfCommands
    // covers their last headerSize bytes.
    put32(over, layout.signatureSizeOffset - 4, static_cast<uint32_t>(layout.sizeOfCommands));
    put32(over, layout.signatureSizeOffset, 64);
    EXPECT_NE(message(over).find("overlap"), std::string::npos);
}

// The executable lies in a bundle its maker wrote: what stands there and is
// no plain file fails the run at once, a pipe included, which nothing writes.
TEST_F(AgnosticHash, WhatIsNoPlainFileIsRefusedAndAPipeNotWaitedFor) {
    const std::string pipe = root.path() + "/pipe", folder = root.path() + "/folder";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    for (const std::string &path : {pipe, folder}) {
        SCOPED_TRACE(path);
        BPSignatureAgnosticHasher h(path, std::nullopt);
        Error error;
        // Opening a pipe for reading normally blocks until a writer appears, so the hasher runs on
        // its own thread and a wait can be noticed from here.
        auto run = std::async(std::launch::async, [&] { return h.performHashWithError(&error); });
        corvel::testing::cameWithoutWaitingOn(pipe, run);
        // get() joins the result first; error and h are shared with that thread by reference and
        // may be read only afterwards.
        EXPECT_FALSE(run.get());
        EXPECT_EQ(error.code(), 73);
        EXPECT_NE(error.localizedDescription().find("Failed to open executable for reading at " + path),
                  std::string::npos)
            << error.localizedDescription();
        EXPECT_EQ(h.fd(), -1);
    }
}

}  // namespace
