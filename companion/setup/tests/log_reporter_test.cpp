// The pairing-log reporter: the archive's transfer over Bluetooth LE (the
// stack in process, the phone's central played by its control), its
// failures, and the reporter screen, also end to end with corvel-btd and
// corvel-diagnosisd as processes.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "companion/setup/logs/kw_file_transfer_controller.h"
#include "companion/setup/flow/setup_controller.h"
#include "companion/setup/logs/kw_radix_reporter_controller.h"
#include "companion/setup/tests/setup_test_support.h"
#include "platform/bluetooth/bluetooth.h"
#include "platform/bluetooth/bluetooth_server.h"
#include "platform/bluetooth/le_peripheral.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/diagnosis/diagnosis_service.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/service_address.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/setuplink/setup_link_constants.h"
#include "platform/ui/ui.h"
#include "tests/support/test_support.h"

namespace companion {
namespace {

using namespace platform;
using namespace std::chrono_literals;
namespace bt = platform::bluetooth;
namespace fs = std::filesystem;
using testing::pumpMainUntil;

// The entitlement policy is keyed by executable path, and this process is itself a client of the
// services, so it needs the real path of its own binary.
std::string selfPath() { return fs::read_symlink("/proc/self/exe").string(); }

// Binary mode keeps the bytes as they are. A file that can't be opened gives an empty string.
std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Reads only the entry names; moving to the next header skips the data. Bytes that are no zip give
// an empty or shortened set, so a broken transfer shows up as missing names.
std::set<std::string> zipNames(const std::string &bytes) {
    std::set<std::string> out;
    struct archive *a = archive_read_new();
    archive_read_support_format_zip(a);
    if (archive_read_open_memory(a, bytes.data(), bytes.size()) == ARCHIVE_OK)
        for (archive_entry *e; archive_read_next_header(a, &e) == ARCHIVE_OK;) out.insert(archive_entry_pathname(e));
    archive_read_free(a);
    return out;
}

// What the transfer told, in order, on the main thread.
struct Stages : KWFileTransferControllerDelegate {
    void gatheringFiles() override { add("gathering"); }
    void compressingFiles() override { add("compressing"); }
    void beganDiscovering() override { add("discovering"); }
    void generatedPasskey(int64_t p) override {
        // Stored before the stage is added, so a test that has heard "passkey" can read the
        // number.
        passkey = p;
        add("passkey");
    }
    void didBeginAdvertisingWithName(const std::string &n) override { add("advertising " + n); }
    void pairingFailed() override { add("pairing failed"); }
    void retryingPairing() override { add("retrying"); }
    void didCompletePairing() override { add("paired"); }
    void didUnpair() override { add("unpaired"); }
    void cleanup() override { add("cleanup"); }
    void pipeDidDisconnect() override { add("pipe gone"); }
    void transferingFiles() override { add("transferring"); }
    void transferDone() override { add("done"); }
    void transferFailed() override { add("failed"); }
    void add(std::string s) { seen.push_back(std::move(s)); }
    // Counts exact matches only, so the stage "advertising" has to be asked for together with its
    // name.
    size_t count(const std::string &s) const { return size_t(std::count(seen.begin(), seen.end(), s)); }
    // Runs the main loop until the stage has come at least n times. Stages already in the list
    // count as well, so a test that runs several transfers clears the list between them.
    bool heard(const std::string &s, size_t n = 1) {
        return pumpMainUntil([&] { return count(s) >= n; });
    }
    std::vector<std::string> seen;
    // -1 until a passkey has been shown; no real passkey is negative.
    int64_t passkey = -1;
};

// A control call that waits for the stack while the main loop serves the app's side.
template <typename F>
auto whilePumping(F f) {
    // Optional, so that the result type needs no default value before the call returns.
    std::optional<decltype(f())> result;
    std::atomic<bool> done{false};
    // The call blocks until the stack answers, and that answer may need the app's callbacks on the
    // main queue. Called directly from the main thread, the two would wait for each other.
    std::thread t([&] {
        result = f();
        // Set after the result, so that the loop below ends only when there is something to
        // return.
        done = true;
    });
    pumpMainUntil([&] { return done.load(); });
    // Even if the pumping gives up first, the join waits for the call to return, so the result is
    // filled before it is moved out.
    t.join();
    return std::move(*result);
}

// Runs a transfer with both ends in one process: the controller is the device's side, and the
// bt::le calls play the phone. A test calls serve(), make() and collectFilesAndBeginTransfer(),
// then pair(), openPipe() and collect() in that order.
class LogTransferTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // This one binary is the stack's client, the control that plays the central and the
        // diagnosis client, so it is given all three entitlements before anything connects.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{selfPath(), {{bt::kSessionEntitlement, Value(true)}, {bt::kControlEntitlement, Value(true)},
                                  {diagnosis::kClientEntitlement, Value(true)}}}}));
        // The temporary root is shared by the whole process. The serial number gives each test its
        // own folder, so no archive is left over from another one.
        folder_ = root_.path() + "/case" + std::to_string(++serial_);
        fs::create_directories(folder_ + "/logs");
        stages_ = std::make_shared<Stages>();
    }
    // Kept apart from SetUp because not every test wants the stack in process: the end-to-end test
    // starts corvel-btd for the same service name.
    void serve() {
        auto listener = ipc::Listener::create(bt::kServiceName, dispatch::Queue::createSerial("test.bt"));
        ASSERT_TRUE(listener);
        server_ = bt::BluetoothServer::createWithListener(listener);
    }
    // The controller cleans up while the server can still answer it, then the server is cancelled.
    // The last drain runs what both have queued on the main thread while the fixture's members
    // still exist.
    void TearDown() override {
        if (controller_) controller_->cleanup();
        controller_.reset();
        if (server_) server_->cancel();
        testing::drainMain();
    }
    // Replaces the fixture's controller, so a test that makes several cleans up the old one first.
    // The archive is written beside the logs folder and not in it, so it can't become part of
    // itself.
    std::shared_ptr<KWFileTransferController> make() {
        controller_ = std::make_shared<KWFileTransferController>(setuplink::KWRadixReporterServiceUUIDString, nullptr);
        controller_->setDelegate(stages_);
        controller_->setSourceFilePath(folder_ + "/logs");
        controller_->setCompressedFilePath(folder_ + "/logs.zip");
        return controller_;
    }
    // Pairs the central with the passkey the device shows.
    std::string pair() {
        std::string name = controller_->advertisingName();
        // Requesting a pairing makes sense only once the name is being advertised, and that
        // happens some time after the call that starts the transfer.
        EXPECT_TRUE(pumpMainUntil([&] {
            for (auto &a : bt::leAdvertisers())
                if (a.localName == name) return true;
            return false;
        }));
        // There may be no peer. The EXPECT records that, and value_or keeps the lines below from
        // reading an empty optional.
        auto peer = bt::leRequestPairing(name);
        EXPECT_TRUE(peer);
        EXPECT_TRUE(stages_->heard("passkey"));
        // The confirmation waits for the device's side, so it runs on a second thread while this
        // one pumps.
        EXPECT_TRUE(whilePumping([&] { return bt::leConfirmPairing(peer.value_or(""), uint32_t(stages_->passkey)); }));
        EXPECT_TRUE(stages_->heard("paired"));
        return peer.value_or("");
    }
    // Opens the reporter's endpoint once the app's side has registered it:
    // the pipe manager does so on the main queue, beside the advertising.
    FileDescriptor openPipe(const std::string &peer, std::string *pipe = nullptr) {
        FileDescriptor central;
        // Each turn tries to open the pipe again; an invalid descriptor means that the endpoint
        // isn't there yet. If pipe is given, it receives the name that leClosePipe takes.
        EXPECT_TRUE(pumpMainUntil([&] {
            central = bt::leOpenPipe(peer, KWRadixReporterEndpointName, pipe);
            return central.valid();
        }));
        return central;
    }
    // Reads the pipe until the transfer is done (and nothing more comes).
    std::string collect(const FileDescriptor &central) {
        std::string got;
        // MSG_DONTWAIT ends the loop as soon as the socket is empty. A blocking read would stop
        // the main loop, and with it the sender it is waiting for.
        auto drain = [&] {
            char buffer[4096];
            for (ssize_t n; (n = recv(central.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) got.append(buffer, size_t(n));
        };
        // The reading happens inside the condition, because an archive larger than the socket's
        // buffer only goes on once the central has taken some of it.
        EXPECT_TRUE(pumpMainUntil([&] {
            drain();
            return stages_->count("done") > 0 || stages_->count("failed") > 0;
        }));
        // The last bytes can arrive between the read and the "done" stage, so the socket is
        // emptied once more.
        drain();
        return got;
    }

    corvel::testing::TempRoot &root_ = corvel::testing::processTempRoot();
    // Static, because gtest makes a new fixture object for each test and the number has to go on
    // counting.
    static inline int serial_ = 0;
    std::string folder_;
    std::shared_ptr<Stages> stages_;
    std::shared_ptr<bt::BluetoothServer> server_;
    std::shared_ptr<KWFileTransferController> controller_;
};

TEST_F(LogTransferTest, TheArchiveGoesDownThePipeWhole) {
    serve();
    std::string random(200 * 1024, '\0');
    // A fixed seed gives the same bytes on each run. Random data hardly compresses, so the archive
    // stays near 200 KiB and has to be sent in many pieces.
    std::mt19937 gen(7);
    for (auto &c : random) c = char(gen());
    std::ofstream(folder_ + "/logs/random.bin", std::ios::binary) << random;
    auto c = make();
    EXPECT_EQ(c->advertisingName().size(), 5u);
    EXPECT_TRUE(std::all_of(c->advertisingName().begin(), c->advertisingName().end(), ::isdigit));
    bool collected = false, cleaned = false;
    // Adds a file while collecting. That it turns up in the archive below proves that the
    // collection runs before the compression.
    c->setFileCollectionHandler([&] {
        collected = true;
        std::ofstream(folder_ + "/logs/extra.txt") << "collected";
    });
    c->setFileCleanupHandler([&] { cleaned = true; });
    c->collectFilesAndBeginTransfer();
    ASSERT_TRUE(stages_->heard("advertising " + c->advertisingName()));
    // Advertising comes after the archive is complete, so both handlers must have run by now.
    EXPECT_TRUE(collected && cleaned);
    const std::string peer = pair();
    std::string pipe;
    FileDescriptor central = openPipe(peer, &pipe);
    ASSERT_TRUE(central.valid());
    const std::string got = collect(central);
    EXPECT_EQ(stages_->count("done"), 1u);
    // Compared with the file on disk byte for byte; the zip names alone would miss a damaged
    // entry.
    EXPECT_EQ(got, readAll(folder_ + "/logs.zip"));
    // The entries carry the source folder's name, and the folder has an entry of its own.
    EXPECT_EQ(zipNames(got), (std::set<std::string>{"logs/", "logs/random.bin", "logs/extra.txt"}));
    EXPECT_TRUE(c->didFinishTransfer() && c->transferStarted() && c->pairingCompleted() && c->phoneDidRequestPair());
    // Advertising stopped once the pipe connected.
    EXPECT_TRUE(pumpMainUntil([] { return bt::leAdvertisers().empty(); }));
    const std::vector<std::string> order = {"gathering", "compressing", "discovering", "advertising " + c->advertisingName(),
                                            "passkey", "paired", "transferring", "done"};
    // The whole list is compared, so an extra, missing or repeated stage fails as well as a wrong
    // order.
    EXPECT_EQ(stages_->seen, order);

    // A disconnect after the end reports nothing; clean-up unpairs the phone.
    EXPECT_TRUE(bt::leClosePipe(pipe));
    EXPECT_TRUE(stages_->heard("pipe gone"));
    c->cleanup();
    EXPECT_TRUE(stages_->heard("cleanup"));
    // The disconnect came after "done", so it must not turn a finished transfer into a failed one.
    EXPECT_EQ(stages_->count("failed"), 0u);
    // Looked up from the central's side: the phone has to learn that the device ended the pairing.
    EXPECT_TRUE(pumpMainUntil([&] {
        for (auto &s : bt::leCentralStates())
            if (s.peer == peer) return s.unpairedByPeripheral;
        return false;
    }));
}

// The archive as the clean-up closure leaves it (it runs after compression).
TEST_F(LogTransferTest, ExactlyOneChunkAndAnEmptyArchiveEndWithDone) {
    serve();
    // The sizes sit at the edges of the chunking. Nothing at all still has to end with "done", one
    // full chunk must not wait for another, and one byte more needs a second chunk that holds a
    // single byte.
    for (size_t size : {size_t(0), KWFileTransferChunkSize, KWFileTransferChunkSize + 1}) {
        SCOPED_TRACE(size);
        // heard() would otherwise be satisfied by the stages of the size before.
        stages_->seen.clear();
        auto c = make();
        const std::string bytes(size, 'z');
        // Overwrites the finished zip, so the length sent is exactly the one under test. The
        // closure has its own copy of the bytes, as it runs later.
        c->setFileCleanupHandler([this, bytes] { std::ofstream(folder_ + "/logs.zip", std::ios::binary | std::ios::trunc) << bytes; });
        c->collectFilesAndBeginTransfer();
        ASSERT_TRUE(stages_->heard("advertising " + c->advertisingName()));
        FileDescriptor central = openPipe(pair());
        ASSERT_TRUE(central.valid());
        EXPECT_EQ(collect(central), bytes);
        EXPECT_EQ(stages_->count("done"), 1u);
        // Ends this transfer before make() replaces the controller, and the drain keeps its last
        // stages out of the next case's list.
        c->cleanup();
        testing::drainMain();
    }
}

TEST_F(LogTransferTest, AWriteTheStreamTakesOnlyPartOfLosesNothingAndASecondPipeIsIgnored) {
    serve();
    std::string random(256 * 1024, '\0');
    // A fixed seed once more: a lost, repeated or swapped piece would show in the comparison,
    // which a run of equal bytes could hide.
    std::mt19937 gen(3);
    for (auto &ch : random) ch = char(gen());
    auto c = make();
    c->setFileCleanupHandler([this, random] { std::ofstream(folder_ + "/logs.zip", std::ios::binary | std::ios::trunc) << random; });
    c->collectFilesAndBeginTransfer();
    ASSERT_TRUE(stages_->heard("advertising " + c->advertisingName()));
    // A pipe as the pipe manager hands it, over a socket with a small
    // buffer, so that writes are taken in part.
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const int small = 1500;
    // Set on the sending end only. With 256 KiB to send, a write finds room for just a part, and
    // the controller has to go on from the byte where it stopped.
    setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    FileDescriptor central(ends[1]);
    // Only there to be passed to the callback; the pipes themselves are made by hand.
    auto pipes = bt::PipeManager::create({}, nullptr);
    auto pipe = std::make_shared<bt::Pipe>("P1", KWRadixReporterEndpointName, "peer",
                                           bt::OutputStream::createWithDescriptor(FileDescriptor(ends[0])));
    // The stream owns ends[0] and central owns ends[1], so neither is closed by hand.
    c->pipeManagerDidConnectPipe(*pipes, pipe);
    int pair2[2];
    // A second pipe to the same endpoint, offered while the first transfer is under way.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair2), 0);
    FileDescriptor other(pair2[1]);
    c->pipeManagerDidConnectPipe(*pipes, std::make_shared<bt::Pipe>("P2", KWRadixReporterEndpointName, "peer",
                                                                    bt::OutputStream::createWithDescriptor(FileDescriptor(pair2[0]))));
    EXPECT_EQ(collect(central), random);
    // The second pipe started no transfer of its own.
    EXPECT_EQ(stages_->count("transferring"), 1u);
    char byte;
    // recv gives -1 when nothing is waiting and 0 when the other end was closed. Either is fine;
    // only a byte received would be wrong.
    EXPECT_LE(recv(other.get(), &byte, 1, MSG_DONTWAIT), 0);  // nothing sent down it
}

TEST_F(LogTransferTest, PairingFailuresOfCode6Or0AreToleratedTwiceOthersFailAtOnce) {
    // The agent is only an argument for the callbacks. The failures are handed to the controller
    // directly, so no central is needed.
    auto peripheral = bt::PeripheralManager::create({}, nullptr);
    auto &agent = *peripheral->sharedPairingAgent();
    struct Case {
        std::vector<int64_t> codes;
        size_t retries;
        bool failed;
    };
    // Codes 6 and 0 share one count. Two of them give two retries, and the third in {6, 0, 6}
    // fails. Code 3 fails at once, and in {0, 7} one retry is followed by a failure.
    for (const Case &k : std::vector<Case>{{{6, 6}, 2, false}, {{6, 0, 6}, 2, true}, {{3}, 0, true}, {{0, 7}, 1, true}}) {
        stages_->seen.clear();
        auto c = make();
        for (int64_t code : k.codes) c->pairingAgentPeerDidFailToCompletePairing(agent, "peer", Error::make("t", code, "x"));
        // The delegate is told on the main queue, so nothing can be counted before the drain.
        testing::drainMain();
        EXPECT_EQ(stages_->count("pairing failed"), k.codes.size());
        EXPECT_EQ(stages_->count("retrying"), k.retries);
        EXPECT_EQ(stages_->count("failed"), k.failed ? 1u : 0u);
        ASSERT_FALSE(stages_->seen.empty());
        EXPECT_EQ(stages_->seen.front(), "pairing failed");
        // Reported at most once.
        c->pairingAgentPeerDidUnpair(agent, "peer");
        testing::drainMain();
        // In the {6, 6} case the unpairing is what brings the one failure. In the others it was
        // already reported, and the unpairing must not add a second.
        EXPECT_EQ(stages_->count("failed"), 1u);
    }
}

TEST_F(LogTransferTest, CleanUpDuringCollectionOrAFailedCompressionNeverStartsTheBluetoothStage) {
    serve();
    log::MemorySink sink;
    // Looks for a part of a message, in whatever has been logged since the sink was made.
    auto logged = [&](const std::string &text) {
        for (const auto &r : sink.records())
            if (r.message.find(text) != std::string::npos) return true;
        return false;
    };
    {
        auto c = make();
        std::mutex m;
        std::condition_variable cv;
        bool release = false;
        // Holds the collection until the test releases it. It runs off the main thread, since the
        // main loop goes on pumping meanwhile.
        c->setFileCollectionHandler([&] {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return release; });
        });
        c->collectFilesAndBeginTransfer();
        ASSERT_TRUE(stages_->heard("gathering"));
        // The clean-up comes while the collection is still held, so the check that stops the
        // transfer has to be made after the collection ends.
        c->cleanup();
        {
            // The flag changes under the lock, so the waiting thread can't miss the wake-up
            // between testing it and going to sleep.
            std::lock_guard lock(m);
            release = true;
        }
        cv.notify_all();
        // Waits for a message logged after the collection has returned. The mutex and the flag
        // live in this block and are used by the handler, so the block mustn't end earlier.
        ASSERT_TRUE(pumpMainUntil([&] { return logged("Not starting the transfer: cleaned up"); }));
        EXPECT_EQ(stages_->count("discovering"), 0u);
        EXPECT_TRUE(bt::leAdvertisers().empty());
    }
    stages_->seen.clear();
    {
        auto c = make();
        // The folder doesn't exist, so the compression has nothing to pack and fails.
        c->setSourceFilePath(folder_ + "/missing");
        c->collectFilesAndBeginTransfer();
        ASSERT_TRUE(stages_->heard("failed"));
        ASSERT_TRUE(pumpMainUntil([&] { return logged("Not starting the transfer: the archive was not made"); }));
        // No collection handler is set here, so there is no "gathering" stage, and the list ends
        // with the failure.
        EXPECT_EQ(stages_->seen, (std::vector<std::string>{"compressing", "failed"}));
        EXPECT_TRUE(bt::leAdvertisers().empty());
    }
}

