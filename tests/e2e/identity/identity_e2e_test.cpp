// Identification and authentication across the real daemons: accycarrierd
// and accylinkd run as processes, a client-port app (transport_client_app)
// carries the bytes, and this test is the accessory behind the app: the link
// library's accessory-side peer with a certificate of the accessory test
// authority.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

#include "accessory/session/message.h"
#include "platform/accauth/tests/accessory_test_authorities.h"
#include "platform/clock/clock.h"
#include "platform/devicefacts/bulk_updates.h"
#include "platform/devservices/devservices_constants.h"
#include "platform/locale/locale_preferences.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/timezone/timezone.h"
#include "platform/ipc/connection.h"
#include "tests/support/accessory_rig.h"

namespace {

using namespace corvel::testing;
namespace ipc = platform::ipc;
namespace auth_testing = platform::accauth::testing;

class IdentityEndToEndTest : public AccessoryEndToEndTest {
  protected:
    IdentityEndToEndTest() : AccessoryEndToEndTest(PortKind::ClientPort, "IDENTITY-1") {}
    // A version two accessory on its port, identified and authenticated;
    // false where the device's answer to a step did not come.
    bool identifiedAndAuthenticated() {
        plugAccessory(2);
        if (!awaitFromDevice(0x1D00)) return false;
        send(*clientPortDeclaration("Road Accessory", {}));
        if (!awaitFromDevice(0xAA00)) return false;
        authenticate("accessory-v2", "accessory-v2");
        return true;
    }
};

TEST_F(IdentityEndToEndTest, VersionOneAuthenticatesThenIdentifiesAndTellsTheAccessoryAboutTheDevice) {
    plugAccessory(1);
    auto request = awaitFromDevice(0xAA00);
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->getParamArray().empty());
    authenticate("accessory-v3", "accessory-v3");
    ASSERT_TRUE(awaitFromDevice(0x1D00));
    send(*clientPortDeclaration("Road Accessory", {}));
    auto uuid = awaitFromDevice(0x4E0C);
    ASSERT_TRUE(uuid);
    EXPECT_EQ(deviceIDs(), (std::vector<uint16_t>{0xAA00, 0xAA02, 0xAA05, 0x1D00, 0x1D02, 0x4E09, 0x4E0A, 0x4E0B, 0x4E0C}));
    const Bytes text = param0(*uuid);
    EXPECT_EQ(std::string(text.begin(), text.end() - 1), carrierUUID());
    const Bytes name = param0(*awaitFromDevice(0x4E09));
    EXPECT_EQ(std::string(name.begin(), name.end() - 1), "Wrist Device");

    // A client of accylinkd reads the accessory's certificate; the app,
    // which is none, is refused.
    auto ids = connectionAndPort();
    ASSERT_TRUE(ids);
    Value ask = Value::dictionary();
    ask.set("requestType", "ACPAppAuthCertForConnectionIDStr");
    ask.set("connectionID", static_cast<uint64_t>(ids->first));
    Value reply = askAccylinkd(ask);
    ASSERT_TRUE(reply.get("kNBXACPAppAuthCertDataStr"));
    EXPECT_EQ(*reply.get("kNBXACPAppAuthCertDataStr")->asData(), auth_testing::accessoryCertificateBytes("accessory-v3"));
    ask.set("requestType", "ACPAppAuthCertSerialForConnectionIDStr");
    reply = askAccylinkd(ask);
    EXPECT_EQ(reply.get("kNBXACPAppAuthCertSerialStr")->stringValue(),
              platform::accauth::serialNumberString(auth_testing::authorityCertificate("accessory-v3")->serialNumber()));
    app("cert " + std::to_string(ids->first));
    // Refused in the handler that would have answered: an answer would be
    // on its way as the refusal is logged.
    EXPECT_TRUE(waitUntil([&] { return link_.logged("Refusing \"ACPAppAuthCertForConnectionIDStr\""); }));
    app("cert-reply 200");
    ASSERT_TRUE(waitUntil([&] { return !appSaid("cert ").empty(); }));
    EXPECT_EQ(appSaid("cert ").front(), "none");

