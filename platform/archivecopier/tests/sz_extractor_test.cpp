/*
 * Feeds zip archives, built for each test, to a streaming extractor and checks its answers, the
 * unpacked files and the saved state. The extractor answers through callbacks; the helpers turn
 * each call into a blocking one with a promise and a time limit. A test creates an extractor,
 * supplies bytes in order and then finishes or suspends it, after which further bytes are answered
 * with an error. Resuming means creating another extractor on the same destination with the same
 * options and supplying the archive from the offset it reports.
 */
#include "platform/archivecopier/sz_extractor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "tests/support/archive_fixtures.h"
#include "tests/support/pipe_waits.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
using corvel::testing::ArchiveEntry;
using corvel::testing::ArchiveKind;
using corvel::testing::readFile;
using corvel::testing::writeArchive;
namespace fs = std::filesystem;
namespace ac = platform::archivecopier;
using ac::SZExtractor;

// Bounds the wait for a single answer, not for a whole test; in the helpers a lost answer turns
// into a "timeout" error instead of a hang.
constexpr auto kWait = std::chrono::seconds(60);

std::string sha1Hex(const std::string &bytes) {
    unsigned char d[EVP_MAX_MD_SIZE];
    // EVP_Digest sets n to the digest's real length, 20 for SHA-1; the buffer is sized for the
    // largest digest, so only the first n bytes count.
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha1(), nullptr);
    return corvel::testing::hex(Bytes(d, d + n));
}

// The same size and seed give the same bytes again, so a test can rebuild the expected contents
// instead of keeping them. Such bytes hardly compress, which keeps the archives about as large as
// their contents.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto &c : s) c = char(gen());
    return s;
}

struct Answer {
    std::optional<Error> error;
    bool done = false;
};

// Supplies bytes and waits for the answer.
Answer supply(SZExtractor &x, std::string_view bytes) {
    // The callback shares ownership of the promise: if the wait below times out, this function
    // returns first, and a late answer still finds a live promise to set.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    x.supplyBytes(std::span(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()),
                  [promise](const std::optional<Error> &e, bool done) { promise->set_value({e, done}); });
    if (future.wait_for(kWait) != std::future_status::ready) {
        ADD_FAILURE() << "no answer to a buffer";
        return {Error("timeout", 1), false};
    }
    return future.get();
}

// An empty result means success, so EXPECT_FALSE(finish(x)) reads as "finished without an error".
// A timeout is returned as an error too.
std::optional<Error> finish(SZExtractor &x) {
    auto promise = std::make_shared<std::promise<std::optional<Error>>>();
    auto future = promise->get_future();
    x.finishStream([promise](const std::optional<Error> &e) { promise->set_value(e); });
    if (future.wait_for(kWait) != std::future_status::ready) return Error("timeout", 1);
    return future.get();
}

std::pair<int64_t, std::optional<Error>> suspend(SZExtractor &x) {
    auto promise = std::make_shared<std::promise<std::pair<int64_t, std::optional<Error>>>>();
    auto future = promise->get_future();
    x.suspendStream([promise](int64_t offset, const std::optional<Error> &e) { promise->set_value({offset, e}); });
    // The offset -1 marks a timeout; it lies below the offsets the tests accept, which start at 0.
    if (future.wait_for(kWait) != std::future_status::ready) return {-1, Error("timeout", 1)};
    return future.get();
}

// Supplies [from, to) in pieces of `step`; the first error ends it.
Answer supplyRange(SZExtractor &x, const std::string &bytes, size_t from, size_t to, size_t step) {
    // With from equal to to the loop never runs, and the result is the default answer: no error
    // and not done. The empty stream relies on this, as does a resume at the very end of the
    // archive.
    Answer last;
    for (size_t at = from; at < to; at += step) {
        // The piece is limited by to, not just by the end of the string. With to = 5000 and step =
        // 777 the last piece starts at 4662 and has 338 bytes.
        last = supply(x, std::string_view(bytes).substr(at, std::min(step, to - at)));
        if (last.error) return last;
    }
    return last;
}

