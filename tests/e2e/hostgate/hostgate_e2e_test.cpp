// hostgated between corvel-launchd and its peers: a host behind the
// simulated USB multiplexer pairs once the user trusts it, opens a session
// inside TLS and reads values; a restarted hostgated takes a session again;
// network and loopback peers are classified; a local application asks
// whether the host is trusted; an agent of a mounted developer image is
// announced and started for the host through the launcher.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/alert/alert.h"
#include "platform/clock/clock.h"
#include "platform/codesign/code_signature.h"
#include "platform/codesign/development_signer.h"
#include "platform/crypto/key.h"
#include "platform/crypto/random.h"
#include "platform/dispatch/queue.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/devreg/control.h"
#include "platform/devreg/devreg.h"
#include "platform/devreg/publisher.h"
#include "platform/dnssd/dnssd.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/service_address.h"
#include "platform/keychain/keychain.h"
#include "platform/keystore/client.h"
#include "platform/keystore/keystore.h"
#include "platform/launch/check_in.h"
#include "platform/launch/launch_description.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "platform/volume/disk_images.h"
#include "tests/support/hostgate_host_client.h"
#include "tests/support/launched_system.h"
#include "tests/support/prefsteward_responder.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::HostClient;
using corvel::testing::HostPairingIdentity;
using corvel::testing::readFile;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;
namespace ks = platform::keystore;

namespace {

constexpr const char *kPrograms[] = {"corvel-notifyd", "corvel-devregd", "corvel-keystored", "corvel-keychaind",
                                     "corvel-alertd",  "corvel-cablemuxd", "hostgated", "clocksyncd",
                                     "bundleplacerrelay", "corvel-dnssdd"};
constexpr const char *kHostID = "00000000-0000-4000-8000-0000000000E2";
const Bytes kPasscode = {'1', '2', '3', '4'};

Value request(const char *name) {
    Value r = Value::dictionary();
    r.set("Request", Value(name));
    r.set("ProtocolVersion", Value("2"));
    r.set("Label", Value("e2e-host"));
    return r;
}

// The host's pairing identity for a device's public key. The host is the
// same computer in every case, so its keys are made once for the program;
// each case's device, and so its certificate, is new.
std::optional<HostPairingIdentity> hostIdentityFor(const std::string &devicePublicKeyPEM) {
    static const std::shared_ptr<const crypto::Key> rootKey = crypto::Key::generateRSA(2048);
    static const std::shared_ptr<const crypto::Key> hostKey = crypto::Key::generateRSA(2048);
    return HostPairingIdentity::make(devicePublicKeyPEM, rootKey, hostKey);
}

std::string errorOf(const std::optional<Value> &reply) {
    if (!reply) return "no reply";
    const Value *e = reply->get("Error");
    return e ? e->stringValue() : "";
}

class HostgateE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", (std::string(CORVEL_BIN_DIR) + "/corvel-notifyd").c_str(), 1);
        setenv(launch::kEphemeralPortsVariable, "1", 1);
        writePolicy(true, false);
        const std::string folder = root.resolve(launch::kLaunchDescriptionFolder);
        fs::create_directories(folder);
        for (const char *program : kPrograms) {
            std::string shipped = readFile(std::string(CORVEL_DELIVERABLES_DIR) + "/" + program + "/launch.plist");
            ASSERT_FALSE(shipped.empty()) << program;
            for (size_t at; (at = shipped.find("@CORVEL_BIN@")) != std::string::npos;)
                shipped.replace(at, 12, CORVEL_BIN_DIR);
            std::ofstream(folder + "/" + program + ".plist") << shipped;
        }
        // The wrist shell is installed and setup is done: pairing asks the user.
        fs::create_directories(root.resolve("/System/Library/CoreServices/Whirlen.app"));
        // hostgated's texts, where corvel-boot installs them.
        fs::create_directories(root.resolve("/System/Library/Hostgate"));
        fs::copy(fs::path(CORVEL_BIN_DIR).parent_path() / "bundles/Localization.bundle",
                 root.resolve("/System/Library/Hostgate/Localization.bundle"), fs::copy_options::recursive);
        prefsteward = std::make_unique<corvel::testing::PrefstewardResponder>();
        ASSERT_TRUE(prefsteward->listening());