TEST_F(LogTransferTest, ThePasskeyIsNeverLogged) {
    serve();
    // Made before the controller, so that the whole life of the passkey is covered, from its
    // making to the end of the pairing.
    log::MemorySink sink;
    auto c = make();
    c->collectFilesAndBeginTransfer();
    ASSERT_TRUE(stages_->heard("advertising " + c->advertisingName()));
    pair();
    char shown[8];
    // The code as a person reads it, padded to six digits: 42 becomes 000042. The padded and the
    // plain number are both looked for, as a log line could hold either.
    std::snprintf(shown, sizeof shown, "%06lld", static_cast<long long>(stages_->passkey));
    for (const auto &r : sink.records()) {
        EXPECT_EQ(r.message.find(shown), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find(std::to_string(stages_->passkey)), std::string::npos) << r.message;
    }
}

// --- The reporter screen ---

class LogReporterScreenTest : public LogTransferTest {
  protected:
    // Adds the app around the transfer: a fresh application object, the screen's runtime class and
    // a flow with a fake registry. All of it has to exist before a test makes the screen.
    void SetUp() override {
        LogTransferTest::SetUp();
        ui::UIApplication::_reset();
        ui::setDeviceVariant(1);
        KWRegisterLogReporterClasses();
        registry_ = std::make_shared<testing::FakeRegistry>();
        flow_ = SetupController::createWithPairing(registry_, nullptr, nullptr);
    }
    void TearDown() override {
        // The screen has a transfer controller of its own, apart from the fixture's. It is cleaned
        // up first, while the server that LogTransferTest cancels is still there.
        if (screen_) screen_->transferController()->cleanup();
        screen_.reset();
        LogTransferTest::TearDown();
        flow_.reset();
        ui::UIApplication::_reset();
    }
    std::shared_ptr<KWRadixReporterController> newScreen() {
        // Made through the runtime, as the flow would make it. The member keeps it for TearDown.
        screen_ = runtime::cast<KWRadixReporterController>(runtime::send<Id>(
            Id(KWRadixReporterController::runtimeClass()->createInstance()), runtime::selector("init")));
        return screen_;
    }
    std::shared_ptr<testing::FakeRegistry> registry_;
    std::shared_ptr<SetupController> flow_;
    std::shared_ptr<KWRadixReporterController> screen_;
};

