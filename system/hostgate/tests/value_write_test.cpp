// Writes and removals of device values as hosts and applications make them:
// who may write what, the checked keys, and the side effects that follow a
// stored value (claims to the time daemon, the language list, switches).

#include <unistd.h>

#include <fstream>
#include <mutex>

#include "platform/devicefacts/device_facts.h"
#include "platform/keystore/key_bag.h"
#include "platform/managedconfig/managed_config.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/sysconfig/sysconfig.h"
#include "platform/users/users.h"
#include "platform/value/plist.h"
#include "system/hostgate/tests/hostgate_fixture.h"
#include "system/hostgate/value_providers.h"

namespace sys::testing {
namespace {

// Runs requests through a session as a host or an application would and then looks at what they
// left behind: the store, the preferences, posted notifications and the log. Commands for the time
// daemon are caught here instead of being sent.
class ValueWrites : public HostgateTest {
  protected:
    // Guards the list of caught commands, which the sender appends to while requests are served
    // and the tests read through timeCommands().
    std::mutex sentLock;
    std::vector<Value> sent;

    void SetUp() override {
        HostgateTest::SetUp();
        hostgate_set_time_command_sender([this](const Value &c) {
            std::lock_guard lock(sentLock);
            sent.push_back(c);
        });
    }
    void TearDown() override {
        // The sender holds a pointer to this fixture, so it is taken out before the fixture is
        // torn down.
        hostgate_set_time_command_sender(nullptr);
        HostgateTest::TearDown();
    }

    // Returns a copy, so that a test can look through the commands without holding the lock.
    std::vector<Value> timeCommands() {
        std::lock_guard lock(sentLock);
        return sent;
    }

