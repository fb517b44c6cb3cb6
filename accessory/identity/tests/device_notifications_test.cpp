// The device-notification family: Bluetooth component requests, status
// notifications, and what the device tells an identified accessory.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "accessory/identity/device_notifications.h"
#include "accessory/identity/system_status.h"
#include "accessory/identity/tests/identity_test_support.h"
#include "platform/dispatch/clock.h"
#include "platform/log/log.h"
#include "platform/timezone/timezone.h"
#include "tests/support/test_support.h"

namespace accessory {
namespace {

using platform::Bytes;
using platform::Value;
using testing::TestIdentityConnection;
using testing::TestIdentityPort;

// Calls the device-notification handlers and senders on an identified connection and checks what
// they return, send, register or log. Requests go in directly or through receive(), and outgoing
// messages are read back from the connection's sent list. No Bluetooth stack runs here, so a
// request meant for it shows only as a log line. The time tests change the zone link or TZ, which
// the C library turns into local time. The helper below lists a group's direct parameters in order
// and leaves nested groups out.
std::vector<uint16_t> paramIDs(const Acp2GroupParam &g) {
    std::vector<uint16_t> ids;
    for (const Acp2ParamChild &child : g.getParamArray())
        if (auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child); p && *p) ids.push_back((*p)->getGrpParamID());
    return ids;
}

// Gives each test an identified connection with two transport components, USB with ID 1 and
// Bluetooth with ID 2. The tests use these numbers as they stand: 1 is the component that
// Bluetooth requests must not act on, 2 the one they may, and 9 names nothing.
class DeviceNotificationsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        connection_ = TestIdentityConnection::create(std::make_shared<TestIdentityPort>(), 1, Acp2MsgHandlerTable());
        connection_->admitAll = true;  // identified, everything declared
        connection_->setIdentificationState(kAcp2IdentStateIdentified);
        auto info = connection_->IdentificationInfo();
        ASSERT_EQ(info->createRejectMessage(), 0);
        // A USB transport (1) and a Bluetooth one (2).
        auto usb = std::make_shared<Acp2TransportComponent>(kAcp2TransportTypeUSBDevice);
        auto bt = std::make_shared<Acp2TransportComponent>(kAcp2TransportTypeBluetooth);
        for (auto &[c, id, mac] : {std::tuple{usb, uint16_t{1}, Bytes{}}, std::tuple{bt, uint16_t{2}, Bytes(6, 0xB7)}}) {
            auto g = Acp2GroupParam::allocGroupParamID(0);
            g->allocAndAddParamIDWithU16Data(0, id);
            g->allocAndAddParamIDWithQFString(1, "component");
            g->allocAndAddParamID(2);
            // Only the Bluetooth component has an address; the empty one of the USB entry leaves
            // the parameter out.
            if (!mac.empty()) g->allocAndAddParamIDWithQFData(3, mac);
            // Encoded and parsed back, so that the component is filled from bytes, as it would be
            // from a received message.
            Bytes wire(g->getRawGroupParamLength());
            g->generateRawGroupParamBuffer(wire.data());
            // The encoded group starts with 4 bytes of its own header, which the parser is not
            // given: of 30 bytes, 26 would be parsed, starting at offset 4.
            auto parsed = Acp2GroupParam::createWithGroupIDLen(0, static_cast<uint16_t>(wire.size() - 4));
            uint16_t used = 0;
            parsed->parseGroupParams(wire.data() + 4, static_cast<uint16_t>(wire.size() - 4),
                                     static_cast<uint16_t>(wire.size() - 4), &used);
            ASSERT_EQ(Acp2FillComponentFromGroup(*c, *parsed), 0);
            ASSERT_EQ(info->addTransportComponent(c), 0);
        }
    }
    void TearDown() override {
        // The registry is shared by the whole process, so what a test registered is removed by
        // connection ID before the connection goes.
        Acp2SystemStatus::sharedInstance().clearRegisteredComponentsForConnectionID(connection_->ConnectionID());
        connection_->tearDown();
    }

    // Each ID goes into a parameter 0 of its own; a list is sent as a repeated parameter, in the
    // order given.
    static std::shared_ptr<Acp2Message> withComponents(uint16_t msgID, std::initializer_list<uint16_t> ids) {
        auto m = Acp2Message::createMsgWithID(msgID);
        for (uint16_t id : ids) m->createParamWithIDAndDataU16(0, id);
        return m;
    }
    size_t registered() {
        return _registeredComponents::sharedInstance().registeredCount(connection_->ConnectionID());
    }

    corvel::testing::TempRoot root_;
    // Lets the tests check outcomes that show only in the log.
    platform::log::MemorySink sink_;
    std::shared_ptr<TestIdentityConnection> connection_;
};