TEST_F(LogReporterScreenTest, StatusLinesFollowTheStagesAndThePasskeyHasSixDigits) {
    auto s = newScreen();
    EXPECT_EQ(s->statusText(), "");
    struct Step {
        void (KWRadixReporterController::*stage)();
        const char *text;
    };
    // The stage methods are called directly, without a transfer, so each line of text is checked
    // by itself.
    for (const Step &step : std::vector<Step>{{&KWRadixReporterController::gatheringFiles, "Gathering logs"},
                                              {&KWRadixReporterController::compressingFiles, "Zipping logs"},
                                              {&KWRadixReporterController::beganDiscovering, "BT Discovery"},
                                              {&KWRadixReporterController::retryingPairing, "Attempting repair"},
                                              {&KWRadixReporterController::transferingFiles, "Transferring Logs"},
                                              {&KWRadixReporterController::transferFailed, "Transfer failed"}}) {
        ((*s).*step.stage)();
        EXPECT_EQ(s->statusText(), step.text);
    }
    s->generatedPasskey(42);
    // The number is padded with zeros, because the phone's user has to type all six digits.
    EXPECT_EQ(s->statusText(), "BT code: 000042");
    // While a transfer is under way the screen can't be dismissed.
    EXPECT_FALSE(s->canDismiss());
    s->transferDone();
    EXPECT_EQ(s->statusText(), "Done transferring");
    EXPECT_EQ(s->navigationItem()->rightBarButtonItem()->title(), "Done");
}