    static Value setRequest(const char *domain, const char *key, Value value) {
        Value r = request("SetValue");
        // A null domain leaves the key out of the request altogether, which addresses the device's
        // own values rather than a domain's.
        if (domain) r.set("Domain", Value(domain));
        r.set("Key", Value(key));
        r.set("Value", std::move(value));
        return r;
    }
    static Value removeRequest(const char *domain, const char *key) {
        Value r = request("RemoveValue");
        if (domain) r.set("Domain", Value(domain));
        r.set("Key", Value(key));
        return r;
    }
    std::string errorFor(Session &s, const Value &r) {
        auto reply = s.host->request(r);
        // A lost reply gets a text of its own, because the empty string means that the request
        // succeeded.
        if (!reply) return "<no reply>";
        return errorOf(*reply);
    }
    // A session identifier in the context is all it takes to be treated as a paired host. No
    // pairing or handshake is run, so these tests cover the rights of a session and not how one is
    // set up.
    std::unique_ptr<Session> hostInSession() {
        auto s = startSession(CONN_TYPE_USB);
        s->ctx->sessionID = "00000000-0000-4000-8000-00000000000A";
        return s;
    }
};

// The battery's values are device facts, answered and never stored: a read
// of the whole domain holds each one a host may read.
TEST_F(ValueWrites, AWholeDomainReadHoldsTheDomainsDeviceFacts) {
    // Gives a null value both for an error and for a reply without a value. A null key asks for
    // the whole domain.
    auto get = [](Session &s, const char *key) {
        Value r = request("GetValue");
        r.set("Domain", Value("com.ovrin.mobile.battery"));
        if (key) r.set("Key", Value(key));
        auto reply = s.host->request(r);
        return reply && reply->get("Value") ? *reply->get("Value") : Value();
    };
    data_ark_install_special_values(store);  // the daemon's answers for single keys
    auto s = hostInSession();
    const Value whole = get(*s, nullptr);
    ASSERT_TRUE(whole.isDictionary()) << whole.description();
    // The machine running the test may not have each of these facts, so unanswered keys are
    // skipped. The count makes sure that the loop compared something: at least two keys must have
    // been answered.
    size_t answered = 0;
    for (const char *key : {"BatteryIsCharging", "ExternalConnected", "FullyCharged", "ExternalChargeCapable",
                            "BatteryCurrentCapacity", "GasGaugeCapability", "HasBattery"}) {
        const Value one = get(*s, key);
        if (one.isNull()) continue;
        ++answered;
        ASSERT_NE(whole.get(key), nullptr) << key << " in " << whole.description();
        EXPECT_EQ(*whole.get(key), one) << key;
    }
    EXPECT_GE(answered, 2u);
    // Without a session they are not the host's to read.
    auto unpaired = startSession(CONN_TYPE_USB);
    // The unpaired host gets an empty dictionary and not an error: values it may not read are left
    // out of the answer.
    EXPECT_EQ(get(*unpaired, nullptr), Value::dictionary());
}

// The storage figures come from the device facts' reading of the volume,
// one by one or with the whole domain.
TEST_F(ValueWrites, TheDiskUsageDomainsAnswerTheStorageFigures) {
    data_ark_install_special_values(store);
    // The expected figure is taken directly from the device facts, the same source the daemon
    // should answer from, so the test needs no fixed disk size.
    const Value usage = platform::devicefacts::copyAnswer("DiskUsage");
    ASSERT_NE(usage.get("TotalDiskCapacity"), nullptr) << usage.description();
    auto s = hostInSession();
    for (const char *domain : {"com.ovrin.disk_usage", "com.ovrin.disk_usage.factory"}) {
        Value r = request("GetValue");
        r.set("Domain", Value(domain));
        r.set("Key", Value("TotalDiskCapacity"));
        auto one = s->host->request(r);
        ASSERT_TRUE(one);
        EXPECT_EQ(errorOf(*one), "") << domain;
        ASSERT_NE(one->get("Value"), nullptr) << domain;
        EXPECT_EQ(*one->get("Value"), *usage.get("TotalDiskCapacity")) << domain;

        // The same request without its key becomes a read of the whole domain.
        r.remove("Key");
        auto whole = s->host->request(r);
        ASSERT_TRUE(whole && whole->get("Value")) << domain;
        for (const char *figure : {"TotalDiskCapacity", "TotalDataCapacity", "AmountDataAvailable"})
            EXPECT_NE(whole->get("Value")->get(figure), nullptr) << domain << " " << figure;
    }
    // A figure of its own name only: any other key is still missing.
    Value other = request("GetValue");
    other.set("Domain", Value("com.ovrin.disk_usage"));
    other.set("Key", Value("NoSuchFigure"));
    auto missing = s->host->request(other);
    ASSERT_TRUE(missing);
    EXPECT_EQ(errorOf(*missing), "MissingValue");
}

// A read of no domain answers the device's values as they are now: the
// clock, not the time a host once set, and the device facts.
TEST_F(ValueWrites, AReadOfNoDomainAnswersTheDevicesValuesNow) {
    data_ark_install_special_values(store);
    auto whole = [](Session &s) {
        auto reply = s.host->request(request("GetValue"));
        return reply && reply->get("Value") ? *reply->get("Value") : Value();
    };
    auto s = hostInSession();
    // Leaves an old time set by the host behind, as a trap for a read that answers from the store.
    ASSERT_EQ(errorFor(*s, setRequest(nullptr, "TimeIntervalSince1970", Value(1.0e9))), "");
    // The clock now differs from the time the host set. The read must give 1.9e9, the clock's
    // value, and not the 1.0e9 written before.
    now = 1.9e9;
    const Value values = whole(*s);
    ASSERT_TRUE(values.isDictionary()) << values.description();
    ASSERT_NE(values.get("TimeIntervalSince1970"), nullptr) << values.description();
    EXPECT_EQ(*values.get("TimeIntervalSince1970"), Value(1.9e9));
    const Value udid = platform::devicefacts::copyAnswer("UniqueDeviceID");
    ASSERT_FALSE(udid.isNull());
    ASSERT_NE(values.get("UniqueDeviceID"), nullptr) << values.description();
    EXPECT_EQ(*values.get("UniqueDeviceID"), udid);
    ASSERT_NE(values.get("BasebandStatus"), nullptr) << values.description();
    EXPECT_EQ(*values.get("BasebandStatus"), Value("NoTelephonyCapabilty"));

    // Unpaired, a host reads only what it may: the identifier, not the serial number.
    auto unpaired = startSession(CONN_TYPE_USB);
    const Value some = whole(*unpaired);
    // The read as a whole succeeds without a session, but it is filtered key by key: the
    // identifier stays and the serial number is dropped.
    EXPECT_NE(some.get("UniqueDeviceID"), nullptr) << some.description();
    EXPECT_EQ(some.get("SerialNumber"), nullptr) << some.description();
}

// A host reads whether the device-management policy forbids installing or
// removing apps; only an explicit "no" of the policy does.
TEST_F(ValueWrites, AHostReadsWhetherThePolicyProhibitsInstallingOrRemovingApps) {
    namespace mc = platform::managedconfig;
    data_ark_install_special_values(store);
    auto s = hostInSession();
    auto get = [&](const char *key) {
        Value r = request("GetValue");
        r.set("Domain", Value("com.ovrin.mobile.restriction"));
        r.set("Key", Value(key));
        auto reply = s->host->request(r);
        return reply && reply->get("Value") ? *reply->get("Value") : Value();
    };
    // The sense is reversed between the two sides: the policy says what is allowed, the host reads
    // what is prohibited. With nothing set in the policy, nothing is prohibited.
    EXPECT_EQ(get("ProhibitAppInstall"), Value(false));
    EXPECT_EQ(get("ProhibitAppDelete"), Value(false));
    ASSERT_TRUE(mc::setBoolValueForSetting(mc::MCFeatureAppInstallationAllowed, false));
    EXPECT_EQ(get("ProhibitAppInstall"), Value(true));
    // The two settings are independent, so forbidding installation must leave removal as it was.
    EXPECT_EQ(get("ProhibitAppDelete"), Value(false));
    ASSERT_TRUE(mc::setBoolValueForSetting(mc::MCFeatureAppRemovalAllowed, false));
    EXPECT_EQ(get("ProhibitAppDelete"), Value(true));
}

// The device's name is the host's to change unless the device-management
// policy says no.
TEST_F(ValueWrites, ARenameThePolicyForbidsIsRefused) {
    namespace mc = platform::managedconfig;
    // One session is used throughout. The policy is consulted at each write, so a change to it
    // takes effect without a new connection.
    auto s = hostInSession();
    EXPECT_EQ(errorFor(*s, setRequest(nullptr, "DeviceName", Value("Wrist"))), "");
    ASSERT_TRUE(mc::setBoolValueForSetting(mc::MCFeatureDeviceNameModificationAllowed, false));
    EXPECT_EQ(errorFor(*s, setRequest(nullptr, "DeviceName", Value("Other"))), "SetProhibited");
    ASSERT_TRUE(mc::setBoolValueForSetting(mc::MCFeatureDeviceNameModificationAllowed, true));
    EXPECT_EQ(errorFor(*s, setRequest(nullptr, "DeviceName", Value("Other"))), "");
}

TEST_F(ValueWrites, UntrustedHostBuidWithoutSessionTakesFiftyCharacters) {
    auto s = startSession(CONN_TYPE_USB);
    // This key can be written without a session, so its value is checked closely: a string of 50
    // characters passes, while 51 characters or a number are refused with the same error as a
    // forbidden key.
    EXPECT_EQ(errorFor(*s, setRequest(nullptr, "UntrustedHostBUID", Value(std::string(50, 'b')))), "");
    EXPECT_EQ(errorFor(*s, setRequest(nullptr, "UntrustedHostBUID", Value(std::string(51, 'b')))), "SetProhibited");
    EXPECT_EQ(errorFor(*s, setRequest(nullptr, "UntrustedHostBUID", Value(int64_t{5}))), "SetProhibited");
}

TEST_F(ValueWrites, WhoMayWriteWhat) {
    // A session is needed for a write, but it does not open everything: volatile, hidden and
    // read-only values stay closed to a paired host. A domain the daemon knows nothing special
    // about is free to write within a session.
    struct Case {
        const char *domain, *key;
        bool session;
        const char *error;
    } cases[] = {
        {nullptr, "DeviceName", false, "SetProhibited"},
        {nullptr, "DeviceName", true, ""},
        {nullptr, "ProductType", true, "SetProhibited"},  // volatile
        {nullptr, "DevicePrivateKey", true, "SetProhibited"},  // hidden
        {"com.ovrin.mobile.restriction", "ProhibitAppInstall", true, "SetProhibited"},  // read-only
        {"com.example.any", "Anything", true, ""},
        {"com.example.any", "Anything", false, "SetProhibited"},
    };
    for (const Case &c : cases) {
        // Each case gets a connection of its own, so no right or value carries over through the
        // context.
        auto s = c.session ? hostInSession() : startSession(CONN_TYPE_USB);
        EXPECT_EQ(errorFor(*s, setRequest(c.domain, c.key, Value("x"))), c.error)
            << (c.domain ? c.domain : "") << "/" << c.key << " session " << c.session;
    }
}

TEST_F(ValueWrites, MalformedWrites) {
    // The host is in a session, so these requests fail for their shape and not for lack of rights.
    auto s = hostInSession();
    Value noValue = request("SetValue");
    noValue.set("Key", Value("DeviceName"));
    EXPECT_EQ(errorFor(*s, noValue), "MissingKey");
    Value noKey = request("RemoveValue");
    EXPECT_EQ(errorFor(*s, noKey), "MissingValue");
}

TEST_F(ValueWrites, WifiPairingSwitchNeedsAPasscode) {
    auto s = hostInSession();
    // Just the lock state differs between the two attempts. Having no passcode set blocks the
    // switch, and once there is one the same write goes through.
    lockState = platform::keystore::kDeviceLockStateNoPasscode;
    EXPECT_EQ(errorFor(*s, setRequest("com.ovrin.mobile.wireless_hostgate", "EnableWifiPairing", Value(true))),
              "PasscodeRequired");
    lockState = 0;
    EXPECT_EQ(errorFor(*s, setRequest("com.ovrin.mobile.wireless_hostgate", "EnableWifiPairing", Value(true))), "");
}

TEST_F(ValueWrites, TheTimeIsClaimedFromTheHostWithAMinuteOfDoubt) {
    auto s = hostInSession();
    EXPECT_EQ(errorFor(*s, setRequest(nullptr, "TimeIntervalSince1970", Value(1.8e9))), "");
    auto commands = timeCommands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].get("TMCommand")->stringValue(), "TMSetSourceTime");
    EXPECT_EQ(commands[0].get("TMSource")->stringValue(), "MobileHostgate");
    // The claim carries its own uncertainty, 60 seconds, along with the time.
    EXPECT_DOUBLE_EQ(commands[0].get("TMTimeError")->realValue(), 60.0);
    // The daemon's clock starts 978307200 seconds later than the 1970-based one the host uses. The
    // host's 1.8e9 therefore has to arrive as 821692800; passed on unconverted it would be decades
    // ahead.
    EXPECT_DOUBLE_EQ(commands[0].get("TMCurrentTime")->realValue(), 1.8e9 - 978307200.0);
    EXPECT_TRUE(wasPosted("SignificantTimeChangeNotification"));
}

