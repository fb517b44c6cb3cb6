// The block-wise compressor against the library's own stream writer: the
// same bytes for inputs whose blocks end in every way the library ends
// them, also for a file compressed while it grows, whatever happened to its
// bytes meanwhile; a failed output reported.

#include <bzlib.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "software/migration/plugins/ReplayStateMover/block_bzip2.h"
#include "tests/support/test_support.h"

namespace {

using software::Bzip2Outcome;

// What BZ2_bzWrite makes of the bytes, written in 32 KiB pieces.
std::string libraryStream(const std::string &bytes) {
    char *data = nullptr;
    size_t size = 0;
    FILE *f = ::open_memstream(&data, &size);
    int error = BZ_OK;
    // Level 9 asks for blocks of 900,000 bytes, which the block-wise compressor has to match; the
    // two zeros mean no diagnostics and the default work factor.
    BZFILE *bz = BZ2_bzWriteOpen(&error, f, 9, 0, 0);
    for (size_t at = 0; at < bytes.size() && error == BZ_OK; at += 32768)
        BZ2_bzWrite(&error, bz, const_cast<char *>(bytes.data() + at),
                    static_cast<int>(std::min<size_t>(32768, bytes.size() - at)));
    // The zero after the handle means "do not abandon": the close finishes the stream. Empty
    // input, for which the loop writes nothing, thus still yields a header and an end mark.
    BZ2_bzWriteClose(&error, bz, 0, nullptr, nullptr);
    // The close must come before the copy: open_memstream settles data and size only at a flush or
    // close, and BZ2_bzWriteClose leaves the FILE open.
    std::fclose(f);
    std::string out(data, size);
    std::free(data);
    return out;
}

// The library's stream of each case's bytes, all begun at once: the
// library codes a stream on one core, and the cases' own runs go on beside.
template <class Case, size_t N>
std::vector<std::future<std::string>> libraryStreams(const Case (&cases)[N]) {
    std::vector<std::future<std::string>> streams;
    // Each task refers to its case in the caller's array, which must outlive the futures. The
    // callers declare the array first, so on an early return the futures, whose destructors wait
    // for their tasks, go before it.
    for (const Case &c : cases)
        streams.push_back(std::async(std::launch::async, [&c] { return libraryStream(c.bytes); }));
    return streams;
}

// The caller closes the descriptor. Its offset is left behind the last byte, so a reader that
// started at the current offset would find nothing.
int memoryFile(const std::string &bytes) {
    const int fd = ::memfd_create("bzip2-test", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return fd;
}

// Reads by position, whatever the offset was, but leaves the offset at the end.
std::string contents(int fd) {
    std::string out(static_cast<size_t>(::lseek(fd, 0, SEEK_END)), '\0');
    EXPECT_EQ(::pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
}

// Random bytes with no two equal neighbours: each takes one place in a
// block, so the library's first block (899,981 places) fills on byte
// 899,982.
std::string distinctNeighbours(size_t n) {
    // The fixed seed gives the same bytes in each run, and a shorter string is a prefix of a
    // longer one, so cases of 899,981 and 899,982 bytes differ by exactly one byte.
    std::mt19937 gen(7);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>(gen());
        if (i > 0 && s[i] == s[i - 1]) ++s[i];
    }
    return s;
}

// A first block filled exactly by the end of a 255-byte run, so that the
// same run goes on in the next block.
std::string runAcrossBlocks() {
    // The library codes a run of 255 as four bytes and a count, five places: 899,976 + 5 = 899,981
    // fills the block. The other 45 of the 300 letters open the next one.
    std::string s = distinctNeighbours(899976);
    // A last byte 'a' would lengthen the run and move its 255th byte away from the block's end.
    if (s.back() == 'a') s.back() = 'b';
    return s + std::string(300, 'a') + "tail";
}

std::string logLines(size_t n) {
    std::string s;
    for (size_t i = 0; s.size() < n; ++i) s += "backstepd message " + std::to_string(i) + " of the rotating log\n";
    s.resize(n);
    return s;
}

// The unit must not be empty, or the loop would not end. The last copy is cut to reach exactly n
// bytes.
std::string repeated(const std::string &unit, size_t n) {
    std::string s;
    while (s.size() < n) s += unit;
    s.resize(n);
    return s;
}

// Block limits count coded places, not input bytes. "aaaab" takes six places, so 800,000 bytes
// make 960,000 and need a second block, while 6,000,000 equal bytes shrink to about 117,650 places
// and stay in one.
TEST(BlockBzip2Test, MakesTheLibrarysOwnStream) {
    const struct Case {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"one byte", "x"},
        {"short text", "a little text, one block"},
        {"log lines over several blocks", logLines(2000000)},
        {"first block filled by the last byte", distinctNeighbours(899982)},
        {"first block filled one byte before the end", distinctNeighbours(899983)},
        {"first block one byte short of full", distinctNeighbours(899981)},
        {"a run going on in the next block", runAcrossBlocks()},
        {"runs of four, each coded as five", repeated("aaaab", 800000)},
        {"one byte only", std::string(6000000, 'z')},
    };
    auto expected = libraryStreams(cases);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        const int in = memoryFile(c.bytes);
        const int out = ::memfd_create("bzip2-test-out", MFD_CLOEXEC);
        ASSERT_GE(out, 0);
        const Bzip2Outcome outcome = software::bzip2FileInBlocks(in, out);
        EXPECT_EQ(outcome.failure, Bzip2Outcome::Failure::None);
        const std::string made = contents(out);
        // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both streams, megabytes of
        // binary, on a mismatch.
        EXPECT_TRUE(made == expected[i].get()) << made.size() << " bytes";
        ::close(in);
        ::close(out);
    }
}