// Supplies the pieces one after another without waiting, then takes their
// answers in order: each piece is still a read of its own, without a
// thread handoff per piece; the last answer.
Answer supplyRangeQueued(SZExtractor &x, const std::string &bytes, size_t step) {
    std::vector<std::future<Answer>> answers;
    for (size_t at = 0; at < bytes.size(); at += step) {
        auto promise = std::make_shared<std::promise<Answer>>();
        answers.push_back(promise->get_future());
        // No limit is needed here, since the range is the whole string and substr shortens the
        // last piece itself.
        const std::string_view piece = std::string_view(bytes).substr(at, step);
        x.supplyBytes(std::span(reinterpret_cast<const uint8_t *>(piece.data()), piece.size()),
                      [promise](const std::optional<Error> &e, bool done) { promise->set_value({e, done}); });
    }
    Answer last;
    for (auto &answer : answers) {
        if (answer.wait_for(kWait) != std::future_status::ready) {
            ADD_FAILURE() << "no answer to a buffer";
            return {Error("timeout", 1), false};
        }
        last = answer.get();
        // The first error ends the wait. Answers still to come are not read, but their callbacks
        // hold their own promises, so they can arrive later without harm.
        if (last.error) return last;
    }
    return last;
}

// The archive and the destination are siblings in one temporary folder. An entry that climbs out
// of the destination with "../x" would therefore land inside that folder, where a test can look
// for it.
class SZExtractorTest : public ::testing::Test {
  protected:
    std::string zip(const std::vector<ArchiveEntry> &entries) {
        const std::string path = root_.path() + "/a.zip";
        EXPECT_TRUE(writeArchive(path, ArchiveKind::kZip, entries));
        return readFile(path);
    }
    std::string dest() const { return root_.path() + "/out"; }
    // A caller that passes offset learns where the stream has to start; the others get a throwaway
    // variable. A failed create is reported here and also returned as null, so tests assert on the
    // pointer before they use it.
    std::shared_ptr<SZExtractor> make(const SZExtractor::Options &o = {}, int64_t *offset = nullptr) {
        int64_t ignored = 0;
        Error e;
        auto x = SZExtractor::create(dest(), o, offset ? offset : &ignored, &e);
        EXPECT_TRUE(x) << e.description();
        return x;
    }
    // One chunk as long as the archive: the single digest covers the whole stream and can be
    // checked only once the last byte has arrived.
    static SZExtractor::Options sha1(const std::string &archive) {
        SZExtractor::Options o;
        o.hashType = SZExtractor::HashType::kSHA1;
        o.expectedHashes = {sha1Hex(archive)};
        o.hashedChunkSize = int64_t(archive.size());
        return o;
    }
    // Mixes a folder with its own entry, a file inside it, a file whose parents b and b/c have no
    // entries and must be made on the way, and a file that compresses well.
    std::vector<ArchiveEntry> sample() const {
        return {{"dir", "", ArchiveEntry::Kind::kDirectory, 0755},
                {"dir/a.txt", "hello", ArchiveEntry::Kind::kFile, 0640},
                {"b/c/d.bin", randomBytes(70000, 1)},
                {"e.txt", std::string(20000, 'e')}};
    }
    void expectSample() const {
        EXPECT_EQ(readFile(dest() + "/dir/a.txt"), "hello");
        EXPECT_EQ(readFile(dest() + "/b/c/d.bin"), randomBytes(70000, 1));
        EXPECT_EQ(readFile(dest() + "/e.txt"), std::string(20000, 'e'));
    }
    corvel::testing::TempRoot root_;
};

TEST_F(SZExtractorTest, UnpacksAStreamSplitAnywhereAndTheLastBufferSaysDone) {
    const std::string archive = zip(sample());
    // Steps of 1 and 7 bytes cut through headers and data alike; the last step hands over the
    // archive in one buffer.
    for (size_t step : {size_t(1), size_t(7), size_t(4096), archive.size()}) {
        SCOPED_TRACE(step);
        // Output or state left by the previous step would let this one resume or pass by mistake.
        fs::remove_all(dest());
        int64_t offset = -1;
        auto x = make(sha1(archive), &offset);
        ASSERT_TRUE(x);
        // The variable starts at -1, so a 0 shows that create filled it in.
        EXPECT_EQ(offset, 0);
        // The short steps queued, the long ones each waiting for its answer.
        const Answer last =
            step < 4096 ? supplyRangeQueued(*x, archive, step) : supplyRange(*x, archive, 0, archive.size(), step);
        // The text after << is evaluated only when the check fails, that is when there is an error
        // to describe.
        EXPECT_FALSE(last.error) << last.error->description();
        EXPECT_TRUE(last.done);
        EXPECT_FALSE(finish(*x));
        expectSample();
        // The state serves resuming alone, so a finished stream must leave none of it among the
        // unpacked files.
        EXPECT_FALSE(fs::exists(dest() + "/" + SZExtractor::kStateFileName));
    }
}

