// accylinkd as a real process. This test program plays accycarrierd: it
// serves "com.ovrin.accycarrierd.nbx", relays an accessory's bytes to
// accylinkd as "dataArrived" and hands the device's "transmitData" back to
// the accessory, which is the link library's own accessory-side peer.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include "accessory/session/message.h"
#include "platform/devreg/control.h"
#include "platform/devreg/io_types.h"
#include "platform/notify/named.h"
#include "platform/prefs/prefs.h"
#include "tests/support/accessory_rig.h"

namespace {

namespace devreg = platform::devreg;
namespace ipc = platform::ipc;

using namespace corvel::testing;

constexpr const char *kTransportClient = "com.ovrin.accycarrierd.transport-client";
constexpr const char *kAccylinkdClient = "com.ovrin.accylinkd.client";
constexpr uint64_t kPortID = 0x77;

Value request(const char *type, Value::Dictionary entries = {}) {
    Value m(std::move(entries));
    m.set("requestType", type);
    return m;
}

Bytes controlMessage(uint16_t msgID) { return wire(accessory::Acp2Message(msgID)); }

uint64_t availabilityState() {
    int token = -1;
    uint64_t state = 99;
    platform::notify::registerCheck("com.ovrin.accylinkd.notify.availability", &token);
    platform::notify::getState(token, &state);
    platform::notify::cancel(token);
    return state;
}

// The accessory behind port kPortID (USB, device role); the test is
// accycarrierd, and the device registry whose sleep and wake reach accylinkd.
class AccylinkdEndToEndTest : public AccessoryEndToEndTest {
  protected:
    AccylinkdEndToEndTest() : AccessoryEndToEndTest(PortKind::USBHost, "com.ovrin.test.accessory", Carrier::ThisTest) {
        playedPort_.portID = kPortID;
        playedPort_.usbDeviceID = 0;
    }

    // accycarrierd's side of the requests accylinkd sends.
    std::optional<Value> carrierReply(ipc::Connection &from, const Value &m) override {
        const std::string type = m.get("requestType") ? m.get("requestType")->stringValue() : "";
        if (type != "transmitData" && type != "getPortOvrinIDAuthState") return std::nullopt;
        {
            std::lock_guard lock(mutex_);
            entitledSender_ = entitledSender_.value_or(true) && from.hasEntitlement(kTransportClient);
        }
        Value reply = ipc::createReply(m);
        if (type == "transmitData") {
            reply.set("result", int64_t{0});
        } else {
            reply.set("portID", kPortID);
            reply.set("portOvrinIDAuthState", uint64_t{0});
        }
        return reply;
    }

    // The link resumes soon after a wake, not a second later.
    void beforeCarrier() override {
        ASSERT_TRUE(platform::prefs::setValue("com.ovrin.acpd", "Acp2WakeUpResumeDelay", Value(int64_t{50})));
        ASSERT_TRUE(platform::prefs::synchronize("com.ovrin.acpd"));
    }

    Value ask(const Value &m) { return askAccylinkd(m); }

    void expectCleanStopOnSigterm() {
        expectCleanStop(link_);
        EXPECT_EQ(availabilityState(), 0u);
    }

