// The link's periphery across the real daemons: accycarrierd and accylinkd
// run as processes, a client-port app carries the bytes, and this test is
// the accessory behind the app and an app-side client of accylinkd. The
// accessory's clock runs a known skew ahead of the device's; its test
// sessions are served only with the test setting on.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "accessory/link/file_transfer.h"
#include "accessory/link/packet.h"
#include "accessory/link/tests/file_transfer_peer.h"
#include "accessory/session/message.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/prefs/prefs.h"
#include "tests/support/accessory_rig.h"

namespace {

using namespace corvel::testing;

constexpr uint8_t kTestSession = 3;
constexpr uint8_t kBufferSession = 4;
constexpr int64_t kSkewMs = 4321;

Bytes frame(uint8_t kind, uint8_t id, const Bytes &data) {
    Bytes f = {kind, id};
    const uint32_t n = static_cast<uint32_t>(data.size());
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(n >> (24 - 8 * i)));
    f.insert(f.end(), data.begin(), data.end());
    return f;
}
Bytes command(uint8_t id, const std::string &text) {
    Bytes b(text.begin(), text.end());
    b.push_back(0);
    return frame(1, id, b);
}

class PeripheryEndToEndTest : public AccessoryEndToEndTest {
  protected:
    PeripheryEndToEndTest() : AccessoryEndToEndTest(PortKind::ClientPort, "PERIPHERY-1") {}

    std::map<std::string, Value::Dictionary> extraPolicy() const override {
        if (!entitledForIdentifiers) return {};
        return {{std::filesystem::read_symlink("/proc/self/exe").string(),
                 {{"com.ovrin.accylinkd.transport-identifiers", true}}}};
    }

    // Rounds may take longer than 2 s on a loaded machine; the limit moves
    // with the setting the daemon reads when the port comes up.
    void settings(bool testSessions) {
        ASSERT_TRUE(platform::prefs::setValue("com.ovrin.acpd", "Acp2TimeSyncTimeout", int64_t{30000}));
        ASSERT_TRUE(platform::prefs::setValue("com.ovrin.acpd", "Acp2TestSessionsEnabled", testSessions));
    }
    void identifyAndAuthenticate() {
        identifyThenAuthenticate(*clientPortDeclaration("Periphery", {}, messageIDs({0x4E0E})));
    }
    // An identified and authenticated accessory; this test, as a client of
    // accylinkd, sends it the device's transport identifier of the key.
    void sendTransportIdentifier(const char *key, const char *identifier) {
        settings(false);
        plugAccessory(2);
        identifyAndAuthenticate();
        auto ids = connectionAndPort();
        ASSERT_TRUE(ids);
        Value m = Value::dictionary();
        m.set("requestType", "kNBXACPSendDeviceTransportIdentifier");
        m.set("connectionID", static_cast<uint64_t>(ids->first));
        m.set(key, identifier);
        accylinkd().send(m);
    }

    bool entitledForIdentifiers = true;
};

TEST_F(PeripheryEndToEndTest, PingBeforeIdentificationThenTimeSyncConvergesToTheSkew) {
    settings(false);
    plugAccessory(2, {{kTestSession, accessory::kAcp2ServiceTypeTest, 1, false}}, {'T', 'U'});
    onAccessory([](LinkPeer &a) {
        a.timeSyncSkewMs = kSkewMs;
        return 0;
    });
    // The ping is answered before identification, as it came.
    auto ping = Acp2Message::createMsgWithID(0x0000);
    ping->createParamWithIDAndDataU32(7, 0xCAFE);
    send(*ping);
    auto echoed = awaitFromDevice(0x0000);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(wire(*echoed), wire(*ping));
    EXPECT_EQ(onAccessory([](LinkPeer &a) { return a.timeSyncAnswers; }), 0);

    identifyAndAuthenticate();
    auto ids = connectionAndPort();
    ASSERT_TRUE(ids);
    Value info;
    ASSERT_TRUE(waitUntil(
        [&] {
            Value m = Value::dictionary();
            m.set("requestType", "timeSyncInfoStr");
            m.set("connectionID", static_cast<uint64_t>(ids->first));
            Value reply = askAccylinkd(m);
            const Value *dict = reply.get("timeSyncInfoDictionaryStr");
            if (!dict) return false;
            info = *dict;
            return dict->get("ACPTimeSyncOffsetUncertainty")->uintValue() < 100;
        },
        30s));
    EXPECT_GE(onAccessory([](LinkPeer &a) { return a.timeSyncAnswers; }), 22);
    const int64_t estimate = info.get("ACPTimeSyncOffsetEstimate")->intValue();
    // Within the threshold the round converged to: the paths' own delays
    // are not the same both ways, and no two-way exchange can see that.
    EXPECT_LE(std::llabs(estimate - kSkewMs), 100) << estimate;
    EXPECT_TRUE(link_.logged("timeSync converged"));

    // With the setting off, the test session is not served.
    sendOnSession(kTestSession, frame(0, 9, {1, 2, 3}));
    EXPECT_TRUE(waitUntil([&] { return link_.logged("test sessions are off"); }));
    quit();
    EXPECT_TRUE(receivedOnSession(kTestSession).empty());
}