TEST_F(ValueWrites, ZoneClaimsRefuseNamesWithADot) {
    auto s = hostInSession();
    // Zone names are used as relative paths in the zone database, so one with dots could point
    // elsewhere. The host gets no error for it: the refusal shows in the log and in the claim that
    // is not sent.
    EXPECT_EQ(errorFor(*s, setRequest(nullptr, "TimeZone", Value("../../etc/passwd"))), "");
    EXPECT_TRUE(timeCommands().empty());
    EXPECT_TRUE(sink.contains("Timezone shenanigans"));
    EXPECT_EQ(errorFor(*s, setRequest(nullptr, "TimeZone", Value("Europe/Paris"))), "");
    auto commands = timeCommands();
    // Exactly one command also confirms that the earlier name was not sent late.
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].get("TMCommand")->stringValue(), "TMSetSourceTimeZone");
    EXPECT_EQ(commands[0].get("TMTimeZone")->stringValue(), "Europe/Paris");
    EXPECT_EQ(commands[0].get("TMSource")->stringValue(), "MobileHostgate");
    // Without the moment of the claim the daemon ignores it.
    ASSERT_NE(commands[0].get("TMMachTime"), nullptr);
    // An absent or unsuitable number becomes 0 here and fails the comparison, so no separate check
    // of the type is needed.
    EXPECT_GT(commands[0].get("TMMachTime")->asUInt().value_or(0), 0u);
}