    quit();
}

TEST_F(IdentityEndToEndTest, VersionTwoIdentifiesFirstThenAuthenticates) {
    plugAccessory(2);
    ASSERT_TRUE(awaitFromDevice(0x1D00));
    send(*clientPortDeclaration("Road Accessory", {}));
    ASSERT_TRUE(awaitFromDevice(0xAA00));
    EXPECT_EQ(deviceIDs(), (std::vector<uint16_t>{0x1D00, 0x1D02, 0xAA00}));
    authenticate("accessory-v2", "accessory-v2");
    ASSERT_TRUE(awaitFromDevice(0x4E0C));
    EXPECT_EQ(deviceIDs(), (std::vector<uint16_t>{0x1D00, 0x1D02, 0xAA00, 0xAA02, 0xAA05, 0x4E09, 0x4E0A, 0x4E0B, 0x4E0C}));
    quit();
}

// A host or the phone renames the device through hostgated, which records
// the name in the device facts and posts its notification: an accessory
// connected then hears the new name, as it heard the first.
TEST_F(IdentityEndToEndTest, ARenamedDeviceTellsItsNewNameToTheAccessory) {
    ASSERT_TRUE(identifiedAndAuthenticated());
    auto first = awaitFromDevice(0x4E09);
    ASSERT_TRUE(first);
    const Bytes name = param0(*first);
    EXPECT_EQ(std::string(name.begin(), name.end() - 1), "Wrist Device");

    // What hostgated does for a host's or the phone's "DeviceName".
    ASSERT_TRUE(platform::devicefacts::setAnswer("UserAssignedDeviceName", Value("Wrist of Ana")));
    platform::notify::post(platform::devservices::kHostgateDeviceNameChangedNotification);
    auto renamed = awaitFromDevice(0x4E09, 2);
    ASSERT_TRUE(renamed);
    const Bytes again = param0(*renamed);
    EXPECT_EQ(std::string(again.begin(), again.end() - 1), "Wrist of Ana");
    quit();
}

// The device's language is the user's first choice (the global language
// list a host or setup sets, and accylinkd starts again on its change),
// not whatever locale its environment has.
class ChosenLanguageEndToEndTest : public IdentityEndToEndTest {
  protected:
    void beforeCarrier() override {
        ASSERT_TRUE(platform::prefs::setValue(platform::locale::kGlobalPreferencesDomain,
                                              platform::locale::kLanguagesKey,
                                              Value(Value::Array{Value("fr-CA"), Value("en")})));
    }
};

TEST_F(ChosenLanguageEndToEndTest, TheAccessoryHearsTheUsersLanguage) {
    ASSERT_TRUE(identifiedAndAuthenticated());
    ASSERT_TRUE(awaitFromDevice(0x4E0C));
    auto language = awaitFromDevice(0x4E0A);
    ASSERT_TRUE(language);
    const Bytes text = param0(*language);
    EXPECT_EQ(std::string(text.begin(), text.end() - 1), "fr_CA");
    quit();
}

// The device's time zone is the system zone of the data root (what a host
// or the phone sets), never the zone of the machine the system runs on.
class SystemZoneEndToEndTest : public IdentityEndToEndTest {
  protected:
    void beforeCarrier() override { ASSERT_EQ(platform::timezone::setSystemTimeZone("Asia/Tokyo"), 0); }
    // The offset from GMT in minutes a time update carries.
    static int16_t gmtOffset(const Acp2Message &update) {
        const auto bytes = paramBytes(update, 1);
        return bytes && bytes->size() == 2 ? static_cast<int16_t>(((*bytes)[0] << 8) | (*bytes)[1]) : INT16_MIN;
    }
};

