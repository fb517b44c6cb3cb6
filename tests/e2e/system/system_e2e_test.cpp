// The running system as a user starts it: corvel-boot lays out a fresh data
// root from the deliverables and becomes corvel-launchd, which starts each
// daemon at load or on demand as its launch description says. An app
// registers a client port with accycarrierd and carries the bytes of the
// link library's own accessory-side peer; Ctrl-C stops it all.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <filesystem>

#include "accessory/link/tests/link_peer.h"
#include "platform/accauth/accauth.h"
#include "platform/alert/alert.h"
#include "platform/appregistry/app_registry.h"
#include "platform/trust/certificate.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/service_address.h"
#include "platform/ipc/entitlements.h"
#include "platform/notify/distributed.h"
#include "platform/shell/alternate_system_app.h"
#include "platform/value/plist.h"
#include "tests/support/accessory_rig.h"

namespace {

using platform::Bytes;
using platform::Value;
using accessory::test::LinkPeer;
using accessory::test::PeerConfig;
using corvel::testing::ChildProcess;
using corvel::testing::hex;
using corvel::testing::occurrences;
using corvel::testing::readFile;
using corvel::testing::SeenProcess;
using corvel::testing::unhex;
using corvel::testing::waitUntil;
using namespace std::chrono_literals;

// The launcher's lines of programs that did not end by themselves. A
// program started (again, or on demand) while the others wind down, or just
// before the Ctrl-C, may get its stop (the terminal's SIGINT or the
// launcher's SIGTERM) before it has set up to take one: that end is the one
// it was asked for.
std::vector<std::string> uncleanEnds(const std::string &text) {
    std::vector<std::string> restarted, unclean;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find("started <launch ");
        if (at != std::string::npos) {
            restarted.push_back(line.substr(at + 8, line.find(':', at) - at - 8));
            continue;
        }
        if (line.find("did not stop in time") != std::string::npos) unclean.push_back(line);
        const size_t by = line.find("ended by signal ");
        if (by == std::string::npos) continue;
        const std::string signal = line.substr(by + 16, line.find_first_not_of("0123456789", by + 16) - by - 16);
        bool askedFor = signal == "15" || signal == "2";
        bool wasRestarted = false;
        for (const std::string &job : restarted) wasRestarted |= line.find(job + ":") != std::string::npos;
        if (!askedFor || !wasRestarted) unclean.push_back(line);
    }
    return unclean;
}

// True once the process takes a stop signal (it catches, blocks or ignores
// SIGTERM) or is gone; until then a stop would end it by the signal. Every
// signal blocked is no sign: a thread being started blocks them all for a
// moment.
bool setUpForStop(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream status(proc + "/status");
    if (!status) return true;
    const uint64_t term = uint64_t{1} << (SIGTERM - 1);
    const uint64_t blockable = 0xFFFFFFFFull & ~(uint64_t{1} << (SIGKILL - 1)) & ~(uint64_t{1} << (SIGSTOP - 1));
    bool launcherCopy = false, ready = false;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Name:", 0) == 0) launcherCopy = line.find("corvel-launchd") != std::string::npos;
        for (const char *field : {"SigBlk:", "SigIgn:", "SigCgt:"}) {
            if (line.rfind(field, 0) != 0) continue;
            const uint64_t mask = std::stoull(line.substr(std::strlen(field)), nullptr, 16);
            const bool allBlocked = std::strcmp(field, "SigBlk:") == 0 && (mask & blockable) == blockable;
            ready |= (mask & term) != 0 && !allBlocked;
        }
        if (line.rfind("State:", 0) == 0 && line.find("zombie") != std::string::npos) return true;
    }
    return ready && !launcherCopy;  // a child not yet exec'd still has the launcher's handlers
}

class SystemEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log_ = root_.path() + "/system.log";
        // Its own session, so the test can press Ctrl-C on the whole group.
        boot_ = ChildProcess::start("/bin/sh", {"-c", "exec setsid \"$0\" --deliverables \"$1\" >\"$2\" 2>&1",
                                                CORVEL_BOOT_PATH, CORVEL_DELIVERABLES_DIR, log_});
        // The boot checks run before it, one after another: 16 s of a loaded
        // sanitized run went to them alone.
        ASSERT_TRUE(waitUntil([&] { return started("com.ovrin.accycarrierd") == 1; }, 60s))
            << linesOf({"corvel-launchd[", "corvel-accportsim[", "corvel-devregd[", "accycarrierd["});
        ASSERT_EQ(access(platform::ipc::serviceSocketPath("com.ovrin.accylinkd.nbx").c_str(), F_OK), 0);

        // The app stands beside the system: signing gives it its entitlements.
        const std::string policyPath = root_.resolve("/etc/corvel/entitlements.plist");
        auto policy = platform::plist::readFile(policyPath);
        ASSERT_TRUE(policy && policy->isDictionary());
        policy->set(CLIENT_APP_PATH, Value(Value::Dictionary{{"com.ovrin.accycarrierd.clientport", Value(true)},
                                                             {"com.ovrin.accysignd.signing-client", Value(true)}}));
        ASSERT_TRUE(platform::plist::writeFileAtomically(policyPath, *policy, platform::plist::Format::Xml));

        app_ = corvel::testing::ClientPortApp::start(root_);
    }

    void TearDown() override {
        if (HasFailure()) {
            std::cerr << "--- the system's log ---\n" << readFile(log_) << "\n";
            std::cerr << "--- the app's output ---\n" << app_.output() << "\n";
        }
        if (boot_.running()) ::kill(-boot_.pid(), SIGKILL);
    }

    std::string log() const { return readFile(log_); }
    // The log's lines from the given programs, first: the whole log is long,
    // and what a failed start shows is in these (TearDown prints it all).
    std::string linesOf(std::initializer_list<const char *> programs) const {
        std::istringstream in(log());
        std::string out;
        for (std::string line; std::getline(in, line);)
            for (const char *program : programs)
                if (line.find(program) != std::string::npos) {
                    out += line + "\n";
                    break;
                }
        return out;
    }
    // How often the launcher has started the program of the label.
    size_t started(const std::string &label) const { return occurrences(log(), "started <launch " + label + ":"); }
    // The pids the launcher has started the label's program as ("" for any), in order.
    std::vector<pid_t> startedPids(const std::string &label = "") const {
        std::vector<pid_t> pids;
        std::istringstream in(log());
        for (std::string l; std::getline(in, l);) {
            const size_t at = l.find("started <launch " + label);
            const size_t as = l.rfind("> as ");
            if (at != std::string::npos && as != std::string::npos && as > at)
                pids.push_back(std::stoi(l.substr(as + 5)));
        }
        return pids;
    }

    void app(const std::string &line) const { app_(line); }
    std::vector<std::string> appSaid(const std::string &prefix) const { return app_.said(prefix); }

    // An accessory on a new client port brings its link up; accylinkd says so.
    void bringUpLink(const std::string &uuid) {
        const size_t before = occurrences(log(), "Acp2Port-ClientPort link established");
        const size_t transmits = appSaid("transmit ").size();
        Bytes out;
        PeerConfig config;
        config.sendDetect = false;
        config.sessions = {{1, accessory::kAcp2ServiceTypeControl, 1, false}};
        LinkPeer accessory(config, [&](const Bytes &b) { out.insert(out.end(), b.begin(), b.end()); });
        accessory.start();
        ASSERT_FALSE(out.empty());
        app("register " + uuid);
        app("send " + uuid + " " + hex(out));
        app("await-transmit " + uuid);
        ASSERT_TRUE(waitUntil([&] { return appSaid("transmit ").size() > transmits; }, 30s));
        const std::string synAck = appSaid("transmit ")[transmits];
        ASSERT_NE(synAck, "none");
        out.clear();
        accessory.receive(unhex(synAck));
        ASSERT_TRUE(accessory.connected());
        ASSERT_FALSE(out.empty());
        app("send " + uuid + " " + hex(out));
        ASSERT_TRUE(waitUntil(
            [&] { return occurrences(log(), "Acp2Port-ClientPort link established") == before + 1; }, 20s));
    }

    // Ctrl-C: every process of the system ends cleanly, and its sockets go.
    void pressCtrlC() {
        // The heart-rate road comes up on its own (the sensor starts the HID
        // plug-in host, the plug-in the health daemon): stop it once it is up.
        ASSERT_TRUE(waitUntil(
            [&] { return log().find("a plug-in registered its physical endpoint") != std::string::npos; }, 30s));
        // A Ctrl-C reaches the launcher, which tells every program by SIGTERM;
        // wait until each is set up to take it.
        std::vector<pid_t> pids;
        std::map<pid_t, SeenProcess> processes;  // each as first seen, before its pid can be another's
        size_t logged = 0;
        for (size_t seen = SIZE_MAX; seen != pids.size();) {
            seen = pids.size();
            // A program started on demand from here on may not be set up by the Ctrl-C.
            logged = log().size();
            pids = startedPids();
            for (pid_t pid : pids) {
                processes.try_emplace(pid, pid);
                ASSERT_TRUE(waitUntil([&] { return setUpForStop(pid); })) << pid;
            }
        }
        ASSERT_EQ(::kill(-boot_.pid(), SIGINT), 0);
        auto status = boot_.wait(20s);
        ASSERT_TRUE(status) << log().substr(logged);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n"
                                                                     << log().substr(logged);
        for (const auto &entry : processes) {
            const SeenProcess &process = entry.second;
            EXPECT_TRUE(waitUntil([&] { return process.gone(); })) << process.pid();
        }
        const std::string text = log().substr(logged);
        EXPECT_TRUE(uncleanEnds(text).empty()) << text;
        EXPECT_NE(access(platform::ipc::serviceSocketPath("com.ovrin.accycarrierd.nbx").c_str(), F_OK), 0);
    }

    void quitApp() { app_.quit(); }

    corvel::testing::TempRoot root_;
    std::string log_;
    ChildProcess boot_;
    corvel::testing::ClientPortApp app_;
};