std::string finished(software::GrowingBzip2 &growing, Bzip2Outcome::Failure expected = Bzip2Outcome::Failure::None) {
    const int out = ::memfd_create("bzip2-test-out", MFD_CLOEXEC);
    EXPECT_GE(out, 0);
    EXPECT_EQ(growing.finish(out).failure, expected);
    std::string made = contents(out);
    ::close(out);
    return made;
}

// Writes at the present end, so it also works after the file was cut. The lseek moves the offset
// shared with a dup of the descriptor, which a GrowingBzip2 may be reading through.
void append(int fd, const std::string &bytes) {
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), ::lseek(fd, 0, SEEK_END)), static_cast<ssize_t>(bytes.size()));
}

TEST(BlockBzip2Test, AGrowingFileMakesTheLibrarysOwnStream) {
    // The file grows by these pieces, each looked at once written; a look
    // may still be going on while the next piece is written.
    const struct Case {
        const char *name;
        std::string bytes;
        // Sizes, not offsets: {899981, 1, 1} stops at 899,981, 899,982 and 899,983 bytes, one
        // short of filling the first block, filling it and one past it.
        std::vector<size_t> pieces;  // the last one runs to the end
    } cases[] = {
        {"log lines in small pieces", logLines(3000000), {4096, 250000, 250000, 1000000, 1}},
        {"log lines looked at only at the end", logLines(2000000), {}},
        {"grown by the very byte that fills the first block", distinctNeighbours(899990), {899981, 1, 1}},
        {"grown in the middle of a run across blocks", runAcrossBlocks(), {899976, 150}},
        {"runs of four", repeated("aaaab", 2000000), {700000, 700000}},
        {"one byte only", std::string(4000000, 'z'), {1000000, 1000000}},
    };
    auto expected = libraryStreams(cases);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        const int fd = memoryFile("");
        // The object gets a descriptor of its own, as it closes the one it is given; the test
        // still appends through fd.
        software::GrowingBzip2 growing(::dup(fd));
        size_t at = 0;
        for (size_t piece : c.pieces) {
            append(fd, c.bytes.substr(at, piece));
            at += piece;
            growing.advance();
        }
        // No advance() follows the rest, so finish() itself has to take it in; with no pieces
        // listed that is the whole file.
        append(fd, c.bytes.substr(at));
        EXPECT_TRUE(finished(growing) == expected[i].get());
        ::close(fd);
    }
}