        launcherLog = root.path() + "/launcher.log";
        launcher = corvel::testing::startLauncher(LAUNCHD_PATH, launcherLog);
        ASSERT_TRUE(waitUntil([] { return ks::Client::shared().call(ks::kSelectorCheck, {}) == ks::kKeyStoreSuccess; },
                              20s))
            << logs();
        // Posted once the launcher holds the notification broker's service.
        prefs::setValue("com.ovrin.PairingGuide", "SetupDone", Value(true));
        // A device bag with a passcode, unlocked: the keychain is available
        // and trusting a host asks for the passcode.
        ks::CallOutput out;
        ASSERT_EQ(ks::Client::shared().call(ks::kSelectorBagCreate,
                                            {ks::Argument::value(0), ks::Argument::handle(-1), ks::Argument::bytes(kPasscode)},
                                            {}, &out),
                  ks::kKeyStoreSuccess);
        ASSERT_EQ(ks::Client::shared().call(ks::kSelectorBagSetSystem,
                                            {ks::Argument::handle(static_cast<int32_t>(out.scalars.at(0))),
                                             ks::Argument::handle(0)}),
                  ks::kKeyStoreSuccess);
        ASSERT_TRUE(waitUntil([] { return launch::publishedPort("MyIPv4Socket").has_value(); }, 20s))
            << logs();
        port = *launch::publishedPort("MyIPv4Socket");
        ASSERT_TRUE(waitUntil([] { return corvel::testing::socketAccepting(ipc::serviceSocketPath("com.ovrin.corvel-cablemuxd")); }, 20s));
    }

    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "%s\n", logs().c_str());
        prefsteward.reset();
        corvel::testing::stopLauncher(launcher, 20s);
        unsetenv(launch::kEphemeralPortsVariable);
    }

    void writePolicy(bool hostgateQuery, bool proxy, bool resetPairing = false) {
        std::map<std::string, Value::Dictionary> policy;
        for (const char *program : kPrograms) {
            auto e = plist::readFile(std::string(CORVEL_DELIVERABLES_DIR) + "/" + program + "/entitlements.plist");
            ASSERT_TRUE(e && e->isDictionary()) << program;
            policy[fs::canonical(std::string(CORVEL_BIN_DIR) + "/" + program).string()] = *e->asDictionary();
        }
        Value::Dictionary mine;
        mine[ks::kClientEntitlement] = Value(true);
        mine[alert::kRespondEntitlement] = Value(true);
        mine["com.ovrin.corvel-cablemuxd.control"] = Value(true);
        if (hostgateQuery) mine["com.ovrin.private.hostgate.hostgate_query"] = Value(true);
        if (proxy) mine["com.ovrin.iamdazidurizezoro"] = Value(true);
        if (resetPairing) mine["com.ovrin.private.hostgate.reset-pairing"] = Value(true);
        // The settings app's part in wireless pairing: it opens pairing over
        // the network and names the device there.
        mine["com.ovrin.private.hostgate.wireless-pairing"] = Value(true);
        mine[devreg::kControlEntitlement] = Value(true);
        mine[devreg::kPublishEntitlement] = Value(true);
        mine[devreg::kNVRAMWriteEntitlement] = Value(true);
        mine["com.ovrin.private.hostgate.finegrained-get"] = Value(Value::Array{Value("NULL/DevicePublicKey")});
        mine["com.ovrin.private.hostgate.finegrained-set"] =
            Value(Value::Array{Value("com.ovrin.mobile.wireless_hostgate/InstanceName"), Value("NULL/DeviceName")});
        policy[fs::canonical("/proc/self/exe").string()] = mine;
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, policy));
    }

    std::string cable(const char *what) {
        auto c = ipc::Connection::createForService("com.ovrin.corvel-cablemuxd", nullptr);
        c->setEventHandler([](const Value &) {});
        c->activate();
        Value m = Value::dictionary();
        m.set("request", Value(what));
        Value reply = c->sendWithReplySync(m, 10s);
        c->cancel();
        return reply.get("state") ? reply.get("state")->stringValue() : "";
    }

    std::unique_ptr<HostClient> hostOnCable() {
        auto h = HostClient::connectUnix(paths::runtimeDir() + "/cablemux.relay");
        if (h) h->setTimeout(20s);
        return h;
    }

    // The host pairs: the device's public key, the certificates, the user's
    // trust, the record stored.
    void pair(HostClient &host) {
        Value get = request("GetValue");
        get.set("Key", Value("DevicePublicKey"));
        auto key = host.request(get);
        ASSERT_TRUE(key && key->get("Value") && key->get("Value")->isData()) << logs();
        const Bytes &pem = *key->get("Value")->asData();
        identity = hostIdentityFor(std::string(pem.begin(), pem.end()));
        ASSERT_TRUE(identity);
        Value pairRequest = request("Pair");
        pairRequest.set("PairRecord", identity->pairRecord(kHostID, "E2E-BUID"));
        Value options = Value::dictionary();
        options.set("ExtendedPairingErrors", Value(true));
        pairRequest.set("PairingOptions", options);
        EXPECT_EQ(errorOf(host.request(pairRequest)), "PairingDialogResponsePending");
        std::vector<alert::ShownAlert> shown;
        ASSERT_TRUE(waitUntil([&] { return (shown = alert::shownAlerts()).size() == 1; }, 20s));
        EXPECT_EQ(shown[0].content.header, "Trust This Computer?");
        EXPECT_EQ(shown[0].content.alternateButton, "Trust");
        ASSERT_TRUE(alert::respond(shown[0].identifier, alert::kResponseAlternate));
        // Then the passcode, which only the key store judges.
        ASSERT_TRUE(waitUntil([&] {
            shown = alert::shownAlerts();
            return shown.size() == 1 && shown[0].content.level == alert::kAlertLevelPasscode;
        }, 20s));
        EXPECT_EQ(shown[0].content.header, "Enter your passcode to trust this computer.");
        EXPECT_FALSE(alert::respond(shown[0].identifier, alert::kResponseAlternate));
        ASSERT_TRUE(alert::respondWithPasscode(shown[0].identifier, kPasscode));
        ASSERT_TRUE(waitUntil([] { return alert::shownAlerts().empty(); }));
        std::string error;
        ASSERT_TRUE(waitUntil([&] { return (error = errorOf(host.request(pairRequest))) != "PairingDialogResponsePending"; }));
        ASSERT_EQ(error, "") << logs();
    }

    // A host on the plugged cable, paired, in a session inside TLS.
    void hostInSession(std::unique_ptr<HostClient> &host) {
        ASSERT_EQ(cable("plug"), "plugged");
        host = hostOnCable();
        ASSERT_TRUE(host);
        ASSERT_NO_FATAL_FAILURE(pair(*host));
        Value start = request("StartSession");
        start.set("HostID", Value(kHostID));
        ASSERT_EQ(errorOf(host->request(start)), "") << logs();
        ASSERT_TRUE(host->startTLS(*identity)) << logs();
    }

    // StartSession, TLS, a value, the private key refused, StopSession, the
    // closing alert and a plain Goodbye.
    void session(HostClient &host) {
        Value start = request("StartSession");
        start.set("HostID", Value(kHostID));
        auto reply = host.request(start);
        ASSERT_EQ(errorOf(reply), "") << logs();
        ASSERT_TRUE(reply->get("EnableSessionSSL")->boolValue());
        std::string sessionID = reply->get("SessionID")->stringValue();
        ASSERT_TRUE(host.startTLS(*identity)) << logs();
        Value get = request("GetValue");
        get.set("Key", Value("ProtocolVersion"));
        reply = host.request(get);
        ASSERT_EQ(errorOf(reply), "");
        EXPECT_EQ(reply->get("Value")->stringValue(), "2");
        get.set("Key", Value("DevicePrivateKey"));
        EXPECT_EQ(errorOf(host.request(get)), "GetProhibited");
        Value stop = request("StopSession");
        stop.set("SessionID", Value(sessionID));
        EXPECT_EQ(errorOf(host.request(stop)), "");
        ASSERT_TRUE(host.stopTLS());
        reply = host.request(request("Goodbye"));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->get("Request")->stringValue(), "Goodbye");
    }

    // The running hostgated, as the launcher last started it.
    pid_t hostgatedPid() {
        std::string log = readFile(launcherLog);
        const std::string mark = "com.ovrin.hostgated: ";
        size_t at = log.rfind(mark);
        if (at == std::string::npos) return -1;
        size_t as = log.find("> as ", at);
        if (as == std::string::npos) return -1;
        return static_cast<pid_t>(std::strtol(log.c_str() + as + 5, nullptr, 10));
    }

    std::string logs() {
        return readFile(launcherLog) + readFile(root.resolve("/private/var/logs/hostgated.log"));
    }

    TempRoot root;
    ChildProcess launcher;
    std::string launcherLog;
    std::unique_ptr<corvel::testing::PrefstewardResponder> prefsteward;
    std::optional<HostPairingIdentity> identity;
    int port = 0;
    std::string lastCode;
};

TEST_F(HostgateE2ETest, HostOnTheCablePairsAndOpensSessionsAcrossARestart) {
    ASSERT_EQ(cable("plug"), "plugged");
    auto host = hostOnCable();
    ASSERT_TRUE(host);
    auto type = host->request(request("QueryType"));
    ASSERT_TRUE(type) << logs();
    EXPECT_EQ(type->get("Type")->stringValue(), "com.ovrin.mobile.hostgate");
    pair(*host);
    session(*host);
    host.reset();

    // A local application asks whether the host is trusted.
    {
        auto app = HostClient::connectUnix(root.resolve("/var/run/hostgated.socket"));
        ASSERT_TRUE(app);
        Value ask = request("IsHostTrusted");
        ask.set("Client", Value("com.example.app"));
        EXPECT_EQ(errorOf(app->request(ask)), "");
    }
    writePolicy(false, false);
    {
        auto app = HostClient::connectUnix(root.resolve("/var/run/hostgated.socket"));
        ASSERT_TRUE(app);
        Value ask = request("IsHostTrusted");
        ask.set("Client", Value("com.example.app"));
        EXPECT_EQ(errorOf(app->request(ask)), "GetProhibited");
    }

    // hostgated ends; the launcher starts it again at the next host.
    pid_t pid = hostgatedPid();
    ASSERT_GT(pid, 0);
    const corvel::testing::SeenProcess daemon(pid);
    ::kill(pid, SIGTERM);
    ASSERT_TRUE(waitUntil([&daemon] { return daemon.gone(); }, 20s));
    host = hostOnCable();
    ASSERT_TRUE(host);
    session(*host);
    EXPECT_NE(hostgatedPid(), pid);
}

