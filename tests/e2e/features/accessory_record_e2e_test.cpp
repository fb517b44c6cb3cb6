// The accessory record of a USB audio accessory across the real daemon:
// accylinkd runs as a process, this test plays accycarrierd (the
// accessory's link arrives on a USB port in device role), the accessory
// behind the link, and an app registered with accylinkd that listens on the
// accessory framework's notification centre. The client port of the shared
// rig has no USB audio port, so the test has a USB port of its own.
// Identification claims no digital audio message, so the audio itself
// (0xDA00, 0xDA02) cannot be declared here; what it publishes is tested in
// process (accessory_features_test, DigitalAudioTest).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <iostream>
#include <mutex>

#include "accessory/link/tests/queued_link_peer.h"
#include "accessory/session/message.h"
#include "platform/accauth/accauth.h"
#include "platform/accauth/tests/accessory_test_authorities.h"
#include "platform/accessoryfw/accessory_framework.h"
#include "platform/base/format.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/service_address.h"
#include "platform/notify/distributed.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "tests/support/accessory_rig.h"
#include "tests/support/test_support.h"

namespace {

using accessory::Acp2Message;
using corvel::testing::LoggedProcess;
using corvel::testing::messageIDs;
using corvel::testing::waitUntil;
using platform::Bytes;
using platform::Value;
using platform::dispatch::Queue;
namespace ipc = platform::ipc;
namespace auth_testing = platform::accauth::testing;
using namespace std::chrono_literals;

constexpr const char *kProtocol = "com.corvel.test.dock";
constexpr uint64_t kPortID = 0x7A01;
constexpr uint64_t kUSBPortType = 1;

// An audio dock: its app protocol (with the session messages) and a USB
// device transport at 32, 44.1 and 48 kHz.
std::shared_ptr<Acp2Message> declaration() {
    auto m = Acp2Message::createMsgWithID(0x1D01);
    m->createParamWithIDAndQFString(0, "Audio Dock");
    m->createParamWithIDAndQFString(1, "AD-1");
    m->createParamWithIDAndQFString(2, "Corvel Test");
    m->createParamWithIDAndQFString(3, "AD0001");
    m->createParamWithIDAndQFString(4, "1.0");
    m->createParamWithIDAndQFString(5, "A");
    m->createParamWithIDAndQFData(6, messageIDs({0xEA03}));
    m->createParamWithIDAndQFData(7, messageIDs({0x4E09, 0x4E0A, 0x4E0B, 0x4E0C, 0xEA00, 0xEA01}));
    m->createParamWithIDAndDataU8(8, 0);
    m->createParamWithIDAndDataU16(9, 100);
    m->createParamWithIDAndQFString(12, "en");
    m->createParamWithIDAndQFString(13, "en");
    auto usb = m->allocAndAddGroupWithID(15);
    usb->allocAndAddParamIDWithU16Data(0, 1);
    usb->allocAndAddParamIDWithQFString(1, "USB");
    usb->allocAndAddParamID(2);
    for (uint8_t rate : {6, 7, 8}) usb->allocAndAddParamIDWithU8Data(3, rate);
    auto protocol = m->allocAndAddGroupWithID(10);
    protocol->allocAndAddParamIDWithU8Data(0, 3);
    protocol->allocAndAddParamIDWithQFString(1, kProtocol);
    protocol->allocAndAddParamIDWithU8Data(2, 0);
    return m;
}

class AccessoryRecordEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/etc/corvel")));
        ASSERT_TRUE(auth_testing::installAccessoryAnchor());
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{ACCYLINKD_PATH, {{"com.ovrin.accycarrierd.transport-client", true}}},
                    {self, {{"com.ovrin.accylinkd.transport", true}, {"com.ovrin.accylinkd.client", true}}}}));
        // The user allowed this accessory before.
        auto certificate =
            platform::accauth::AccessoryCertificate::parse(auth_testing::accessoryCertificateBytes("accessory-v3"));
        ASSERT_TRUE(certificate);
        Value known = Value::dictionary();
        known.set(platform::accauth::serialNumberString(certificate->serialNumber()),
                  Value(Value::Dictionary{{"displayName", Value("Audio Dock")}, {"authorized", Value(true)}}));
        ASSERT_TRUE(platform::prefs::setValue("com.ovrin.acpd", "KnownAccessories", known));
        ASSERT_TRUE(platform::prefs::synchronize("com.ovrin.acpd"));

        // The app listens where apps hear of their accessories; nothing may
        // come on the default centre.
        auto &apps = platform::notify::DistributedCenter::centerNamed(
            platform::accessoryfw::AccessoryAppNotificationCenterName);
        observer_ = apps.addObserver("AccessoryUpdatedNotification", nullptr,
                                     [this](const platform::notify::Notification &n) {
                                         std::lock_guard lock(mutex_);
                                         heard_.push_back(n.userInfo);
                                     });
        ASSERT_NE(observer_, 0u);
        stray_ = platform::notify::DistributedCenter::defaultCenter().addObserver(
            "AccessoryUpdatedNotification", nullptr, [this](const platform::notify::Notification &n) {
                std::lock_guard lock(mutex_);
                strays_.push_back(n.userInfo);
            });
        ASSERT_NE(stray_, 0u);

        serveAsTransportDaemon();
        link_ = LoggedProcess::start(root_, "accylinkd", ACCYLINKD_PATH, {{"LANGUAGE", "en_GB"}});
        ASSERT_TRUE(waitUntil([] {
            return corvel::testing::socketAccepting(ipc::serviceSocketPath("com.ovrin.accylinkd.nbx"));
        }));
        app_ = ipc::Connection::createForService("com.ovrin.accylinkd.nbx", nullptr);
        ASSERT_TRUE(app_);
        app_->setEventHandler([](const Value &) {});
        app_->activate();
        carrier_ = ipc::Connection::createForService("com.ovrin.accylinkd.nbx", nullptr);
        ASSERT_TRUE(carrier_);
        carrier_->setEventHandler([](const Value &) {});
        carrier_->activate();
    }
    void TearDown() override {
        accessory_.reset();
        platform::notify::DistributedCenter::centerNamed(platform::accessoryfw::AccessoryAppNotificationCenterName)
            .removeObserver(observer_);
        platform::notify::DistributedCenter::defaultCenter().removeObserver(stray_);
        if (app_) app_->cancel();
        if (carrier_) carrier_->cancel();
        if (HasFailure()) std::cerr << "--- accylinkd's log ---\n" << link_.text() << "\n";
        link_.process.signal(SIGTERM);
        auto status = link_.process.wait(10s);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        if (listener_) listener_->cancel();
        queue_->sync([&] {
            for (auto &p : peers_) p->cancel();
        });
    }

    // accycarrierd toward accylinkd: every request answered with success,
    // the port's outgoing bytes handed to the accessory.
    void serveAsTransportDaemon() {
        listener_ = ipc::Listener::create("com.ovrin.accycarrierd.nbx", queue_);
        ASSERT_TRUE(listener_);
        listener_->setEventHandler([this](const ipc::ListenerEvent &e) {
            if (!e.peer) return;
            std::weak_ptr<ipc::Connection> weak = e.peer;
            e.peer->setEventHandler([this, weak](const Value &m) {
                auto peer = weak.lock();
                if (!peer || ipc::isErrorEvent(m)) return;
                const Value *type = m.get("requestType");
                if (type && type->stringValue() == "transmitData")
                    if (const Value *data = m.get("data"); data && data->asData())
                        accessory_.receiveLater(*data->asData());
                Value reply = ipc::createReply(m);
                if (reply.isNull()) return;
                reply.set("result", int64_t{0});
                peer->send(reply);
            });
            e.peer->activate();
            peers_.push_back(e.peer);
        });
        listener_->activate();
    }
    // The accessory on a USB port in device role, its link up.
    void plugAccessory() {
        accessory::test::PeerConfig config;
        config.sendDetect = false;
        config.sessions = {{1, accessory::kAcp2ServiceTypeControl, 1, false}};
        accessory_.start(config, [this](const Bytes &bytes) {
            Value m = Value::dictionary();
            m.set("requestType", "dataArrived");
            m.set("portID", kPortID);
            m.set("portNumber", uint64_t{2});
            m.set("portManagerNumber", uint64_t{1});
            m.set("portType", kUSBPortType);
            m.set("usbDevID", uint64_t{0});
            m.set("data", bytes);
            carrier_->send(m);
        });
        ASSERT_TRUE(waitUntil([&] { return accessory_.with([](accessory::test::LinkPeer &a) { return a.connected(); }); },
                              20s));
    }
    void send(const Acp2Message &m) { accessory_.send(1, corvel::testing::wire(m)); }
    bool awaitFromDevice(uint16_t id) {
        return waitUntil([&] {
            const Bytes stream = accessory_.with([](accessory::test::LinkPeer &a) {
                return a.received.count(1) ? a.received[1] : Bytes{};
            });
            for (size_t at = 0; at < stream.size();) {
                Acp2Message m;
                uint16_t used = 0;
                if (m.parseMsgBuffer(0, stream.data() + at,
                                     static_cast<uint16_t>(std::min<size_t>(stream.size() - at, 0xFFFF)), &used) != 0 ||
                    used == 0)
                    break;
                at += used;
                if (m.getMsgID() == id) return true;
            }
            return false;
        }, 20s);
    }
    void authenticate() {
        auto cert = Acp2Message::createMsgWithID(0xAA01);
        cert->createParamWithIDAndQFData(0, auth_testing::accessoryCertificateBytes("accessory-v3"));
        send(*cert);
        Bytes challenge;
        ASSERT_TRUE(waitUntil([&] {
            const Bytes stream = accessory_.with([](accessory::test::LinkPeer &a) {
                return a.received.count(1) ? a.received[1] : Bytes{};
            });
            for (size_t at = 0; at < stream.size();) {
                Acp2Message m;
                uint16_t used = 0;
                if (m.parseMsgBuffer(0, stream.data() + at,
                                     static_cast<uint16_t>(std::min<size_t>(stream.size() - at, 0xFFFF)), &used) != 0 ||
                    used == 0)
                    break;
                at += used;
                if (m.getMsgID() == 0xAA02) {
                    challenge = corvel::testing::param0(m);
                    return true;
                }
            }
            return false;
        }, 20s));
        auto response = platform::accauth::signChallenge(*auth_testing::authorityKey("accessory-v3"), challenge);
        ASSERT_TRUE(response);
        auto answer = Acp2Message::createMsgWithID(0xAA03);
        answer->createParamWithIDAndQFData(0, *response);
        send(*answer);
    }
    Value request(const Value &m) { return app_->sendWithReplySync(m, 10s); }
    // The app's copy of the accessory's record, as accylinkd lists it.
    Value appsRecord(uint64_t clientID) {
        Value ask = Value::dictionary();
        ask.set("requestType", "ACPAppConnectedAccessories");
        ask.set("eaClientID", clientID);
        const Value reply = request(ask);
        const Value *data = reply.get("plistData");
        auto list = data && data->asData() ? platform::plist::parse(*data->asData()) : std::nullopt;
        if (!list || !list->isArray() || list->asArray()->size() != 1) return {};
        return list->asArray()->front();
    }
    // Its USB audio port.
    static Value usbAudioPort(const Value &record) {
        const Value *id = record.get("EAAccessoryConnectionID");
        const Value *ports = record.get("AccessoryPorts");
        const Value *mine = ports && id ? ports->get(platform::format("%X", static_cast<unsigned>(id->uintValue())))
                                        : nullptr;
        const Value *out = mine ? mine->get("AccessoryPortUSBOut") : nullptr;
        return out ? *out : Value();
    }
    std::vector<Value> heard() {
        std::lock_guard lock(mutex_);
        return heard_;
    }

    corvel::testing::TempRoot root_;
    LoggedProcess link_;
    std::shared_ptr<Queue> queue_ = Queue::createSerial("test.accycarrierd");
    std::shared_ptr<ipc::Listener> listener_;
    std::vector<std::shared_ptr<ipc::Connection>> peers_;  // queue_
    std::shared_ptr<ipc::Connection> app_;
    std::shared_ptr<ipc::Connection> carrier_;  // as accycarrierd
    accessory::test::QueuedLinkPeer accessory_;
    std::mutex mutex_;
    std::vector<Value> heard_, strays_;
    platform::notify::DistributedCenter::Token observer_ = 0, stray_ = 0;
};