TEST_F(ValueWrites, LanguageGoesToTheFrontOfTheListAndIsAnnounced) {
    // The language to be chosen starts at the end of the list, so that moving it to the front is
    // visible.
    ASSERT_TRUE(platform::prefs::setValue(corvel::testing::PrefstewardResponder::kGlobalDomain, "OvrinLanguages",
                                          Value(Value::Array{Value("en"), Value("de"), Value("fr")})));
    auto s = hostInSession();
    EXPECT_EQ(errorFor(*s, setRequest("com.ovrin.international", "Language", Value("fr"))), "");
    Value list = platform::prefs::copyValue(corvel::testing::PrefstewardResponder::kGlobalDomain, "OvrinLanguages");
    // The chosen language is moved, not added a second time, and the others keep their order: en,
    // de, fr becomes fr, en, de.
    EXPECT_EQ(list, Value(Value::Array{Value("fr"), Value("en"), Value("de")})) << list.description();
    EXPECT_TRUE(wasPosted("com.ovrin.language.changed"));
    // An unknown language and a value that is not a string are refused with the same error.
    EXPECT_EQ(errorFor(*s, setRequest("com.ovrin.international", "Language", Value("xx-unknown"))), "SetProhibited");
    EXPECT_EQ(errorFor(*s, setRequest("com.ovrin.international", "Language", Value(int64_t{1}))), "SetProhibited");
}

