// The file transfer manager and its send and receive objects on a
// connection whose link (on the connection's main queue) is connected to
// the accessory's side of the buffer session.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "accessory/link/link_log.h"
#include "accessory/link/tests/file_transfer_peer.h"
#include "accessory/link/tests/sim_link.h"
#include "accessory/session/file_transfer_manager.h"
#include "accessory/session/file_transfers.h"
#include "accessory/session/tests/linked_connection.h"
#include "tests/support/test_support.h"

namespace accessory {
namespace {

using platform::Bytes;
using platform::dispatch::Queue;
using namespace std::chrono_literals;
using test::FileTransferPeer;
using testing::LinkedConnection;

constexpr uint8_t kBufferSession = testing::kLinkedBufferSession;

Bytes pattern(size_t n, uint32_t seed = 9) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto &x : b) x = static_cast<uint8_t>(rng());
    return b;
}

enum class TimeoutAnswer { KeepWaiting, Stop, Default };

class SendDelegate : public Acp2FileTransferSendDelegate {
  public:
    void fileTransferSendDidSend(const std::shared_ptr<Acp2FileTransferSend> &t) override {
        // The record belongs to the connection's main queue; state() reads it there.
        const int state = t->state();
        std::lock_guard lock(mutex);
        sentStates.push_back(state);
    }
    bool fileTransferSendDidTimeout(const std::shared_ptr<Acp2FileTransferSend> &t) override {
        ++timeouts;
        switch (answer) {
            case TimeoutAnswer::KeepWaiting: return true;
            case TimeoutAnswer::Stop: return false;
            default: return Acp2FileTransferSendDelegate::fileTransferSendDidTimeout(t);
        }
    }
    std::vector<int> states() {
        std::lock_guard lock(mutex);
        return sentStates;
    }
    TimeoutAnswer answer = TimeoutAnswer::Default;
    std::atomic<int> timeouts{0};
    std::mutex mutex;
    std::vector<int> sentStates;
};

class RecvDelegate : public Acp2FileTransferRecvDelegate {
  public:
    void fileTransferRecvDidGetBuffSoFarOutOf(const std::shared_ptr<Acp2FileTransferRecv> &, const Bytes &buff,
                                              uint64_t, uint64_t) override {
        std::lock_guard lock(mutex);
        bytes.insert(bytes.end(), buff.begin(), buff.end());
    }
    void fileTransferRecvDidFinish(const std::shared_ptr<Acp2FileTransferRecv> &, bool success) override {
        std::lock_guard lock(mutex);
        finishes.push_back(success);
    }
    std::mutex mutex;
    Bytes bytes;
    std::vector<bool> finishes;
};

class FileTransferManagerTest : public ::testing::Test {
  protected:
    void SetUp() override { Acp2LogEnable(kAcp2LogLevelLog); }
    void TearDown() override {
        if (connection) connection->tearDown();
    }
    void connect(uint8_t bufferVersion = 1) {
        connection = LinkedConnection::create(bufferVersion);
        ASSERT_TRUE(connection->connected);
    }
    std::shared_ptr<Acp2FileTransferManager> manager() { return connection->fileTransferManager(); }
    std::shared_ptr<Acp2FileTransferSend> newSend(const std::shared_ptr<SendDelegate> &d, uint16_t type = 0xFFFF) {
        return Acp2FileTransferSend::allocWithConnectionTypeTypeDataDelegateOnQueueTimeoutShouldEnd(
            connection, type, nullptr, d, delegateQ, 1000, nullptr);
    }

    corvel::testing::TempRoot root;
    std::shared_ptr<Queue> delegateQ = Queue::createSerial("test.delegate");
    std::shared_ptr<LinkedConnection> connection;
};