TEST_F(SystemZoneEndToEndTest, TheAccessorysTimeIsInTheDevicesZoneAndFollowsItsChange) {
    ASSERT_TRUE(identifiedAndAuthenticated());
    auto first = awaitFromDevice(0x4E0B);
    ASSERT_TRUE(first);
    EXPECT_EQ(gmtOffset(*first), 9 * 60);

    // The zone changes and the change is announced, as the time daemon's
    // clients announce it.
    ASSERT_EQ(platform::timezone::setSystemTimeZone("Asia/Kolkata"), 0);
    platform::notify::post("SignificantTimeChangeNotification");
    auto second = awaitFromDevice(0x4E0B, 2);
    ASSERT_TRUE(second);
    EXPECT_EQ(gmtOffset(*second), 5 * 60 + 30);
    quit();
}

// A host or the phone sets the zone through the time daemon, which
// announces no time change for it: an accessory identifying afterwards
// still hears the zone the link names then.
TEST_F(SystemZoneEndToEndTest, AnAccessoryIdentifyingAfterAChangeOfZoneAloneHearsTheNewZone) {
    ASSERT_EQ(platform::timezone::setSystemTimeZone("Asia/Kolkata"), 0);
    ASSERT_TRUE(identifiedAndAuthenticated());
    auto update = awaitFromDevice(0x4E0B);
    ASSERT_TRUE(update);
    EXPECT_EQ(gmtOffset(*update), 5 * 60 + 30);
    quit();
}

// A link taken away after accylinkd read the zone leaves no zone: an
// accessory identifying afterwards hears UTC, as after a start without one.
TEST_F(SystemZoneEndToEndTest, AnAccessoryIdentifyingAfterTheZoneIsTakenAwayHearsUTC) {
    plugAccessory(2);
    // accylinkd is up, with the zone it read at its start.
    ASSERT_TRUE(awaitFromDevice(0x1D00));
    ASSERT_EQ(::unlink(platform::paths::resolve(platform::timezone::kZoneLinkPath).c_str()), 0);
    send(*clientPortDeclaration("Road Accessory", {}));
    ASSERT_TRUE(awaitFromDevice(0xAA00));
    authenticate("accessory-v2", "accessory-v2");
    auto update = awaitFromDevice(0x4E0B);
    ASSERT_TRUE(update);
    EXPECT_EQ(gmtOffset(*update), 0);
    quit();
}

// Daylight saving is summer time as people name it, also in a zone whose
// database entry marks winter as saving an hour backwards.
class SavingBackwardsZoneEndToEndTest : public SystemZoneEndToEndTest {
  protected:
    static constexpr time_t kJanuary2030 = 1894708800, kJuly2030 = 1910347200;  // the 15th, noon UTC
    void beforeCarrier() override {
        ASSERT_EQ(platform::timezone::setSystemTimeZone("Europe/Dublin"), 0);
        ASSERT_EQ(setDeviceTime(kJanuary2030), 0);
    }
    static int setDeviceTime(time_t seconds) {
        const struct timeval tv {seconds, 0};
        return platform::clock::setTimeOfDay(&tv);
    }
    static int8_t saving(const Acp2Message &update) {
        const auto bytes = paramBytes(update, 2);
        return bytes && bytes->size() == 1 ? static_cast<int8_t>((*bytes)[0]) : INT8_MIN;
    }
};

TEST_F(SavingBackwardsZoneEndToEndTest, TheSavingAnAccessoryHearsIsTheSummersInEitherSeason) {
    ASSERT_TRUE(identifiedAndAuthenticated());
    auto winter = awaitFromDevice(0x4E0B);
    ASSERT_TRUE(winter);
    EXPECT_EQ(gmtOffset(*winter), 0);
    EXPECT_EQ(saving(*winter), 0);

    ASSERT_EQ(setDeviceTime(kJuly2030), 0);
    platform::notify::post("SignificantTimeChangeNotification");
    auto summer = awaitFromDevice(0x4E0B, 2);
    ASSERT_TRUE(summer);
    EXPECT_EQ(gmtOffset(*summer), 60);
    EXPECT_EQ(saving(*summer), 60);
    quit();
}

