// Ports and connections in-process, against a stand-in for the transport
// daemon served over the real IPC service.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "accessory/features/bt_pairing.h"
#include "accessory/identity/authentication_controller.h"
#include "accessory/identity/ea_manager.h"
#include "accessory/identity/identification_info.h"
#include "accessory/identity/tests/identity_test_support.h"
#include "accessory/session/accessory_record_keys.h"
#include "platform/accauth/tests/accessory_test_authorities.h"
#include "platform/devreg/accessory_port.h"
#include "platform/devreg/ea_interface.h"
#include "platform/devreg/publisher.h"
#include "platform/devreg/server/daemon.h"
#include "accessory/link/device_fsm.h"
#include "accessory/link/link.h"
#include "accessory/link/run_loop.h"
#include "accessory/link/tests/file_transfer_peer.h"
#include "accessory/link/tests/link_peer.h"
#include "accessory/link/tests/queued_link_peer.h"
#include "accessory/session/connection_impl.h"
#include "accessory/session/file_transfer_manager.h"
#include "accessory/session/file_transfers.h"
#include "accessory/session/ipc_requests.h"
#include "accessory/session/nbx/nbx_connection.h"
#include "accessory/session/port_impl.h"
#include "accessory/session/request_entries.h"
#include "accessory/session/port_power.h"
#include "accessory/session/protocol_mgr.h"
#include "accessory/session/server.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

namespace accessory {
namespace {

using platform::Bytes;
using platform::Value;
using platform::dispatch::Queue;
namespace ipc = platform::ipc;
using corvel::testing::waitUntil;
using namespace std::chrono_literals;
namespace auth_testing = platform::accauth::testing;

// Answers accylinkd's requests as accycarrierd would, and records them.
class FakeTransportDaemon {
  public:
    using Answer = std::function<void(Value &reply, const Value &request)>;

    FakeTransportDaemon() {
        listener_ = ipc::Listener::create("com.ovrin.accycarrierd.nbx", queue_);
        listener_->setEventHandler([this](const ipc::ListenerEvent &e) {
            if (!e.peer) return;
            std::weak_ptr<ipc::Connection> weak = e.peer;
            e.peer->setEventHandler([this, weak](const Value &m) {
                auto peer = weak.lock();
                if (!peer || ipc::isErrorEvent(m)) return;
                Answer answer;
                {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(m);
                    answer = answer_;
                }
                Value reply = ipc::createReply(m);
                if (reply.isNull()) return;
                if (answer) answer(reply, m);
                peer->send(reply);
            });
            e.peer->activate();
            std::lock_guard lock(mutex_);
            peers_.push_back(e.peer);
        });
        listener_->activate();
        connection_ = ACPNBXConnection::createWithServiceNameQueueName("com.ovrin.accycarrierd.nbx", "test.nbx");
        Acp2PortImpl::setTransportDaemonConnection(connection_);
    }
    ~FakeTransportDaemon() {
        Acp2PortImpl::setTransportDaemonConnection(nullptr);
        stop();
    }
    // The handlers run on queue_ and hold this: once the listener is
    // cancelled, a turn of the queue lets a peer it was already handing out
    // join peers_, and cancelling them there leaves no message for later.
    void stop() {
        listener_->cancel();
        queue_->sync([this] {
            std::lock_guard lock(mutex_);
            for (auto &p : peers_) p->cancel();
        });
    }
    void setAnswer(Answer answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }
    std::vector<Value> requests(const std::string &type) {
        std::lock_guard lock(mutex_);
        std::vector<Value> out;
        for (auto &m : requests_)
            if (m.get("requestType")->stringValue() == type) out.push_back(m);
        return out;
    }
    // The bytes of every "transmitData", in order.
    std::vector<Bytes> transmitted() {
        std::vector<Bytes> out;
        for (auto &m : requests("transmitData")) out.push_back(*m.get("data")->asData());
        return out;
    }

  private:
    std::shared_ptr<Queue> queue_ = Queue::createSerial("test.accycarrierd");
    std::shared_ptr<ipc::Listener> listener_;
    std::shared_ptr<ACPNBXConnection> connection_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<ipc::Connection>> peers_;
    std::vector<Value> requests_;
    Answer answer_;
};

class PortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Acp2PortImpl::installLinkPlatform();
        Acp2ProtocolMgr::sharedInstance().setConnectionFactory([](const std::shared_ptr<Acp2Port> &port) {
            return Acp2ConnectionImpl::initWithPort(std::dynamic_pointer_cast<Acp2PortImpl>(port));
        });
        transport_ = std::make_unique<FakeTransportDaemon>();
        transport_->setAnswer([](Value &reply, const Value &) { reply.set("result", int64_t{0}); });
    }
    void TearDown() override {
        for (auto &p : Acp2PortImpl::GetPorts()) {
            Acp2PortImpl::RemovePortFromList(p);
            p->MainQ()->sync([] {});
            p->shutDown();
        }
        transport_.reset();
    }

    static std::shared_ptr<Acp2PortImpl> makePort(int32_t type, uint64_t id, int32_t mgr = 1) {
        return Acp2PortImpl::allocPortWithPortNumberPortMgrPortTypePortIDServiceDeviceIDNotificationPortRefMACAddress(
            1, mgr, type, id, 0, 0, nullptr, nullptr);
    }
    // A listed port with its run loop attached, as "dataArrived" makes it.
    static std::shared_ptr<Acp2PortImpl> attachedPort(int32_t type, uint64_t id) {
        auto port = makePort(type, id);
        Acp2PortImpl::AddPortToList(port);
        port->MainQ()->sync([&] { Acp2LinkRunLoopAttach(port->Acp2LinkRL()); });
        return port;
    }

    corvel::testing::TempRoot root_;
    std::unique_ptr<FakeTransportDaemon> transport_;
};

// The accessory's SYN, as the link library writes it.
Bytes accessorySyn() {
    Bytes out;
    test::PeerConfig config;
    config.sendDetect = false;
    config.sessions = {{1, kAcp2ServiceTypeControl, 1, false}};
    test::LinkPeer peer(config, [&](const Bytes &b) { out.insert(out.end(), b.begin(), b.end()); });
    peer.start();
    return out;
}

TEST_F(PortTest, ASynSplitOverThreeDeliveriesIsOnePacketAndGetsOneSynAck) {
    auto port = attachedPort(kAcp2PortTypeUSB, 0x10);
    Bytes syn = accessorySyn();
    ASSERT_GT(syn.size(), 6u);
    const size_t a = 2, b = syn.size() / 2;
    port->ReceiveDataLen(syn.data(), a);
    port->ReceiveDataLen(syn.data() + a, static_cast<uint16_t>(b - a));
    port->ReceiveDataLen(syn.data() + b, static_cast<uint16_t>(syn.size() - b));
    ASSERT_TRUE(waitUntil([&] { return !transport_->transmitted().empty(); }));
    port->InQ()->sync([] {});
    port->MainQ()->sync([] {});
    std::vector<Bytes> sent = transport_->transmitted();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][4], kAcp2PacketControlSYN | kAcp2PacketControlACK);  // SYN-ACK
    auto request = transport_->requests("transmitData")[0];
    EXPECT_EQ(request.get("portID")->uintValue(), 0x10u);
    EXPECT_FALSE(request.get("waitSendDone")->boolValue());

    // An empty delivery is dropped.
    port->ReceiveDataLen(syn.data(), 0);
    port->InQ()->sync([] {});
    port->MainQ()->sync([] {});
    EXPECT_EQ(transport_->transmitted().size(), 1u);
}