TEST_F(SystemEndToEndTest, AnAccessoryBringsItsLinkUpThroughTheDaemonsTheLauncherStarts) {
    const std::string text = log();
    // accycarrierd starts once the simulated port has published the
    // device's connector, which it takes at its start.
    EXPECT_NE(text.find("accycarrierd       on demand, kept alive  com.ovrin.accycarrierd.nbx"), std::string::npos);
    const size_t connector = text.find("Publishing the device's connector");
    ASSERT_NE(connector, std::string::npos);
    EXPECT_LT(connector, text.find("started <launch com.ovrin.accycarrierd:"));
    EXPECT_NE(text.find("accylinkd          on demand"), std::string::npos);
    EXPECT_NE(text.find("Stop: Ctrl-C"), std::string::npos);
    // The default device can host client ports.
    auto facts = platform::plist::readFile(root_.resolve("/etc/corvel/device-facts.plist"));
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->get("PlenarCapability")->asBool(), std::optional<bool>(true));
    // The data volume has the zone link's folder from the start, as a
    // device's does: an erase carries it over and makes the link there.
    EXPECT_TRUE(std::filesystem::is_directory(root_.resolve("/var/db/timezone")));
    EXPECT_EQ(started("com.ovrin.accylinkd"), 0u);  // nothing has asked for it yet

    bringUpLink("SYS-1");
    EXPECT_EQ(started("com.ovrin.accylinkd"), 1u);

    // accysignd is part of the system too, started by its first client; its
    // first start makes its RSA keys, long on a busy machine.
    app("sign");
    ASSERT_TRUE(waitUntil([&] { return !appSaid("signed ").empty(); }, 150s));
    EXPECT_EQ(appSaid("signed "), std::vector<std::string>{"1"});
    EXPECT_EQ(started("com.ovrin.accysignd"), 1u);

    // The asset daemon runs from the start, its activities with the scheduler.
    ASSERT_TRUE(waitUntil([&] { return started("com.ovrin.catalogfetchd") == 1; }, 20s));
    EXPECT_EQ(started("com.ovrin.corvel-activityd"), 1u);
    ASSERT_TRUE(waitUntil([&] { return log().find("scheduling update in") != std::string::npos; }, 20s));

    quitApp();
    pressCtrlC();
}

