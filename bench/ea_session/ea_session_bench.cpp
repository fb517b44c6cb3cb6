// App-protocol session throughput.
//
// ea_session_16MiB: 16 MiB written by an app into its session socket,
// carried by Acp2EASessionBasic (at most 8 payloads in flight) over a
// connected device link to the accessory-side peer, against the same bytes
// queued straight on the link ("raw") in the same iteration. The user
// counter ea_over_link is the session's throughput over the raw link's
// (goal at least 0.5).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "accessory/identity/ea_manager.h"
#include "accessory/identity/ea_session_basic.h"
#include "accessory/identity/identification_info.h"
#include "accessory/identity/tests/identity_test_support.h"
#include "accessory/link/link.h"
#include "accessory/link/tests/sim_link.h"
#include "accessory/session/msg_handler_table.h"
#include "platform/accessoryfw/accessory_framework.h"
#include "platform/log/log.h"

namespace {

using namespace accessory;
using accessory::test::SimLink;
using platform::Bytes;
using Clock = std::chrono::steady_clock;

// 16 messages of 1 MiB. The total must stay a multiple of the message size, since both transfers
// send whole messages and wait for exactly kTotal bytes.
constexpr size_t kTotal = 16u << 20, kMessage = 1u << 20;
constexpr uint8_t kLinkSession = 1;
constexpr uint8_t kProtocol = 3;

// Payloads the session hands over, taken to the link by the driver thread.
struct Inbox {
    // Guards items, which the session fills through SendEASessionPayload and the driver loop in
    // sessionSeconds empties.
    std::mutex mutex;
    std::condition_variable changed;
    // Each payload travels with the callback that hands it back. The session keeps a limited
    // number in flight, so a callback that is never run would in time stall it.
    std::deque<std::pair<Bytes, std::function<void()>>> items;
};

// An identified accessory whose app-protocol payloads go to the inbox.
class BenchConnection : public Acp2Connection {
  public:
    // The control session and the identification info both need a shared pointer to the
    // connection, so they are made here, after the constructor has finished.
    static std::shared_ptr<BenchConnection> create(Inbox *inbox) {
        auto c = std::shared_ptr<BenchConnection>(new BenchConnection(inbox));
        c->control_ = Acp2Session::createWithConnectionSessionHandlerTable(c, 1, Acp2MsgHandlerTable());
        c->info_ = std::make_shared<Acp2IdentificationInfo>(c);
        auto p = std::make_shared<Acp2SupportedEAProtocol>();
        // The same ID must be the key in the map and the protocol that sessionSeconds opens.
        p->setProtocolID(kProtocol);
        p->setProtocolName("com.corvel.bench.road");
        p->setMatchAction(1);
        c->info_->createEAProtocols()[kProtocol] = p;
        return c;
    }
    // The empty block runs on the serial queue after those queued earlier, so the sync waits for
    // them before the flag is set and the members shut down.
    void tearDown() {
        queue_->sync([] {});
        shuttingDown_ = true;
        info_->shuttingDown();
        control_->shuttingDown();
    }
    // Session 1 is the control session made in create(), of type 0; other IDs have no type.
    int32_t serviceTypeForSessionID(uint8_t id) override { return id == 1 ? 0 : -1; }
    std::shared_ptr<platform::dispatch::Queue> MainQueue() override { return queue_; }
    std::shared_ptr<Acp2Session> ControlSession() override { return control_; }
    int32_t identificationState() override { return kAcp2IdentStateIdentified; }
    int32_t authenticationState() override { return kAcp2AuthStatePassed; }
    bool hasAuthStatus() override { return true; }
    bool isMessageSentByAccessory(uint16_t) override { return true; }
    bool isMessageRcvdByAccessory(uint16_t) override { return true; }
    std::shared_ptr<Acp2IdentificationInfo> IdentificationInfo() override { return info_; }
    uint32_t ConnectionID() const override { return 0x02000077; }
    std::shared_ptr<Acp2Port> port() const override { return port_; }
    bool ShuttingDown() const override { return shuttingDown_.load(); }
    bool SendDataForSessionDataLen(uint8_t, const uint8_t *, uint32_t) override { return true; }
    // Sends nothing and reports success. The completion is queued, not called in place, and self
    // keeps the connection alive until it has run. Without a callback or a queue there is no
    // notification.
    bool SendDataForSessionDataLenAndNotifyWithContextOnQueue(uint8_t, const uint8_t *, uint32_t,
                                                              Acp2ConnectionSendCompletion notify, void *context,
                                                              std::shared_ptr<platform::dispatch::Queue> queue) override {
        if (notify && queue) {
            auto self = shared_from_this();
            queue->async([self, notify, context] { notify(self, context); });
        }
        return true;
    }
    // As large as a link packet takes.
    uint32_t MaxSendPayloadSize() override { return 0xFFFF - 16; }
    // Only stores the payload; the driver thread alone touches the link. The notify comes after
    // the lock is released, so the woken driver does not have to wait for it.
    void SendEASessionPayload(Bytes payload, std::function<void()> released) override {
        {
            std::lock_guard lock(inbox_->mutex);
            inbox_->items.emplace_back(std::move(payload), std::move(released));
        }
        inbox_->changed.notify_one();
    }
    bool ProcessControlSessionDataLen(uint8_t, const uint8_t *, uint32_t) override { return true; }
    bool ProcessBufferSessionDataLen(uint8_t, const uint8_t *, uint32_t) override { return false; }
    bool ProcessEASessionDataLen(uint8_t, const uint8_t *, uint32_t) override { return true; }
    bool ProcessTestSessionDataLen(uint8_t, const uint8_t *, uint32_t) override { return true; }