TEST_F(SZExtractorTest, ADigestMismatchIsAnsweredByTheBufferThatEndsTheChunk) {
    const std::string archive = zip(sample());
    // The second case has the right digest for a chunk 10 bytes short of the stream, so what fails
    // is the surplus, which no digest covers. The third expects 3 bytes more than arrive: its
    // chunk never fills up, and only finish can tell.
    struct Case {
        const char *name;
        std::string expected;
        int64_t chunkSize;
        size_t supplied;
        bool atLastBuffer;  // else at finish
    } cases[] = {
        {"wrong digest", sha1Hex("other"), int64_t(archive.size()), archive.size(), true},
        {"stream longer than the chunk", sha1Hex(archive.substr(0, archive.size() - 10)),
         int64_t(archive.size() - 10), archive.size(), true},
        {"stream shorter than the chunk", sha1Hex(archive + "pad"), int64_t(archive.size() + 3), archive.size(), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dest());
        SZExtractor::Options o;
        o.hashType = SZExtractor::HashType::kSHA1;
        o.expectedHashes = {c.expected};
        o.hashedChunkSize = c.chunkSize;
        auto x = make(o);
        ASSERT_TRUE(x);
        const Answer last = supplyRange(*x, archive, 0, c.supplied, 1000);
        const auto finished = finish(*x);
        const std::optional<Error> &e = c.atLastBuffer ? last.error : finished;
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code(), ac::kErrorHashMismatch);
        // Finish has to fail in all three cases, also when a buffer has already reported the
        // mismatch.
        EXPECT_TRUE(finished);
    }
}

TEST_F(SZExtractorTest, ChunkDigestsAreCheckedOnTheWay) {
    const std::string archive = zip(sample());
    const int64_t k = 4096;
    SZExtractor::Options o;
    o.hashType = SZExtractor::HashType::kSHA1;
    o.hashedChunkSize = k;
    // One digest per 4096 bytes; substr shortens the last piece, so the last digest covers just
    // the remainder.
    for (size_t at = 0; at < archive.size(); at += k) o.expectedHashes.push_back(sha1Hex(archive.substr(at, k)));
    auto good = make(o);
    ASSERT_TRUE(good);
    // 3000 does not divide 4096, so chunk ends fall inside buffers: the first chunk ends 1096
    // bytes into the second buffer.
    EXPECT_FALSE(supplyRange(*good, archive, 0, archive.size(), 3000).error);
    EXPECT_FALSE(finish(*good));
    expectSample();

    // A byte changed in the third chunk is refused when that chunk is complete.
    fs::remove_all(dest());
    std::string bad = archive;
    // 2 * 4096 + 100 = 8292, which lies in the third chunk, bytes 8192 to 12287.
    bad[2 * k + 100] ^= 1;
    auto x = make(o);
    ASSERT_TRUE(x);
    // Exactly the two undamaged chunks, bytes 0 to 8191; no error may show yet.
    const Answer before = supplyRange(*x, bad, 0, 2 * k, 1000);
    EXPECT_FALSE(before.error);
    const Answer at = supply(*x, std::string_view(bad).substr(2 * k, k));
    ASSERT_TRUE(at.error);
    // Either code will do, since the changed byte can upset the unpacking as well as the digest.
    EXPECT_TRUE(at.error->code() == ac::kErrorHashMismatch || at.error->code() == ac::kErrorMalformed)
        << at.error->description();
    // An error is final: the extractor takes no further bytes.
    EXPECT_TRUE(supply(*x, "more").error);
}