TEST(BlockBzip2Test, BytesChangedAfterTheyWereTakenInAreCompressedAsTheyAreNow) {
    const std::string lines = logLines(2500000);
    const struct Case {
        const char *name;
        // Returns void because ASSERT macros need it; a failed one leaves only the lambda.
        std::function<void(int)> change;
    } cases[] = {
        {"a byte of the first block overwritten", [](int fd) { ASSERT_EQ(::pwrite(fd, "#", 1, 1000), 1); }},
        {"a byte of the open block overwritten", [](int fd) { ASSERT_EQ(::pwrite(fd, "#", 1, 1900000), 1); }},
        {"cut short", [](int fd) { ASSERT_EQ(::ftruncate(fd, 1200000), 0); }},
        {"cut short and grown past where it was with other bytes",
         [](int fd) {
             ASSERT_EQ(::ftruncate(fd, 100000), 0);
             append(fd, std::string(2600000, 'q'));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = memoryFile(lines);
        software::GrowingBzip2 growing(::dup(fd));
        growing.advance();
        // Without this wait the change could come before the bytes were read, and the case would
        // pass without testing anything.
        ASSERT_TRUE(corvel::testing::waitUntil([&] { return growing.taken() == lines.size(); }));
        c.change(fd);
        append(fd, "and a last line\n");
        // The expected stream is made from the file as it stands now, not from lines.
        EXPECT_TRUE(finished(growing) == libraryStream(contents(fd)));
        ::close(fd);
    }
}

// Whether a descriptor of this process reads the memory file of that name.
bool memoryFileOpen(const std::string &name) {
    for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // The link reads "/memfd:" and the name, then a suffix, hence the match on the beginning
        // only; a longer name with this beginning matches too. The error code covers descriptors
        // closed by another thread since the listing: they give an empty path.
        if (std::filesystem::read_symlink(fd.path(), ec).string().rfind("/memfd:" + name, 0) == 0) return true;
    }
    return false;
}

TEST(BlockBzip2Test, AGrowingFileDroppedUnfinishedIsLetGoOnceItsBlocksEnd) {
    const std::string bytes = logLines(4000000);
    {
        const int fd = ::memfd_create("bzip2-dropped", MFD_CLOEXEC);
        ASSERT_GE(fd, 0);
        append(fd, bytes);
        // Handed over without a dup and not closed here, so the wait after the scope sees the
        // object's own release of the file. The name is used by no other test, whose descriptors
        // could otherwise keep the wait going.
        software::GrowingBzip2 growing(fd);
        growing.advance();
    }
    EXPECT_TRUE(corvel::testing::waitUntil([] { return !memoryFileOpen("bzip2-dropped"); }));
}

TEST(BlockBzip2Test, AnUnreadableInputOrUnwritableOutputFails) {
    const int lines = memoryFile(logLines(100000));
    const int folder = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int sink = ::memfd_create("bzip2-test-out", MFD_CLOEXEC);
    // Opening through /proc makes a new open file with its own access mode; a dup would share the
    // writable one. If sink could not be made, this open fails as well, so checking readOnly
    // covers both.
    const int readOnly = ::open(("/proc/self/fd/" + std::to_string(sink)).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ASSERT_GE(readOnly, 0);
    const struct Case {
        const char *name;
        int in, out;
        Bzip2Outcome::Failure failure;
        // A failed read is reported with BZ_OK and the errno of the read, a failed write with
        // BZ_IO_ERROR and the errno of the write.
        int bzError, savedErrno;
    } cases[] = {
        {"a folder as input", folder, sink, Bzip2Outcome::Failure::Read, BZ_OK, EISDIR},
        {"a read-only output", lines, readOnly, Bzip2Outcome::Failure::Write, BZ_IO_ERROR, EBADF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bzip2Outcome outcome = software::bzip2FileInBlocks(c.in, c.out);
        EXPECT_EQ(outcome.failure, c.failure);
        EXPECT_EQ(outcome.bzError, c.bzError);
        EXPECT_EQ(outcome.savedErrno, c.savedErrno);
    }
    for (int fd : {lines, folder, sink, readOnly}) ::close(fd);
}

}  // namespace