// A local application may not undo a host's pairing: its Unpair deletes
// nothing, and only one holding the reset entitlement resets the pairings.
TEST_F(HostgateE2ETest, ALocalApplicationEndsAPairingOnlyWithTheResetEntitlement) {
    ASSERT_EQ(cable("plug"), "plugged");
    {
        auto host = hostOnCable();
        ASSERT_TRUE(host);
        ASSERT_NO_FATAL_FAILURE(pair(*host));
    }
    auto startSession = [&] {
        auto host = hostOnCable();
        if (!host) return std::string("no host");
        Value start = request("StartSession");
        start.set("HostID", Value(kHostID));
        return errorOf(host->request(start));
    };
    auto ask = [&](const Value &m) {
        auto app = HostClient::connectUnix(root.resolve("/var/run/hostgated.socket"));
        return app ? errorOf(app->request(m)) : std::string("no application connection");
    };
    Value unpair = request("Unpair");
    unpair.set("PairRecord", Value(Value::Dictionary{{"HostID", Value(kHostID)}}));
    Value reset = request("ResetPairing");
    reset.set("FullReset", Value(false));

    EXPECT_EQ(ask(unpair), "");
    EXPECT_EQ(ask(reset), "RemoveProhibited");
    EXPECT_EQ(startSession(), "") << logs();

    writePolicy(true, false, true);
    EXPECT_EQ(ask(reset), "") << logs();
    EXPECT_EQ(startSession(), "InvalidHostID");
}

// hostgated started for an application's question while a host is on the
// plugged cable: the daemon has looked at the cable before it answers, so
// the question asks the user rather than finding no host.
TEST_F(HostgateE2ETest, AQuestionWaitingAtStartIsAnsweredWithTheCableSeen) {
    ASSERT_EQ(cable("plug"), "plugged");
    pid_t pid = hostgatedPid();
    ASSERT_GT(pid, 0);
    const corvel::testing::SeenProcess daemon(pid);
    ::kill(pid, SIGTERM);
    ASSERT_TRUE(waitUntil([&daemon] { return daemon.gone(); }, 20s));
    // The question is written while the launcher still holds the socket.
    auto app = HostClient::connectUnix(root.resolve("/var/run/hostgated.socket"));
    ASSERT_TRUE(app);
    app->setTimeout(20s);
    Value ask = request("IsHostTrusted");
    ask.set("Client", Value("com.example.app"));
    EXPECT_EQ(errorOf(app->request(ask)), "PairingDialogResponsePending") << logs();
    EXPECT_NE(hostgatedPid(), pid);
    std::vector<alert::ShownAlert> shown;
    ASSERT_TRUE(waitUntil([&] { return (shown = alert::shownAlerts()).size() == 1; }, 20s));
    EXPECT_EQ(shown[0].content.header, "Trust This Computer?");
}

// A host on the cable asks for recovery: the boot loader is told to stop
// there and the device reboots, after the reply.
TEST_F(HostgateE2ETest, AHostOnTheCableRebootsTheDeviceIntoRecovery) {
    ASSERT_EQ(cable("plug"), "plugged");
    auto host = hostOnCable();
    ASSERT_TRUE(host);
    auto reply = host->request(request("EnterRecovery"));
    ASSERT_TRUE(reply) << logs();
    EXPECT_EQ(errorOf(reply), "");
    Value requests;
    ASSERT_TRUE(waitUntil([&] {
        requests = devreg::control::copyRebootRequests();
        const Value *list = requests.get("requests");
        return list && list->isArray() && !list->asArray()->empty();
    }, 20s)) << logs();
    const Value &first = requests.get("requests")->asArray()->at(0);
    EXPECT_EQ(first.get("pid")->intValue(), hostgatedPid());
    devreg::io_registry_entry_t options =
        devreg::IORegistryEntryFromPath(devreg::kIOMasterPortDefault, "IODeviceTree:/options");
    ASSERT_TRUE(options);
    // NVRAM keeps its variables as bytes.
    const Value autoBoot = devreg::IORegistryEntryCreateCFProperty(options, "auto-boot");
    devreg::IOObjectRelease(options);
    ASSERT_TRUE(autoBoot.isData()) << autoBoot.description();
    EXPECT_EQ(std::string(autoBoot.asData()->begin(), autoBoot.asData()->end()), "false");
}

// A paired host asks whether the device is passcode protected: not while it
// is unlocked, and so once the key store locks it.
TEST_F(HostgateE2ETest, APairedHostReadsWhetherTheDeviceIsLocked) {
    std::unique_ptr<HostClient> host;
    ASSERT_NO_FATAL_FAILURE(hostInSession(host));
    Value get = request("GetValue");
    get.set("Key", Value("PasswordProtected"));
    auto reply = host->request(get);
    ASSERT_TRUE(reply) << logs();
    EXPECT_EQ(errorOf(reply), "");
    ASSERT_NE(reply->get("Value"), nullptr) << reply->description();
    EXPECT_EQ(*reply->get("Value"), Value(false));
    ASSERT_EQ(ks::Client::shared().call(ks::kSelectorLockNow, {ks::Argument::handle(0)}), ks::kKeyStoreSuccess);
    reply = host->request(get);
    ASSERT_TRUE(reply && reply->get("Value")) << logs();
    EXPECT_EQ(*reply->get("Value"), Value(true));
}

// A paired host reads the boot loader's variables and whether the device
// has a USB audio function, from the device registry.
TEST_F(HostgateE2ETest, APairedHostReadsTheNVRAMAndTheAudioFunction) {
    devreg::io_registry_entry_t options =
        devreg::IORegistryEntryFromPath(devreg::kIOMasterPortDefault, "IODeviceTree:/options");
    ASSERT_TRUE(options);
    ASSERT_EQ(devreg::IORegistryEntrySetCFProperty(options, "boot-args", Value("e2e=1")), devreg::kIOReturnSuccess);
    devreg::IOObjectRelease(options);
    std::unique_ptr<HostClient> host;
    ASSERT_NO_FATAL_FAILURE(hostInSession(host));
    auto value = [&](const char *key) {
        Value get = request("GetValue");
        get.set("Key", Value(key));
        auto reply = host->request(get);
        return reply && reply->get("Value") ? *reply->get("Value") : Value();
    };
    const Value nvram = value("NonVolatileRAM");
    ASSERT_TRUE(nvram.isDictionary()) << nvram.description() << logs();
    ASSERT_NE(nvram.get("boot-args"), nullptr) << nvram.description();
    const Value *bootArgs = nvram.get("boot-args");
    const std::string text = bootArgs->isData() ? std::string(bootArgs->asData()->begin(), bootArgs->asData()->end())
                                                : bootArgs->stringValue();
    EXPECT_EQ(text, "e2e=1");

    EXPECT_EQ(value("IDAMConfig"), Value(false));
    devreg::PublishSpec spec;
    spec.className = "OvrinUSBDeviceAudioDevice";
    auto audio = devreg::PublishedEntry::publish(spec, {});
    ASSERT_TRUE(audio);
    EXPECT_EQ(value("IDAMConfig"), Value(true));
}