TEST_F(AccessoryRecordEndToEndTest, AnAppReadsTheUSBAudioPortAndHearsUpdatesOnTheFrameworksCentre) {
    plugAccessory();
    ASSERT_TRUE(awaitFromDevice(0xAA00));
    authenticate();
    ASSERT_TRUE(awaitFromDevice(0x1D00));
    send(*declaration());
    ASSERT_TRUE(awaitFromDevice(0x1D02));

    Value reg = Value::dictionary();
    reg.set("requestType", "ACPAppRegisterClient");
    reg.set("eaClientCapabilities", uint64_t{0});
    reg.set("eaClientID", uint64_t{0});
    reg.set("eaClientSupportedProtocols", Value(Value::Array{Value(kProtocol)}));
    reg.set("eaClientHasCheckedForConnectedAccessories", false);
    reg.set("eaClientBundleID", "");
    const Value registered = request(reg);
    const Value *id = registered.get("eaClientID");
    ASSERT_TRUE(id && id->uintValue() != 0) << registered.description();
    const uint64_t clientID = id->uintValue();

    // The record lists the USB audio port with the accessory's rates.
    Value record = appsRecord(clientID);
    ASSERT_TRUE(record.isDictionary());
    EXPECT_FALSE(record.get("AccessoryPortType"));
    const Value port = usbAudioPort(record);
    ASSERT_TRUE(port.isDictionary());
    EXPECT_EQ(port.get("PortPropertyIsConnected")->uintValue(), 1u);
    EXPECT_EQ(port.get("PortPropertyCurrentSampleRate")->uintValue(), 0u);
    EXPECT_EQ(*port.get("PortPropertySupportedSampleRatesInHz"),
              Value(Value::Array{Value(uint64_t{32000}), Value(uint64_t{44100}), Value(uint64_t{48000})}));

    // A new name from the accessory reaches the app on the framework's centre.
    auto rename = Acp2Message::createMsgWithID(0x1D06);
    rename->createParamWithIDAndQFString(0, "Renamed Dock");
    send(*rename);
    ASSERT_TRUE(waitUntil([&] { return !heard().empty(); }, 20s));
    EXPECT_EQ(heard().front().get("AccessoryName")->stringValue(), "Renamed Dock");
    EXPECT_FALSE(heard().front().get("EAManagerAccessorySessions"));
    EXPECT_EQ(appsRecord(clientID).get("AccessoryName")->stringValue(), "Renamed Dock");
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(strays_.empty());
}

}  // namespace