// A caller that lets go of a port without shutDown while a received packet
// waits on its link queue: the packet is released before the link block it
// lives in is freed.
TEST_F(PortTest, APortReleasedWithAPacketStillQueuedFreesItsLinkAfterThePacket) {
    auto port = makePort(kAcp2PortTypeUSB, 0x13);
    port->MainQ()->sync([&] { Acp2LinkRunLoopAttach(port->Acp2LinkRL()); });
    const auto mainQ = port->MainQ();
    const auto inQ = port->InQ();
    mainQ->suspend();
    Bytes syn = accessorySyn();
    port->ReceiveDataLen(syn.data(), static_cast<uint16_t>(syn.size()));
    inQ->sync([] {});  // the whole packet now waits on the suspended link queue
    std::weak_ptr<Acp2PortImpl> weak = port;
    port.reset();
    mainQ->resume();
    EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
    mainQ->sync([] {});
}

TEST_F(PortTest, TransmitReportsFailureWithoutAnAnswer) {
    auto port = makePort(kAcp2PortTypeUSB, 0x11);
    const uint8_t bytes[] = {1, 2, 3};
    EXPECT_EQ(port->_TransmitBuffLenWait(bytes, sizeof bytes, true), 0);
    transport_->setAnswer([](Value &reply, const Value &) { reply.set("result", int64_t{-5}); });
    EXPECT_EQ(port->_TransmitBuffLenWait(bytes, sizeof bytes, false), -5);

    // The transport daemon goes away: the bytes were not sent.
    transport_->stop();
    EXPECT_NE(port->_TransmitBuffLenWait(bytes, sizeof bytes, false), 0);
    Acp2PortImpl::setTransportDaemonConnection(nullptr);
    EXPECT_EQ(port->_TransmitBuffLenWait(bytes, sizeof bytes, false), kAcp2PortTransmitNoReply);
}

TEST_F(PortTest, TransmitStatusesPastThirtyTwoBitsStayFailures) {
    auto port = makePort(kAcp2PortTypeUSB, 0x12);
    const uint8_t bytes[] = {1, 2, 3};
    for (int64_t status : {int64_t{1} << 32, std::numeric_limits<int64_t>::min(), int64_t{-1} << 32}) {
        SCOPED_TRACE(status);
        transport_->setAnswer([status](Value &reply, const Value &) { reply.set("result", status); });
        EXPECT_NE(port->_TransmitBuffLenWait(bytes, sizeof bytes, false), 0);
    }
    transport_->setAnswer([](Value &reply, const Value &) { reply.set("result", int64_t{-7}); });
    EXPECT_EQ(port->_TransmitBuffLenWait(bytes, sizeof bytes, false), -7);
}

// A packet the transport daemon does not take is dumped to the log, with
// the parameters of a message that carries a passphrase left out, as the
// packet log leaves them out.
TEST_F(PortTest, AFailedSendIsDumpedWithoutTheSecretsItCarries) {
    platform::log::MemorySink sink;
    transport_->setAnswer([](Value &reply, const Value &) { reply.set("result", int64_t{-5}); });
    auto port = attachedPort(kAcp2PortTypeUSB, 0x14);
    auto dumpOf = [&](uint8_t seq, uint16_t msgID) {
        // One message of one 8-byte parameter.
        const Bytes message{0x40, 0x40, 0x00, 0x0E, static_cast<uint8_t>(msgID >> 8), static_cast<uint8_t>(msgID),
                            0x00, 0x08, 0x00, 0x01, 0xC0, 0xFF, 0xEE, 0x42};
        sink.clear();
        port->MainQ()->sync([&] {
            Acp2Packet_st *packet = Acp2PacketCreatePacket(port->Acp2Link(), kAcp2PacketControlACK, seq, 0,
                                                           message.data(), static_cast<uint16_t>(message.size()), 1,
                                                           true);
            ASSERT_NE(packet, nullptr);
            EXPECT_EQ(port->sendPacket(packet, false), -5);
            Acp2PacketRelease(packet);
        });
        for (const auto &r : sink.records())
            if (r.message.find("Failed to Send data!") != std::string::npos) return r.message;
        return std::string();
    };
    const std::string credentials = dumpOf(0, 0x5701);
    EXPECT_NE(credentials.find("40 40 00 0E 57 01 [8 bytes withheld] "), std::string::npos) << credentials;
    EXPECT_EQ(credentials.find("C0 FF EE"), std::string::npos) << credentials;
    const std::string plain = dumpOf(1, 0x4C01);
    EXPECT_NE(plain.find("40 40 00 0E 4C 01 00 08 00 01 C0 FF EE 42 "), std::string::npos) << plain;
}

TEST_F(PortTest, PortListPostsItsNotificationsAndFindsPorts) {
    int changed = -1, added = -1, empty = -1;
    ASSERT_EQ(platform::notify::registerCheck(kACP2DTransportListChangedNotification, &changed), 0u);
    ASSERT_EQ(platform::notify::registerCheck(kACP2DTransportListItemAddedNotification, &added), 0u);
    ASSERT_EQ(platform::notify::registerCheck(kACP2DEmptyTransportListNotification, &empty), 0u);
    auto posted = [](int token) {
        bool p = false;
        platform::notify::check(token, &p);
        return p;
    };
    for (int t : {changed, added, empty}) posted(t);  // the first check reports the registration

    auto usb = makePort(kAcp2PortTypeUSB, 0x20);
    auto uart = makePort(kAcp2PortTypeUART, 0x21);
    Acp2PortImpl::AddPortToList(usb);
    EXPECT_TRUE(posted(changed));
    EXPECT_TRUE(posted(added));
    EXPECT_EQ(Acp2PortImpl::GetAcpTransportForDockAudio(), usb);
    Acp2PortImpl::AddPortToList(uart);
    EXPECT_TRUE(posted(changed));
    EXPECT_FALSE(posted(added));
    EXPECT_EQ(Acp2PortImpl::GetAcpTransportForDockAudio(), uart);
    EXPECT_EQ(Acp2PortImpl::FindPort(0x21), uart);
    EXPECT_EQ(Acp2PortImpl::FindPort(0x99), nullptr);

    Acp2PortImpl::RemovePortFromList(uart);
    EXPECT_FALSE(posted(empty));
    Acp2PortImpl::RemovePortFromList(usb);
    EXPECT_TRUE(posted(changed));
    EXPECT_TRUE(posted(empty));
    EXPECT_EQ(Acp2PortImpl::GetAcpTransportForDockAudio(), nullptr);
    for (int t : {changed, added, empty}) platform::notify::cancel(t);
    for (auto &p : {usb, uart}) p->shutDown();
}