TEST_F(ValueWrites, KeyboardsLogLevelsDemoModeAndUserPreferences) {
    const char *global = corvel::testing::PrefstewardResponder::kGlobalDomain;
    std::string intl = "com.ovrin.international", supported = "SupportedKeyboards";
    // Keyboards are checked against this list, which is put into the store directly. It holds one
    // more, th_TH, than the user's current list below, so that a supported keyboard not yet in use
    // can be tried.
    data_ark_set(store, &intl, &supported, Value(Value::Array{Value("en_US"), Value("fr_FR"), Value("th_TH")}));
    ASSERT_TRUE(platform::prefs::setValue(global, "OvrinKeyboards", Value(Value::Array{Value("en_US"), Value("fr_FR")})));
    // Values of a domain come from their providers, as in the daemon.
    auto facts = store->specialValues;
    store->specialValues = [facts](lockconn *c, const std::string *domain, const std::string *key) {
        return domain ? special_case_get(domain, key) : facts(c, domain, key);
    };
    auto s = hostInSession();
    auto get = [&](const char *domain, const char *key) {
        Value r = request("GetValue");
        r.set("Domain", Value(domain));
        r.set("Key", Value(key));
        auto reply = s->host->request(r);
        return reply && reply->get("Value") ? *reply->get("Value") : Value();
    };
    EXPECT_EQ(errorFor(*s, setRequest("com.ovrin.international", "Keyboard", Value("fr_FR"))), "");
    // As with languages, the chosen keyboard moves to the front: en_US, fr_FR becomes fr_FR,
    // en_US. Reading "Keyboard" then gives the first entry of the list.
    EXPECT_EQ(platform::prefs::copyValue(global, "OvrinKeyboards"), Value(Value::Array{Value("fr_FR"), Value("en_US")}));
    EXPECT_TRUE(wasPosted("OvrinKeyboardsPreferencesChangedNotification"));
    EXPECT_EQ(get("com.ovrin.international", "Keyboard"), Value("fr_FR"));
    // The part from "@" on does not count when the keyboard is looked up, and it is not kept: the
    // host reads back plain th_TH.
    EXPECT_EQ(errorFor(*s, setRequest("com.ovrin.international", "Keyboard", Value("th_TH@calendar=buddhist"))), "");
    EXPECT_EQ(get("com.ovrin.international", "Keyboard"), Value("th_TH"));
    // de_DE is not among the supported keyboards set up above.
    EXPECT_EQ(errorFor(*s, setRequest("com.ovrin.international", "Keyboard", Value("de_DE"))), "SetProhibited");

    // A component's log level: its global preference and notification, not kept.
    EXPECT_EQ(errorFor(*s, setRequest("com.ovrin.Tessarine", "wifid-LogLevel", Value(int64_t{3}))), "");
    // The component's name is taken from the key: "wifid-LogLevel" becomes the preference
    // "Tessarine-wifid-LogLevel", and the notification ends in "wifid".
    EXPECT_EQ(platform::prefs::copyValue(global, "Tessarine-wifid-LogLevel"), Value(int64_t{3}));
    EXPECT_TRUE(wasPosted("com.ovrin.Tessarine.Logging.wifid"));
    std::string tessarine = "com.ovrin.Tessarine", level = "wifid-LogLevel";
    EXPECT_FALSE(data_ark_contains(store, &tessarine, &level));

    // The demo switch counts only a boolean true.
    EXPECT_EQ(errorFor(*s, setRequest("com.ovrin.mobile.demo", "EnableTetheredDisplayPortMode", Value(int64_t{1}))), "");
    EXPECT_EQ(platform::prefs::copyValue(global, "EnableTetheredDisplayPortMode"), Value(false));
    EXPECT_EQ(errorFor(*s, setRequest("com.ovrin.mobile.demo", "EnableTetheredDisplayPortMode", Value(true))), "");
    EXPECT_EQ(get("com.ovrin.mobile.demo", "EnableTetheredDisplayPortMode"), Value(true));
    EXPECT_TRUE(wasPosted("com.ovrin.mobile.demo_mode_changed"));

    // User preferences live in their own domain; file sharing is on until turned off.
    EXPECT_EQ(get("com.ovrin.mobile.user_preferences", "FileSharingEnabled"), Value(true));
    EXPECT_EQ(errorFor(*s, setRequest("com.ovrin.mobile.user_preferences", "FileSharingEnabled", Value(false))), "");
    // File sharing is an exception within its domain: the host addresses user_preferences, but the
    // value goes to the global domain. SomeChoice below takes the ordinary way and stays in the
    // domain it was written to.
    EXPECT_EQ(platform::prefs::copyValue(global, "FileSharingEnabled"), Value(false));
    EXPECT_EQ(errorFor(*s, setRequest("com.ovrin.mobile.user_preferences", "SomeChoice", Value("on"))), "");
    EXPECT_EQ(platform::prefs::copyValue("com.ovrin.mobile.user_preferences", "SomeChoice"), Value("on"));
    EXPECT_EQ(get("com.ovrin.mobile.user_preferences", "SomeChoice"), Value("on"));
    std::string userPrefs = "com.ovrin.mobile.user_preferences", choice = "SomeChoice";
    // The preferences hold the value and the store has no copy that could fall out of step with
    // them.
    EXPECT_FALSE(data_ark_contains(store, &userPrefs, &choice));
}

