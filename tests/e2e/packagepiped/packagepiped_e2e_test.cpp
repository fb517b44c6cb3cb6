// packagepiped as hostgated starts it: the launcher holds its service, the
// test hands over one end of a host connection and, as the host, sends the
// setup message and a ZIP stream in 1 MiB chunks; the app in it is
// installed into the real corvel-appregistryd.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>

#include "platform/appregistry/app_registry.h"
#include "platform/devservices/devservices.h"
#include "platform/paths/paths.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/hostgate_host_client.h"
#include "tests/support/launched_system.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::dict;
using platform::Value;
namespace fs = std::filesystem;
namespace ds = platform::devservices;

// Runs packagepiped under a real launcher in a temporary root and talks to it as the connected
// host. SetUp writes the launch descriptions and the entitlement policy before it starts the
// launcher; each case then calls connect() and sends a setup dictionary, with raw bytes behind it
// where a payload is needed. Results are judged twice, by the reply dictionaries and by what is on
// disk under the root or in the app registry. The cases cover a streamed install, a path that
// leaves the media folder, and two hosts wanting one file.
class PackagepipedE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set before the launcher starts, since a child process gets a copy of the environment as
        // it stands at its start.
        setenv("CORVEL_NOTIFYD", (std::string(CORVEL_BIN_DIR) + "/corvel-notifyd").c_str(), 1);
        const std::string bin = CORVEL_BIN_DIR;
        ASSERT_TRUE(corvel::testing::installLaunchDescriptions(root_, CORVEL_DELIVERABLES_DIR,
                                                               {{"corvel-notifyd", bin + "/corvel-notifyd"},
                                                                {"packagepiped", bin + "/packagepiped"},
                                                                {"corvel-appregistryd", bin + "/corvel-appregistryd"}}));
        Value::Dictionary mine, piped;
        // The policy is keyed by canonical executable path: this test binary may hand over
        // connections, and packagepiped may install apps.
        mine[ds::kHostgateServiceHandoffEntitlement] = Value(true);
        piped[platform::appregistry::kInstallEntitlement] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{fs::canonical("/proc/self/exe").string(), mine},
                    {fs::canonical(std::string(CORVEL_BIN_DIR) + "/packagepiped").string(), piped}}));
        launcher_ = ChildProcess::start(LAUNCHD_PATH);
    }
    void TearDown() override {
        host_.reset();
        corvel::testing::stopLauncher(launcher_, 20s);
    }
    bool connect() {
        // A second call replaces host_ and so destroys the client it held; a case that needs two
        // hosts must move the first one out beforehand.
        host_ = corvel::testing::HostClient::handedTo("com.ovrin.packagepiped", 20s);
        if (host_) host_->setTimeout(30s);
        return host_ != nullptr;
    }
    // Declared first and so destroyed last, after the launcher and host members.
    corvel::testing::TempRoot root_;
    ChildProcess launcher_;
    std::unique_ptr<corvel::testing::HostClient> host_;
};