TEST_F(DeviceNotificationsTest, StatusIsKeptOnlyForBluetoothComponents) {
    Acp2Session &session = *connection_->ControlSession();
    // A USB component among them: nothing is registered, not even the Bluetooth one.
    EXPECT_EQ(startBluetoothConnectionStatusHandler(withComponents(0x4E03, {2, 1}).get(), &session), 94);
    // Component 2 came first in the list, so the whole list has to be checked before anything is
    // registered.
    EXPECT_EQ(registered(), 0u);
    EXPECT_TRUE(sink_.contains("StartBluetoothConnectionStatus unidentified component ID: 0001"));
    // An ID that names no component passes, and registers nothing.
    EXPECT_EQ(startBluetoothConnectionStatusHandler(withComponents(0x4E03, {2, 9}).get(), &session), 0);
    // The one registration is component 2; the unknown ID 9 was passed over without failing the
    // request.
    EXPECT_EQ(registered(), 1u);
    EXPECT_TRUE(sink_.contains("StartBluetoothConnectionStatus register component ID: 09"));
    // This message names no component, and the connection's registration goes with it.
    connection_->receive(*Acp2Message::createMsgWithID(0x4E05));
    EXPECT_EQ(registered(), 0u);
}

TEST_F(DeviceNotificationsTest, ComponentInformationReachesOnlyBluetoothComponents) {
    auto info = [](uint16_t id, std::optional<bool> enabled) {
        auto m = Acp2Message::createMsgWithID(0x4E01);
        auto g = m->allocAndAddGroupWithID(0);
        g->allocAndAddParamIDWithU16Data(0, id);
        if (enabled) g->allocAndAddParamIDWithBoolData(1, *enabled ? 1 : 0);
        m->createParamWithIDAndDataU8(3, 0);  // not a component: skipped
        return m;
    };
    // The USB component goes first: the sink keeps its lines, so after the request for component 2
    // the absence of this text could no longer be shown.
    connection_->receive(*info(1, false));
    EXPECT_FALSE(sink_.contains("NULL BT session"));
    connection_->receive(*info(2, false));
    // The Bluetooth stack is asked, and there is none here.
    EXPECT_TRUE(sink_.contains("NULL BT session (component 0002)"));
    EXPECT_TRUE(sink_.contains("handleBluetoothComponentInformation unhandled paramID:0003"));
}

TEST_F(DeviceNotificationsTest, StatusNotificationsCarryOneSubParameterPerProfile) {
    // Empties the sent list, so that index 0 below is the first status notification.
    connection_->clearSent();
    // 0x7 has bits 0, 1 and 2, but bit 2 has no sub-parameter, so only 0 and 1 are expected.
    EXPECT_EQ(sendBluetoothConnectionStatusNotification(connection_, 2, 0x7), 0);
    // 0x1FFFF sets bits 0 to 16. Without bit 2 that leaves 16 sub-parameters: 0, 1 and 3 to 16.
    EXPECT_EQ(sendBluetoothConnectionStatusNotification(connection_, 2, 0x1FFFF), 0);
    auto sent = connection_->sent();
    ASSERT_EQ(sent.size(), 2u);
    auto groupOf = [](Acp2Message &m) -> std::shared_ptr<Acp2GroupParam> {
        for (const Acp2ParamChild &child : m.getParamArray())
            if (auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child); p && *p && (*p)->getGrpParamID() == 1) {
                const Bytes *b = (*p)->getParamDataAsQFData(nullptr);
                // An empty payload still gives a group, only without parameters; null is returned
                // only if the message has no parameter 1.
                auto g = Acp2GroupParam::createWithGroupIDLen(1, static_cast<uint16_t>(b ? b->size() : 0));
                uint16_t used = 0;
                if (b && !b->empty())
                    g->parseGroupParams(b->data(), static_cast<uint16_t>(b->size()), static_cast<uint16_t>(b->size()),
                                        &used);
                return g;
            }
        return nullptr;
    };
    EXPECT_EQ(paramIDs(*groupOf(*sent[0])), (std::vector<uint16_t>{0, 1}));
    std::vector<uint16_t> all{0, 1};
    for (uint16_t bit = 3; bit <= 16; ++bit) all.push_back(bit);
    EXPECT_EQ(paramIDs(*groupOf(*sent[1])), all);
}

