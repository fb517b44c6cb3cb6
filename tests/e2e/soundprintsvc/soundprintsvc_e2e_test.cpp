// soundprintsvc as its clients meet it: started by the launcher at the first
// connection, it answers an entitled client's streamed audio with the same
// legacy signature the extractor makes in process, refuses a client without
// the entitlement, and a client killed mid-stream harms no other.

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "assistant/services/soundprint/asx_service.h"
#include "assistant/services/soundprint/tests/legacy_signature_reader.h"
#include "assistant/services/soundprint/tests/test_chord.h"
#include "platform/paths/paths.h"
#include "platform/proxy/connection.h"
#include "platform/runtime/boxes.h"
#include "tests/support/launched_system.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using platform::runtime::Id;
namespace soundprint = assistant::soundprint;

constexpr auto kWait = 60s;
// Does two jobs: its presence tells a process that it is the streaming child, and its value is the
// path of the file the child creates as its mark.
constexpr const char *kMarkVariable = "SOUNDPRINT_E2E_STREAMING_MARK";

// Held by the reply handler, which may run after the waiter gave up.
struct Answer {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    // Set only from the error handed to the reply handler. An answer without results leaves this
    // false and value null, so the two cases can be told apart.
    bool failed = false;
    Id value;
};

// One connection to the service for the object's lifetime. The rate is set before audio is
// streamed, and a signature can be requested between pieces as well as at the end.
class Client {
  public:
    Client() : connection_(platform::proxy::Connection::createWithServiceName(soundprint::kSoundprintServiceName)) {
        connection_->setRemoteObjectInterface(soundprint::ASXSignatureExtractingInterface());
        connection_->resume();
    }
    ~Client() { connection_->invalidate(); }

    void setSampleRate(int32_t rate) const {
        connection_->remoteObjectProxy()->send(platform::runtime::selector("setSampleRate:"), rate);
    }
    // In pieces of `piece` samples, as a recorder hands them over.
    void stream(const std::vector<int16_t> &samples, size_t from, size_t to, size_t piece) const {
        // The last piece is cut to what remains: 10 samples in pieces of 4 go out as 4, 4 and 2.
        // An empty range sends nothing, and piece must be above zero or the loop would not
        // advance.
        for (size_t at = from; at < to; at += piece) {
            const size_t n = std::min(piece, to - at);
            std::vector<int16_t> part(samples.begin() + at, samples.begin() + at + n);
            // The second argument counts samples, not the bytes of the data beside it.
            connection_->remoteObjectProxy()->call(
                platform::runtime::selector("appendAcousticData:sampleCount:"),
                {std::make_shared<platform::runtime::QFData>(soundprint::testing::asBytes(part)),
                 platform::proxy::box(static_cast<int32_t>(n))});
        }
    }
    // The reply's data; empty when it answered nothing, failed or timed out.
    std::shared_ptr<Answer> signature() const {
        auto answer = std::make_shared<Answer>();
        connection_->remoteObjectProxy()->callWithReply(
            platform::runtime::selector("getSignature:"), {},
            [answer](const std::vector<Id> &results, const std::optional<platform::Error> &error) {
                std::lock_guard lock(answer->mutex);
                answer->done = true;
                answer->failed = error.has_value();
                if (!results.empty()) answer->value = results[0];
                answer->changed.notify_all();
            });
        std::unique_lock lock(answer->mutex);
        // EXPECT is used because gtest's ASSERT macros cannot return from a function that yields a
        // value. After a timeout the caller still gets the Answer, with done false and value null.
        EXPECT_TRUE(answer->changed.wait_for(lock, kWait, [&] { return answer->done; }));
        return answer;
    }
    // Takes the lock because a late handler may still be writing. A missing value or one of
    // another type gives nullopt, while data of length zero gives an empty vector.
    static std::optional<std::vector<uint8_t>> bytesOf(const std::shared_ptr<Answer> &answer) {
        std::lock_guard lock(answer->mutex);
        auto data = std::dynamic_pointer_cast<platform::runtime::QFData>(answer->value);
        if (!data) return std::nullopt;
        return data->bytes();
    }

  private:
    std::shared_ptr<platform::proxy::Connection> connection_;
};

// Produces the expected bytes in process. The samples go in as one append while the service
// receives them in pieces, so comparing the two also requires that the cutting makes no difference
// to the signature.
std::vector<uint8_t> localSignature(uint32_t rate, const std::vector<int16_t> &samples) {
    soundprint::ASXExtractor x;
    x.setSampleRate(static_cast<int32_t>(rate));
    x.appendAcousticData(soundprint::testing::asBytes(samples), static_cast<int32_t>(samples.size()));
    return x.currentSignature().value_or(std::vector<uint8_t>{});
}

class SoundprintsvcE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        // In the child root_ stays null and launcher_ stays as constructed, so code run there must
        // not call grant.
        if (std::getenv(kMarkVariable)) return;  // the streaming child needs no launcher of its own
        root_ = &corvel::testing::processTempRoot();
        ASSERT_TRUE(corvel::testing::installLaunchDescription(
            *root_, "soundprintsvc", std::string(DELIVERABLES_DIR) + "/soundprintsvc/launch.plist", SOUNDPRINTSVC_PATH));
        log_ = root_->path() + "/launcher.log";
        std::filesystem::remove(log_);
        grant(true);
        launcher_ = corvel::testing::startLauncher(LAUNCHD_PATH, log_);
        const std::string socket = platform::paths::runtimeDir() + "/" + soundprint::kSoundprintServiceName;
        ASSERT_TRUE(corvel::testing::waitUntil([&] { return corvel::testing::socketAccepting(socket); }, kWait))
            << readFile(log_);
    }
    void TearDown() override {
        corvel::testing::stopLauncher(launcher_, 30s);
    }
    // Without the entitlement the binary still gets an entry in the policy, but an empty one.
    void grant(bool entitled) {
        platform::Value::Dictionary mine;
        if (entitled) mine[soundprint::kSoundprintEntitlement] = platform::Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            *root_, {{std::filesystem::read_symlink("/proc/self/exe").string(), mine}}));
    }

    corvel::testing::TempRoot *root_ = nullptr;
    std::string log_;
    ChildProcess launcher_;
};