TEST_F(PeripheryEndToEndTest, TestSessionEchoesDataAndResetsTheLinkOnlyAfterAuthentication) {
    settings(true);
    plugAccessory(2, {{kTestSession, accessory::kAcp2ServiceTypeTest, 1, false}});
    // Before authentication nothing is served.
    sendOnSession(kTestSession, frame(0, 1, {0xAA}));
    ASSERT_TRUE(waitUntil([&] { return link_.logged("data before authentication dropped"); }));
    identifyAndAuthenticate();

    const Bytes data(700, 0x42);  // more than one packet
    sendOnSession(kTestSession, frame(0, 5, data));
    Bytes expected = frame(0x80, 5, data);
    ASSERT_TRUE(waitUntil([&] { return receivedOnSession(kTestSession) == expected; }));

    // A flood without an app-protocol session does nothing: an echo sent
    // after it comes back alone, and no session but control hears more.
    auto others = [&] {
        auto received = onAccessory([](LinkPeer &a) { return a.received; });
        received.erase(1);
        return received;
    };
    auto before = others();
    sendOnSession(kTestSession, command(6, "test eaflood 1 100000 64"));
    sendOnSession(kTestSession, frame(0, 8, {0x51}));
    Bytes echoed = before[kTestSession];
    const Bytes echo = frame(0x80, 8, {0x51});
    echoed.insert(echoed.end(), echo.begin(), echo.end());
    ASSERT_TRUE(waitUntil([&] { return receivedOnSession(kTestSession) == echoed; }));
    before[kTestSession] = echoed;
    EXPECT_EQ(others(), before);
    // A reset does something.
    sendOnSession(kTestSession, command(7, "send rst"));
    EXPECT_TRUE(waitUntil([&] { return onAccessory([](LinkPeer &a) { return a.resets; }) >= 1; }));
    quit();
}

// The frames the device sent on a test session, whole.
std::vector<Bytes> frames(const Bytes &stream) {
    std::vector<Bytes> out;
    for (size_t at = 0; at + 6 <= stream.size();) {
        size_t n = 6;
        for (int i = 0; i < 4; ++i) n += size_t{stream[at + 2 + i]} << (24 - 8 * i);
        if (at + n > stream.size()) break;
        out.emplace_back(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n));
        at += n;
    }
    return out;
}