// The setup app records its completion as the number 1: setup counts as
// done, so pairing asks the user and a restart keeps the host's pairing.
TEST_F(HostgateE2ETest, SetupDoneAsTheSetupAppRecordsItAsksAndKeepsThePairingAcrossARestart) {
    prefs::setValue("com.ovrin.PairingGuide", "SetupDone", Value(int64_t(1)));
    ASSERT_EQ(cable("plug"), "plugged");
    auto host = hostOnCable();
    ASSERT_TRUE(host);
    ASSERT_NO_FATAL_FAILURE(pair(*host));
    ASSERT_NO_FATAL_FAILURE(session(*host));
    host.reset();

    pid_t pid = hostgatedPid();
    ASSERT_GT(pid, 0);
    const corvel::testing::SeenProcess daemon(pid);
    const std::string hostgatedLog = root.resolve("/private/var/logs/hostgated.log");
    const size_t before = readFile(hostgatedLog).size();
    ::kill(pid, SIGTERM);
    ASSERT_TRUE(waitUntil([&daemon] { return daemon.gone(); }, 20s));
    host = hostOnCable();
    ASSERT_TRUE(host);
    session(*host);
    EXPECT_NE(hostgatedPid(), pid);
    // The restarted daemon kept its pairing state.
    EXPECT_EQ(readFile(hostgatedLog).find("isWelkoDoneYet reported false", before), std::string::npos);
}

// The phone's settings service renames the device as a local application:
// a host finds the new name, and so does the restarted daemon, which takes
// the device facts' user-assigned name first.
TEST_F(HostgateE2ETest, ADeviceNameSetByAnApplicationIsKeptAcrossARestart) {
    const std::string name = "Robin\u2019s Wrist";
    {
        auto app = HostClient::connectUnix(root.resolve("/var/run/hostgated.socket"));
        ASSERT_TRUE(app);
        Value set = request("SetValue");
        set.set("Key", Value("DeviceName"));
        set.set("Value", Value(name));
        ASSERT_EQ(errorOf(app->request(set)), "") << logs();
    }
    ASSERT_EQ(cable("plug"), "plugged");
    auto nameOnCable = [&] {
        auto host = hostOnCable();
        if (!host) return std::string("no host");
        Value get = request("GetValue");
        get.set("Key", Value("DeviceName"));
        auto reply = host->request(get);
        return reply && reply->get("Value") ? reply->get("Value")->stringValue() : errorOf(reply);
    };
    EXPECT_EQ(nameOnCable(), name);

    pid_t pid = hostgatedPid();
    ASSERT_GT(pid, 0);
    const corvel::testing::SeenProcess daemon(pid);
    ::kill(pid, SIGTERM);
    ASSERT_TRUE(waitUntil([&daemon] { return daemon.gone(); }, 20s));
    EXPECT_EQ(nameOnCable(), name) << logs();
    EXPECT_NE(hostgatedPid(), pid);
    EXPECT_EQ(devicefacts::stringAnswer("UserAssignedDeviceName").value_or(""), name);
}

// In a session the host sets the time (claimed to clocksyncd, which steps
// the platform's clock) and the language (through prefsteward), then starts
// the installation service and speaks to it on the port it was given.
TEST_F(HostgateE2ETest, APairedHostSetsTheTimeAndLanguageAndStartsAService) {
    ASSERT_TRUE(prefs::setValue(corvel::testing::PrefstewardResponder::kGlobalDomain, "OvrinLanguages",
                                Value(Value::Array{Value("en"), Value("fr")})));
    std::unique_ptr<HostClient> host;
    ASSERT_NO_FATAL_FAILURE(hostInSession(host));

    const double ahead = 600;
    const double host1970 =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    Value set = request("SetValue");
    set.set("Key", Value("TimeIntervalSince1970"));
    set.set("Value", Value(host1970 + ahead));
    ASSERT_EQ(errorOf(host->request(set)), "") << logs();
    EXPECT_TRUE(waitUntil([&] { return std::fabs(clock::systemTimeOffsetNanoseconds() / 1e9 - ahead) < 5; }, 20s))
        << clock::systemTimeOffsetNanoseconds() << logs();

    set = request("SetValue");
    set.set("Domain", Value("com.ovrin.international"));
    set.set("Key", Value("Language"));
    set.set("Value", Value("fr"));
    ASSERT_EQ(errorOf(host->request(set)), "") << logs();
    EXPECT_EQ(prefs::copyValue(corvel::testing::PrefstewardResponder::kGlobalDomain, "OvrinLanguages"),
              Value(Value::Array{Value("fr"), Value("en")}));

    Value startService = request("StartService");
    startService.set("Service", Value("com.ovrin.mobile.installation_proxy"));
    auto reply = host->request(startService);
    ASSERT_EQ(errorOf(reply), "") << logs();
    EXPECT_FALSE(reply->contains("EnableServiceSSL"));
    auto service = HostClient::connectTCP("127.0.0.1", static_cast<int>(reply->get("Port")->intValue(0)));
    ASSERT_TRUE(service);
    service->setTimeout(20s);
    Value command = Value::dictionary();
    command.set("Command", Value("Frobnicate"));
    auto answer = service->request(command);
    ASSERT_TRUE(answer) << logs();
    EXPECT_EQ(answer->get("Error")->stringValue(), "UnknownCommand");
}

// The zone a host sets becomes clocksyncd's claim, which sets the device's
// zone: the host reads back its offset.
TEST_F(HostgateE2ETest, APairedHostSetsTheZoneAndReadsItBack) {
    std::unique_ptr<HostClient> host;
    ASSERT_NO_FATAL_FAILURE(hostInSession(host));

    Value set = request("SetValue");
    set.set("Key", Value("TimeZone"));
    set.set("Value", Value("Asia/Kolkata"));
    ASSERT_EQ(errorOf(host->request(set)), "") << logs();
    auto read = [&](const char *key) {
        Value get = request("GetValue");
        get.set("Key", Value(key));
        auto reply = host->request(get);
        return reply && reply->get("Value") ? *reply->get("Value") : Value();
    };
    // The offset is the device's zone as it stands, not the value kept.
    EXPECT_TRUE(waitUntil([&] { return read("TimeZoneOffsetFromUTC") == Value(19800.0); }, 20s))
        << read("TimeZoneOffsetFromUTC").description() << logs();
    EXPECT_EQ(read("TimeZone").description(), Value("Asia/Kolkata").description());
}

