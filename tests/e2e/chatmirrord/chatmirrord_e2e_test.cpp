// chatmirrord between the simulated phone and the keychain: corvel-relayd,
// corvel-phone-sim and corvel-launchd as processes, the daemon started by
// the launcher at the phone's first message; the keychain is served in the
// test's process, where the recipient-name digests read the salt.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "messaging/mirror/tiko_messages_proto.h"
#include "messaging/mirror/xk_rly_service.h"
#include "messaging/mirror/xk_tiko_cryptographer.h"
#include "messaging/mirror/xk_tiko_messages_daemon.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/tests/test_keychain.h"
#include "platform/paths/paths.h"
#include "platform/relay/relay_constants.h"
#include "platform/value/plist.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/launched_system.h"
#include "tests/support/phone_simulator.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;

namespace {

Value storedSalt() {
    auto query = messaging::TikoDeviceSaltAttributes();
    query[keychain::kReturnData] = true;
    Value result;
    keychain::copyMatching(query, &result);
    return result;
}

Bytes saltMessage(Bytes salt) {
    messaging::TikoMessagesProtoSyncDeviceSalt message;
    message.setDeviceSalt(std::move(salt));
    return message.data();
}

class ChatmirrordE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        auto policy = corvel::testing::phoneSimulatorEntitlements(PHONE_SIM_PATH);
        auto &self = policy[fs::canonical("/proc/self/exe").string()];
        self[relay::kTRRegistryEntitlement] = Value(true);
        self[relay::kTRPairingEntitlement] = Value(true);
        self[keychain::kAccessGroupsEntitlement] = Value::Array{Value(messaging::kTikoDeviceSaltAccessGroup)};
        auto daemon = plist::readFile(CHATMIRRORD_ENTITLEMENTS);
        ASSERT_TRUE(daemon && daemon->asDictionary());
        policy[fs::canonical(CHATMIRRORD_PATH).string()] = *daemon->asDictionary();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, policy));
        keychain = std::make_unique<keychain::testing::TestKeychain>(root);
        ASSERT_TRUE(*keychain);

        ASSERT_TRUE(paired.start(root, RELAYD_PATH, PHONE_SIM_PATH));
        ASSERT_TRUE(corvel::testing::installLaunchDescription(root, "chatmirrord", CHATMIRRORD_LAUNCH_PLIST,
                                                              CHATMIRRORD_PATH));
        launcherLog = root.path() + "/launcher.log";
        launcher = ChildProcess::startWithOutputIn(launcherLog, LAUNCHD_PATH);
        // The launcher watches both services' launch events once it is up.
        ASSERT_TRUE(waitUntil(
            [&] {
                return readFile(launcherLog).find(std::string("watching the launch event ") +
                                                  relay::RLYLaunchEventNameForService(
                                                      messaging::kXKTikoClassCServiceName)) != std::string::npos;
            },
            30s))
            << readFile(launcherLog);
    }

    void TearDown() override {
        corvel::testing::stopLauncher(launcher);
        paired.stop();
        keychain.reset();
    }

    bool logged(const std::string &what, size_t times = 1) {
        return waitUntil(
            [&] {
                const std::string text = readFile(launcherLog);
                size_t n = 0;
                for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
                return n >= times;
            },
            30s);
    }

    // A root of its own per case: the relay and the phone keep their
    // pairing and messages in it.
    corvel::testing::TempRoot root;
    corvel::testing::PairedPhone paired;
    std::unique_ptr<keychain::testing::TestKeychain> keychain;
    ChildProcess launcher;
    std::string launcherLog;
};