TEST_F(FileTransferManagerTest, ASendReachesTheAccessoryThenTheDelegateAndLeavesTheManager) {
    connect();
    auto d = std::make_shared<SendDelegate>();
    auto t = newSend(d);
    ASSERT_TRUE(t);
    EXPECT_TRUE(Acp2FileTransferSend::validBuffID(t->buffID()));
    EXPECT_EQ(manager()->transferCount(), 1u);
    EXPECT_EQ(manager()->findTransferForBuffID(t->buffID()), t);
    auto data = std::make_shared<const Bytes>(pattern(30000));
    ASSERT_TRUE(t->sendFile(data));
    // A second file while the first is in flight is refused.
    EXPECT_FALSE(t->sendFile(std::make_shared<const Bytes>(pattern(10))));
    ASSERT_TRUE(connection->pump([&] { return !d->states().empty() && manager()->transferCount() == 0; }));
    EXPECT_EQ(d->states(), std::vector<int>{kAcp2FileTransferStateFinishSend});
    EXPECT_EQ(connection->onLink([&] { return connection->peer->incoming[t->buffID()].data; }), *data);
    EXPECT_FALSE(t->enabled());
    EXPECT_FALSE(t->sendFile(data));  // cleaned up: nothing more goes out
    // Its ID was given back.
    const uint8_t id = t->buffID();
    bool seen = false;
    for (int i = 0; i < 128 && !seen; ++i) seen = manager()->generateBufferIdForSession(kBufferSession) == id;
    EXPECT_TRUE(seen);
}