// With "ForceServiceSSL" set, a service started in a session gets the TLS
// material: the host speaks to it inside TLS, checked against the device's
// certificate; a host that speaks plain text to it is cut off unanswered.
TEST_F(HostgateE2ETest, AServiceStartedWithTLSSpeaksOnlyInsideIt) {
    ASSERT_TRUE(prefs::setValue("com.ovrin.mobile.hostgated", "ForceServiceSSL", Value(true)));
    std::unique_ptr<HostClient> host;
    ASSERT_NO_FATAL_FAILURE(hostInSession(host));

    Value command = Value::dictionary();
    command.set("Command", Value("Frobnicate"));
    for (bool inTLS : {true, false}) {
        SCOPED_TRACE(inTLS ? "inside TLS" : "in plain text");
        Value startService = request("StartService");
        startService.set("Service", Value("com.ovrin.mobile.installation_proxy"));
        auto reply = host->request(startService);
        ASSERT_EQ(errorOf(reply), "") << logs();
        ASSERT_TRUE(reply->get("EnableServiceSSL") && reply->get("EnableServiceSSL")->boolValue());
        auto service = HostClient::connectTCP("127.0.0.1", static_cast<int>(reply->get("Port")->intValue(0)));
        ASSERT_TRUE(service);
        service->setTimeout(20s);
        if (inTLS) {
            ASSERT_TRUE(service->startTLS(*identity)) << logs();
            auto answer = service->request(command);
            ASSERT_TRUE(answer) << logs();
            EXPECT_EQ(answer->get("Error")->stringValue(), "UnknownCommand");
        } else {
            ASSERT_TRUE(service->send(command));
            // What comes back, if anything, is TLS's alert, then the end.
            std::string back;
            char buffer[512];
            bool ended = false;
            while (!(ended = service->closedByPeer())) {
                ssize_t n = ::recv(service->socket(), buffer, sizeof buffer, MSG_DONTWAIT);
                if (n <= 0) break;
                back.append(buffer, static_cast<size_t>(n));
            }
            EXPECT_TRUE(ended) << logs();
            EXPECT_EQ(back.find("Command"), std::string::npos);
            EXPECT_TRUE(back.empty() || back[0] == '\x15') << int(back[0]);
        }
    }
}

// An image mounted while hostgated runs: a verified image's signed agent
// joins its table, announced as a new service, and a host in a session
// starts it: corvel-launchd runs it as a one-shot job which is handed the
// host's connection; an unverified image's agent is no service.
TEST_F(HostgateE2ETest, AMountedImagesAgentIsAnnouncedAndStartedForAHost) {
    std::unique_ptr<HostClient> host;
    ASSERT_NO_FATAL_FAILURE(hostInSession(host));

    // Each image carries the agent, signed by the root's signer.
    auto signer = codesign::developmentSigner();
    ASSERT_TRUE(signer);
    for (const char *image : {"/Developer", "/Unverified"}) {
        const std::string program = root.resolve(std::string(image) + "/usr/libexec/hostgate_e2e_agent");
        fs::create_directories(fs::path(program).parent_path());
        fs::copy_file(AGENT_PATH, program);
        codesign::SigningRequest signing;
        signing.identifier = "com.ovrin.e2e.agent";
        signing.identity = signer;
        Error error;
        ASSERT_TRUE(codesign::signCode(program, signing, &error)) << error.description();
        Value agent = Value::dictionary();
        agent.set("Label", Value(std::string("com.ovrin.e2e.agent") + (image[1] == 'U' ? ".unverified" : "")));
        agent.set("ProgramArguments", Value(Value::Array{Value("/usr/libexec/hostgate_e2e_agent")}));
        agent.set("UserName", Value("mobile"));
        const std::string folder = root.resolve(std::string(image) + "/Library/Hostgate/ServiceAgents");
        fs::create_directories(folder);
        ASSERT_TRUE(plist::writeFileAtomically(folder + "/agent.plist", agent, plist::Format::Xml));
    }
    ASSERT_TRUE(waitUntil([&] { return logs().find("Watching for mounted disk images.") != std::string::npos; }, 20s))
        << logs();
    int announced = -1;
    auto announcements = std::make_shared<std::atomic<int>>(0);
    ASSERT_EQ(notify::registerDispatch("com.ovrin.mobile.new_service_available", &announced,
                                       dispatch::Queue::createSerial("e2e.announced"),
                                       [announcements](int) { ++*announcements; }),
              notify::kStatusOK);
    ASSERT_EQ(volume::mountDiskImage("/dev/disk9", "/Unverified", false), 0);
    ASSERT_TRUE(waitUntil([&] { return *announcements == 1; }, 20s)) << logs();
    ASSERT_EQ(volume::mountDiskImage("/dev/disk8", "/Developer", true), 0);
    ASSERT_TRUE(waitUntil([&] { return *announcements == 2; }, 20s)) << logs();
    EXPECT_NE(logs().find("/Unverified is not a verified disk image"), std::string::npos);

    Value startService = request("StartService");
    startService.set("Service", Value("com.ovrin.e2e.agent.unverified"));
    EXPECT_EQ(errorOf(host->request(startService)), "InvalidService");
    startService.set("Service", Value("com.ovrin.e2e.agent"));
    auto reply = host->request(startService);
    ASSERT_EQ(errorOf(reply), "") << logs();
    auto service = HostClient::connectTCP("127.0.0.1", static_cast<int>(reply->get("Port")->intValue(0)));
    ASSERT_TRUE(service);
    service->setTimeout(20s);
    Value hello = Value::dictionary();
    hello.set("Hello", Value("agent"));
    auto answer = service->request(hello);
    ASSERT_TRUE(answer) << logs();
    const std::string job = answer->get("Agent")->stringValue();
    EXPECT_EQ(job.rfind("hostgate.", 0), 0u) << job;
    EXPECT_NE(job.find(".com.ovrin.e2e.agent"), std::string::npos) << job;
    EXPECT_EQ(*answer->get("Echo"), hello);
    EXPECT_EQ(answer->get("HostSideClientName")->stringValue(), "e2e-host");
    // Its one run ends with the host's connection, and the job with it.
    service.reset();
    EXPECT_TRUE(waitUntil([&] { return readFile(launcherLog).find("has run once; its job is done") != std::string::npos; },
                          20s))
        << logs();
    notify::cancel(announced);
}

TEST_F(HostgateE2ETest, NetworkAndLoopbackPeersAreClassified) {
    // 127.0.0.2 is not the loopback host: a network peer, refused while the
    // wireless switches are off.
    auto wifi = HostClient::connectTCP("127.0.0.1", port, "127.0.0.2");
    ASSERT_TRUE(wifi);
    wifi->setTimeout(10s);
    EXPECT_FALSE(wifi->request(request("QueryType")));
    // A loopback peer is the kernel's relay or the phone's proxy, nobody else.
    auto stranger = HostClient::connectTCP("127.0.0.1", port);
    ASSERT_TRUE(stranger);
    EXPECT_FALSE(stranger->request(request("QueryType")));
    writePolicy(true, true);
    auto proxy = HostClient::connectTCP("127.0.0.1", port);
    ASSERT_TRUE(proxy);
    auto reply = proxy->request(request("QueryType"));
    ASSERT_TRUE(reply) << logs();
    EXPECT_EQ(reply->get("Type")->stringValue(), "com.ovrin.mobile.hostgate");
    std::string log = readFile(root.resolve("/private/var/logs/hostgated.log"));
    EXPECT_NE(log.find("Killing the WiFi connection immediately."), std::string::npos);
    EXPECT_NE(log.find("Peer is unsafe."), std::string::npos);
}