// The first run makes the accessory authority the system trusts, and the
// user alert service starts at the first alert.
TEST_F(SystemEndToEndTest, TheAccessoryAuthorityIsMadeAndTheAlertServiceStartsOnDemand) {
    // Daemons the others start on demand while the system comes up may take
    // Ctrl-C before their handlers are in place: stop a system that is up.
    bringUpLink("SYS-2");
    const std::string text = log();
    EXPECT_NE(text.find("Made the development accessory authority"), std::string::npos);
    EXPECT_NE(text.find("corvel-alertd      on demand"), std::string::npos);
    EXPECT_NE(text.find("accysignd          on demand"), std::string::npos);
    auto anchors = platform::trust::certificatesInFolder(root_.resolve(platform::accauth::kAccessoryAnchorsFolder));
    ASSERT_EQ(anchors.size(), 1u);
    EXPECT_TRUE(anchors[0]->isCertificateAuthority());

    // This test answers alerts as a person would with the service's tool.
    const std::string policyPath = root_.resolve("/etc/corvel/entitlements.plist");
    auto policy = platform::plist::readFile(policyPath);
    ASSERT_TRUE(policy && policy->isDictionary());
    policy->set(std::filesystem::read_symlink("/proc/self/exe").string(),
                Value(Value::Dictionary{{platform::alert::kPostEntitlement, Value(true)},
                                        {platform::alert::kRespondEntitlement, Value(true)}}));
    ASSERT_TRUE(platform::plist::writeFileAtomically(policyPath, *policy, platform::plist::Format::Xml));
    EXPECT_EQ(started("com.ovrin.corvel-alertd"), 0u);
    platform::alert::AlertContent content;
    content.header = "Hello";
    content.defaultButton = "OK";
    auto alert = platform::alert::UserAlert::post(content);
    ASSERT_TRUE(alert);
    EXPECT_TRUE(waitUntil([&] { return started("com.ovrin.corvel-alertd") == 1; }));
    ASSERT_TRUE(platform::alert::respond(alert->identifier(), platform::alert::kResponseDefault));
    EXPECT_EQ(alert->waitForResponse(), platform::alert::kResponseDefault);

    // Distributed notifications go through the relay the launcher starts.
    EXPECT_NE(text.find("globalnoticed      on demand"), std::string::npos);
    auto &center = platform::notify::DistributedCenter::defaultCenter();
    std::atomic<bool> heard{false};
    auto token = center.addObserver("com.ovrin.system-test.hello", nullptr,
                                    [&heard](const platform::notify::Notification &) { heard = true; });
    ASSERT_NE(token, 0u);
    ASSERT_TRUE(center.post("com.ovrin.system-test.hello"));
    EXPECT_TRUE(waitUntil([&] { return heard.load(); }, 20s));
    EXPECT_GE(started("com.ovrin.globalnoticed"), 1u);
    center.removeObserver(token);

    quitApp();
    pressCtrlC();
}

// accylinkd ends when it loses accycarrierd; the launcher starts
// accycarrierd again (it is kept alive) and accylinkd at the next request.
// Programs the launcher starts on demand end cleanly at Ctrl-C too: the
// terminal's SIGINT reaches them beside the launcher's own stop.
TEST_F(SystemEndToEndTest, ProgramsStartedOnDemandEndCleanlyAtCtrlC) {
    struct Case {
        const char *label, *service;
    };
    for (const Case &c : {Case{"com.ovrin.assetpulld", "com.ovrin.tiko.tikoassetpull"},
                          Case{"com.ovrin.blocklistmirror", "com.ovrin.communicationsfilter.blocklist"},
                          Case{"com.ovrin.avhostd", "com.ovrin.audio.AudioFileServer"},
                          Case{"com.ovrin.imbedrock.chatfetchagent", "com.ovrin.imbedrock.chatfetchagent"}}) {
        auto client = platform::ipc::Connection::createForService(c.service, nullptr);
        ASSERT_TRUE(client) << c.service;
        client->setEventHandler([](const Value &) {});
        client->activate();
        client->send(Value::dictionary());
        EXPECT_TRUE(waitUntil([&] { return started(c.label) == 1; }, 30s)) << c.label << "\n" << log();
        client->cancel();
    }
    // pairedrelayd: at the paired phone's first message on its relay service.
    ASSERT_TRUE(waitUntil([&] { return log().find("Paired with the wrist") != std::string::npos; }, 30s)) << log();
    const std::string phone = std::filesystem::path(CORVEL_BOOT_PATH).parent_path() / "corvel-phone-sim";
    auto send = ChildProcess::start(phone, {"ctl", "send", "service=com.ovrin.private.fusel.pairedrelayd", "kind=2",
                                            "body=hex:00"});
    auto sent = send.wait(30s);
    ASSERT_TRUE(sent && WIFEXITED(*sent) && WEXITSTATUS(*sent) == 0);
    EXPECT_TRUE(waitUntil([&] { return started("com.ovrin.pairedrelayd") == 1; }, 30s)) << log();

    quitApp();
    pressCtrlC();
}