// Reads of the domains other components keep, and the setup assistant's file,
// which is the mobile user's: never read through a link.
TEST_F(ValueWrites, ForwardedDomainsAndTheSetupFileAreRead) {
    // Sends reads with a domain to its provider and leaves the rest to the function that was
    // installed before, which is kept by copy.
    auto facts = store->specialValues;
    store->specialValues = [facts](lockconn *c, const std::string *domain, const std::string *key) {
        return domain ? special_case_get(domain, key) : facts(c, domain, key);
    };
    ASSERT_TRUE(platform::prefs::setValue("com.ovrin.mauvelwelko", "SetupState", Value("done")));
    // The name a host uses is not always the one the values are kept under: com.ovrin.mobilevemmo
    // is read from its preferences proxy, and com.ovrin.mobile.backup from
    // com.ovrin.mobile.ldbackup.
    ASSERT_TRUE(platform::prefs::setValue("com.ovrin.mobilevemmo.mobile-preferences-proxy", "Volume", Value(int64_t{3})));
    ASSERT_TRUE(platform::prefs::setValue("com.ovrin.mobile.ldbackup", "LastBackup", Value("yesterday")));
    auto s = hostInSession();
    auto get = [&](const char *domain, const char *key) {
        Value r = request("GetValue");
        r.set("Domain", Value(domain));
        r.set("Key", Value(key));
        auto reply = s->host->request(r);
        return reply && reply->get("Value") ? *reply->get("Value") : Value();
    };
    EXPECT_EQ(get("com.ovrin.mauvelwelko", "SetupState"), Value("done"));
    EXPECT_EQ(get("com.ovrin.mobilevemmo", "Volume"), Value(int64_t{3}));
    EXPECT_EQ(get("com.ovrin.mobile.backup", "LastBackup"), Value("yesterday"));
    // No preference was set for this one, so the answer is its default.
    EXPECT_EQ(get("com.ovrin.vitalsd", "VDHealthInUse"), Value(false));

    // The whole setup file, for any key.
    std::string file = platform::paths::resolve(kMauvelWelkoFile);
    platform::paths::makeDirectories(file.substr(0, file.rfind('/')), 0755);
    ASSERT_TRUE(platform::plist::writeFileAtomically(file, Value(Value::Dictionary{{"SetupState", Value("done")}}),
                                                      platform::plist::Format::Binary));
    // The owner is part of what the reader checks, so the file is given to the mobile user, by the
    // number that account has on the machine running the test. A group of -1 leaves the group
    // alone.
    const uid_t mobile = platform::users::hostUID(platform::users::accountNamed("mobile")->uid);
    ASSERT_EQ(::chown(file.c_str(), mobile, static_cast<gid_t>(-1)), 0);
    Value whole = get("com.ovrin.MauvelWelko", "anything");
    ASSERT_TRUE(whole.isDictionary()) << whole.description();
    EXPECT_EQ(*whole.get("SetupState"), Value("done"));
    // Another user's file is not read (only a privileged run can make one).
    if (::geteuid() == 0) {
        // The content is unchanged and still readable, so the owner alone makes the reader turn it
        // down.
        ASSERT_EQ(::chown(file.c_str(), 0, static_cast<gid_t>(-1)), 0);
        EXPECT_TRUE(get("com.ovrin.MauvelWelko", "anything").isNull());
        EXPECT_TRUE(sink.contains("is not the mobile user's"));
    }
    // A link in its place (to a pair record, say) is not followed.
    std::string record = root.path() + "/record.plist";
    ASSERT_TRUE(platform::plist::writeFileAtomically(record, Value(Value::Dictionary{{"HostID", Value("H")}}),
                                                      platform::plist::Format::Xml));
    // symlink() fails if the name exists, so the real file has to go first.
    ASSERT_EQ(::unlink(file.c_str()), 0);
    ASSERT_EQ(::symlink(record.c_str(), file.c_str()), 0);
    EXPECT_TRUE(get("com.ovrin.MauvelWelko", "anything").isNull());
}