TEST_F(SZExtractorTest, ASuspendedStreamResumesInANewExtractorWithItsDigest) {
    const std::string archive = zip(sample());
    // The cuts fall inside the first entry's header, twice inside the random file's data, behind
    // the data of the last entry, and after the final byte.
    for (size_t cut : {size_t(10), size_t(5000), size_t(60000), archive.size() - 30, archive.size()}) {
        SCOPED_TRACE(cut);
        fs::remove_all(dest());
        int64_t resumed = -1;
        {
            auto x = make(sha1(archive));
            ASSERT_TRUE(x);
            EXPECT_FALSE(supplyRange(*x, archive, 0, cut, 777).error);
            auto [offset, error] = suspend(*x);
            EXPECT_FALSE(error);
            EXPECT_GE(offset, 0);
            // The offset may lie before the cut. The bytes between the two were supplied once
            // already and have to be supplied again after a resume.
            EXPECT_LE(size_t(offset), cut);
            EXPECT_TRUE(supply(*x, "late").error);
            // This extractor is only asked for the saved offset and gets no bytes; the one made
            // after the block completes the stream.
            auto y = make(sha1(archive), &resumed);
            ASSERT_TRUE(y);
            EXPECT_EQ(resumed, offset);
        }
        auto x = make(sha1(archive), &resumed);
        ASSERT_TRUE(x);
        // If the offset is already the archive's end, this supplies nothing and finish alone has
        // to succeed.
        EXPECT_FALSE(supplyRange(*x, archive, size_t(resumed), archive.size(), 5000).error);
        EXPECT_FALSE(finish(*x));
        expectSample();
    }
}

TEST_F(SZExtractorTest, ACheckpointSavesTheStateAndTheStreamGoesOn) {
    const std::string archive = zip(sample());
    // Returns the saved offset. Unlike suspend, it leaves the extractor streaming, so the caller
    // may supply more afterwards.
    auto checkpoint = [](SZExtractor &x) {
        auto promise = std::make_shared<std::promise<int64_t>>();
        auto future = promise->get_future();
        x.checkpointStream([promise](int64_t offset, const std::optional<Error> &e) {
            EXPECT_FALSE(e);
            promise->set_value(offset);
        });
        return future.get();
    };
    auto x = make(sha1(archive));
    ASSERT_TRUE(x);
    EXPECT_FALSE(supplyRange(*x, archive, 0, 60000, 4096).error);
    const int64_t saved = checkpoint(*x);
    EXPECT_GT(saved, 0);
    // The same extractor goes on at 60000, where its input stopped, and not at the saved offset;
    // only a new extractor starts from there.
    EXPECT_FALSE(supplyRange(*x, archive, 60000, archive.size(), 4096).error);
    EXPECT_FALSE(finish(*x));
    expectSample();
    x.reset();

    // The same, ended before the stream did: a new extractor takes over.
    fs::remove_all(dest());
    x = make(sha1(archive));
    EXPECT_FALSE(supplyRange(*x, archive, 0, 60000, 4096).error);
    // The same bytes in the same steps must give the same checkpoint as in the first run.
    EXPECT_EQ(checkpoint(*x), saved);
    // Dropped without suspend, so the extractor below can only go by what the checkpoint wrote.
    x.reset();
    int64_t resumed = -1;
    auto y = make(sha1(archive), &resumed);
    EXPECT_EQ(resumed, saved);
    EXPECT_FALSE(supplyRange(*y, archive, size_t(resumed), archive.size(), 4096).error);
    EXPECT_FALSE(finish(*y));
    expectSample();
}

// The expected digest covers the whole stream, yet the second extractor sees only the bytes from
// the offset on. To judge the whole it needs the digest's progress over the earlier bytes from the
// saved state.
TEST_F(SZExtractorTest, AResumedStreamIsStillCheckedAsAWhole) {
    const std::string archive = zip(sample());
    auto x = make(sha1(archive));
    ASSERT_TRUE(x);
    EXPECT_FALSE(supplyRange(*x, archive, 0, 60000, 4096).error);
    const int64_t offset = suspend(*x).first;
    ASSERT_GT(offset, 0);
    x.reset();
    std::string bad = archive;
    // XOR with a nonzero value always changes the byte, so the damaged copy differs from the
    // archive in exactly one place.
    bad[size_t(offset) + 40] ^= 0x55;  // inside the entry's name or data
    int64_t resumed = -1;
    auto y = make(sha1(archive), &resumed);
    ASSERT_EQ(resumed, offset);
    const Answer last = supplyRange(*y, bad, size_t(offset), bad.size(), 4096);
    const auto finished = finish(*y);
    // The damage may show while unpacking or only at the end, so an error from either call counts.
    EXPECT_TRUE(last.error || finished);
}