TEST_F(PortTest, WiredBusAuthStateNeedsExactlyThirtyTwoCapabilityBytes) {
    auto port = makePort(kAcp2PortTypeUSB, 0x30);
    struct Case {
        uint64_t state;
        size_t capsLength;
        uint32_t expectState;
        bool expectCaps;
    };
    for (const Case &c : {Case{2, 32, 2, true}, Case{2, 31, 2, false}, Case{3, 32, 0, false}, Case{1, 32, 1, false}}) {
        transport_->setAnswer([c](Value &reply, const Value &) {
            reply.set("portOvrinIDAuthState", c.state);
            reply.set("portOvrinIDAuthCertCaps", Bytes(c.capsLength, 0xA5));
            reply.set("portOvrinIDAuthCertSerial", "SERIAL");
        });
        std::optional<Bytes> caps;
        std::optional<std::string> serial;
        EXPECT_EQ(port->PortOvrinIDBusAuthStateCertCapsCertSerial(&caps, &serial), c.expectState) << c.state;
        EXPECT_EQ(caps.has_value(), c.expectCaps) << c.state << "/" << c.capsLength;
    }
    port->shutDown();
}

TEST_F(PortTest, MaxRetriesShutsDownOnlyAClientPort) {
    auto usb = makePort(kAcp2PortTypeUSB, 0x40);
    auto client = makePort(kAcp2PortTypeClientPort, 0x41);
    usb->handleMaxRetriesReached();
    client->handleMaxRetriesReached();
    ASSERT_TRUE(waitUntil([&] { return !transport_->requests("ACPShutdownAcpTransportPort").empty(); }));
    usb->MainQ()->sync([] {});
    auto sent = transport_->requests("ACPShutdownAcpTransportPort");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].get("portID")->uintValue(), 0x41u);
    for (auto &p : {usb, client}) p->shutDown();
}

TEST_F(PortTest, ConnectionIsListedUntilItGoesDown) {
    auto port = attachedPort(kAcp2PortTypeUSB, 0x50);
    // Made on the port's queue, as the link coming up makes it: the link is that queue's.
    std::shared_ptr<Acp2ConnectionImpl> connection;
    port->MainQ()->sync([&] { connection = Acp2ConnectionImpl::initWithPort(port); });
    ASSERT_NE(connection, nullptr);
    port->setConnection(connection);
    EXPECT_TRUE(connection->IsInList());
    EXPECT_EQ(Acp2ConnectionImpl::ConnectionFromID(connection->ConnectionID()), connection);
    EXPECT_EQ(connection->identificationState(), kAcp2IdentificationStateInitial);
    // No negotiated sessions yet: no control session, version 0, unknown IDs have version 0.
    EXPECT_EQ(connection->ControlSessionVersion(), 0);
    EXPECT_EQ(connection->sessionVersionForID(7), 0);

    port->MainQ()->sync([&] { connection->connectionDown(); });
    EXPECT_FALSE(connection->IsInList());
    EXPECT_TRUE(connection->ShuttingDown());
    EXPECT_EQ(Acp2ConnectionImpl::ConnectionFromID(connection->ConnectionID()), nullptr);
    // A connection going down tells the transport daemon the accessory did not pass.
    ASSERT_TRUE(waitUntil([&] { return transport_->requests("handleAuthenticationFailed").size() == 1; }));
    EXPECT_EQ(transport_->requests("handleAuthenticationFailed")[0].get("daemonMakingRequest")->uintValue(), 1u);
    const uint8_t data[] = {0x40, 0x40, 0x00, 0x06, 0x00, 0x00};
    EXPECT_FALSE(connection->ProcessControlSessionDataLen(1, data, sizeof data));
    EXPECT_FALSE(connection->SendDataForSessionDataLen(1, data, sizeof data));
    port->setConnection(nullptr);
}

// A link that fails in Idle (past its SYN-ACK limit after a reset, while
// the connection made before it is still up) tells no one the connection
// is down, and its detach brings nothing down either: deleting the port
// ends the connection.
TEST_F(PortTest, DeletingAPortWhoseLinkFailedWithItsConnectionUpEndsTheConnection) {
    auto port = attachedPort(kAcp2PortTypeUSB, 0x58);
    std::shared_ptr<Acp2ConnectionImpl> connection;
    port->MainQ()->sync([&] {
        connection = Acp2ConnectionImpl::initWithPort(port);
        port->setConnection(connection);
        Acp2FSM_st *fsm = port->Acp2Link()->fsm;
        Acp2FSMHandleEvent(fsm, kAcp2LinkFSMEventRecvData);  // reset: Idle
        Acp2FSMHandleEvent(fsm, kAcp2LinkFSMEventMaxRetries);
    });
    port->MainQ()->sync([&] { ASSERT_EQ(Acp2LinkGetState(port->Acp2Link()), kAcp2LinkStateFailed); });
    ASSERT_EQ(port->Connection(), connection);
    const uint32_t id = connection->ConnectionID();
    Acp2PortImpl::DeletePort(port);
    // The port ends on the process's main queue, which this thread runs.
    ASSERT_TRUE(waitUntil([&] {
        platform::dispatch::RunLoop::main().runFor(10ms);
        return port->ShuttingDown() && !port->existingLinkRL();
    }));
    EXPECT_EQ(Acp2ConnectionImpl::ConnectionFromID(id), nullptr);
    EXPECT_FALSE(connection->IsInList());
    EXPECT_EQ(port->Connection(), nullptr);
}

class Received : public Acp2FileTransferRecvDelegate {
  public:
    void fileTransferRecvDidGetBuffSoFarOutOf(const std::shared_ptr<Acp2FileTransferRecv> &, const Bytes &buff,
                                              uint64_t, uint64_t) override {
        std::lock_guard lock(mutex);
        bytes.insert(bytes.end(), buff.begin(), buff.end());
    }
    void fileTransferRecvDidFinish(const std::shared_ptr<Acp2FileTransferRecv> &, bool success) override {
        std::lock_guard lock(mutex);
        finished.push_back(success);
    }
    std::mutex mutex;
    Bytes bytes;
    std::vector<bool> finished;
};