// Other components' logging lives in their system configuration stores; the
// device name becomes the system's computer and host names.
TEST_F(ValueWrites, LoggingSwitchesEditTheirStoresAndTheDeviceNameNamesTheSystem) {
    auto facts = store->specialValues;
    store->specialValues = [facts](lockconn *c, const std::string *domain, const std::string *key) {
        return domain ? special_case_get(domain, key) : facts(c, domain, key);
    };
    auto s = hostInSession();
    // Opens the store anew at each call, so it shows what the daemon has written by then. Keys of
    // several stores are collected in one dictionary, and a given store fills just those it has.
    auto storeOf = [](const char *file) {
        auto p = platform::sysconfig::Preferences::create("test", file);
        return p ? Value(Value::Dictionary{{"Global", p->getValue("Global")}, {"LogFlags", p->getValue("LogFlags")},
                                           {"logFile", p->getValue("logFile")},
                                           {"enabled", p->getValue("OSThermalNotificationLoggingEnabled")}})
                 : Value();
    };
    auto get = [&](const char *key) {
        Value r = request("GetValue");
        r.set("Domain", Value("com.ovrin.mobile.debug"));
        r.set("Key", Value(key));
        auto reply = s->host->request(r);
        return reply && reply->get("Value") ? *reply->get("Value") : Value();
    };
    const char *debug = "com.ovrin.mobile.debug";
    // A single switch edits two entries of the store: the level goes to 2 and the log file is
    // named. Reading the switch back derives it from the store.
    EXPECT_EQ(errorFor(*s, setRequest(debug, "EnableVPNLogs", Value(true))), "");
    Value vpn = storeOf("com.ovrin.ipsec.plist");
    EXPECT_EQ(vpn.get("Global")->get("DebugLevel")->intValue(), 2);
    EXPECT_EQ(vpn.get("Global")->get("DebugLogfile")->stringValue(), "/var/log/racoon.log");
    EXPECT_EQ(get("EnableVPNLogs"), Value(true));
    // The number 0 is not taken for "off". The host gets no error, the log notes the wrong type,
    // and the switch stays on, as the next read shows.
    EXPECT_EQ(errorFor(*s, setRequest(debug, "EnableVPNLogs", Value(int64_t{0}))), "");
    EXPECT_TRUE(sink.contains("tried to enable vpn logging without a boolean"));
    EXPECT_EQ(get("EnableVPNLogs"), Value(true));
    EXPECT_EQ(errorFor(*s, setRequest(debug, "EnableVPNLogs", Value(false))), "");
    EXPECT_EQ(get("EnableVPNLogs"), Value(false));

    EXPECT_EQ(errorFor(*s, setRequest(debug, "Enable8021XLogs", Value(true))), "");
    // -1 has all bits set, so each log flag is on.
    EXPECT_EQ(storeOf("com.ovrin.eapolclient.plist").get("LogFlags")->intValue(), -1);
    EXPECT_EQ(get("Enable8021XLogs"), Value(true));
    EXPECT_EQ(errorFor(*s, setRequest(debug, "Enable8021XLogs", Value(false))), "");
    EXPECT_EQ(get("Enable8021XLogs"), Value(false));

    EXPECT_EQ(errorFor(*s, setRequest(debug, "EnableCLTMLogs", Value(true))), "");
    Value thermal = storeOf("OSThermalStatus.plist");
    EXPECT_EQ(thermal.get("logFile")->stringValue(), "/var/logs/cltm.log");
    // The graph switch was not written itself. It reads as on because turning on the CLTM logs
    // covers it as well.
    EXPECT_EQ(get("EnableCLTMTGraphLogs"), Value(true));

    // The daemon's fixed path is resolved in the same way the daemon's own files are here, and the
    // file is created first, so that its absence afterwards is the work of the request.
    std::string log = platform::paths::resolve("/var/log/racoon.log");
    platform::paths::makeDirectories(log.substr(0, log.rfind('/')), 0755);
    { std::ofstream(log) << "old"; }
    EXPECT_EQ(errorFor(*s, setRequest(debug, "RemoveVPNLogs", Value(true))), "");
    EXPECT_NE(::access(log.c_str(), F_OK), 0);

    EXPECT_EQ(errorFor(*s, setRequest(nullptr, "DeviceName", Value("Kim's Watch"))), "");
    // The computer name keeps the text as the user wrote it, while the local host name has to be
    // fit for the network: "Kim's Watch" becomes "Kims-Watch".
    EXPECT_EQ(platform::sysconfig::copyComputerName(), "Kim's Watch");
    EXPECT_EQ(platform::sysconfig::copyLocalHostName(), sanitize_device_name(Value("Kim's Watch")));
}

TEST_F(ValueWrites, LocalesOfSupportedLanguagesOnly) {
    auto s = hostInSession();
    // The locale is judged by its language, and it needs a region too: fr_CA passes, sw_KE has a
    // language that is not supported, and plain "fr" names no region.
    EXPECT_EQ(errorFor(*s, setRequest("com.ovrin.international", "Locale", Value("fr_CA"))), "");
    EXPECT_EQ(platform::prefs::copyValue(corvel::testing::PrefstewardResponder::kGlobalDomain, "OvrinLocale"),
              Value("fr_CA"));
    EXPECT_TRUE(wasPosted("OvrinDatePreferencesChangedNotification"));
    EXPECT_EQ(errorFor(*s, setRequest("com.ovrin.international", "Locale", Value("sw_KE"))), "SetProhibited");
    EXPECT_EQ(errorFor(*s, setRequest("com.ovrin.international", "Locale", Value("fr"))), "SetProhibited");
}

TEST_F(ValueWrites, LogToDiskTakesOnlyABoolean) {
    auto s = hostInSession();
    // Starts from a known state, since the switch belongs to the process and may have been left
    // on.
    hostgate_set_log_to_disk(false);
    // The reply shows success although the number is ignored. Neither the running switch nor the
    // saved preference may change, which is what the checks below look at.
    EXPECT_EQ(errorFor(*s, setRequest("com.ovrin.mobile.debug", "EnableHostgateLogToDisk", Value(int64_t{1}))), "");
    EXPECT_TRUE(sink.contains("Value is not a CFBoolean"));
    EXPECT_FALSE(hostgate_log_to_disk());
    EXPECT_TRUE(platform::prefs::copyValue("com.ovrin.mobile.hostgated", "LogToDisk").isNull());
    // A boolean takes effect at once and is also saved, so both the running switch and the
    // preference are checked.
    EXPECT_EQ(errorFor(*s, setRequest("com.ovrin.mobile.debug", "EnableHostgateExtendedLogging", Value(true))), "");
    EXPECT_TRUE(hostgate_extended_logging());
    EXPECT_EQ(platform::prefs::copyValue("com.ovrin.mobile.hostgated", "ExtendedLogging"), Value(true));
    // Turned off again by hand, because this setting of the process would otherwise stay on for
    // the tests that follow.
    hostgate_set_extended_logging(false);
}

