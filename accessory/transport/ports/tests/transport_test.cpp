// The port base: IDs and the port list, the receive path with protocol
// detection, departures and lock-outs.

#include "accessory/transport/ports/transport.h"

#include <gtest/gtest.h>

#include <set>

#include "accessory/transport/ports/tests/test_host.h"
#include "platform/dispatch/clock.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

using namespace accessory;
using namespace accessory::test;
using platform::Value;

class TransportTest : public ::testing::Test {
  protected:
    void SetUp() override { AcpTransportSetHost(host_); }
    void TearDown() override { AcpTransportSetHost(nullptr); }

    void feed(AcpTransport &port, const Bytes &bytes, uint32_t timeoutMs = 3000) {
        PortReceiveData(&port, bytes.data(), bytes.size(), timeoutMs);
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
};

TEST_F(TransportTest, PortIDsAreUniqueNeverReusedAndOnlyListedOnesAreFound) {
    std::set<AcpPortID> seen;
    for (int round = 0; round < 50; ++round) {
        TestPort a(kAcpPortTypeClientPort), b(kAcpPortTypeClientPort);
        EXPECT_NE(a.portID(), 0u);
        EXPECT_NE(a.portID(), reinterpret_cast<uintptr_t>(&a));
        EXPECT_TRUE(seen.insert(a.portID()).second);
        EXPECT_TRUE(seen.insert(b.portID()).second);
    }

    auto port = std::make_unique<TestPort>(kAcpPortTypeSerial);
    const AcpPortID id = port->portID();
    EXPECT_FALSE(WithListedPort(id, [](AcpTransport &) { FAIL(); }));  // not listed yet
    AddPortToList(port.get());
    EXPECT_TRUE(IsPortInList(port.get()));
    AcpTransport *found = nullptr;
    EXPECT_TRUE(WithListedPort(id, [&](AcpTransport &p) { found = &p; }));
    EXPECT_EQ(found, port.get());
    EXPECT_FALSE(WithListedPort(0, [](AcpTransport &) { FAIL(); }));
    EXPECT_FALSE(WithListedPort(id + 1, [](AcpTransport &) { FAIL(); }));

    // A destroyed port leaves the list; its ID names nothing afterwards.
    port.reset();
    EXPECT_FALSE(WithListedPort(id, [](AcpTransport &) { FAIL(); }));
    EXPECT_TRUE(ListedPortIDs().empty());
}

TEST_F(TransportTest, FirstCompleteFrameSendsEveryKeptByteThenChunksGoStraightThrough) {
    TestPort port(kAcpPortTypeClientPort);
    const Bytes syn = synPacket();
    // Garbage alone is dropped at the end of its call.
    feed(port, {0x01, 0x02, 0x03});
    EXPECT_TRUE(port.m_pendingData.empty());
    // Garbage in the same chunk as the start of a frame is kept.
    Bytes first = {0x09, 0x08};
    first.insert(first.end(), syn.begin(), syn.begin() + 7);
    feed(port, first);
    EXPECT_FALSE(port.m_bACPVersionDetermined);
    Bytes second(syn.begin() + 7, syn.end());
    second.push_back(0x77);  // after the frame end, same chunk
    feed(port, second);
    EXPECT_TRUE(port.m_bACP2);
    EXPECT_TRUE(port.m_bACPVersionDetermined);
    EXPECT_TRUE(port.m_pendingData.empty());
    feed(port, {0xAA, 0xBB});

    auto messages = host_->messages();
    ASSERT_EQ(messages.size(), 2u);
    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(*messages[0].get("data")->asData(), expected);
    EXPECT_EQ(*messages[1].get("data")->asData(), (Bytes{0xAA, 0xBB}));
    const Value &m = messages[0];
    EXPECT_EQ(m.get("requestType")->stringValue(), "dataArrived");
    EXPECT_EQ(m.get("portID")->uintValue(), port.portID());
    EXPECT_EQ(m.get("portType")->uintValue(), 10u);
    EXPECT_EQ(m.get("portNumber")->uintValue(), 3u);
    EXPECT_EQ(m.get("portManagerNumber")->uintValue(), 7u);
    EXPECT_FALSE(m.contains("macAddr"));
    EXPECT_FALSE(m.contains("usbDevID"));
}

TEST_F(TransportTest, BytesAfterA0xFFStayUntilAFrameCompletes) {
    TestPort port(kAcpPortTypeClientPort);
    feed(port, {0xFF, 0x01});
    feed(port, {0x02});
    EXPECT_EQ(port.m_pendingData, (Bytes{0xFF, 0x01, 0x02}));
    const Bytes detect = {0x55, 0x02, 0x00, 0xEE, 0x10};
    feed(port, detect);
    ASSERT_EQ(host_->messages().size(), 1u);
    EXPECT_EQ(host_->dataArrived(), (Bytes{0xFF, 0x01, 0x02, 0x55, 0x02, 0x00, 0xEE, 0x10}));
}

TEST_F(TransportTest, DetectionKeepsABoundedTailOfBytesThatNeverFrame) {
    TestPort port(kAcpPortTypeClientPort);
    feed(port, {0xFF});
    const Bytes noise(4096, 0x01);
    for (int i = 0; i < 100; ++i) feed(port, noise);
    EXPECT_LE(port.m_pendingData.size(), 128u * 1024u);
    EXPECT_TRUE(host_->messages().empty());
    // A frame after the noise is still found, and is what goes out last.
    const Bytes detect = {0x55, 0x02, 0x00, 0xEE, 0x10};
    feed(port, detect);
    const Bytes sent = host_->dataArrived();
    EXPECT_LE(sent.size(), 128u * 1024u);
    ASSERT_GE(sent.size(), detect.size());
    EXPECT_TRUE(std::equal(detect.begin(), detect.end(), sent.end() - static_cast<long>(detect.size())));
}

TEST_F(TransportTest, ChunksWaitForTheStartAndAreFramedTogether) {
    TestPort port(kAcpPortTypeClientPort);
    port.m_bStarted = false;
    const Bytes syn = synPacket();
    feed(port, Bytes(syn.begin(), syn.begin() + 4));
    feed(port, Bytes(syn.begin() + 4, syn.end()));
    EXPECT_EQ(port.m_pendingData, syn);
    EXPECT_TRUE(host_->messages().empty());
    port.m_bStarted = true;
    PortReceiveData(&port, nullptr, 0, 3000);
    ASSERT_EQ(host_->messages().size(), 1u);
    EXPECT_EQ(host_->dataArrived(), syn);
}

TEST_F(TransportTest, OlderProtocolStreamsAreNotForwarded) {
    TestPort port(kAcpPortTypeSerial);
    feed(port, {0x55, 0x03, 0x01, 0x02, 0x03, 0xF7});  // lingo 1, command 2, one payload byte
    EXPECT_TRUE(port.m_bACPVersionDetermined);
    EXPECT_FALSE(port.m_bACP2);
    feed(port, synPacket());
    EXPECT_TRUE(host_->messages().empty());
    // Switching packet parsing returns the port to detection.
    ResetProtocolDetection(&port);
    EXPECT_FALSE(port.m_bACPVersionDetermined);
    port.m_bPacketParsingEnabled = false;
    feed(port, synPacket());
    EXPECT_TRUE(port.m_pendingData.empty());
    EXPECT_TRUE(host_->messages().empty());
}

TEST_F(TransportTest, TypeElevenForwardsItsFirstChunkAndIdentityKeysFollowThePortType) {
    TestPort bus(kAcpPortTypeDevRegManager256, 1, 256);
    feed(bus, {0x01, 0x02});
    TestPort bt(kAcpPortTypeBluetooth);
    bt.m_bACP2 = true;
    bt.m_bACPVersionDetermined = true;
    feed(bt, {0x03});
    TestPort usb(kAcpPortTypeUSB);
    usb.m_bACP2 = true;
    usb.m_bACPVersionDetermined = true;
    feed(usb, {0x04});
    auto m = host_->messages();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(*m[0].get("data")->asData(), (Bytes{0x01, 0x02}));
    EXPECT_EQ(m[0].get("portManagerNumber")->uintValue(), 256u);
    EXPECT_EQ(*m[1].get("macAddr")->asData(), (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_FALSE(m[1].contains("usbDevID"));
    EXPECT_EQ(m[2].get("usbDevID")->uintValue(), 0x1234u);
    EXPECT_FALSE(m[2].contains("macAddr"));
}

TEST_F(TransportTest, WithoutTheLinkCapabilityNothingButTypeElevenIsForwarded) {
    ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/etc/corvel")));
    Value facts = Value::dictionary();
    facts.set(kAcp2CapabilityFact, false);
    ASSERT_TRUE(platform::plist::writeFileAtomically(root_.resolve("/etc/corvel/device-facts.plist"), facts,
                                                     platform::plist::Format::Binary));
    TestPort port(kAcpPortTypeClientPort);
    EXPECT_TRUE(port.m_bACPVersionDetermined);
    feed(port, synPacket());
    EXPECT_TRUE(host_->messages().empty());
    TestPort bus(kAcpPortTypeDevRegManager256);
    feed(bus, {0x01});
    EXPECT_EQ(host_->messages().size(), 1u);
}

TEST_F(TransportTest, LongRunsOfBytesAreCarriedWholeInPieces) {
    TestPort port(kAcpPortTypeClientPort);
    Bytes big = synPacket();
    big.resize(70000);
    for (size_t i = 20; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    feed(port, big);  // detection keeps all of it
    Bytes more(140000, 0x42);
    feed(port, more);  // straight through
    auto m = host_->messages();
    ASSERT_EQ(m.size(), 2u + 3u);
    for (const auto &msg : m) EXPECT_LE(msg.get("data")->size(), kAcpMaxDataArrivedLength);
    Bytes all = big;
    all.insert(all.end(), more.begin(), more.end());
    EXPECT_EQ(host_->dataArrived(), all);
}

TEST_F(TransportTest, DepartureLeavesTheListAndTellsAccylinkdOnlyWhenItSpeaksItsProtocol) {
    TestPort linkPort(kAcpPortTypeClientPort);
    AddPortToList(&linkPort);
    feed(linkPort, synPacket());
    TestPort stays(kAcpPortTypeSerial, 3, 6, /*transient=*/false);
    AddPortToList(&stays);
    TestPort other(kAcpPortTypeSerial);
    AddPortToList(&other);
    const size_t before = host_->messages().size();

    NotifyTransportLeft(&linkPort);
    NotifyTransportLeft(&stays);  // not transient, not link protocol; manager 6
    NotifyTransportLeft(&other);
    EXPECT_FALSE(IsPortInList(&linkPort));
    EXPECT_TRUE(IsPortInList(&stays));
    EXPECT_FALSE(IsPortInList(&other));
    auto m = host_->messages();
    ASSERT_EQ(m.size(), before + 1);
    EXPECT_EQ(m.back().get("requestType")->stringValue(), "transportLeft");
    EXPECT_EQ(m.back().get("portID")->uintValue(), linkPort.portID());
    EXPECT_EQ(host_->adaptorChanges(), (std::vector<bool>{false}));

    // Not sent while accylinkd is not available.
    host_->available = false;
    TestPort quiet(kAcpPortTypeClientPort);
    feed(quiet, synPacket());
    const size_t n = host_->messages().size();
    NotifyTransportLeft(&quiet);
    EXPECT_EQ(host_->messages().size(), n);
    RemovePortFromList(&stays);
}

TEST_F(TransportTest, LockoutsByTypeAndByBluetoothAddress) {
    auto clock = platform::dispatch::TestClock::install();
    TestPort usb(kAcpPortTypeUSB);
    TestPort bt(kAcpPortTypeBluetooth);
    TestPort otherBt(kAcpPortTypeBluetooth);
    otherBt.mac = {9, 9, 9, 9, 9, 9};
    EXPECT_FALSE(IsPortLockedOut(&usb));
    usb.LockoutPort();
    usb.LockoutPort();  // does not extend: still one lock-out
    EXPECT_TRUE(IsPortLockedOut(&usb));
    EXPECT_TRUE(IsPortTypeLockedOut(kAcpPortTypeUSB));
    EXPECT_FALSE(IsPortTypeLockedOut(kAcpPortTypeSerial));
    // A Bluetooth port looks only at its address.
    EXPECT_FALSE(IsPortLockedOut(&bt));
    bt.LockoutPort();
    EXPECT_TRUE(IsPortLockedOut(&bt));
    EXPECT_FALSE(IsPortLockedOut(&otherBt));
    EXPECT_TRUE(IsBTAddressLockedOut(bt.mac));

    // Both end on their own, and a later lock-out holds again.
    clock->advance(std::chrono::seconds(kAcpLockoutSeconds + 1));
    EXPECT_FALSE(IsPortLockedOut(&usb));
    EXPECT_FALSE(IsPortLockedOut(&bt));
    usb.LockoutPort();
    EXPECT_TRUE(IsPortLockedOut(&usb));
    clock->advance(std::chrono::seconds(kAcpLockoutSeconds + 1));
    EXPECT_FALSE(IsPortLockedOut(&usb));
}

}  // namespace