TEST_F(LogReporterScreenTest, AnIdleRegistryIsNotAbortedAndABusyOneIs) {
    for (int64_t status : {int64_t(2), int64_t(1)}) {
        // Both passes use the same registry, so the calls of the first one must not be counted in
        // the second.
        registry_->calls.clear();
        registry_->status_ = status;
        auto s = newScreen();
        s->viewDidAppear(false);
        // Status 2 is the idle one: there is nothing to abort, and the unpairing counts as
        // finished at once. With status 1 the screen asks for the abort and has to wait.
        EXPECT_EQ(s->unpairFinished(), status == 2);
        EXPECT_EQ(registry_->count("abort user-request"), status == 2 ? 0u : 1u);
        // Ends the appearance before the next pass puts another screen in its place.
        s->viewWillDisappear(false);
    }
}

TEST_F(LogReporterScreenTest, CancelBeforeAnyBluetoothEventDisconnectsAndTheCleanUpDoesNotPop) {
    serve();
    // A diagnosis service that holds the collection until the test lets it go.
    std::mutex m;
    // Keeping the connections open without an answer is what makes the collection wait.
    std::vector<std::shared_ptr<ipc::Connection>> held;
    auto listener = ipc::Listener::create(diagnosis::kTroveshotServiceName, dispatch::Queue::createSerial("test.dx"));
    ASSERT_TRUE(listener);
    listener->setEventHandler([&](const ipc::ListenerEvent &e) {
        // Some listener events carry no peer, and those have nothing to hold.
        if (!e.peer) return;
        // Takes each request and doesn't answer it.
        e.peer->setEventHandler([](const Value &) {});
        e.peer->activate();
        // The events arrive on the listener's queue, while the main thread looks at the same
        // vector.
        std::lock_guard lock(m);
        held.push_back(e.peer);
    });
    listener->activate();
    auto s = newScreen();
    s->view();  // loads: the transfer starts collecting
    ASSERT_TRUE(pumpMainUntil([&] {
        std::lock_guard lock(m);
        return s->statusText() == "Gathering logs" && !held.empty();
    }));
    // The collection is known to be waiting here, so the cancel comes before any Bluetooth stage
    // has begun.
    s->cancel(nullptr);
    EXPECT_EQ(s->statusText(), "Disconnecting devices");
    EXPECT_TRUE(s->dismissRequested());
    // A second tap on the button can't ask for the same thing again.
    EXPECT_FALSE(s->navigationItem()->rightBarButtonItem()->isEnabled());
    ASSERT_TRUE(pumpMainUntil([&] { return s->canDismiss(); }));  // the clean-up stage
    // The clean-up stage allows the dismissal but leaves the text alone.
    EXPECT_EQ(s->statusText(), "Disconnecting devices");
    // The collection ends; the archive is made, and nothing is advertised.
    listener->cancel();
    {
        std::lock_guard lock(m);
        // Closing the held connections ends the wait on the client's side. The collection then
        // goes on without a report.
        for (auto &c : held) c->cancel();
    }
    ASSERT_TRUE(pumpMainUntil([&] { return s->statusText() == "Zipping logs"; }));
    // The file shows that the compression is over, which is the moment when advertising would have
    // started.
    ASSERT_TRUE(pumpMainUntil([&] { return fs::exists(paths::resolve(KWRadixReporterArchivePath)); }));
    // Runs whatever the end of the compression has queued, so the check for advertisers isn't made
    // too early.
    testing::drainMain();
    EXPECT_TRUE(bt::leAdvertisers().empty());
}