// The accessory's transfer through the port, the protocol manager and the
// connection to its receiving transfer; the connection's teardown then ends
// a sender's wait for a buffer ID at once.
TEST_F(PortTest, TheConnectionCarriesBufferSessionTransfersAndItsTeardownEndsTheirWaits) {
    auto port = attachedPort(kAcp2PortTypeUSB, 0x60);
    test::QueuedLinkPeer accessory;
    transport_->setAnswer([&](Value &reply, const Value &request) {
        reply.set("result", int64_t{0});
        if (request.get("requestType")->stringValue() == "transmitData")
            accessory.receiveLater(*request.get("data")->asData());
    });
    test::PeerConfig config;
    config.sendDetect = false;
    config.sessions = {{1, kAcp2ServiceTypeControl, 1, false}, {3, kAcp2ServiceTypeBuffer, 1, false}};
    std::unique_ptr<test::FileTransferPeer> files;
    accessory.start(config, [&](const Bytes &b) { port->ReceiveDataLen(b.data(), static_cast<uint16_t>(b.size())); });
    accessory.with([&](test::LinkPeer &peer) {
        files = std::make_unique<test::FileTransferPeer>(peer, 3);
        return 0;
    });
    ASSERT_TRUE(waitUntil([&] { return accessory.with([](test::LinkPeer &p) { return p.connected(); }); }));
    ASSERT_TRUE(waitUntil([&] { return port->Connection() != nullptr; }));
    auto connection = port->Connection();
    auto manager = connection->fileTransferManager();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(connection->sessionIDForServiceType(kAcp2ServiceTypeBuffer), 3);

    auto delegate = std::make_shared<Received>();
    auto recv = Acp2FileTransferRecv::allocWithConnectionBuffIDRecvAsStreamTypeTypeDataDelegateOnQueue(
        connection, 0x05, false, 0xFFFF, nullptr, delegate, Queue::createSerial("test.delegate"));
    ASSERT_NE(recv, nullptr);
    Bytes data(5000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    accessory.with([&](test::LinkPeer &) {
        files->sendTransfer(0x05, data, 0xFFFF, {}, 300);
        return 0;
    });
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(delegate->mutex);
        return !delegate->finished.empty();
    }));
    {
        std::lock_guard lock(delegate->mutex);
        EXPECT_EQ(delegate->finished, std::vector<bool>{true});
        EXPECT_EQ(delegate->bytes, data);
    }
    ASSERT_TRUE(waitUntil([&] {
        return accessory.with([&](test::LinkPeer &) { return files->outgoing[0x05].controls.size(); }) == 2;
    }));
    EXPECT_EQ(accessory.with([&](test::LinkPeer &) { return files->outgoing[0x05].controls[1]; }),
              kAcp2FileTransferDatagramSuccess);
    EXPECT_TRUE(waitUntil([&] { return manager->transferCount() == 0; }));

    // Every ID of ours taken: a sender waits until the connection goes.
    for (int i = 0; i < 128; ++i) ASSERT_NE(manager->generateBufferIdForSession(3), 0);
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        manager->waitForAvailableBufferIdForSessionTimeoutShouldEnd(3, kAcp2FileTransferWaitForever, nullptr);
        returned = true;
    });
    auto impl = std::dynamic_pointer_cast<Acp2ConnectionImpl>(connection);
    port->MainQ()->sync([&] { impl->connectionDown(); });
    EXPECT_TRUE(waitUntil([&] { return returned.load(); }));
    waiter.join();
    EXPECT_TRUE(manager->isShuttingDown());
    EXPECT_EQ(connection->fileTransferManager(), nullptr);
    port->setConnection(nullptr);
    accessory.with([&](test::LinkPeer &) {
        files.reset();
        return 0;
    });
    accessory.reset();
}

// An accessory on control session version 2 that answers every message the
// moment it reads it, before the transport daemon has acknowledged the
// write that carried it: it identifies, authenticates, and on
// AccAuthenticationSucceeded sends a message it declared. That message is
// handled, not refused as coming from an accessory not yet signed in.
TEST_F(PortTest, AMessageSentTheMomentAuthenticationPassesIsHandled) {
    ASSERT_TRUE(auth_testing::installAccessoryAnchor());
    const std::string certificate = "accessory-v3";
    auto parsed = platform::accauth::AccessoryCertificate::parse(auth_testing::accessoryCertificateBytes(certificate));
    ASSERT_TRUE(parsed);
    // Authorized before, so the challenge does not wait for the user.
    Value known = Value::dictionary();
    known.set(platform::accauth::serialNumberString(parsed->serialNumber()),
              Value(Value::Dictionary{{"displayName", Value("Test Accessory")}, {"authorized", Value(true)}}));
    ASSERT_TRUE(platform::prefs::setValue("com.ovrin.acpd", "KnownAccessories", known));
    platform::log::MemorySink sink;

    auto port = attachedPort(kAcp2PortTypeUSB, 0x80);
    test::QueuedLinkPeer accessory;
    transport_->setAnswer([&](Value &reply, const Value &request) {
        reply.set("result", int64_t{0});
        if (request.get("requestType")->stringValue() != "transmitData") return;
        accessory.receive(*request.get("data")->asData());
        // What the accessory answered waits on the port's main queue.
        port->InQ()->sync([] {});
    });
    constexpr uint16_t kStopHID = 0x6803, kKeys = 4;
    auto wire = [](const Acp2Message &m) {
        Bytes b(m.getRawMsgLength());
        b.resize(m.generateRawMsgBuffer(b.data()));
        return b;
    };
    std::vector<uint16_t> heard;  // on the accessory's queue
    test::PeerConfig config;
    config.sendDetect = false;
    config.sessions = {{1, kAcp2ServiceTypeControl, 2, false}};
    // The device answers the SYN only once the accessory's answers are in place.
    port->MainQ()->suspend();
    accessory.start(config, [&](const Bytes &b) { port->ReceiveDataLen(b.data(), static_cast<uint16_t>(b.size())); });
    accessory.with([&](test::LinkPeer &peer) {
        peer.onPayload = [&, p = &peer](uint8_t session, const Bytes &payload) {
            if (session != 1) return;
            auto m = std::make_shared<Acp2Message>();
            uint16_t used = 0;
            if (m->parseMsgBuffer(0, payload.data(), static_cast<uint16_t>(payload.size()), &used) != 0) return;
            heard.push_back(m->getMsgID());
            std::shared_ptr<Acp2Message> answer;
            switch (m->getMsgID()) {
                case kAcp2MsgStartIdentification:
                    answer = testing::goodDeclaration(testing::messageIDs({0x6800, 0x6802, kStopHID, 0x6805}),
                                                      testing::messageIDs({0x4E09, 0x4E0A, 0x4E0B, 0x4E0C, 0x6801,
                                                                           0x6804, 0x6807}));
                    if (auto keys = answer->allocAndAddGroupWithID(18)) {
                        keys->allocAndAddParamIDWithU16Data(0, kKeys);
                        keys->allocAndAddParamIDWithQFString(1, "Keys");
                        keys->allocAndAddParamIDWithU8Data(2, 1);
                    }
                    break;
                case kAcp2MsgRequestAccAuthenticationCertificate:
                    answer = Acp2Message::createMsgWithID(kAcp2MsgAccAuthenticationCertificate);
                    answer->createParamWithIDAndQFData(0, auth_testing::accessoryCertificateBytes(certificate));
                    break;
                case kAcp2MsgRequestAccChallengeResponse: {
                    auto *nonce = std::get_if<std::shared_ptr<Acp2Param>>(&m->getParamArray().front());
                    uint16_t n = 0;
                    int err = 0;
                    const uint8_t *d = nonce && *nonce ? (*nonce)->getParamDataAsRaw(&n, &err) : nullptr;
                    auto signature = platform::accauth::signChallenge(*auth_testing::authorityKey(certificate),
                                                                      platform::accauth::ByteView(d, n));
                    if (!signature) return;
                    answer = Acp2Message::createMsgWithID(kAcp2MsgAccChallengeResponse);
                    answer->createParamWithIDAndQFData(0, *signature);
                    break;
                }
                case kAcp2MsgAccAuthenticationSucceeded:
                    answer = Acp2Message::createMsgWithID(kStopHID);
                    answer->createParamWithIDAndDataU16(0, kKeys);
                    break;
                default: return;
            }
            p->send(1, wire(*answer));
        };
        return 0;
    });
    port->MainQ()->resume();
    ASSERT_TRUE(waitUntil([&] {
        return accessory.with([&](test::LinkPeer &) {
            return std::count(heard.begin(), heard.end(), kAcp2MsgAccAuthenticationSucceeded) == 1;
        });
    }));
    // The answer was queued before the write that carried the pass returned;
    // a second turn of the main queue comes after it.
    port->MainQ()->sync([] {});
    port->MainQ()->sync([] {});
    auto connection = port->Connection();
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->authenticationState(), kAcp2AuthStatePassed);
    EXPECT_EQ(connection->identificationState(), kAcp2IdentStateIdentified);
    EXPECT_FALSE(sink.contains(platform::format("msgID:%04X, NOT IDENTIFIED FOR !", kStopHID)));

    transport_->setAnswer([](Value &reply, const Value &) { reply.set("result", int64_t{0}); });
    port->MainQ()->sync([&] { std::dynamic_pointer_cast<Acp2ConnectionImpl>(connection)->connectionDown(); });
    port->setConnection(nullptr);
    accessory.with([](test::LinkPeer &peer) {
        peer.onPayload = nullptr;
        return 0;
    });
    accessory.reset();
}