// A stream announces no total and takes each continue while it runs, up to
// the final one.
TEST_F(FileTransferManagerTest, AStreamSendsEveryContinueUntilTheFinalOne) {
    connect();
    auto d = std::make_shared<SendDelegate>();
    auto t = newSend(d);
    ASSERT_TRUE(t);
    Bytes parts[3] = {pattern(700, 1), pattern(3000, 2), pattern(20, 3)};
    ASSERT_TRUE(t->sendFileAsStream(std::make_shared<const Bytes>(parts[0])));
    auto running = [&] {
        const int s = t->state();
        return s == kAcp2FileTransferStateSend || s == kAcp2FileTransferStatePauseSend;
    };
    // Each buffer goes on once the one before it went out whole.
    auto sentWhole = [&](const Bytes &buffer) {
        return running() && connection->onLink([&] {
            const Acp2FileTransfer_st *x = t->fileXfer();
            return x->buffSize == buffer.size() && x->buffSentSize == x->buffSize;
        });
    };
    ASSERT_TRUE(connection->pump([&] { return sentWhole(parts[0]); }));
    EXPECT_TRUE(t->sendFileAsStreamContinueFinal(std::make_shared<const Bytes>(parts[1]), false));
    ASSERT_TRUE(connection->pump([&] { return sentWhole(parts[1]); }));
    EXPECT_TRUE(t->sendFileAsStreamContinueFinal(std::make_shared<const Bytes>(parts[2]), true));
    ASSERT_TRUE(connection->pump([&] { return !d->states().empty(); }));
    EXPECT_EQ(d->states(), std::vector<int>{kAcp2FileTransferStateFinishSend});
    Bytes all;
    for (auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    const uint8_t id = t->buffID();
    EXPECT_EQ(connection->onLink([&] { return connection->peer->incoming[id].totalSize; }), 0u);
    EXPECT_EQ(connection->onLink([&] { return connection->peer->incoming[id].data; }), all);
}

TEST_F(FileTransferManagerTest, SetupFileHoldsOneFileUntilSent) {
    connect(2);
    auto d = std::make_shared<SendDelegate>();
    auto t = newSend(d, 0xFFFE);
    ASSERT_TRUE(t);
    auto data = std::make_shared<const Bytes>(pattern(100));
    EXPECT_TRUE(t->setupFile(data));
    EXPECT_FALSE(t->setupFile(data));
    ASSERT_TRUE(t->sendFile());
    ASSERT_TRUE(connection->pump([&] { return !d->states().empty(); }));
    Bytes setup = connection->onLink([&] { return connection->peer->incoming[t->buffID()].setup; });
    ASSERT_EQ(setup.size(), 12u);  // version 2: the type follows the size
    EXPECT_EQ(setup[10], 0xFF);
    EXPECT_EQ(setup[11], 0xFE);
}

TEST_F(FileTransferManagerTest, AReceiveHandsTheBytesToTheDelegateBeforeItFinishes) {
    connect();
    auto d = std::make_shared<RecvDelegate>();
    auto t = Acp2FileTransferRecv::allocWithConnectionBuffIDRecvAsStreamTypeTypeDataDelegateOnQueue(
        connection, 0x05, false, 0xFFFF, nullptr, d, delegateQ);
    ASSERT_TRUE(t);
    EXPECT_FALSE(Acp2FileTransferRecv::allocWithConnectionBuffIDRecvAsStreamTypeTypeDataDelegateOnQueue(
        connection, 0x85, false, 0xFFFF, nullptr, d, delegateQ));
    Bytes data = pattern(7000);
    connection->onLink([&] {
        connection->peer->sendTransfer(0x05, data, 0xFFFF, {}, 500);
        return 0;
    });
    ASSERT_TRUE(connection->pump([&] {
        std::lock_guard lock(d->mutex);
        return !d->finishes.empty();
    }));
    {
        std::lock_guard lock(d->mutex);
        EXPECT_EQ(d->finishes, std::vector<bool>{true});
        EXPECT_EQ(d->bytes, data);
    }
    // Success follows, then the transfer is gone.
    ASSERT_TRUE(connection->pump([&] {
        return manager()->transferCount() == 0 &&
               connection->onLink([&] { return connection->peer->outgoing[0x05].controls.size(); }) == 2;
    }));
    EXPECT_EQ(connection->onLink([&] { return connection->peer->outgoing[0x05].controls[1]; }),
              kAcp2FileTransferDatagramSuccess);
}

TEST_F(FileTransferManagerTest, ADatagramForAnotherBufferIDIsIgnored) {
    connect();
    auto d = std::make_shared<RecvDelegate>();
    auto t = Acp2FileTransferRecv::allocWithConnectionBuffIDRecvAsStreamTypeTypeDataDelegateOnQueue(
        connection, 0x06, false, 0xFFFF, nullptr, d, delegateQ);
    ASSERT_TRUE(t);
    const uint8_t setup[10] = {0x07, 4, 0, 0, 0, 0, 0, 0, 0, 4};
    EXPECT_TRUE(t->processBufferSessionDataLen(setup, sizeof setup));
    EXPECT_EQ(t->state(), kAcp2FileTransferStateIdle);
    const uint8_t own[10] = {0x06, 4, 0, 0, 0, 0, 0, 0, 0, 4};
    EXPECT_TRUE(t->processBufferSessionDataLen(own, sizeof own));
    EXPECT_EQ(t->state(), kAcp2FileTransferStateRecv);
}

struct TimeoutCase {
    const char *name;
    TimeoutAnswer answer;
    int askedAfterTwoPeriods;
    bool stillRegistered;
};

TEST_F(FileTransferManagerTest, AMissingStatusAsksTheDelegateOnceTheTimeOutHasPassed) {
    const TimeoutCase cases[] = {
        {"keeps waiting", TimeoutAnswer::KeepWaiting, 2, true},
        {"stops", TimeoutAnswer::Stop, 1, true},
        {"no answer of its own", TimeoutAnswer::Default, 1, false},
    };
    EXPECT_EQ(Acp2FileTransferBase::timeoutDuration(), 5000u);
    Acp2FileTransferBase::setTimeoutDuration(60);
    for (const TimeoutCase &c : cases) {
        SCOPED_TRACE(c.name);
        connect();
        connection->onLink([&] {
            connection->peer->lastReply = FileTransferPeer::LastReply::None;
            return 0;
        });
        auto d = std::make_shared<SendDelegate>();
        d->answer = c.answer;
        auto t = newSend(d);
        ASSERT_TRUE(t);
        auto sentAt = std::chrono::steady_clock::now();
        ASSERT_TRUE(t->sendFile(std::make_shared<const Bytes>(pattern(100))));
        ASSERT_TRUE(connection->pump([&] { return d->timeouts.load() >= c.askedAfterTwoPeriods; }, 3s))
            << "state " << t->state() << " timer " << t->curTimeoutDur();
        EXPECT_GE(std::chrono::steady_clock::now() - sentAt, 60ms);
        if (c.stillRegistered) {
            EXPECT_EQ(t->state(), kAcp2FileTransferStateWaitStatus);
        }
        ASSERT_TRUE(connection->pump([&] { return (manager()->transferCount() == 1) == c.stillRegistered; }));
        if (c.answer == TimeoutAnswer::KeepWaiting) {
            EXPECT_EQ(t->curTimeoutDur(), 60u);  // armed again
        } else {
            EXPECT_EQ(d->timeouts.load(), 1);
        }
        t->cleanup();
        connection->tearDown();
        connection.reset();
    }
    Acp2FileTransferBase::setTimeoutDuration(0);
}

TEST_F(FileTransferManagerTest, WaitsForABufferIDEndOnTimeOnAReleaseOrAtShutdown) {
    connect();
    auto m = manager();
    std::vector<uint8_t> taken;
    for (int i = 0; i < 128; ++i) taken.push_back(m->generateBufferIdForSession(kBufferSession));
    EXPECT_EQ(m->generateBufferIdForSession(kBufferSession), 0);

    // A limit and no stop test: none after the limit.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m->waitForAvailableBufferIdForSessionTimeoutShouldEnd(kBufferSession, 150, nullptr), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

    // A stop test that says go on: the waiter gets the ID freed meanwhile.
    std::atomic<uint8_t> got{0};
    std::thread waiter([&] {
        got = m->waitForAvailableBufferIdForSessionTimeoutShouldEnd(kBufferSession, 10, [] { return false; });
    });
    std::this_thread::sleep_for(50ms);
    m->releaseBufferIdForSession(taken[17], kBufferSession);
    waiter.join();
    EXPECT_EQ(got.load(), taken[17]);

    // Shutdown frees a waiter at once.
    std::thread stuck([&] {
        got = 0xAA;
        got = m->waitForAvailableBufferIdForSessionTimeoutShouldEnd(kBufferSession, kAcp2FileTransferWaitForever,
                                                                   nullptr);
    });
    std::this_thread::sleep_for(50ms);
    start = std::chrono::steady_clock::now();
    connection->tearDown();
    stuck.join();
    EXPECT_EQ(got.load(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(FileTransferManagerTest, ShutdownCancelsWhatRunsAndTheObjectsStayInert) {
    connect();
    connection->onLink([&] {
        connection->peer->answerSetup = false;  // the transfer waits for Start
        return 0;
    });
    auto d = std::make_shared<SendDelegate>();
    auto t = newSend(d);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->sendFile(std::make_shared<const Bytes>(pattern(100))));
    ASSERT_TRUE(connection->pump([&] { return t->state() == kAcp2FileTransferStatePauseSend; }));
    auto m = manager();
    const uint16_t types[] = {0xFFFF};
    EXPECT_EQ(m->countOfTransferOfTypesTypeCount(types, 1), 1u);
    connection->tearDown();
    EXPECT_EQ(m->transferCount(), 0u);
    EXPECT_FALSE(t->enabled());
    t->cleanup();
    EXPECT_FALSE(Acp2FileTransferSend::allocWithConnectionTypeTypeDataDelegateOnQueueTimeoutShouldEnd(
        connection, 0xFFFF, nullptr, d, delegateQ, 10, nullptr));
}

}  // namespace
}  // namespace accessory