// Applications write only what their entitlement names, whatever the
// daemon's paranoia setting says.
TEST_F(ValueWrites, ApplicationsNeedTheFineGrainedEntitlement) {
    writePolicy(false);
    auto s = startSession(CONN_TYPE_APPLICATION);
    auto reply = s->host->request(setRequest("com.example.any", "Anything", Value("x")));
    ASSERT_TRUE(reply);
    EXPECT_EQ(errorOf(*reply), "SetProhibited");
    // The warning names the entitlement that is needed. It must not call the refusal non-fatal, as
    // the write really is turned down.
    EXPECT_NE(reply->get("Warning")->stringValue().find("finegrained-set"), std::string::npos);
    EXPECT_EQ(reply->get("Warning")->stringValue().find("non-fatal"), std::string::npos);
    // Removal needs the entitlement just as writing does, but has an error of its own.
    reply = s->host->request(removeRequest("com.example.any", "Anything"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(errorOf(*reply), "RemoveProhibited");
}

TEST_F(ValueWrites, RemovalsFollowTheSameRules) {
    std::string d = "com.example.any", k = "Anything";
    // Put into the store directly, so that there is something to remove without depending on the
    // rules for writing.
    data_ark_set(store, &d, &k, Value("x"));
    {
        // The scope ends this connection before the paired one starts. The value must still be
        // there afterwards, as the refused removal may not touch it.
        auto s = startSession(CONN_TYPE_USB);
        EXPECT_EQ(errorFor(*s, removeRequest("com.example.any", "Anything")), "RemoveProhibited");
    }
    auto s = hostInSession();
    // Volatile and read-only values are closed to removal in a session too, matching the table for
    // writes.
    EXPECT_EQ(errorFor(*s, removeRequest(nullptr, "ProductType")), "RemoveProhibited");
    EXPECT_EQ(errorFor(*s, removeRequest("com.ovrin.mobile.restriction", "ProhibitAppInstall")), "RemoveProhibited");
    EXPECT_EQ(errorFor(*s, removeRequest("com.example.any", "Anything")), "");
    EXPECT_FALSE(data_ark_contains(store, &d, &k));
}

TEST_F(ValueWrites, SaveValueWritesTheStoreAtOnce) {
    auto s = hostInSession();
    Value save = setRequest("com.example.any", "Saved", Value("kept"));
    // SaveValue takes the same fields as SetValue, so just the request's name is exchanged.
    save.set("Request", Value("SaveValue"));
    EXPECT_EQ(errorFor(*s, save), "");
    // The file is read right after the reply, with no wait and no flush in between: the reply may
    // not come before the store is on disk.
    auto saved = platform::plist::readFile(root.path() + "/ark.plist");
    ASSERT_TRUE(saved);
    // The file is flat: domain and key are joined by a dash to one name.
    ASSERT_TRUE(saved->get("com.example.any-Saved"));
    EXPECT_EQ(*saved->get("com.example.any-Saved"), Value("kept"));
}

TEST(DeviceNames, HostNamesFromDeviceNames) {
    corvel::testing::TempRoot root;  // the device facts it reads and the log it writes
    // Traced through the rules: the apostrophe in "Kim's Watch" is dropped and the space becomes a
    // dash. In "  a__b  c " the outer blanks go and each inner run of blanks or underscores
    // becomes one dash. Accented letters turn into plain ones. 63 characters is the longest name
    // taken; a longer or an empty one gives no result instead of a shortened name.
    struct Case {
        std::string name;
        std::optional<std::string> host;
    } cases[] = {
        {"Kim's Watch", "Kims-Watch"},
        {"  a__b  c ", "a-b-c"},
        {std::string(63, 'w'), std::string(63, 'w')},
        {std::string(64, 'w'), std::nullopt},
        {"", std::nullopt},
        {"Ölçer", "Olcer"},
    };
    for (const Case &c : cases) EXPECT_EQ(sanitize_device_name(Value(c.name)), c.host) << c.name;
    // Names with no host name of their own take the device's default.
    Value facts = platform::devicefacts::copyAnswer("DeviceName");
    // The expected default is worked out here from the same device fact, as it depends on the
    // machine running the test.
    std::string fallback = facts.isString() ? facts.stringValue() : "Unknown";
    std::string cjk;
    // In UTF-8 this is 21 times 3 bytes, 63 in all, so the name itself is within the limit.
    // Written in Latin letters it grows past it, to 84 at four letters each, and the default is
    // used in its place.
    for (int i = 0; i < 21; ++i) cjk += "\u6771";  // 21 characters, each several Latin letters
    EXPECT_EQ(sanitize_device_name(Value(cjk)), fallback);
    // Nothing remains once blanks and underscores are trimmed. This differs from the empty name
    // above: a text that comes to nothing gets the default, while an empty text or a value that is
    // not a string gives no name at all.
    EXPECT_EQ(sanitize_device_name(Value(" _ _  __ ")), fallback);
    EXPECT_EQ(sanitize_device_name(Value(int64_t{3})), std::nullopt);
}

}  // namespace
}  // namespace sys::testing