// The time an accessory hears is the device's (what a host or the phone
// set, through the time daemon), not the clock of the machine the system
// runs on, at identification and again on a time change.
TEST_F(SystemZoneEndToEndTest, TheAccessoryHearsTheDevicesTimeNotTheHosts) {
    const auto setDeviceTime = [](time_t seconds) {
        const struct timeval tv {seconds, 0};
        return platform::clock::setTimeOfDay(&tv);
    };
    // Big-endian seconds since 1970.
    const auto seconds = [](const Acp2Message &update) {
        uint64_t value = 0;
        for (uint8_t byte : paramBytes(update, 0).value_or(Bytes{})) value = (value << 8) | byte;
        return value;
    };
    constexpr uint64_t kMarch2031 = 1930089600, kJuly2032 = 1973505600, kSlack = 600;
    ASSERT_EQ(setDeviceTime(kMarch2031), 0);
    ASSERT_TRUE(identifiedAndAuthenticated());
    auto first = awaitFromDevice(0x4E0B);
    ASSERT_TRUE(first);
    EXPECT_GE(seconds(*first), kMarch2031);
    EXPECT_LT(seconds(*first), kMarch2031 + kSlack);

    ASSERT_EQ(setDeviceTime(kJuly2032), 0);
    platform::notify::post("SignificantTimeChangeNotification");
    auto second = awaitFromDevice(0x4E0B, 2);
    ASSERT_TRUE(second);
    EXPECT_GE(seconds(*second), kJuly2032);
    EXPECT_LT(seconds(*second), kJuly2032 + kSlack);
    quit();
}

TEST_F(IdentityEndToEndTest, ADeclaredMessageNoFeatureClaimsIsRejectedByID) {
    plugAccessory(2);
    ASSERT_TRUE(awaitFromDevice(0x1D00));
    send(*clientPortDeclaration("Road Accessory", messageIDs({0x4C00})));
    auto rejected = awaitFromDevice(0x1D03);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(paramBytes(*rejected, 6), (Bytes{0x4C, 0x00}));
    EXPECT_TRUE(waitUntil([&] { return link_.logged("iapreject:  Param: MessagesSentByAccessory [msgID: 0x4c00 Reason: Unsupported]"); }));
    // Judged again on the next declaration alone.
    send(*clientPortDeclaration("Road Accessory", {}));
    ASSERT_TRUE(awaitFromDevice(0x1D02));
    quit();
}

class FailingAccessoryEndToEndTest : public IdentityEndToEndTest,
                                     public ::testing::WithParamInterface<std::pair<const char *, const char *>> {};

TEST_P(FailingAccessoryEndToEndTest, IsToldItFailedAndItsPortIsLockedOut) {
    plugAccessory(1);
    ASSERT_TRUE(awaitFromDevice(0xAA00));
    const auto [certificate, signer] = GetParam();
    auto cert = Acp2Message::createMsgWithID(0xAA01);
    cert->createParamWithIDAndQFData(0, auth_testing::accessoryCertificateBytes(certificate));
    if (std::string(certificate) == signer) {
        send(*cert);
    } else {
        authenticate(certificate, signer);
    }
    ASSERT_TRUE(awaitFromDevice(0xAA04));
    const auto sentIDs = deviceIDs();
    EXPECT_EQ(std::count(sentIDs.begin(), sentIDs.end(), 0xAA05), 0);
    auto ids = connectionAndPort();
    ASSERT_TRUE(ids);
    // accycarrierd has the port locked out.
    EXPECT_TRUE(waitUntil([&] {
        Value ask = Value::dictionary();
        ask.set("requestType", "getPortLockout");
        ask.set("portID", ids->second);
        Value reply = accycarrierd().sendWithReplySync(ask, 10s);
        return reply.get("bAuthLockout") && reply.get("bAuthLockout")->boolValue();
    }));
    EXPECT_TRUE(waitUntil([&] { return link_.logged("_connectionShutdown:"); }));
    quit();
}

INSTANTIATE_TEST_SUITE_P(Accessories, FailingAccessoryEndToEndTest,
                         ::testing::Values(std::pair{"accessory-foreign", "accessory-foreign"},
                                           std::pair{"accessory-v3", "accessory-v2"}),
                         [](const auto &info) { return std::string(info.index == 0 ? "ForeignAuthority" : "BadSignature"); });

}  // namespace