  private:
    explicit BenchConnection(Inbox *inbox)
        : inbox_(inbox), port_(std::make_shared<accessory::testing::TestIdentityPort>(kAcp2PortTypeUSB)) {}
    Inbox *inbox_;
    std::shared_ptr<accessory::testing::TestIdentityPort> port_;
    std::shared_ptr<platform::dispatch::Queue> queue_ = platform::dispatch::Queue::createSerial("bench.ea.mainQ");
    std::shared_ptr<Acp2Session> control_;
    std::shared_ptr<Acp2IdentificationInfo> info_;
    // Atomic, so that tearDown can set it while another thread asks ShuttingDown().
    std::atomic<bool> shuttingDown_{false};
};

// Both transfers use these same options, so that their ratio shows the cost of the session and not
// of a different link.
SimLink::Options linkOptions() {
    SimLink::Options o;
    o.peer.version = 2;
    o.peer.maxPacketSize = 0xFFFF;
    o.peer.maxOutstanding = 64;
    o.peer.maxCumAck = 8;
    o.peer.retransmitTimeout = 1000;
    o.recordSent = false;
    return o;
}

// Takes over the heap-allocated callback that sessionSeconds passed as context, runs it if it is
// set, and frees it. It must run once for each queued payload, as a second call would free the
// record again.
void released(Acp2Link_st *, void *raw) {
    std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()> *>(raw));
    if (done && *done) (*done)();
}

// A private data root for the session sockets.
struct Root {
    Root() {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char dir[] = "/tmp/corvel-ea-bench-XXXXXX";
        if (!::mkdtemp(dir)) std::abort();
        path = dir;
        ::setenv("CORVEL_ROOT", dir, 1);
        ::setenv("CORVEL_RUNTIME_DIR", (path + "/run").c_str(), 1);
        std::filesystem::create_directories(path + "/run");
    }
    ~Root() { std::filesystem::remove_all(path); }
    std::string path;
};