// 441000 samples at 44100 per second are ten seconds of audio, sent as 100 pieces of a tenth of a
// second.
TEST_F(SoundprintsvcE2ETest, StreamedChordGivesTheExtractorsSignature) {
    const auto chord = soundprint::testing::synthesizedChord(44100, 441000);
    Client client;
    client.setSampleRate(44100);
    client.stream(chord, 0, chord.size(), 4410);
    auto answer = Client::bytesOf(client.signature());
    ASSERT_TRUE(answer) << readFile(log_);
    EXPECT_EQ(*answer, localSignature(44100, chord));

    std::string why;
    auto parsed = soundprint::testing::readLegacySignature(*answer, &why);
    ASSERT_TRUE(parsed) << why;
    size_t near = 0, total = 0;
    for (const auto &band : parsed->bands)
        for (const auto &peak : band) {
            ++total;
            // The break lets a peak count once at most. Without it, a peak within 8 Hz of two
            // partials would add two to near and could hide another peak that matches none.
            for (double hz : soundprint::testing::kChordHz)
                if (std::abs(soundprint::testing::peakHz(peak.frequency) - hz) < 8.0) {
                    ++near;
                    break;
                }
        }
    // With no peaks at all, near and total would both be zero and the next comparison would pass.
    EXPECT_GT(total, 0u);
    EXPECT_EQ(near, total) << "every peak lies on a partial of the chord";
    for (const auto &band : parsed->bands) EXPECT_FALSE(band.empty());
}

TEST_F(SoundprintsvcE2ETest, AClientWithoutTheEntitlementIsRefused) {
    grant(false);
    Client client;
    client.setSampleRate(16000);
    // setSampleRate: is sent without a reply handler, so the refusal is observed on this call. The
    // Answer is examined directly because bytesOf would not distinguish an error from an empty
    // reply.
    auto answer = client.signature();
    std::lock_guard lock(answer->mutex);
    EXPECT_TRUE(answer->failed);
    EXPECT_EQ(answer->value, nullptr);
}

// The surviving client streams 80000 samples, gets an answer, and sends the other 80000 after the
// kill. The final signature must match one made locally from all 160000, so neither the earlier
// request nor the other client's 48000 Hz audio may disturb its state.
TEST_F(SoundprintsvcE2ETest, AClientKilledMidStreamLeavesAnotherUnharmed) {
    const auto chord = soundprint::testing::synthesizedChord(16000, 160000);
    Client client;
    client.setSampleRate(16000);
    client.stream(chord, 0, 80000, 1600);
    ASSERT_TRUE(Client::bytesOf(client.signature())) << readFile(log_);

    const std::string mark = root_->path() + "/streaming";
    // A mark left from before would end the wait below at once, and the child might be killed
    // before it had streamed anything.
    std::filesystem::remove(mark);
    // Runs this same executable, so the policy entry written for its path covers the child too.
    // The disabled case needs both flags: one selects it, the other allows it to run.
    auto other = ChildProcess::start(
        "/proc/self/exe",
        {"--gtest_filter=SoundprintsvcE2ETest.DISABLED_StreamsUntilKilled", "--gtest_also_run_disabled_tests"},
        {{kMarkVariable, mark}});
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return std::filesystem::exists(mark); }, kWait));
    // SIGKILL cannot be caught, so no destructor runs in the child and its connection is never
    // invalidated in an orderly way.
    other.signal(SIGKILL);
    // The child must be gone before the second half is streamed, so that half is handled after the
    // loss of the other client.
    ASSERT_TRUE(other.wait(kWait));

    client.stream(chord, 80000, chord.size(), 1600);
    auto answer = Client::bytesOf(client.signature());
    ASSERT_TRUE(answer) << readFile(log_);
    EXPECT_EQ(*answer, localSignature(16000, chord));
}

// The other client of the case above, run as a process of its own: it
// streams, marks that it has been answered mid-stream, and streams on.
TEST_F(SoundprintsvcE2ETest, DISABLED_StreamsUntilKilled) {
    const char *mark = std::getenv(kMarkVariable);
    // Without the variable nobody would kill this process, and a plain run that includes disabled
    // tests would stream on without end.
    if (!mark) GTEST_SKIP();
    const auto chord = soundprint::testing::synthesizedChord(48000, 48000);
    Client client;
    client.setSampleRate(48000);
    // The loop has no exit condition of its own. It ends with the kill, or with the assertion when
    // a request brings no data.
    for (bool marked = false;;) {
        client.stream(chord, 0, chord.size(), 4800);
        // Each second of audio waits for its answer, so the service's backlog stays small.
        ASSERT_TRUE(Client::bytesOf(client.signature()));
        // Written after the first answer, so the parent kills a client the service has already
        // served. The temporary stream closes at the end of the statement, and marked keeps later
        // rounds from writing the file again.
        if (!marked) std::ofstream(mark) << "streaming\n";
        marked = true;
    }
}

}  // namespace