// A second multiplexer started by hand beside the running one ends at once
// and leaves the cable as it was: the host still reaches the device.
TEST_F(HostgateE2ETest, ASecondMultiplexerStartedByHandLeavesTheCableWorking) {
    ASSERT_EQ(cable("plug"), "plugged");
    ChildProcess second = ChildProcess::start(std::string(CORVEL_BIN_DIR) + "/corvel-cablemuxd");
    auto status = second.wait(20s);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_EQ(cable("state"), "plugged");
    auto host = hostOnCable();
    ASSERT_TRUE(host) << logs();
    auto reply = host->request(request("QueryType"));
    ASSERT_TRUE(reply) << logs();
    EXPECT_EQ(reply->get("Type")->stringValue(), "com.ovrin.mobile.hostgate");
}

// A hostgated run by hand beside the launched one ends at once and takes
// none of its sockets: local clients, the published port and the host on
// the cable still reach the running one after it.
TEST_F(HostgateE2ETest, ASecondHostgatedStartedByHandLeavesTheRunningOnesSockets) {
    ASSERT_EQ(cable("plug"), "plugged");
    const std::string socketPath = root.resolve("/var/run/hostgated.socket");
    struct stat before{};
    ASSERT_EQ(::stat(socketPath.c_str(), &before), 0);
    const std::string secondLog = root.path() + "/second-hostgated.log";
    ChildProcess second = ChildProcess::startWithOutputIn(secondLog, std::string(CORVEL_BIN_DIR) + "/hostgated");
    auto status = second.wait(20s);
    if (!status) {
        second.signal(SIGTERM);
        status = second.wait(20s);
        ADD_FAILURE() << "the second hostgated kept running\n" << readFile(secondLog);
    }
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << *status << "\n" << readFile(secondLog);
    EXPECT_NE(readFile(secondLog).find("another hostgated"), std::string::npos) << readFile(secondLog);

    struct stat after{};
    ASSERT_EQ(::stat(socketPath.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(launch::publishedPort("MyIPv4Socket"), std::optional<int>(port));
    auto local = HostClient::connectUnix(socketPath);
    ASSERT_TRUE(local);
    local->setTimeout(20s);
    Value ask = request("IsHostTrusted");
    ask.set("Client", Value("com.example.app"));
    auto reply = local->request(ask);
    ASSERT_TRUE(reply) << logs();
    // No host is paired yet and the cable is plugged: the running one asks.
    EXPECT_EQ(errorOf(reply), "PairingDialogResponsePending");
    auto host = hostOnCable();
    ASSERT_TRUE(host);
    reply = host->request(request("QueryType"));
    ASSERT_TRUE(reply) << logs();
    EXPECT_EQ(reply->get("Type")->stringValue(), "com.ovrin.mobile.hostgate");
}

// A local application opens wireless pairing; a host on the network pairs
// with the code the device shows, seals its pair record in PairCU and gets
// the device's identifier back, then (in a new exchange) has the
// advertisements made again and finds the device's syncing type.
TEST_F(HostgateE2ETest, ANetworkHostPairsWithTheShownCodeAndFindsTheDevice) {
    Bytes devicePublicKey;
    {
        auto app = HostClient::connectUnix(root.resolve("/var/run/hostgated.socket"));
        ASSERT_TRUE(app);
        Value set = request("SetValue");
        set.set("Domain", Value("com.ovrin.mobile.wireless_hostgate"));
        set.set("Key", Value("InstanceName"));
        set.set("Value", Value("E2E Watch"));
        ASSERT_EQ(errorOf(app->request(set)), "") << logs();
        Value get = request("GetValue");
        get.set("Key", Value("DevicePublicKey"));
        auto key = app->request(get);
        ASSERT_TRUE(key && key->get("Value") && key->get("Value")->isData()) << logs();
        devicePublicKey = *key->get("Value")->asData();
        Value enable = request("EnableWirelessPairing");
        enable.set("Options", Value(true));
        ASSERT_EQ(errorOf(app->request(enable)), "") << logs();
    }
    identity = hostIdentityFor(std::string(devicePublicKey.begin(), devicePublicKey.end()));
    ASSERT_TRUE(identity);

    auto host = HostClient::connectTCP("127.0.0.1", port, "127.0.0.2");
    ASSERT_TRUE(host);
    host->setTimeout(20s);
    auto step = [&](const char *name, const Bytes &payload, bool restart = false) {
        Value r = request(name);
        r.set("Payload", Value(payload));
        if (restart) r.set("Flags", Value(true));
        auto reply = host->request(r);
        return reply ? *reply : Value::dictionary();
    };
    auto payloadOf = [](const Value &reply) {
        const Value *e = reply.get("ExtendedResponse");
        const Value *p = e ? e->get("Payload") : nullptr;
        return p && p->isData() ? *p->asData() : Bytes();
    };
    // The code is shown to the user as an alert while the exchange runs.
    auto shownCode = [&](const std::string &not_) {
        std::string code;
        waitUntil([&] {
            for (const auto &a : alert::shownAlerts())
                if (a.content.header == "Pairing Code" && a.content.message != not_) code = a.content.message;
            return !code.empty();
        }, 20s);
        return code;
    };
    auto exchange = [&](corvel::testing::HostWirelessPairing &wireless, bool restart, const std::string &oldCode) {
        Value reply = step("CUPairingCreate", *wireless.start(), restart);
        ASSERT_EQ(errorOf(reply), "") << logs();
        ASSERT_EQ(wireless.receive(payloadOf(reply), nullptr), corvel::testing::HostWirelessPairing::kNeedsPIN);
        std::string code = shownCode(oldCode);
        ASSERT_EQ(code.size(), 6u) << logs();
        reply = step("CUPairingVerify", *wireless.tryPIN(code == "123456" ? "654321" : "123456"));
        EXPECT_EQ(errorOf(reply), "EnterPinCode");
        reply = step("CUPairingVerify", *wireless.tryPIN(code));
        ASSERT_EQ(errorOf(reply), "") << logs();
        Bytes m5;
        ASSERT_EQ(wireless.receive(payloadOf(reply), &m5), corvel::testing::HostWirelessPairing::kSend);
        reply = step("CUPairingVerify", m5);
        ASSERT_EQ(errorOf(reply), "") << logs();
        EXPECT_EQ(reply.get("ExtendedResponse")->get("doSRPPair")->stringValue(), "succeed");
        ASSERT_TRUE(wireless.paired());
        lastCode = code;
    };

    corvel::testing::HostWirelessPairing first("e2e-host-peer");
    ASSERT_NO_FATAL_FAILURE(exchange(first, false, ""));
    Value inner = Value::dictionary();
    inner.set("PairRecord", identity->pairRecord(kHostID, "E2E-BUID"));
    Value pairCU = request("PairCU");
    pairCU.set("Payload", Value(*first.seal(inner)));
    auto reply = host->request(pairCU);
    ASSERT_EQ(errorOf(reply), "") << logs();
    auto sealedUDID = first.open(*reply->get("Payload")->asData());
    ASSERT_TRUE(sealedUDID);
    EXPECT_EQ(sealedUDID->get("UDID")->stringValue(), first.deviceInfo()->at("udid").stringValue());
    EXPECT_FALSE(sealedUDID->get("UDID")->stringValue().empty());

    // One sealed message each way per exchange: a new one for the next.
    corvel::testing::HostWirelessPairing second("e2e-host-peer");
    ASSERT_NO_FATAL_FAILURE(exchange(second, true, lastCode));
    Value resetAdverts = Value::dictionary();
    resetAdverts.set("Domain", Value("com.ovrin.mobile.wireless_hostgate"));
    resetAdverts.set("Key", Value("reset_adverts"));
    Value get = request("GetValueCU");
    get.set("Payload", Value(*second.seal(resetAdverts)));
    reply = host->request(get);
    ASSERT_EQ(errorOf(reply), "") << logs();
    auto answer = second.open(*reply->get("Payload")->asData());
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer->get("Value"), Value(true)) << logs();

    // The paired host comes back on a new connection through a verify
    // exchange with the keys of its pairing (no code), and reads the
    // device's identifier sealed under that exchange's key; a host the
    // device never paired with is refused.
    {
        auto again = HostClient::connectTCP("127.0.0.1", port, "127.0.0.2");
        ASSERT_TRUE(again);
        again->setTimeout(20s);
        auto verify = [&](corvel::testing::HostWirelessPairing &wireless) {
            auto m1 = wireless.start();
            if (!m1) return Value::dictionary();
            // Each exchange starts afresh on this connection.
            Value r = request("CUPairingVerify");
            r.set("Payload", Value(*m1));
            r.set("Flags", Value(true));
            auto answer = again->request(r);
            r.remove("Flags");
            Bytes m3;
            if (!answer || !errorOf(answer).empty() ||
                wireless.receive(payloadOf(*answer), &m3) != corvel::testing::HostWirelessPairing::kSend)
                return answer ? *answer : Value::dictionary();
            r.set("Payload", Value(m3));
            answer = again->request(r);
            return answer ? *answer : Value::dictionary();
        };
        corvel::testing::HostWirelessPairing stranger("e2e-other-host", crypto::SecretBytes(crypto::randomBytes(32)),
                                                      *second.devicePublicKey());
        Value refused = verify(stranger);
        EXPECT_EQ(errorOf(refused), "GeneralNetworkPairingError") << logs();

        corvel::testing::HostWirelessPairing back("e2e-host-peer", second.signingKey(), *second.devicePublicKey());
        Value verified = verify(back);
        ASSERT_EQ(errorOf(verified), "") << logs();
        EXPECT_EQ(verified.get("ExtendedResponse")->get("doSRPPair")->stringValue(), "succeed");
        ASSERT_TRUE(back.paired());
        Value udid = Value::dictionary();
        udid.set("Key", Value("UniqueDeviceID"));
        Value getUDID = request("GetValueCU");
        getUDID.set("Payload", Value(*back.seal(udid)));
        auto sealed = again->request(getUDID);
        ASSERT_EQ(errorOf(sealed), "") << logs();
        auto opened = back.open(*sealed->get("Payload")->asData());
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->get("Value")->stringValue(), sealedUDID->get("UDID")->stringValue());
    }

    std::vector<std::string> types;
    for (const Value &r : dnssd::browse().value_or(Value::Array{}))
        if (const Value *d = r.get(dnssd::kDescriptorKey)) {
            types.push_back(d->get("RegistrationType")->stringValue());
            EXPECT_EQ(d->get("Name")->stringValue(), "E2E Watch");
        }
    ASSERT_EQ(types.size(), 2u) << logs();
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types[0].rfind("_ovrin-mobdev2._tcp,", 0), 0u) << types[0];
    EXPECT_EQ(types[0].size(), std::string("_ovrin-mobdev2._tcp,").size() + 8);
    EXPECT_EQ(types[1], "_ovrin-pairable._tcp");

    // The Wi-Fi driver's entry, with a wake frame of the device's own.
    Bytes mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};  // the device's Wi-Fi address
    Bytes frame(116, 0);
    frame[6] = 0x0a, frame[12] = 0x08, frame[13] = 0x42;
    for (int i = 0; i < 16; ++i) std::copy(mac.begin(), mac.end(), frame.begin() + 20 + 6 * i);
    devreg::PublishSpec wlan;
    wlan.className = "OvrinBCMWLANCore";
    auto wakeParams = [&frame] {
        struct timespec ts {};
        ::clock_gettime(CLOCK_BOOTTIME, &ts);
        return Value(Value::Dictionary{
            {"IO80211InterfaceWoWWakeUpData", Value(frame)},
            {"IO80211InterfaceWoWWakeUpTimeStamp", Value(int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000)}});
    };
    wlan.properties["IO80211InterfaceWoWWakeUpParams"] = wakeParams();
    auto driver = devreg::PublishedEntry::publish(wlan, {});
    ASSERT_TRUE(driver);

    // Sleep withdraws the advertisements; the wake restores them.
    auto held = [] { return dnssd::browse().value_or(Value::Array{}).size(); };
    Value slept = devreg::control::requestSleep(false, 10);
    EXPECT_EQ(slept.get("status") ? slept.get("status")->intValue(-1) : -1, 0) << slept.description();
    EXPECT_TRUE(waitUntil([&] { return held() == 0; }, 20s)) << logs();
    // The frame woke the device just now.
    ASSERT_EQ(driver->updateProperties({{"IO80211InterfaceWoWWakeUpParams", wakeParams()}}), devreg::kIOReturnSuccess);
    devreg::control::requestWake();
    EXPECT_TRUE(waitUntil([&] { return held() == 2; }, 20s)) << logs();
    EXPECT_TRUE(waitUntil([&] { return logs().find("waker was: 0a:00:00:00:00:00") != std::string::npos; }, 20s))
        << logs();

    // The paired host opens a session over the network and reads the storage
    // controller's statistics; a size beyond 64 MiB is not believed.
    const Bytes exported = {1, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0};
    std::atomic<uint32_t> announced{static_cast<uint32_t>(exported.size())};
    devreg::PublishSpec nvme;
    nvme.className = "OvrinEmbeddedNVMeController";
    nvme.userClients[0] = {9};
    devreg::PublishedEntry::Handlers handlers;
    handlers.open = [](uint64_t, uint32_t, const devreg::EntryCaller &) { return devreg::kIOReturnSuccess; };
    handlers.call = [&](const devreg::UserClientCall &call, const devreg::EntryCaller &) {
        devreg::UserClientResult r;
        bool sizeAsked = call.structure.size() >= 6 && call.structure[4] == 1;
        if (sizeAsked) {
            uint32_t size = announced;
            r.structure.resize(sizeof size);
            std::memcpy(r.structure.data(), &size, sizeof size);
        } else {
            r.structure = exported;
        }
        return r;
    };
    auto controller = devreg::PublishedEntry::publish(nvme, handlers);
    ASSERT_TRUE(controller);
    Value start = request("StartSession");
    start.set("HostID", Value(kHostID));
    reply = host->request(start);
    ASSERT_EQ(errorOf(reply), "") << logs();
    ASSERT_TRUE(host->startTLS(*identity)) << logs();
    Value nand = request("GetValue");
    nand.set("Domain", Value("com.ovrin.disk_usage"));
    nand.set("Key", Value("NANDInfo"));
    reply = host->request(nand);
    ASSERT_EQ(errorOf(reply), "") << logs();
    EXPECT_EQ(*reply->get("Value"), Value(exported));
    announced = (64u << 20) + 1;
    EXPECT_EQ(errorOf(host->request(nand)), "MissingValue");
}