// Tries up to 1,000 times with a pause of 1 ms, so about a second at least, because the session's
// socket may not be listening yet. Each try uses a new descriptor; the caller closes the one
// returned, and -1 means that none connected.
int connectTo(const std::string &path) {
    for (int tries = 0; tries < 1000; ++tries) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address was zeroed and one byte is left out of the copy, so the path stays
        // terminated.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) return fd;
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

// The same bytes queued straight on the link.
double rawSeconds(const Bytes &message) {
    SimLink sim(linkOptions());
    sim.peer().recordSeen = false;
    if (!sim.connect()) return -1;
    // The clock starts after the link is connected, as in sessionSeconds, so neither figure
    // includes the handshake.
    const auto start = Clock::now();
    for (size_t sent = 0; sent < kTotal; sent += kMessage) sim.send(kLinkSession, message);
    // The peer must have received every byte; if the run ends before that, the result is -1 and
    // the caller skips the benchmark.
    if (!sim.runUntil([&] { return sim.peer().received[kLinkSession].size() == kTotal; }, 100000)) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Through an app's session socket and Acp2EASessionBasic.
double sessionSeconds(const Bytes &message) {
    // Declared before the connection, which holds a plain pointer to it.
    Inbox inbox;
    auto connection = BenchConnection::create(&inbox);
    auto &manager = Acp2EAManager::sharedManager();
    manager.attachAccessory(connection);
    const uint32_t client =
        manager.addClientWithCapabilitiesAuditTokenCurrentClientIDNbxConnectionEaProtocolsNotifyOfAlreadyConnectedAccessoriesAndBundleId(
            0, {}, 0, nullptr, {"com.corvel.bench.road"}, false, "com.corvel.bench");
    uint16_t id = 0;
    // Stays -1 unless the whole transfer completes, so each failed step below reaches the caller
    // as a failure.
    double seconds = -1;
    SimLink sim(linkOptions());
    sim.peer().recordSeen = false;
    // The steps run in this order and stop at the first failure: a client ID, a connected link,
    // then a session whose ID is stored in id.
    if (client != 0 && sim.connect() &&
        manager.openSessionForClientIDConnectionProtocolIDSessionID(client, connection, kProtocol, &id)) {
        auto session = manager.sessionForAccessoryWithConnectionAndSessionID(connection, id);
        // The socket's path is derived from the connection's ID and the session's ID, so it is
        // known only once the session is open.
        const int app = connectTo(platform::accessoryfw::AppToAppSocketPath(connection->ConnectionID(), id));
        if (session && app >= 0) {
            session->openPipeFromApp();
            // Each payload carries the session ID in front of the app's bytes.
            size_t appBytes = 0, linkBytes = 0;
            // Both counts have to match: all the app's bytes have left the session, and the peer
            // has received them with their session IDs. Only the driver thread uses these
            // counters, so they need no lock.
            auto done = [&] { return appBytes == kTotal && sim.peer().received[kLinkSession].size() == linkBytes; };
            const auto start = Clock::now();
            // A thread of its own, because send blocks when the socket's buffer is full and the
            // loop below has to keep draining the session meanwhile.
            std::thread writer([&] {
                for (size_t sent = 0; sent < kTotal; sent += kMessage) {
                    size_t at = 0;
                    while (at < kMessage) {
                        // send may take only part of the message, so the loop goes on from where
                        // it stopped. MSG_NOSIGNAL turns a closed socket into an error return
                        // instead of a SIGPIPE that would end the process.
                        const ssize_t n = ::send(app, message.data() + at, kMessage - at, MSG_NOSIGNAL);
                        if (n <= 0) return;
                        at += static_cast<size_t>(n);
                    }
                }
            });
            // A stalled transfer gives up after 120 seconds and is reported as failed.
            const auto deadline = Clock::now() + std::chrono::seconds(120);
            while (!done() && Clock::now() < deadline) {
                std::deque<std::pair<Bytes, std::function<void()>>> items;
                {
                    std::unique_lock lock(inbox.mutex);
                    // The wait is limited to 200 microseconds, so that an idle session does not
                    // keep the link's timer from moving on.
                    if (inbox.items.empty())
                        inbox.changed.wait_for(lock, std::chrono::microseconds(200), [&] { return !inbox.items.empty(); });
                    // Takes the whole batch at once and drops the lock, so the session can add
                    // payloads while the link works on these.
                    items.swap(inbox.items);
                }
                for (auto &[payload, release] : items) {
                    // Two bytes of each payload are the session ID. A payload of 1,002 bytes adds
                    // 1,000 to appBytes and 1,002 to linkBytes.
                    appBytes += payload.size() - 2;
                    linkBytes += payload.size();
                    // The callback moves to the heap because it has to outlive this batch:
                    // released() gets it back as context and deletes it.
                    auto *record = new std::function<void()>(std::move(release));
                    Acp2LinkQueueSendData(sim.link(), payload.data(), static_cast<uint32_t>(payload.size()),
                                          kLinkSession, record, nullptr, &released, false);
                }
                sim.settle();
                // Nothing new from the session: the link's acknowledgement timer.
                if (items.empty()) sim.advance();
            }
            if (done()) seconds = std::chrono::duration<double>(Clock::now() - start).count();
            ::shutdown(app, SHUT_RDWR);
            // The shutdown just before makes a send that is still blocked fail, so the writer
            // returns and the join ends even after a timeout. Closing the descriptor has to wait
            // until the thread no longer uses it.
            writer.join();
            ::close(app);
        }
    }
    // The clean-up runs on every outcome, also when the session was never opened, since the
    // manager is shared and the next iteration attaches a new connection with the same ID.
    manager.removeClientWithID(client);
    manager.detachAccessory(connection);
    // Payloads still on their way are handed back before the link goes.
    {
        std::lock_guard lock(inbox.mutex);
        for (auto &[payload, release] : inbox.items)
            if (release) release();
        inbox.items.clear();
    }
    connection->tearDown();
    return seconds;
}

void ea_session_16MiB(benchmark::State &state) {
    // Made once, before any session is opened, so that the socket paths lie under the private
    // root.
    static Root *root = new Root;
    (void)root;
    platform::log::setStderrEnabled(false);
    // Reports this process as a foreground app with the bundle ID that the client registers with.
    ACPApplicationStateMonitor::setLookup([](const std::string &) {
        return ACPApplicationInfo{kACPApplicationStateForeground, static_cast<int32_t>(::getpid()), "com.corvel.bench"};
    });
    Bytes message(kMessage);
    // The fixed seed gives the same bytes in every run.
    std::mt19937 rng(3);
    for (auto &b : message) b = static_cast<uint8_t>(rng());
    double raw = 0, ea = 0;
    for (auto _ : state) {
        // Both transfers run in each iteration, so that changes in the machine's load affect them
        // alike.
        const double r = rawSeconds(message);
        const double e = sessionSeconds(message);
        if (r <= 0 || e <= 0) {
            state.SkipWithError("transfer incomplete");
            return;
        }
        raw += r;
        ea += e;
        // The benchmark uses manual time, so only the two transfers are reported and the set-up
        // around them is left out.
        state.SetIterationTime(r + e);
    }
    state.counters["raw_MiB_per_s"] = 16.0 * static_cast<double>(state.iterations()) / raw;
    state.counters["ea_MiB_per_s"] = 16.0 * static_cast<double>(state.iterations()) / ea;
    // Both sides carry the same number of app bytes, so the ratio of throughputs is the inverse
    // ratio of times: 0.3 s raw and 0.5 s through the session give 0.6.
    state.counters["ea_over_link"] = raw / ea;
}
BENCHMARK(ea_session_16MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