    std::mutex mutex_;
    std::optional<bool> entitledSender_;
};

TEST_F(AccylinkdEndToEndTest, CarriesALinkFromTransportToConnectionAndBack) {
    // Start-up: availability published, accycarrierd pinged, the service up.
    ASSERT_TRUE(waitUntil([&] { return carrierRequests("ping") == 1; }));
    EXPECT_EQ(availabilityState(), 1u);
    ASSERT_TRUE(ask(request("ACPCheckIn")).get("result")->boolValue());
    EXPECT_FALSE(ask(request("OwnsPhysicalConnector")).get("result")->boolValue());

    // SYN → SYN-ACK (as "transmitData") → ACK: the link comes up and the
    // connection with its control session is made.
    plugAccessory();
    EXPECT_GE(onAccessory([](LinkPeer &a) { return a.synAcks; }), 1);
    EXPECT_TRUE(ask(request("OwnsPhysicalConnector")).get("result")->boolValue());
    ASSERT_TRUE(waitUntil([&] { return link_.logged("i=0 id=1 type=0 ver=1"); }));
    ASSERT_TRUE(waitUntil([&] { return carrierRequests("getPortOvrinIDAuthState") == 1; }));
    ASSERT_TRUE(waitUntil([&] {
        return carrierRequests("accylinkdTransportListStates",
                               [](const Value &m) { return m.get("transportListContainsItems")->boolValue(); }) >= 1;
    }));

    // Control-session messages are parsed and gated: ping passes the gate
    // (and is answered); a telephony message is refused before
    // identification.
    Bytes both = controlMessage(0x4154);
    Bytes ping = controlMessage(0x0000);
    both.insert(both.end(), ping.begin(), ping.end());
    sendOnSession(1, both);
    EXPECT_TRUE(waitUntil([&] { return link_.logged("msgID:4154, NOT IDENTIFIED FOR !"); }));
    EXPECT_TRUE(waitUntil([&] { return link_.logged("Test Ping Message, pMsg:"); }));
    EXPECT_TRUE(waitUntil([&] { return onAccessory([](LinkPeer &a) { return !a.received[1].empty(); }); }));

    // System sleep suspends the wired link; wake resumes it.
    Value slept = devreg::control::requestSleep(false, 20.0);
    EXPECT_EQ(slept.get("status")->intValue(-1), devreg::kIOReturnSuccess) << slept.description();
    EXPECT_TRUE(waitUntil([&] { return link_.logged("Acp2LinkHandleSuspend:"); }));
    devreg::control::requestWake();
    EXPECT_TRUE(waitUntil([&] { return link_.logged("Acp2LinkHandleResume:"); }));

    // The transport leaves: connection down, failure reported, port gone.
    accylinkd().send(request("transportLeft", {{"portID", kPortID}}));
    EXPECT_TRUE(waitUntil([&] { return link_.logged("connectionDown:") && link_.logged("_connectionShutdown:"); }));
    EXPECT_TRUE(waitUntil([&] { return carrierRequests("handleAuthenticationFailed") >= 1; }));
    EXPECT_TRUE(waitUntil([&] { return !ask(request("OwnsPhysicalConnector")).get("result")->boolValue(); }));
    EXPECT_TRUE(waitUntil([&] {
        return carrierRequests("accylinkdTransportListStates",
                               [](const Value &m) { return !m.get("transportListContainsItems")->boolValue(); }) >= 1;
    }));
    {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(entitledSender_, std::optional<bool>(true));
    }

    expectCleanStopOnSigterm();
}

TEST_F(AccylinkdEndToEndTest, TransportEventsNeedTheTransportEntitlement) {
    ASSERT_TRUE(waitUntil([&] { return carrierRequests("ping") == 1; }));
    // The same program without the transport entitlement.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    ASSERT_TRUE(writeEntitlementPolicy(root_, {{self, {{kAccylinkdClient, true}}}, {ACCYLINKD_PATH, {{kTransportClient, true}}}}));
    startLink(accessoryLinkConfig());
    ASSERT_TRUE(waitUntil([&] { return link_.logged("Refusing \"dataArrived\""); }));
    EXPECT_FALSE(ask(request("OwnsPhysicalConnector")).get("result")->boolValue());
    EXPECT_EQ(carrierRequests("transmitData"), 0u);

    expectCleanStopOnSigterm();
}

// Without the transport daemon no port can appear: accylinkd ends, and the
// service launcher starts it again at the next request.
TEST_F(AccylinkdEndToEndTest, LosingTheTransportDaemonEndsTheServer) {
    ASSERT_TRUE(waitUntil([&] { return carrierRequests("ping") == 1; }));
    stopServingAsCarrier();
    auto status = link_.process.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    EXPECT_EQ(availabilityState(), 0u);
}

TEST(AccylinkdAlone, EndsWhenTheTransportDaemonCannotBeReached) {
    TempRoot root;
    ASSERT_TRUE(writeEntitlementPolicy(root, {{ACCYLINKD_PATH, {{kTransportClient, true}}}}));
    ChildProcess daemon = ChildProcess::start(ACCYLINKD_PATH);
    auto status = daemon.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    EXPECT_EQ(availabilityState(), 0u);
}

}  // namespace