TEST_F(DeviceNotificationsTest, DeviceStateTimeAndTransportIdentifiers) {
    connection_->clearSent();
    // A refused state must not leave a half-built message behind, so the sent list is checked as
    // well.
    EXPECT_EQ(sendDeviceStateNotification(connection_, 2, "x"), 22);
    EXPECT_TRUE(connection_->sent().empty());

    // A zone at GMT-03:30 without daylight saving.
    const char *old = std::getenv("TZ");
    // Copied at once, because the pointer from getenv() need not stay valid after setenv().
    const std::string saved = old ? old : "";
    // POSIX counts TZ offsets westwards, as what is added to local time to reach UTC. So 3:30
    // means 3 * 60 + 30 = 210 minutes behind, and -210 is expected.
    setenv("TZ", "XYZ3:30", 1);
    const Acp2DeviceTime t = Acp2CurrentDeviceTime();
    // An empty TZ and a missing one mean different things to the C library, so a variable that was
    // not set is removed again and not set to the empty string.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    // Makes the C library take up the restored variable, as changing the environment does not do
    // that by itself.
    tzset();
    EXPECT_EQ(t.gmtOffsetMinutes, -210);
    EXPECT_EQ(t.daylightSavingMinutes, 0);

    // With neither identifier there is nothing to tell; the single message found below shows that
    // this call sent none.
    EXPECT_EQ(sendDeviceTransportIdentifierNotification(connection_, std::nullopt, std::nullopt), 1);
    EXPECT_EQ(sendDeviceTransportIdentifierNotification(connection_, std::nullopt, std::string("usb-7")), 0);
    auto sent = connection_->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->getMsgID(), kAcp2MsgDeviceTransportIdentifierNotification);
    ASSERT_EQ(sent[0]->getParamCount(), 1u);
    auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&sent[0]->getParamArray().front());
    // The second identifier keeps its own ID 1 even when the first is absent; parameters are not
    // numbered by position.
    EXPECT_EQ((*p)->getGrpParamID(), 1);
}

// The time update is in the device's zone, the link under the data root,
// as it stands at each update; its saving is summer time as people name it,
// also where the zone database marks winter as saving an hour backwards.
TEST_F(DeviceNotificationsTest, TheTimeUpdateCarriesTheDevicesZoneAsItStands) {
    corvel::testing::TempRoot root;
    constexpr time_t kJanuary2030 = 1894708800, kJuly2030 = 1910347200;  // the 15th, noon UTC
    struct Case {
        const char *zone;
        time_t at;
        int16_t offset, saving;  // minutes
    };
    // The offset already includes the saving: Chatham in January has 765 + 60 = 825, and Lord
    // Howe, which saves half an hour, 630 + 30 = 660. Southern zones save in January and northern
    // ones in July, so both dates are needed.
    const Case cases[] = {
        {"Asia/Tokyo", kJanuary2030, 540, 0},           {"Europe/Dublin", kJanuary2030, 0, 0},
        {"Europe/Dublin", kJuly2030, 60, 60},           {"Australia/Lord_Howe", kJanuary2030, 660, 30},
        {"Australia/Lord_Howe", kJuly2030, 630, 0},     {"America/St_Johns", kJanuary2030, -210, 0},
        {"America/St_Johns", kJuly2030, -150, 60},      {"Asia/Kathmandu", kJuly2030, 345, 0},
        {"Pacific/Chatham", kJanuary2030, 825, 60},     {"America/Sao_Paulo", kJanuary2030, -180, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " at " + std::to_string(c.at));
        // Lives for one pass of the loop, so every case reads its own fixed time.
        auto clock = platform::dispatch::TestClock::install(std::chrono::system_clock::from_time_t(c.at));
        ASSERT_EQ(platform::timezone::setSystemTimeZone(c.zone), 0);
        const Acp2DeviceTime t = Acp2CurrentDeviceTime();
        // The seconds are the same in every zone; only the two minute fields depend on it.
        EXPECT_EQ(t.seconds, static_cast<uint64_t>(c.at));
        EXPECT_EQ(t.gmtOffsetMinutes, c.offset);
        EXPECT_EQ(t.daylightSavingMinutes, c.saving);
    }

    // West of GMT the offset goes out as a negative 16-bit number.
    auto clock = platform::dispatch::TestClock::install(std::chrono::system_clock::from_time_t(kJanuary2030));
    ASSERT_EQ(platform::timezone::setSystemTimeZone("America/St_Johns"), 0);
    connection_->clearSent();
    EXPECT_EQ(sendDeviceTimeUpdate(connection_), 0);
    auto sent = connection_->sent();
    ASSERT_EQ(sent.size(), 1u);
    // The offset is the second parameter of the update, after the time itself.
    const auto *offset = std::get_if<std::shared_ptr<Acp2Param>>(&sent[0]->getParamArray().at(1));
    ASSERT_TRUE(offset && *offset);
    uint16_t length = 0;
    int error = 0;
    const uint8_t *bytes = (*offset)->getParamDataAsRaw(&length, &error);
    ASSERT_TRUE(bytes);
    // -210 as a 16-bit number is 65536 - 210 = 65326 = 0xFF2E, sent with the high byte first.
    EXPECT_EQ(Bytes(bytes, bytes + length), (Bytes{0xFF, 0x2E}));
}