// The test commands' file transfers through a real port and connection: the
// accessory offers a buffer session and a test session and has passed
// authentication; frames go in on the test session as it sends them.
class TestCommandTest : public PortTest {
  protected:
    void SetUp() override {
        PortTest::SetUp();
        ASSERT_TRUE(platform::prefs::setValue("com.ovrin.acpd", "Acp2TestSessionsEnabled", true));
        port_ = attachedPort(kAcp2PortTypeUSB, 0x70);
        transport_->setAnswer([this](Value &reply, const Value &request) {
            reply.set("result", int64_t{0});
            if (request.get("requestType")->stringValue() == "transmitData")
                accessory_.receiveLater(*request.get("data")->asData());
        });
        test::PeerConfig config;
        config.sendDetect = false;
        config.sessions = {{1, kAcp2ServiceTypeControl, 1, false},
                           {kBuffer, kAcp2ServiceTypeBuffer, 2, false},
                           {kTest, kAcp2ServiceTypeTest, 1, false}};
        accessory_.start(config,
                         [this](const Bytes &b) { port_->ReceiveDataLen(b.data(), static_cast<uint16_t>(b.size())); });
        accessory_.with([&](test::LinkPeer &peer) {
            files_ = std::make_unique<test::FileTransferPeer>(peer, kBuffer);
            files_->version = 2;
            return 0;
        });
        ASSERT_TRUE(waitUntil([&] { return accessory_.with([](test::LinkPeer &p) { return p.connected(); }); }));
        ASSERT_TRUE(waitUntil([&] { return port_->Connection() != nullptr; }));
        connection_ = std::dynamic_pointer_cast<Acp2ConnectionImpl>(port_->Connection());
        ASSERT_NE(connection_, nullptr);
        ASSERT_TRUE(waitUntil([&] { return connection_->serviceTestCount() == 1; }));
        connection_->AuthStatus()->skipAuthenticationAsCTAPassForCertCapsCertSerial(std::nullopt, "test");
        ASSERT_TRUE(waitUntil([&] { return connection_->authenticationState() == 4; }));
    }
    void TearDown() override {
        if (port_) port_->setConnection(nullptr);
        connection_.reset();
        accessory_.with([&](test::LinkPeer &) {
            files_.reset();
            return 0;
        });
        accessory_.reset();
        Acp2FileTransferBase::setTimeoutDuration(0);
        PortTest::TearDown();
    }
    void command(uint8_t id, const std::string &text) {
        Bytes f(6 + text.size() + 1, 0);
        f[0] = 1;
        f[1] = id;
        f[5] = static_cast<uint8_t>(text.size() + 1);
        std::copy(text.begin(), text.end(), f.begin() + 6);
        accessory_.send(kTest, f);
    }
    template <class F>
    auto onAccessory(F f) {
        return accessory_.with([&](test::LinkPeer &) { return f(*files_); });
    }
    // The frames the device sent on the test session.
    std::vector<Bytes> testFrames() {
        Bytes all = accessory_.with([](test::LinkPeer &p) { return p.received[kTest]; });
        std::vector<Bytes> frames;
        for (size_t at = 0; at + 6 <= all.size();) {
            const size_t n = 6 + (size_t{all[at + 2]} << 24 | size_t{all[at + 3]} << 16 | size_t{all[at + 4]} << 8 |
                                  all[at + 5]);
            if (at + n > all.size()) break;
            frames.emplace_back(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + n));
            at += n;
        }
        return frames;
    }
    std::shared_ptr<Acp2FileTransferManager> manager() { return connection_->fileTransferManager(); }

    static constexpr uint8_t kBuffer = 3, kTest = 4;
    std::shared_ptr<Acp2PortImpl> port_;
    std::shared_ptr<Acp2ConnectionImpl> connection_;
    test::QueuedLinkPeer accessory_;
    std::unique_ptr<test::FileTransferPeer> files_;
    platform::log::MemorySink sink_;
};

Bytes testFile(uint32_t size, uint32_t index) {
    Bytes b(size);
    for (uint32_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(index >> (24 - 8 * i));
    return b;
}

TEST_F(TestCommandTest, SendFilesAnnouncesEachOnTheTestSessionThenSendsItAndRefusesTooMuch) {
    struct Case {
        const char *command;
        uint32_t fileSize;  // what each file holds
        uint32_t files;
    };
    const Case cases[] = {
        {"test sf 100 3", 100, 3},
        {"test sf 2 2", 4, 2},  // too small for the index: four bytes
        {"test sf 0x10 1", 16, 1},
    };
    uint32_t index = 0, frames = 0;
    std::set<uint8_t> seen;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        command(9, c.command);
        frames += c.files;
        ASSERT_TRUE(waitUntil([&] {
            return testFrames().size() == frames && onAccessory([&](test::FileTransferPeer &f) {
                       size_t done = 0;
                       for (auto &[id, in] : f.incoming) done += in.finished;
                       return done;
                   }) == frames;
        }));
        const auto sent = testFrames();
        for (uint32_t i = 0; i < c.files; ++i, ++index) {
            const Bytes &frame = sent[frames - c.files + i];
            EXPECT_EQ(frame[0], 1);  // a command
            EXPECT_EQ(frame[1], 9);  // with the test ID of the one it answers
            const std::string text(frame.begin() + 6, frame.end() - 1);
            ASSERT_EQ(text.rfind("sfsetup ", 0), 0u) << text;
            EXPECT_EQ(frame.back(), 0);
            const uint8_t id = static_cast<uint8_t>(std::stoul(text.substr(8)));
            EXPECT_TRUE(id & 0x80);
            seen.insert(id);
            test::PeerIncoming in = onAccessory([&](test::FileTransferPeer &f) { return f.incoming[id]; });
            EXPECT_EQ(in.data, testFile(c.fileSize, i));
            ASSERT_GE(in.setup.size(), 12u);
            EXPECT_EQ(in.setup[10], 0xFF);  // a test file of the device's
            EXPECT_EQ(in.setup[11], 0xFF);
        }
    }
    EXPECT_EQ(seen.size(), index);
    ASSERT_TRUE(waitUntil([&] { return manager()->transferCount() == 0; }));
    EXPECT_TRUE(sink_.contains("__testSentFileCB"));

    // Beyond the bounds nothing is sent.
    for (const char *text : {"test sf 2000000 1", "test sf 4 65"}) command(10, text);
    EXPECT_TRUE(waitUntil([&] { return sink_.count("refused (at most") == 2; }));
    EXPECT_EQ(testFrames().size(), frames);
    EXPECT_EQ(manager()->transferCount(), 0u);
}