TEST_F(SZExtractorTest, AKilledRunResumesFromItsLastCheckpoint) {
    // Large enough for the state to be saved while the stream runs.
    std::vector<ArchiveEntry> entries = {{"big.bin", randomBytes(9 << 20, 2)}, {"after.txt", "after"},
                                         {"last.bin", randomBytes(200000, 3)}};
    const std::string archive = zip(entries);
    {
        auto x = make(sha1(archive));
        ASSERT_TRUE(x);
        // Holds back the last 100000 bytes. The final file has 200000 incompressible bytes, so the
        // stream breaks off in the middle of it.
        EXPECT_FALSE(supplyRange(*x, archive, 0, archive.size() - 100000, 1 << 20).error);
    }  // dropped without a suspend, as a killed process would
    int64_t resumed = -1;
    auto y = make(sha1(archive), &resumed);
    ASSERT_TRUE(y);
    // 9 << 20 is 9437184, the size of the big file's contents. An offset beyond that means the big
    // file need not be sent again.
    EXPECT_GT(resumed, 9 << 20);
    EXPECT_FALSE(supplyRange(*y, archive, size_t(resumed), archive.size(), 65536).error);
    EXPECT_FALSE(finish(*y));
    EXPECT_EQ(readFile(dest() + "/after.txt"), "after");
    EXPECT_EQ(readFile(dest() + "/last.bin"), randomBytes(200000, 3));
    EXPECT_EQ(fs::file_size(dest() + "/big.bin"), size_t(9 << 20));
}

TEST_F(SZExtractorTest, AStateSavedWithOtherOptionsIsIgnored) {
    const std::string archive = zip(sample());
    auto x = make(sha1(archive));
    ASSERT_TRUE(x);
    EXPECT_FALSE(supplyRange(*x, archive, 0, 60000, 4096).error);
    ASSERT_GT(suspend(*x).first, 0);
    x.reset();
    int64_t resumed = -1;
    // Both the digest and the chunk size differ, the latter by one byte, so the state on disk
    // belongs to other options and the stream starts at 0.
    SZExtractor::Options other = sha1(archive + "x");
    auto y = make(other, &resumed);
    ASSERT_TRUE(y);
    EXPECT_EQ(resumed, 0);

    // A state file that is not one is ignored too.
    y.reset();
    // The destination still exists from the first run; the old state, if there is one, is replaced
    // by text that cannot be read as a state.
    std::ofstream(dest() + "/" + SZExtractor::kStateFileName, std::ios::trunc) << "garbage";
    auto z = make(sha1(archive), &resumed);
    EXPECT_EQ(resumed, 0);
}

// The destination is the caller's folder: a pipe where the state goes is no
// state, and the stream starts from its beginning at once rather than the
// extractor waiting for something to write into it.
TEST_F(SZExtractorTest, APipeInPlaceOfTheStateIsNoStateAndNotWaitedOn) {
    const std::string archive = zip(sample());
    ASSERT_TRUE(fs::create_directories(dest()));
    const std::string pipe = dest() + "/" + SZExtractor::kStateFileName;
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Opening a pipe for reading normally blocks until a writer appears. On a thread of its own
    // such a wait can be noticed and the test can end, rather than hang.
    auto made = std::async(std::launch::async, [&] {
        int64_t offset = -1;
        auto x = make(sha1(archive), &offset);
        return std::pair(x, offset);
    });
    if (!corvel::testing::cameWithoutWaitingOn(pipe, made, kWait)) return;
    auto [x, offset] = made.get();
    ASSERT_TRUE(x);
    EXPECT_EQ(offset, 0);
    const Answer last = supplyRange(*x, archive, 0, archive.size(), 8192);
    EXPECT_FALSE(last.error);
    EXPECT_TRUE(last.done);
    EXPECT_FALSE(finish(*x));
    expectSample();
}