TEST_F(PeripheryEndToEndTest, TestCommandsMoveFilesBothWaysOnTheBufferSession) {
    settings(true);
    plugAccessory(2, {{kTestSession, accessory::kAcp2ServiceTypeTest, 1, false},
                      {kBufferSession, accessory::kAcp2ServiceTypeBuffer, 1, false}});
    std::unique_ptr<accessory::test::FileTransferPeer> files;
    onAccessory([&](LinkPeer &a) {
        files = std::make_unique<accessory::test::FileTransferPeer>(a, kBufferSession);
        return 0;
    });
    identifyAndAuthenticate();

    // Three files of 100 bytes, each announced on the test session first.
    sendOnSession(kTestSession, command(8, "test sf 100 3"));
    ASSERT_TRUE(waitUntil([&] {
        return onAccessory([&](LinkPeer &) {
                   size_t done = 0;
                   for (auto &[id, in] : files->incoming) done += in.finished && in.data.size() == 100;
                   return done;
               }) == 3;
    }));
    std::set<uint8_t> announced;
    for (const Bytes &f : frames(receivedOnSession(kTestSession))) {
        ASSERT_EQ(f[0], 1);
        EXPECT_EQ(f[1], 8);
        const std::string text(f.begin() + 6, f.end() - 1);
        ASSERT_EQ(text.rfind("sfsetup ", 0), 0u) << text;
        announced.insert(static_cast<uint8_t>(std::stoul(text.substr(8))));
    }
    EXPECT_EQ(announced.size(), 3u);
    std::set<uint32_t> indices;
    onAccessory([&](LinkPeer &) {
        for (auto &[id, in] : files->incoming) {
            EXPECT_TRUE(announced.count(id)) << int(id);
            indices.insert(uint32_t{in.data[0]} << 24 | uint32_t{in.data[1]} << 16 | uint32_t{in.data[2]} << 8 |
                           in.data[3]);
            EXPECT_EQ(in.data[99], 99);
        }
        return 0;
    });
    EXPECT_EQ(indices, (std::set<uint32_t>{0, 1, 2}));

    // A file of the accessory's, on a buffer ID it names.
    sendOnSession(kTestSession, command(9, "test rf 5"));
    ASSERT_TRUE(waitUntil([&] { return link_.logged("Created file transfer, sessionID=4 bufferID=5"); }));
    onAccessory([&](LinkPeer &) {
        files->sendTransfer(5, Bytes(2000, 0x5A));
        return 0;
    });
    EXPECT_TRUE(waitUntil([&] {
        return onAccessory([&](LinkPeer &) { return files->outgoing[5].controls; }) ==
               std::vector<uint8_t>{accessory::kAcp2FileTransferDatagramStart, accessory::kAcp2FileTransferDatagramSuccess};
    }));
    quit();
}

TEST_F(PeripheryEndToEndTest, TransportIdentifiersReachTheAccessoryFromAnEntitledClient) {
    sendTransportIdentifier("kNBXDeviceUSBTransportIdentifier", "usb-0042");
    if (HasFatalFailure()) return;
    auto sent = awaitFromDevice(0x4E0E);
    ASSERT_TRUE(sent);
    EXPECT_FALSE(paramBytes(*sent, 0));
    EXPECT_EQ(paramBytes(*sent, 1), (Bytes{'u', 's', 'b', '-', '0', '0', '4', '2', 0}));
    quit();
}

class UnentitledPeripheryTest : public PeripheryEndToEndTest {
  protected:
    UnentitledPeripheryTest() { entitledForIdentifiers = false; }
};

TEST_F(UnentitledPeripheryTest, TransportIdentifiersFromAClientWithoutTheEntitlementAreRefused) {
    sendTransportIdentifier("kNBXDeviceBluetoothTransportIdentifierStr", "bt-1");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(waitUntil([&] { return link_.logged("missing entitlement 'com.ovrin.accylinkd.transport-identifiers'"); }));
    const auto sent = deviceIDs();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 0x4E0E), 0);

    // The screen reader's answers and destinations need their services' own
    // entitlements too, beyond the client one this test holds.
    for (const char *type : {"ACPAppAccessibilityResponse", "ACPDestinationtInformation"}) {
        SCOPED_TRACE(type);
        Value r = Value::dictionary();
        r.set("requestType", type);
        r.set("connectionID", static_cast<uint64_t>(connectionAndPort()->first));
        Value reply = askAccylinkd(r);
        ASSERT_TRUE(reply.get("sendWasSuccessful"));
        EXPECT_FALSE(reply.get("sendWasSuccessful")->boolValue());
    }
    EXPECT_TRUE(link_.logged("missing entitlement 'com.ovrin.accylinkd.screen-reader'"));
    EXPECT_TRUE(link_.logged("missing entitlement 'com.ovrin.accylinkd.destination-sharing'"));
    quit();
}

}  // namespace