TEST_F(TestCommandTest, ReceiveFileTakesTheAccessorysFileAndASecondReplacesAPendingOne) {
    command(3, "test rf 6");
    ASSERT_TRUE(waitUntil([&] { return connection_->TestRecvFile() != nullptr; }));
    auto first = connection_->TestRecvFile();
    EXPECT_EQ(first->buffID(), 6);
    EXPECT_EQ(first->type(), 0xFFFE);
    command(4, "test rf 0x7");
    ASSERT_TRUE(waitUntil([&] {
        auto t = connection_->TestRecvFile();
        return t && t != first;
    }));
    EXPECT_EQ(connection_->TestRecvFile()->buffID(), 7);
    EXPECT_FALSE(first->enabled());
    EXPECT_EQ(manager()->findTransferForBuffID(6), nullptr);
    EXPECT_EQ(manager()->transferCount(), 1u);

    Bytes data(3000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3);
    onAccessory([&](test::FileTransferPeer &f) {
        f.sendTransfer(0x07, data, 0xFFFE, {}, 200);
        return 0;
    });
    // Started, then answered with Success once all of it arrived.
    ASSERT_TRUE(waitUntil([&] {
        return onAccessory([](test::FileTransferPeer &f) { return f.outgoing[0x07].controls; }) ==
               std::vector<uint8_t>{kAcp2FileTransferDatagramStart, kAcp2FileTransferDatagramSuccess};
    }));
    EXPECT_TRUE(waitUntil([&] { return connection_->TestRecvFile() == nullptr && manager()->transferCount() == 0; }));
    EXPECT_TRUE(sink_.contains("__testRecvFileCB"));
}

TEST_F(TestCommandTest, ATestFileTheAccessoryNeverStartsTimesOutAndGivesItsIDBack) {
    Acp2FileTransferBase::setTimeoutDuration(50);
    onAccessory([](test::FileTransferPeer &f) {
        f.answerSetup = false;
        return 0;
    });
    command(5, "test sf 10 1");
    ASSERT_TRUE(waitUntil([&] { return testFrames().size() == 1; }));
    const Bytes frame = testFrames()[0];
    const std::string text(frame.begin() + 6, frame.end() - 1);
    const uint8_t id = static_cast<uint8_t>(std::stoul(text.substr(8)));
    // The delegate cancels it: the accessory hears Cancel, the ID is free.
    ASSERT_TRUE(waitUntil([&] {
        return onAccessory([&](test::FileTransferPeer &f) { return f.incoming[id].controls; }) ==
               std::vector<uint8_t>{kAcp2FileTransferDatagramCancel};
    }));
    EXPECT_TRUE(waitUntil([&] { return manager()->transferCount() == 0; }));
    EXPECT_TRUE(sink_.contains("fileTransferSendDidTimeout"));
}

// The daemon's request handler behind a real listener; this program is the
// peer, with the entitlements the policy gives it.
class RequestTest : public PortTest {
  protected:
    void grant(Value::Dictionary entitlements) {
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{self, std::move(entitlements)}}));
    }
    void SetUp() override {
        PortTest::SetUp();
        grant({{kAccylinkdTransportEntitlement, true},
               {kAccylinkdClientEntitlement, true},
               {kAccylinkdLocationEntitlement, true},
               {kAcp2BTPairingEntitlement, true}});
        listener_ = ipc::Listener::create(kAccylinkdServiceName, queue_);
        ASSERT_NE(listener_, nullptr);
        listener_->setEventHandler([this](const ipc::ListenerEvent &e) {
            if (!e.peer) return;
            std::weak_ptr<ipc::Connection> weak = e.peer;
            e.peer->setEventHandler([weak](const Value &m) {
                if (auto p = weak.lock()) _nbx_accylinkd_handle_incoming_request(p, m);
            });
            e.peer->activate();
            peers_.push_back(e.peer);
        });
        listener_->activate();
        client_ = ipc::Connection::createForService(kAccylinkdServiceName, nullptr);
        client_->setEventHandler([](const Value &) {});
        client_->activate();
    }
    void TearDown() override {
        client_->cancel();
        listener_->cancel();
        queue_->sync([this] {
            for (auto &p : peers_) p->cancel();
        });
        PortTest::TearDown();
    }
    static Value request(const char *type, Value::Dictionary entries = {}) {
        Value m(std::move(entries));
        m.set("requestType", type);
        return m;
    }
    void send(const Value &m) {
        client_->send(m);
        client_->sendWithReplySync(request("ACPCheckIn"), 10s);  // the one before has been handled
    }
    Value ask(const Value &m) { return client_->sendWithReplySync(m, 10s); }

    std::shared_ptr<Queue> queue_ = Queue::createSerial("ACP2ServerListenerQueue");
    std::shared_ptr<ipc::Listener> listener_;
    std::vector<std::shared_ptr<ipc::Connection>> peers_;  // queue_
    std::shared_ptr<ipc::Connection> client_;
};

TEST_F(RequestTest, DataArrivedMakesOnePortPerIDAndTransportLeftDeletesIt) {
    const Bytes syn = accessorySyn();
    auto dataArrived = [&](uint64_t portID, Bytes data) {
        return request("dataArrived",
                       {{"portID", portID}, {"data", std::move(data)}, {"portType", uint64_t{1}}, {"portNumber", uint64_t{1}}});
    };
    send(dataArrived(0, syn));
    send(dataArrived(0x60, {}));
    EXPECT_TRUE(Acp2PortImpl::GetPorts().empty());

    send(dataArrived(0x60, syn));
    send(dataArrived(0x60, syn));
    ASSERT_EQ(Acp2PortImpl::GetPorts().size(), 1u);
    auto port = Acp2PortImpl::FindPort(0x60);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->Name(), "Acp2Port-USB");
    ASSERT_TRUE(waitUntil([&] { return !transport_->transmitted().empty(); }));

    send(request("transportLeft", {{"portID", uint64_t{0x60}}}));
    EXPECT_EQ(Acp2PortImpl::FindPort(0x60), nullptr);
    // The port ends on the process's main queue, which this thread runs.
    ASSERT_TRUE(waitUntil([&] {
        platform::dispatch::RunLoop::main().runFor(10ms);
        return port->ShuttingDown() && !port->existingLinkRL();
    }));
}