// The keychain as hostgated meets it at its first start: no key yet; the
// first delete of a key being made is held until the test lets it go.
class HeldKeychain {
  public:
    HeldKeychain() {
        listener_ = ipc::Listener::create(keychain::kServiceName, nullptr);
        if (!listener_) return;
        auto state = state_;
        listener_->setEventHandler([state](const ipc::ListenerEvent &event) {
            if (!event.peer) return;
            std::weak_ptr<ipc::Connection> weak = event.peer;
            event.peer->setEventHandler([state, weak](const Value &message) {
                auto peer = weak.lock();
                const Value *request = message.get("request");
                if (!peer || !request) return;
                Value reply = ipc::createReply(message);
                reply.set("status", Value(int64_t(request->stringValue() == "add" ? keychain::kStatusSuccess
                                                                                  : keychain::kStatusItemNotFound)));
                std::lock_guard lock(state->mutex);
                state->requests.push_back(request->stringValue());
                if (request->stringValue() == "delete" && state->hold && !state->heldOnce) {
                    state->heldOnce = true;
                    state->held = std::pair{peer, reply};
                    return;
                }
                peer->send(reply);
            });
            event.peer->activate();
        });
        listener_->activate();
    }
    ~HeldKeychain() {
        if (listener_) listener_->cancel();
        std::lock_guard lock(state_->mutex);
        state_->held.reset();
    }

