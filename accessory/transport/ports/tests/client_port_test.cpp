// Client ports: chunks through the pool to the receive path, in order and
// whole; the full pool; bytes back to the client; departure.

#include "accessory/transport/ports/client_port.h"

#include <gtest/gtest.h>
#include <unistd.h>


#include "accessory/transport/ports/tests/test_host.h"
#include "platform/dispatch/group.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "tests/support/test_support.h"
#include "tests/support/thread_starts.h"

namespace {

using namespace accessory;
using namespace accessory::test;
using platform::Value;
using platform::dispatch::Queue;
using platform::dispatch::Semaphore;
namespace ipc = platform::ipc;
using namespace std::chrono_literals;

// A client-port app in this process: the port holds the server's end of a
// real connection, and the app end records what comes back.
class ClientPortTest : public ::testing::Test {
  protected:
    // The server's end of the connection is set on the listener's queue, so the wait on accepted_
    // at the end keeps a test from handing an empty serverEnd_ to StartClientPort.
    void SetUp() override {
        AcpTransportSetHost(host_);
        listener_ = ipc::Listener::create("com.ovrin.test.clientport", queue_);
        ASSERT_NE(listener_, nullptr);
        listener_->setEventHandler([this](const ipc::ListenerEvent &e) {
            if (!e.peer) return;
            // What the app end sends, here only the hello, is dropped: the tests feed the port
            // through give() instead.
            e.peer->setEventHandler([](const Value &) {});
            e.peer->activate();
            serverEnd_ = e.peer;
            accepted_.signal();
        });
        listener_->activate();
        app_ = ipc::Connection::createForService("com.ovrin.test.clientport", nullptr);
        app_->setEventHandler([this](const Value &m) {
            // Errors, such as the connection ending, are not messages from the port and must not
            // wake a test waiting on received_.
            if (ipc::isErrorEvent(m)) return;
            // The handler runs off the test's thread. The message is stored before the signal, so
            // a test woken by received_ finds it.
            std::lock_guard lock(mutex_);
            fromPort_.push_back(m);
            received_.signal();
        });
        app_->activate();
        Value hello = Value::dictionary();
        hello.set("requestType", "hello");
        ASSERT_TRUE(app_->send(hello));
        ASSERT_TRUE(accepted_.wait(5s));
    }
    // The order matters: ports are detached first, then their workers waited for, and only then do
    // the connections and the host go, since a worker may still be delivering to the host.
    void TearDown() override {
        {
            std::lock_guard lock(AcpPortListLock());
            for (AcpPortID id : ListedPortIDs()) {
                // Ports are looked up by ID under the one lock; an ID with no port, or a port of
                // another class, gives null and is passed over.
                if (auto *p = dynamic_cast<CAcpPortClientPort *>(FindPortByIDLocked(id))) DetachClientPort(p);
            }
        }
        EXPECT_TRUE(WaitForClientPortWorkers(5s));
        app_->cancel();
        listener_->cancel();
        if (serverEnd_) serverEnd_->cancel();
        // Deliveries under way end before the fixture does.
        app_->queue()->sync([] {});
        // Both handlers capture the fixture. An empty block run with sync on a serial queue
        // returns only after the blocks queued before it.
        queue_->sync([] {});
        AcpTransportSetHost(nullptr);
    }

    // Listing the port is what lets TearDown find and detach it; a test need not delete it.
    CAcpPortClientPort *start(const std::string &uuid) {
        CAcpPortClientPort *port = StartClientPort(uuid, serverEnd_);
        AddPortToList(port);
        return port;
    }
    // The bytes are often a temporary that dies when this returns, so the port cannot go on using
    // the pointer it is given.
    void give(CAcpPortClientPort *port, const Bytes &bytes) {
        std::lock_guard lock(AcpPortListLock());
        ProcessIncomingData(port, bytes.data(), bytes.size());
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
    std::shared_ptr<Queue> queue_ = Queue::createSerial("com.ovrin.test.clientport.listener");
    std::shared_ptr<ipc::Listener> listener_;
    std::shared_ptr<ipc::Connection> serverEnd_, app_;
    Semaphore accepted_{0}, received_{0};
    std::mutex mutex_;
    std::vector<Value> fromPort_;
};

TEST_F(ClientPortTest, ChunksAreFramedInOrderAndCarriedWhole) {
    CAcpPortClientPort *port = start("A1");
    EXPECT_EQ(port->GetPortType(), kAcpPortTypeClientPort);
    EXPECT_TRUE(port->IsTransientPort());
    const Bytes syn = synPacket();
    // The SYN is cut after five bytes, so it is recognised only if the two chunks are joined
    // again.
    give(port, Bytes(syn.begin(), syn.begin() + 5));
    give(port, Bytes(syn.begin() + 5, syn.end()));
    // More than 16 bits of length: every byte arrives.
    Bytes big(70000);
    // The pattern repeats every 251 bytes, not 256, so a lost or moved block shows. A length cut
    // to 16 bits would carry 70000 - 65536 = 4464 bytes.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i % 251);
    give(port, big);
    give(port, {0x01, 0x02, 0x03});
    Bytes expected = syn;
    expected.insert(expected.end(), big.begin(), big.end());
    expected.insert(expected.end(), {0x01, 0x02, 0x03});
    // The wait ends on too many bytes as well, leaving the comparison below to catch a duplicate.
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return host_->dataArrived().size() >= expected.size(); }));
    EXPECT_EQ(host_->dataArrived(), expected);
    EXPECT_TRUE(port->m_bACP2);
}