TEST_F(RequestTest, TransportEventsAndClientRequestsNeedTheirEntitlements) {
    grant({{kAccylinkdClientEntitlement, true}});
    send(request("dataArrived", {{"portID", uint64_t{0x61}}, {"data", accessorySyn()}, {"portType", uint64_t{1}}}));
    EXPECT_TRUE(Acp2PortImpl::GetPorts().empty());
    EXPECT_TRUE(ask(request("OwnsConnectionID", {{"connectionID", uint64_t{1}}})).contains("result"));
    // Location requests need the location entitlement as well.
    Value location = ask(request("ACPLocationCopyNMEAData", {{"connectionID", uint64_t{1}}}));
    EXPECT_EQ(location.get("result") ? *location.get("result") : Value(), Value(false));
    EXPECT_FALSE(location.contains("sentence"));

    grant({{kAccylinkdTransportEntitlement, true}});
    // A client request is refused without a reply. The transport event sent
    // after it has made its port once the service has handled both; then,
    // with the client entitlement back, a request answered on the same
    // connection comes after any reply the refused one could have had.
    auto refused = std::make_shared<std::optional<Value>>();
    auto replies = Queue::createSerial("refused-reply");
    client_->sendWithReply(request("OwnsConnectionID", {{"connectionID", uint64_t{1}}}), replies,
                           [refused](const Value &reply) { *refused = reply; });
    client_->send(request("dataArrived", {{"portID", uint64_t{0x62}}, {"data", accessorySyn()}, {"portType", uint64_t{1}}}));
    ASSERT_TRUE(waitUntil([] { return Acp2PortImpl::FindPort(0x62) != nullptr; }));
    auto port = Acp2PortImpl::FindPort(0x62);
    grant({{kAccylinkdTransportEntitlement, true}, {kAccylinkdClientEntitlement, true}});
    ASSERT_TRUE(ask(request("OwnsConnectionID", {{"connectionID", uint64_t{1}}})).contains("result"));
    replies->sync([] {});
    EXPECT_FALSE(refused->has_value()) << (*refused)->description();
    send(request("transportLeft", {{"portID", uint64_t{0x62}}}));
    // The port ends on the process's main queue, which this thread runs:
    // left running, its link and the packets it holds outlive the case.
    ASSERT_TRUE(waitUntil([&] {
        platform::dispatch::RunLoop::main().runFor(10ms);
        return port->ShuttingDown() && !port->existingLinkRL();
    }));
}

// Location is switched for a client only by the peer that registered it,
// off as well as on.
TEST_F(RequestTest, LocationIsSwitchedOnlyForTheCallersOwnClient) {
    auto &manager = Acp2EAManager::sharedManager();
    const uint64_t clientID = 0x10CA7104;
    Value registered = ask(request("ACPAppRegisterClient", {{"eaClientID", clientID}}));
    ASSERT_EQ(registered.get("eaClientID") ? *registered.get("eaClientID") : Value(), Value(clientID));
    send(request("ACPLocationActivate", {{"clientID", clientID}}));
    ASSERT_TRUE(manager.isLocationDeviceEnabled());

    auto other = ipc::Connection::createForService(kAccylinkdServiceName, nullptr);
    other->setEventHandler([](const Value &) {});
    other->activate();
    Value refused = other->sendWithReplySync(request("ACPLocationDeactivate", {{"clientID", clientID}}), 10s);
    EXPECT_EQ(refused.get("result") ? *refused.get("result") : Value(), Value(false));
    EXPECT_TRUE(manager.isLocationDeviceEnabled());
    other->cancel();

    Value own = ask(request("ACPLocationDeactivate", {{"clientID", clientID}}));
    EXPECT_EQ(own.get("result") ? *own.get("result") : Value(), Value(true));
    EXPECT_FALSE(manager.isLocationDeviceEnabled());
    manager._reset();
}

TEST_F(RequestTest, RequestsAboutMissingConnectionsAnswerNothingFound) {
    struct Case {
        const char *type;
        const char *key;
        Value expected;
    };
    const Case cases[] = {
        {"ACPAppCreateSessionForAccessory", "eaSessionID", uint64_t{65536}},
        {"ACPBluetoothDeviceGetAccessoryPairingInfo", "result", uint64_t{19}},
        {"ACPBluetoothDeviceGetAccessoryPairingInfo", "connectionID", uint64_t{0x1234}},
        {"ACPBluetoothDeviceStateUpdate", "result", uint64_t{19}},
        {"nav_sendGuidanceUpdate", "result", false},
        {"ACPLocationCopyNMEAData", "sentence", ""},
        {"ACPDigitalAudioGetVideoDelay", "result", false},
        {"ACPDigitalAudioGetVideoDelay", "videoDelay", uint64_t{0}},
        {"OwnsConnectionID", "result", false},
        {"OwnsPhysicalConnector", "result", false},
    };
    for (const Case &c : cases) {
        Value reply = ask(request(c.type, {{"connectionID", uint64_t{0x1234}}}));
        const Value *v = reply.get(c.key);
        ASSERT_NE(v, nullptr) << c.type << " " << c.key;
        EXPECT_EQ(*v, c.expected) << c.type << " " << c.key;
    }
}

// An accessory's own transport: its interfaces below the transport's
// service become its protocols, and the accessory is attached.
TEST_F(RequestTest, ANativeTransportDeclaresItsInterfacesAndAttaches) {
    namespace devreg = platform::devreg;
    grant({{kAccylinkdTransportEntitlement, true},
           {kAccylinkdClientEntitlement, true},
           {devreg::kModifyEntitlement, true},
           {devreg::kPublishEntitlement, true}});
    platform::Error error;
    auto registry = devreg::server::Daemon::create({}, &error);
    ASSERT_TRUE(registry) << error.description();
    devreg::PublishSpec spec;
    spec.className = "IOAccessoryTransport";
    spec.superclasses = {"IOService"};
    auto transport = devreg::PublishedEntry::publish(spec, {});
    auto elsewhere = devreg::PublishedEntry::publish(spec, {});
    ASSERT_TRUE(transport && elsewhere);
    auto road = devreg::SimulatedEAInterface::publish(
        {"com.corvel.test.road", transport->entryID(), nullptr,
         {{devreg::kEAInterfaceNameKey, Value("Dash")}, {devreg::kEAInterfaceModelNumberKey, Value("")}}});
    auto quiet = devreg::SimulatedEAInterface::publish(
        {"com.corvel.test.quiet", transport->entryID(), nullptr, {{devreg::kEAInterfaceModelNumberKey, Value("D-2")}}});
    auto other = devreg::SimulatedEAInterface::publish({"com.corvel.test.other", elsewhere->entryID()});
    ASSERT_TRUE(road && quiet && other);

    auto notify = [&](bool connected) {
        send(request("EAProtocolTransportNotification", {{"EAProtocolTransportConnectedState", Value(connected)},
                                                          {"EAProtocolTransportRegistryID", Value(road->entryID())},
                                                          {"EAProtocolTransportUpstreamRegistryID", Value(transport->entryID())}}));
    };
    notify(true);
    notify(true);  // the port exists already
    ASSERT_EQ(Acp2PortImpl::GetPorts().size(), 1u);
    auto port = Acp2PortImpl::FindPortForEAProtocolUpstreamServiceID(transport->entryID());
    ASSERT_TRUE(port);
    EXPECT_EQ(port->PortType(), kAcp2PortTypeNativeEA);
    auto connection = port->Connection();
    ASSERT_TRUE(connection);
    const Value record = Acp2EAManager::sharedManager().recordForConnectionID(connection->ConnectionID());
    EXPECT_EQ(*record.get(AccessoryNameKey)->asString(), "Dash");
    EXPECT_EQ(*record.get(AccessoryModelNumberKey)->asString(), "D-2");
    EXPECT_EQ(*record.get(AccessoryManufacturerKey)->asString(), "Unknown");
    const Value *protocols = record.get(AccessoryProtocolsKey);
    ASSERT_TRUE(protocols);
    EXPECT_EQ(protocols->asDictionary()->size(), 2u);
    const Value *table = record.get("EAManagerAccessoryEATransportProtocols");
    ASSERT_TRUE(table);
    for (const auto &iface : std::vector{road, quiet}) {
        const uint64_t id = iface->entryID() & 0xFF;
        const Value *entry = table->get(platform::format("%u", static_cast<unsigned>(id)));
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->uintValue(), iface->entryID());
    }

    // A departure naming one interface and no upstream service finds the
    // port by the protocols its interfaces carry.
    send(request("EAProtocolTransportNotification", {{"EAProtocolTransportConnectedState", Value(false)},
                                                      {"EAProtocolTransportRegistryID", Value(quiet->entryID())},
                                                      {"EAProtocolTransportUpstreamRegistryID", Value(uint64_t{0})}}));
    EXPECT_TRUE(Acp2PortImpl::GetPorts().empty());
    // The connection ends with the port: the accessory is detached.
    EXPECT_TRUE(waitUntil([&] {
        return !Acp2EAManager::sharedManager().recordForConnectionID(connection->ConnectionID()).contains(AccessoryNameKey);
    }));
    Acp2EAManager::sharedManager()._reset();
    registry->cancel();
}