    bool listening() const { return listener_ != nullptr; }
    void holdFirstDelete() {
        std::lock_guard lock(state_->mutex);
        state_->hold = true;
    }
    bool holding() const {
        std::lock_guard lock(state_->mutex);
        return state_->held.has_value();
    }
    void release() {
        std::lock_guard lock(state_->mutex);
        if (!state_->held) return;
        state_->held->first->send(state_->held->second);
        state_->held.reset();  // the connection holds the state: no cycle
    }
    size_t count(const std::string &request) const {
        std::lock_guard lock(state_->mutex);
        return size_t(std::count(state_->requests.begin(), state_->requests.end(), request));
    }

  private:
    struct State {
        mutable std::mutex mutex;
        bool hold = false, heldOnce = false;
        std::optional<std::pair<std::shared_ptr<ipc::Connection>, Value>> held;
        std::vector<std::string> requests;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<ipc::Listener> listener_;
};

// A stop (the launcher's SIGTERM at Ctrl-C) during the first start finds
// hostgated making its pairing key, seconds on a busy machine: the key is
// abandoned unstored and the process ends as stopped at once, with its value
// store written whole; the next start makes the key.
TEST(HostgateStop, AStopWhileThePairingKeyIsMadeEndsTheStartWithNothingStored) {
    TempRoot root;
    HeldKeychain keychain;
    ASSERT_TRUE(keychain.listening());
    keychain.holdFirstDelete();
    // No notification services: nothing outlives the test.
    const std::map<std::string, std::string> env{{launch::kEphemeralPortsVariable, "1"},
                                                 {"CORVEL_NOTIFYD", root.path() + "/absent"},
                                                 {"CORVEL_GLOBALNOTICED", root.path() + "/absent"}};
    const std::string program = std::string(CORVEL_BIN_DIR) + "/hostgated", log = root.path() + "/hostgated.log";
    auto first = ChildProcess::startWithOutputIn(log, program, {}, env);
    // The delete before the key is made: the start is at the key now.
    ASSERT_TRUE(waitUntil([&] { return keychain.holding(); }, 30s)) << readFile(log);
    first.signal(SIGTERM);
    ASSERT_TRUE(waitUntil([&] { return readFile(log).find("Asked to stop while starting") != std::string::npos; }))
        << readFile(log);
    keychain.release();
    auto status = first.wait(20s);
    ASSERT_TRUE(status) << readFile(log);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << readFile(log);
    EXPECT_NE(readFile(log).find("Stopped"), std::string::npos) << readFile(log);
    EXPECT_EQ(keychain.count("add"), 0u);
    auto store = plist::readFile(root.resolve("/private/var/root/Library/Hostgate/data_ark.plist"));
    EXPECT_TRUE(store && store->isDictionary());

    auto second = ChildProcess::startWithOutputIn(log, program, {}, env);
    EXPECT_TRUE(waitUntil([&] { return keychain.count("add") == 1; }, 60s)) << readFile(log);
    second.signal(SIGTERM);
    status = second.wait(20s);
    ASSERT_TRUE(status) << readFile(log);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << readFile(log);
}

// prefsteward answers no client without its entitlement, and the start asks
// it before anything else: a stop while the start waits for it ends the
// wait, and the process ends as stopped long before the exchange would give
// up, its value store written.
TEST(HostgateStop, AStopWhilePrefstewardDoesNotAnswerEndsTheStartAtOnce) {
    TempRoot root;
    corvel::testing::PrefstewardResponder prefsteward;
    ASSERT_TRUE(prefsteward.listening());
    const std::map<std::string, std::string> env{{launch::kEphemeralPortsVariable, "1"},
                                                 {"CORVEL_NOTIFYD", root.path() + "/absent"},
                                                 {"CORVEL_GLOBALNOTICED", root.path() + "/absent"}};
    const std::string log = root.path() + "/hostgated.log";
    auto daemon = ChildProcess::startWithOutputIn(log, std::string(CORVEL_BIN_DIR) + "/hostgated", {}, env);
    ASSERT_TRUE(waitUntil([&] { return prefsteward.requests() >= 1; }, 30s)) << readFile(log);
    daemon.signal(SIGTERM);
    // Well before the exchange's 30 s are up.
    auto status = daemon.wait(20s);
    ASSERT_TRUE(status) << readFile(log);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << readFile(log);
    EXPECT_NE(readFile(log).find("Asked to stop while starting"), std::string::npos) << readFile(log);
    EXPECT_NE(readFile(log).find("Stopped"), std::string::npos) << readFile(log);
    auto store = plist::readFile(root.resolve("/private/var/root/Library/Hostgate/data_ark.plist"));
    EXPECT_TRUE(store && store->isDictionary());
}

}  // namespace