// In a process whose local time is the device's zone (accylinkd's), a link
// that stops naming a zone of the database leaves the update with what the
// C library reads from the link then, as at a start, not the zone it read
// earlier.
TEST_F(DeviceNotificationsTest, TheTimeUpdateReadsALinkThatNamesNoZoneAgain) {
    corvel::testing::TempRoot root;
    const char *old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    // Resolved under the temporary root, so the unlink and symlink below do not touch the
    // machine's own zone link.
    const std::string link = root.resolve(platform::timezone::kZoneLinkPath);
    struct Case {
        const char *what;
        const char *target;  // null: no link at all
    } cases[] = {{"no link", nullptr}, {"a link to no zone", "/usr/share/zoneinfo/Nowhere/At_All"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts again from a valid zone, as the one before it has left the link
        // missing or broken.
        ASSERT_EQ(platform::timezone::setSystemTimeZone("Asia/Kolkata"), 0);
        platform::timezone::useSystemTimeZone();
        // 5 * 60 + 30 = 330. This shows that the zone had really been read, so the 0 further down
        // cannot be a value left from the start.
        EXPECT_EQ(Acp2CurrentDeviceTime().gmtOffsetMinutes, 330);
        // The old link has to go in both cases, since symlink() fails if the path already exists.
        ASSERT_EQ(::unlink(link.c_str()), 0);
        if (c.target) {
            // A symbolic link may point to a path that does not exist, so the broken link can be
            // made like a valid one.
            ASSERT_EQ(::symlink(c.target, link.c_str()), 0);
        }
        const Acp2DeviceTime t = Acp2CurrentDeviceTime();
        // With no zone to load, the C library falls back to UTC. A zone kept from before would
        // still give 330.
        EXPECT_EQ(t.gmtOffsetMinutes, 0);
        EXPECT_EQ(t.daylightSavingMinutes, 0);
    }
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(DeviceNotificationsTest, TheUUIDGoesOnlyToAnAccessoryThatTakesIt) {
    connection_->clearSent();
    Value valid = Value::dictionary();
    valid.set("isValid", true);
    valid.set("uuid", "0AF3E6C1-8D2B-4A51-9E4C-3B7D2F6A1C09");
    Value invalid = Value::dictionary();
    invalid.set("isValid", false);
    invalid.set("uuid", "ignored");
    // The UUID is present in this reply, but isValid is false, and that alone must stop it.
    sendDeviceUUIDReplyHandler(connection_, invalid);
    // An error arrives in place of the reply's dictionary. It is logged and nothing is sent.
    sendDeviceUUIDReplyHandler(connection_, platform::ipc::kErrorConnectionInterrupted.value());
    EXPECT_TRUE(connection_->sent().empty());
    EXPECT_TRUE(sink_.contains("received an NBX_ERROR_CONNECTION_INTERRUPTED error."));

    // The same valid reply is given before and after admitAll is set again, so that flag alone
    // decides whether the message goes out.
    connection_->admitAll = false;
    sendDeviceUUIDReplyHandler(connection_, valid);
    EXPECT_TRUE(connection_->sent().empty());

    connection_->admitAll = true;
    sendDeviceUUIDReplyHandler(connection_, valid);
    auto sent = connection_->sent();
    // Exactly one, from the last call; none of the three before it was queued for later.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->getMsgID(), kAcp2MsgDeviceUUIDNotification);
}

}  // namespace
}  // namespace accessory