TEST_F(PackagepipedE2E, AZipStreamedInMegabyteChunksIsUnpackedAndInstalled) {
    // 2097157 bytes, five over two chunks. Random content hardly compresses, so the archive needs
    // at least three sends, and the fixed seed gives the same bytes on each run.
    std::string big(2 * 1048576 + 5, '\0');
    std::mt19937 random(44);
    for (auto &c : big) c = static_cast<char>(random());
    const std::string plist = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
                              "<string>com.example.streamed</string></dict></plist>";
    using corvel::testing::ArchiveEntry;
    const std::string archive = root_.path() + "/app.zip";
    ASSERT_TRUE(corvel::testing::writeArchive(archive, corvel::testing::ArchiveKind::kZip,
                                              {{"Payload/", "", ArchiveEntry::Kind::kDirectory},
                                               {"Payload/Streamed.app/", "", ArchiveEntry::Kind::kDirectory},
                                               {"Payload/Streamed.app/Info.plist", plist},
                                               {"Payload/Streamed.app/Data.bin", big}}));
    const std::string bytes = corvel::testing::readFile(archive);
    ASSERT_TRUE(connect());
    ASSERT_TRUE(host_->send(dict({{"MediaSubdir", Value("PublicStaging/Streamed")},
                                  {"InstallTransferredDirectory", Value(true)}})));
    // substr stops at the end of the archive, so the last chunk is just the remainder.
    for (size_t at = 0; at < bytes.size(); at += 1048576) {
        const std::string chunk = bytes.substr(at, 1048576);
        ASSERT_TRUE(host_->sendRaw(platform::Bytes(chunk.begin(), chunk.end())));
    }
    std::vector<Value> replies;
    // Progress replies are collected until a Status or Error arrives, or until receive() yields
    // nothing. An error or a silence after some progress then fails the comparison of the last
    // reply.
    while (auto reply = host_->receive()) {
        replies.push_back(*reply);
        if (reply->get("Status") || reply->get("Error")) break;
    }
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back(), dict({{"Status", Value("DataComplete")}}));
    EXPECT_TRUE(replies.front().get("InstallProgressDict")) << replies.front().description();
    EXPECT_EQ(corvel::testing::readFile(platform::paths::resolve("/var/mobile/Media/PublicStaging/Streamed/Payload/Streamed.app/Data.bin")),
              big);
    EXPECT_TRUE(platform::appregistry::applicationForBundleID("com.example.streamed"));
}

TEST_F(PackagepipedE2E, ADestinationClimbingOutIsRefused) {
    ASSERT_TRUE(connect());
    // Joined to /var/mobile/Media this would name /var/mobile/Evil, the path checked below. No
    // payload follows, so the setup message alone must bring the refusal.
    ASSERT_TRUE(host_->send(dict({{"MediaSubdir", Value("../Evil")}})));
    auto reply = host_->receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, dict({{"Error", Value("InvalidPath")}}));
    EXPECT_FALSE(fs::exists(platform::paths::resolve("/var/mobile/Evil")));
}

// Two hosts at one destination: the second is refused while the first is
// still sending, and the first's file lands whole.
TEST_F(PackagepipedE2E, ASecondHostAtADestinationBeingReceivedIsRefused) {
    const Value setupFirst = dict({{"MediaSubdir", Value("Files/one.bin")}, {"PassThroughFileWithLength", Value(int64_t{10})}});
    const Value setupSecond = dict({{"MediaSubdir", Value("Files/one.bin")}, {"PassThroughFileWithLength", Value(int64_t{3})}});
    const std::string file = platform::paths::resolve("/var/mobile/Media/Files/one.bin");
    ASSERT_TRUE(connect());
    // Keeps the first connection open while connect() fills host_ again.
    auto first = std::move(host_);
    ASSERT_TRUE(first->send(setupFirst));
    ASSERT_TRUE(first->sendRaw(platform::Bytes{'0', '1', '2', '3', '4'}));
    // Five bytes on disk show that the first transfer has begun before the second host asks. While
    // the file is missing, file_size sets ec and returns the largest value, so the wait goes on
    // instead of throwing.
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        std::error_code ec;
        return fs::file_size(file, ec) == 5;
    }, 20s));

    ASSERT_TRUE(connect());
    ASSERT_TRUE(host_->send(setupSecond));
    // Three bytes match the length the second setup announced, so the refusal can't come from a
    // short transfer.
    ASSERT_TRUE(host_->sendRaw(platform::Bytes{'a', 'b', 'c'}));
    auto refused = host_->receive();
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, dict({{"Error", Value("DestinationExists")}}));

    // 5 + 5 bytes reach the announced length of 10, and the completion reply follows with no end
    // marker sent.
    ASSERT_TRUE(first->sendRaw(platform::Bytes{'5', '6', '7', '8', '9'}));
    auto complete = first->receive();
    ASSERT_TRUE(complete);
    EXPECT_EQ(*complete, dict({{"Status", Value("DataComplete")}}));
    EXPECT_EQ(corvel::testing::readFile(file), "0123456789");
}

}  // namespace