// End to end: corvel-btd and corvel-diagnosisd as processes, the screen in
// this one; the phone's central pairs with the code on the screen.
TEST_F(LogReporterScreenTest, TheReporterSendsAZipOfTheRegistryStateTheBuildStringAndTheDiagnosisReport) {
    // Written again over the policy from SetUp, now with the two daemons in it, and before either
    // is started.
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root_, {{selfPath(), {{bt::kSessionEntitlement, Value(true)}, {bt::kControlEntitlement, Value(true)},
                              {diagnosis::kClientEntitlement, Value(true)}}},
                {CORVEL_DIAGNOSISD_PATH, {{diagnosis::kServerEntitlement, Value(true)}}},
                {CORVEL_BTD_PATH, {{bt::kControlEntitlement, Value(true)}}}}));
    fs::create_directories(paths::resolve("/var/log"));
    // Gives the diagnosis service a system log to work with under the test's root.
    std::ofstream(paths::resolve("/var/log/system.log")) << "booted\n";
    fs::create_directories(paths::resolve("/var/mobile/Library/Logs"));
    // The registry state file that must turn up in the archive as Deviceregistry.state.
    std::ofstream(paths::resolve(KWRadixReporterRegistryStatePath)) << "state";
    auto btd = corvel::testing::ChildProcess::start(CORVEL_BTD_PATH);
    auto dxd = corvel::testing::ChildProcess::start(CORVEL_DIAGNOSISD_PATH);
    // A started process isn't yet a listening one. Without this wait the screen could try to
    // connect before there is a socket.
    ASSERT_TRUE(corvel::testing::waitUntil([] { return corvel::testing::socketAccepting(ipc::serviceSocketPath(bt::kServiceName)); }));
    ASSERT_TRUE(corvel::testing::waitUntil(
        [] { return corvel::testing::socketAccepting(ipc::serviceSocketPath(diagnosis::kTroveshotServiceName)); }));
    auto s = newScreen();
    // Loading the view starts the transfer, as in the cancel test; the appearance comes after it,
    // as in the app.
    s->view();
    s->viewDidAppear(false);
    const std::string name = s->transferController()->advertisingName();
    ASSERT_TRUE(pumpMainUntil([&] {
        for (auto &a : bt::leAdvertisers())
            if (a.localName == name) return true;
        return false;
    }));
    auto peer = bt::leRequestPairing(name);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(pumpMainUntil([&] { return s->statusText().starts_with("BT code: "); }));
    // "BT code: " is nine characters long. stoul reads base 10 by default, so the leading zeros of
    // 000042 are harmless and the value is 42.
    const uint32_t typed = uint32_t(std::stoul(s->statusText().substr(9)));
    ASSERT_TRUE(whilePumping([&] { return bt::leConfirmPairing(*peer, typed); }));
    FileDescriptor central = whilePumping([&] { return bt::leOpenPipe(*peer, KWRadixReporterEndpointName, nullptr); });
    ASSERT_TRUE(central.valid());
    std::string got;
    // Reads while it waits, as collect() does, but takes the end from the text on the screen,
    // because the delegate here is the screen and not the Stages object.
    ASSERT_TRUE(pumpMainUntil([&] {
        char buffer[4096];
        for (ssize_t n; (n = recv(central.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) got.append(buffer, size_t(n));
        return s->statusText() == "Done transferring";
    }));
    // The text can change before the last bytes have been read. This takes the rest and stops when
    // nothing is waiting or the pipe is closed.
    for (char buffer[4096]; ;) {
        const ssize_t n = recv(central.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        got.append(buffer, size_t(n));
    }
    auto names = zipNames(got);
    EXPECT_TRUE(names.count("pairingLogs/Deviceregistry.state"));
    EXPECT_TRUE(names.count("pairingLogs/BuildString.txt"));
    // The report's full name isn't known beforehand, so only its start and its ending are
    // compared.
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string &n) {
        return n.starts_with("pairingLogs/troveshot_") && n.ends_with(".zip");
    })) << got.size();
    // The build-string file went once the archive was made.
    EXPECT_FALSE(fs::exists(paths::resolve(setuplink::KWRadixReporterQuibBuildStringPath)));
    s->viewWillDisappear(false);
    // Clears the member, so TearDown won't clean up the transfer again once the daemons are gone.
    // The local s still holds the screen until the test ends.
    screen_.reset();
    testing::drainMain();
    // Both daemons are asked to stop and must do so within ten seconds each, which also checks
    // that they end properly on SIGTERM.
    for (auto *p : {&btd, &dxd}) {
        p->signal(SIGTERM);
        EXPECT_TRUE(p->wait(10s));
    }
}

}  // namespace
}  // namespace companion