TEST_F(SZExtractorTest, RefusesEntriesThatLeaveTheDestination) {
    // deny goes into the options, and refused says whether supplying or finishing must report an
    // error. In the last case "l" becomes a plain file, so "l/f" has no folder to go into and is
    // refused even though links are allowed.
    struct Case {
        const char *name;
        std::vector<ArchiveEntry> entries;
        bool deny;
        bool refused;
    } cases[] = {
        {"climbing name", {{"../x", "x"}}, false, true},
        {"absolute name", {{"/tmp/x", "x"}}, false, true},
        {"the state's name", {{SZExtractor::kStateFileName, "x"}}, false, true},
        // A stream has no central directory, so a link arrives as a plain
        // file holding its target: never a link, whatever it points at.
        {"link out, denied", {{"d/l", "../../x", ArchiveEntry::Kind::kSymlink}}, true, false},
        {"link out, allowed", {{"l", "/etc", ArchiveEntry::Kind::kSymlink}}, false, false},
        {"a file under a link", {{"l", ".", ArchiveEntry::Kind::kSymlink}, {"l/f", "x"}}, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dest());
        const std::string archive = zip(c.entries);
        SZExtractor::Options o;
        o.denyInvalidSymlinks = c.deny;
        auto x = make(o);
        ASSERT_TRUE(x);
        const Answer last = supplyRange(*x, archive, 0, archive.size(), 100);
        const auto finished = finish(*x);
        EXPECT_EQ(bool(last.error || finished), c.refused);
        // From the destination, "../x" leads to exactly this path.
        EXPECT_FALSE(fs::exists(root_.path() + "/x"));
        EXPECT_FALSE(fs::exists(root_.path() + "/f"));
        std::error_code ec;
        // With ec a destination that was never created gives an empty walk instead of an
        // exception. symlink_status looks at the item itself and does not follow a link.
        for (const auto &p : fs::recursive_directory_iterator(dest(), ec))
            EXPECT_FALSE(fs::is_symlink(p.symlink_status())) << p.path();
    }
}

TEST_F(SZExtractorTest, BadStreamsFailAndNothingIsTakenAfterwards) {
    const std::string archive = zip(sample());
    // 50000 bytes end inside the 70000 random ones, so the stream stops within an entry. The empty
    // case supplies no buffer at all, which leaves finish to report it.
    struct Case {
        const char *name;
        std::string bytes;
        int64_t code;
    } cases[] = {
        {"not a zip", randomBytes(5000, 4), ac::kErrorMalformed},
        {"cut in an entry", archive.substr(0, 50000), ac::kErrorTruncated},
        {"empty", "", ac::kErrorTruncated},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dest());
        auto x = make();
        ASSERT_TRUE(x);
        const Answer last = supplyRange(*x, c.bytes, 0, c.bytes.size(), 1000);
        const auto finished = finish(*x);
        const std::optional<Error> e = last.error ? last.error : finished;
        ASSERT_TRUE(e);
        EXPECT_EQ(e->domain(), ac::kErrorDomain);
        // For random bytes only the error domain is checked, not which code they lead to.
        if (c.code != ac::kErrorMalformed) {
            EXPECT_EQ(e->code(), c.code) << e->description();
        }
        EXPECT_TRUE(finished);
        const Answer after = supply(*x, "x");
        ASSERT_TRUE(after.error);
        // After finish the answer is "not streaming", whatever error ended the stream before.
        EXPECT_EQ(after.error->code(), ac::kErrorNotStreaming);
    }
}

// Each step mends what the one before got wrong, so each create meets a single fault: no digest,
// then a malformed digest, then a chunk size of 0.
TEST_F(SZExtractorTest, InconsistentOptionsMakeNoExtractor) {
    SZExtractor::Options o;
    o.hashType = SZExtractor::HashType::kSHA1;
    o.hashedChunkSize = 10;
    EXPECT_FALSE(SZExtractor::create(dest(), o, nullptr));
    o.expectedHashes = {"ABCDEF"};
    EXPECT_FALSE(SZExtractor::create(dest(), o, nullptr));
    o.expectedHashes = {sha1Hex("x")};
    o.hashedChunkSize = 0;
    EXPECT_FALSE(SZExtractor::create(dest(), o, nullptr));
}

}  // namespace