// What the registry publishes for a port's power and the battery is another
// process's word: values at the ends of the 64-bit range are held to what
// the helpers answer, not overflowed on the way.
TEST_F(RequestTest, RegistryPowerValuesAtTheEndsOfTheirRangeAreHeld) {
    namespace devreg = platform::devreg;
    grant({{devreg::kModifyEntitlement, true}, {devreg::kPublishEntitlement, true}});
    platform::Error error;
    auto registry = devreg::server::Daemon::create({}, &error);
    ASSERT_TRUE(registry) << error.description();
    auto publish = [](const char *className, Value::Dictionary properties) {
        devreg::PublishSpec spec;
        spec.className = className;
        spec.superclasses = {"IOService"};
        spec.properties = std::move(properties);
        return devreg::PublishedEntry::publish(spec, {});
    };
    auto serviceOf = [](const std::shared_ptr<devreg::PublishedEntry> &entry) {
        return devreg::IOServiceGetMatchingService(devreg::kIOMasterPortDefault,
                                                   devreg::IORegistryEntryIDMatching(entry->entryID()));
    };

    struct Offset {
        int64_t value;
        uint16_t reserve;
    };
    for (const Offset &c : {Offset{INT64_MIN, 0xFFFF}, Offset{INT64_MAX, 0xFFFF}, Offset{-300, 300}}) {
        auto manager = publish(devreg::kAccessoryPortManagerClass, {{devreg::kAccPortUSBCurrentOffset, Value(c.value)}});
        ASSERT_TRUE(manager);
        const uint32_t service = serviceOf(manager);
        ASSERT_NE(service, 0u);
        auto port = Acp2PortImpl::allocPortWithPortNumberPortMgrPortTypePortIDServiceDeviceIDNotificationPortRefMACAddress(
            1, 1, kAcp2PortTypeUSB, 0x70, service, 0, nullptr, nullptr);
        EXPECT_EQ(PowerGetReserveCurrent(*port), c.reserve) << c.value;
        port->shutDown();
        devreg::IOObjectRelease(service);
    }

    struct Battery {
        int64_t current, maximum;
        int level;
    };
    for (const Battery &c : {Battery{INT64_MAX, 100, 100}, Battery{INT64_MAX - 1, INT64_MAX, 99},
                             Battery{INT64_MIN, 100, 0}, Battery{40, 80, 50}}) {
        auto source = publish(devreg::kIOPMPowerSourceClass,
                              {{"CurrentCapacity", Value(c.current)}, {"MaxCapacity", Value(c.maximum)}});
        ASSERT_TRUE(source);
        const uint32_t service = serviceOf(source);
        ASSERT_NE(service, 0u);
        PowerUpdateBatteryState(service);
        EXPECT_EQ(int{PowerGetBatteryChargeLevel()}, c.level) << c.current << " of " << c.maximum;
        devreg::IOObjectRelease(service);
    }
    registry->cancel();
}

// A Bluetooth accessory the transport daemon announces is described by what
// the announcement says and attached, so apps hear of it; its detach ends it.
TEST_F(RequestTest, ABluetoothAccessoryAttachesWithItsAnnouncedIdentity) {
    const Bytes mac{1, 2, 3, 4, 5, 6};
    auto announce = [&](bool attach) {
        send(request("BTAccessoryAttachNotification", {{"BTAccessoryAttachState", Value(attach)},
                                                        {"BTAccessoryAttachDeviceId", uint64_t{0x77}},
                                                        {"BTAccessoryAttachMacAddress", mac},
                                                        {"BTAccessoryAttachAccName", "Wheel"},
                                                        {"BTAccessoryAttachAccMfr", "Spoke"}}));
    };
    announce(true);
    announce(true);  // the port exists already
    ASSERT_EQ(Acp2PortImpl::GetPorts().size(), 1u);
    auto port = Acp2PortImpl::FindPortForEAProtocolUpstreamServiceID(0x77);
    ASSERT_TRUE(port);
    auto connection = port->Connection();
    ASSERT_TRUE(connection);
    const Value record = Acp2EAManager::sharedManager().recordForConnectionID(connection->ConnectionID());
    ASSERT_TRUE(record.contains(AccessoryNameKey));
    EXPECT_EQ(*record.get(AccessoryNameKey)->asString(), "Wheel");
    EXPECT_EQ(*record.get(AccessoryManufacturerKey)->asString(), "Spoke");
    EXPECT_EQ(*record.get(AccessoryModelNumberKey)->asString(), "Unknown");

    announce(false);
    EXPECT_TRUE(Acp2PortImpl::GetPorts().empty());
    EXPECT_TRUE(waitUntil([&] {
        return !Acp2EAManager::sharedManager().recordForConnectionID(connection->ConnectionID()).contains(AccessoryNameKey);
    }));
    Acp2EAManager::sharedManager()._reset();
}

// A list entry comes as the value or as its serialised property list;
// members that are no text are passed over.
TEST(RequestEntries, AListComesAsAValueOrAsASerialisedPropertyList) {
    const Value list = Value::Array{Value("a"), Value(int64_t(1)), Value("b")};
    const auto xml = platform::plist::serialize(list, platform::plist::Format::Xml);
    ASSERT_TRUE(xml);
    const struct {
        const char *name;
        Value message;
        std::vector<std::string> want;
    } cases[] = {
        {"value", Value::Dictionary{{"k", list}}, {"a", "b"}},
        {"serialised", Value::Dictionary{{"k", Value(*xml)}}, {"a", "b"}},
        {"data that is no property list", Value::Dictionary{{"k", Value(Bytes{1, 2, 3})}}, {}},
        {"no list", Value::Dictionary{{"k", Value("a")}}, {}},
        {"absent", Value::Dictionary{}, {}},
    };
    for (const auto &c : cases) EXPECT_EQ(request::stringListEntry(c.message, "k"), c.want) << c.name;
}

}  // namespace
}  // namespace accessory