// The shell starts the system's own alternate apps by their identifiers:
// corvel-boot installs their bundles in /Applications and the registry
// takes them in, each with the program it runs. A migration brings the
// monitor up while its plug-ins run and ends it; the unlock screen starts
// for its owner too.
TEST_F(SystemEndToEndTest, TheShellStartsTheSystemsAlternateAppsByTheirIdentifiers) {
    namespace reg = platform::appregistry;
    // Programs that ask a person (host pairing's trust prompt) find the
    // shell's app where the device has it.
    auto shellApp = platform::plist::readFile(root_.resolve("/System/Library/CoreServices/Whirlen.app/Info.plist"));
    ASSERT_TRUE(shellApp && shellApp->get("CFBundleIdentifier"));
    EXPECT_EQ(shellApp->get("CFBundleIdentifier")->stringValue(), "com.ovrin.Whirlen");
    for (const char *id : {"com.ovrin.DataMigrationMonitor", "com.ovrin.Gatedeck"}) {
        std::optional<reg::ApplicationRecord> record;
        ASSERT_TRUE(waitUntil([&] { return (record = reg::applicationForBundleID(id)).has_value(); }, 20s)) << id;
        EXPECT_EQ(record->bundleType, reg::kBundleTypeSystem) << id;
        EXPECT_TRUE(record->bundleFolder.starts_with("/Applications/")) << record->bundleFolder;
        EXPECT_EQ(access(record->executable.c_str(), X_OK), 0) << record->executable;
    }
    // The installed copy holds its deliverable's entitlements in its signature.
    auto gatedeckRecord = reg::applicationForBundleID("com.ovrin.Gatedeck");
    ASSERT_TRUE(gatedeckRecord);
    const Value::Dictionary held = platform::ipc::EntitlementPolicy::shared().entitlements(gatedeckRecord->executable);
    EXPECT_TRUE(held.count("com.ovrin.corvel-shelld.shutdown")) << Value(held).description();

    const std::string bin = std::filesystem::path(CORVEL_BOOT_PATH).parent_path();
    auto run = [&](const std::vector<std::string> &args) {
        auto tool = ChildProcess::startWithOutputIn(root_.path() + "/migrationctl.txt", bin + "/corvel-migrationctl", args);
        auto status = tool.wait(300s);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    };
    ASSERT_EQ(run({"update", "1A200"}), 0);
    ASSERT_EQ(run({"ask", "0", "checkNecessity=true"}), 0) << readFile(root_.path() + "/migrationctl.txt");
    EXPECT_NE(readFile(root_.path() + "/migrationctl.txt").find("<key>migrationResult</key>"), std::string::npos);
    EXPECT_TRUE(waitUntil([&] { return log().find("Launched com.ovrin.DataMigrationMonitor as") != std::string::npos; },
                          20s))
        << linesOf({"alternate-app", "upgradeshiftd["});
    EXPECT_TRUE(waitUntil([&] { return log().find("com.ovrin.DataMigrationMonitor ended (status 0)") != std::string::npos; },
                          20s));

    // The unlock screen, started as its owner (the migration daemon) does.
    const std::string policyPath = root_.resolve("/etc/corvel/entitlements.plist");
    auto policy = platform::plist::readFile(policyPath);
    ASSERT_TRUE(policy && policy->isDictionary());
    policy->set(std::filesystem::read_symlink("/proc/self/exe").string(),
                Value(Value::Dictionary{{platform::shell::kAlternateAppEntitlement, Value(true)}}));
    ASSERT_TRUE(platform::plist::writeFileAtomically(policyPath, *policy, platform::plist::Format::Xml));
    std::atomic<int> launched{0}, failed{0};
    auto gatedeck = platform::shell::AlternateSystemApp::createForBundleIdentifier("com.ovrin.Gatedeck");
    platform::shell::AlternateSystemApp::Delegate delegate;
    delegate.didLaunch = [&launched] { ++launched; };
    delegate.didFailToLaunch = [&failed](const platform::Error &) { ++failed; };
    gatedeck->setDelegate(delegate);
    gatedeck->activate();
    ASSERT_TRUE(waitUntil([&] { return launched > 0 || failed > 0; }, 20s));
    EXPECT_EQ(failed, 0) << linesOf({"alternate-app"});
    EXPECT_TRUE(waitUntil([&] { return log().find("Launched com.ovrin.Gatedeck as") != std::string::npos; }, 20s));
    gatedeck->terminate();
    gatedeck->setDelegate({});
    EXPECT_TRUE(waitUntil([&] { return log().find("com.ovrin.Gatedeck ended") != std::string::npos; }, 20s));
    gatedeck.reset();

    quitApp();
    pressCtrlC();
}

TEST_F(SystemEndToEndTest, LosingTheCarrierEndsAccylinkdAndTheLauncherBringsBothBack) {
    bringUpLink("SYS-1");
    const auto carrier = startedPids("com.ovrin.accycarrierd:");
    ASSERT_EQ(carrier.size(), 1u);
    ASSERT_EQ(::kill(carrier[0], SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return log().find("/accylinkd> exited with status 0") != std::string::npos; }, 20s));
    ASSERT_TRUE(waitUntil([&] { return started("com.ovrin.accycarrierd") == 2; }, 20s));

    bringUpLink("SYS-2");
    EXPECT_EQ(started("com.ovrin.accylinkd"), 2u);

    quitApp();
    pressCtrlC();
}

}  // namespace