TEST_F(ChatmirrordE2ETest, PhoneSetsTheSaltInstallsAndRemovesTheModel) {
    // The first salt starts the daemon and is added; the digests read it.
    ASSERT_TRUE(paired.phone->send(messaging::kXKTikoClassAServiceName, 0, 0, saltMessage({7, 7, 7})));
    ASSERT_TRUE(waitUntil([] { return storedSalt() == Value(Bytes{7, 7, 7}); }, 30s)) << readFile(launcherLog);
    EXPECT_TRUE(logged("Successfully saved deviceSalt"));
    messaging::XKTikoCryptographer crypto;
    EXPECT_EQ(crypto.stringDigestForName("+15551230000"),
              messaging::TikoSaltedDigest("+15551230000", Bytes{7, 7, 7}));

    ASSERT_TRUE(paired.phone->send(messaging::kXKTikoClassAServiceName, 0, 0, saltMessage({8})));
    ASSERT_TRUE(logged("Successfully updated deviceSalt"));
    EXPECT_EQ(storedSalt(), Value(Bytes{8}));

    // A salt message cut short (its field claims five bytes, one came)
    // leaves the stored salt as it was.
    ASSERT_TRUE(paired.phone->send(messaging::kXKTikoClassAServiceName, 0, 0, Bytes{0x0a, 0x05, 0x01}));
    ASSERT_TRUE(logged("Dropped a device salt that does not decode")) << readFile(launcherLog);
    EXPECT_EQ(storedSalt(), Value(Bytes{8}));

    // The model archive, as a resource on the class-C service.
    const std::string archive = root.path() + "/model.zip";
    ASSERT_TRUE(corvel::testing::writeArchive(archive, corvel::testing::ArchiveKind::kZip,
                                              {{"Quillory/lexicon.dat", "words"}}));
    const std::string body = readFile(archive);
    ASSERT_TRUE(paired.phone->send(messaging::kXKTikoClassCServiceName, 3, 0, Bytes(body.begin(), body.end())));
    const std::string model = messaging::XKTikoMessagesDaemon::quilloryFolder();
    ASSERT_TRUE(waitUntil([&] { return readFile(model + "/lexicon.dat") == "words"; }, 30s))
        << readFile(launcherLog);

    // Each service takes only its own type: a salt on class C and a
    // removal on class A do nothing; the removal on class C, sent after
    // the stray salt on that service, removes the model.
    ASSERT_TRUE(paired.phone->send(messaging::kXKTikoClassAServiceName, 0, 3, {}));
    ASSERT_TRUE(paired.phone->send(messaging::kXKTikoClassCServiceName, 0, 0, saltMessage({9})));
    ASSERT_TRUE(paired.phone->send(messaging::kXKTikoClassCServiceName, 0, 3, {}));
    ASSERT_TRUE(logged("Removed Quillory data")) << readFile(launcherLog);
    EXPECT_FALSE(fs::exists(model));
    EXPECT_EQ(readFile(launcherLog).find("No Quillory data"), std::string::npos);
    EXPECT_EQ(storedSalt(), Value(Bytes{8}));
}


// A chatmirrord killed while it unpacked a model left its unpacking folder
// (up to a whole unpacked model): the daemon the next archive starts removes
// it as it unpacks that one.
TEST_F(ChatmirrordE2ETest, TheUnpackingFolderAKilledDaemonLeftGoesWithTheNextModel) {
    const std::string left = root.resolve("/var/mobile/tmp/Quillory.k1LLed");
    fs::create_directories(left + "/Quillory");
    ASSERT_TRUE(paths::writeFileWhole(left + "/Quillory/lexicon.dat", std::string(1 << 20, 'x')));

    const std::string archive = root.path() + "/model.zip";
    ASSERT_TRUE(corvel::testing::writeArchive(archive, corvel::testing::ArchiveKind::kZip,
                                              {{"Quillory/lexicon.dat", "words"}}));
    const std::string body = readFile(archive);
    ASSERT_TRUE(paired.phone->send(messaging::kXKTikoClassCServiceName, 3, 0, Bytes(body.begin(), body.end())));
    ASSERT_TRUE(logged("Quillory model updated")) << readFile(launcherLog);
    EXPECT_EQ(readFile(messaging::XKTikoMessagesDaemon::quilloryFolder() + "/lexicon.dat"), "words");
    EXPECT_FALSE(fs::exists(left)) << readFile(launcherLog);
    EXPECT_TRUE(fs::is_empty(root.resolve("/var/mobile/tmp")));
}

}  // namespace