TEST_F(ClientPortTest, AFullPoolDropsChunksUntilAnEntryIsFree) {
    platform::log::MemorySink sink;
    CAcpPortClientPort *port = start("B2");
    // Holding the host blocks the worker inside its delivery, so the entry it is working on stays
    // taken.
    host_->hold(true);
    give(port, synPacket());
    ASSERT_TRUE(host_->waitEntered(1));  // the worker holds one entry
    // With the SYN's entry these chunks fill the pool exactly. Each carries its own index, which
    // shows the order later. The uint8_t counter ends the loop only while the pool size is at most
    // 255.
    for (uint8_t i = 1; i < kACPClientPortPoolSize; ++i) give(port, {i});
    give(port, {0xEE});  // no entry left
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        return sink.contains("CAcpPortClientPort::ProcessIncomingData dropped data due to full packet queue!!");
    }));
    host_->hold(false);
    // One message comes for each chunk accepted. Waiting for them all before sending 0xDD gives
    // the pool time to have a free entry.
    ASSERT_TRUE(host_->waitMessages(kACPClientPortPoolSize));
    give(port, {0xDD});
    ASSERT_TRUE(host_->waitMessages(kACPClientPortPoolSize + 1));
    Bytes expected = synPacket();
    for (uint8_t i = 1; i < kACPClientPortPoolSize; ++i) expected.push_back(i);
    expected.push_back(0xDD);
    EXPECT_EQ(host_->dataArrived(), expected);
    EXPECT_EQ(sink.count("dropped data due to full packet queue"), 1u);
}

TEST_F(ClientPortTest, BytesFromAccylinkdGoToTheClient) {
    CAcpPortClientPort *port = start("C3");
    EXPECT_EQ(port->PortTransmitData(nullptr, 0, false, Value()), 14);
    EXPECT_EQ(port->PortWaitSendDone(), 45);
    const Bytes synAck = linkPacket(0xC0, {0x01, 0x02});
    EXPECT_EQ(port->PortTransmitData(synAck.data(), synAck.size(), true, Value()), 0);
    ASSERT_TRUE(received_.wait(5s));
    std::lock_guard lock(mutex_);
    // Exactly one message: the refused null send above put nothing on the connection.
    ASSERT_EQ(fromPort_.size(), 1u);
    EXPECT_EQ(fromPort_[0].get("requestType")->stringValue(), "transmitData");
    EXPECT_EQ(fromPort_[0].get("ACPClientPortUUIDStr")->stringValue(), "C3");
    EXPECT_EQ(*fromPort_[0].get("data")->asData(), synAck);
}

TEST_F(ClientPortTest, DetachSendsTransportLeftAndEndsTheWorker) {
    CAcpPortClientPort *port = start("D4");
    give(port, synPacket());
    // Waiting for the SYN's message first fixes the order checked below: data at index 0,
    // transportLeft at index 1.
    ASSERT_TRUE(host_->waitMessages(1));
    // The ID is copied while the port still exists; the pointer must not be used after the detach.
    const AcpPortID id = port->portID();
    // Counted before the detach, to show that there was a worker for the wait to see end.
    const size_t workers = ClientPortWorkerCount();
    {
        std::lock_guard lock(AcpPortListLock());
        DetachClientPort(port);  // the port is gone once the lock is released
    }
    ASSERT_TRUE(WaitForClientPortWorkers(5s));
    EXPECT_GE(workers, 1u);
    EXPECT_FALSE(WithListedPort(id, [](AcpTransport &) {}));
    auto m = host_->messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[1].get("requestType")->stringValue(), "transportLeft");
    EXPECT_EQ(m[1].get("portID")->uintValue(), id);
}

// A client port whose worker thread cannot start is not made: accycarrierd
// goes on, with no port and no worker counted. Made in a process of its own,
// in which no thread may start.
TEST_F(ClientPortTest, APortWhoseWorkerCannotStartIsNotMade) {
    // The threadsafe style starts the test binary afresh for the child, which runs SetUp itself
    // and so has its own connection and queue threads; a plain fork would carry over only the
    // calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 0 when no port is made and the worker count is unchanged, 1 when either
    // fails, and 2 when thread starts could not be refused. A hang is ended by the alarm's signal,
    // which does not match an exit code. _Exit skips the fixture's tear-down in the child.
    EXPECT_EXIT(
        {
            ::alarm(10);
            const size_t workers = ClientPortWorkerCount();
            if (!corvel::testing::refuseThreadStarts()) std::_Exit(2);
            CAcpPortClientPort *port = StartClientPort("E5", serverEnd_);
            std::_Exit(!port && ClientPortWorkerCount() == workers ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
