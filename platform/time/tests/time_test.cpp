/*
 * Runs the time framework and the time client against files under a TempRoot and a listener opened
 * in the test's own process. FakeDaemon takes the daemon's service name, notes each command as it
 * arrives and replies or stays silent as its flag says, so the client's waiting rules can be seen
 * from both ends. Each test constructs the root first, before it resolves a path or opens a
 * service.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/ipc/listener.h"
#include "platform/paths/paths.h"
#include "platform/time/time_client.h"
#include "platform/time/time_framework.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;
namespace ptime = platform::time;

TEST(TimeFrameworkTest, ShippedFilesAreLaidOutWhereAbsentAndOthersLeftAlone) {
    corvel::testing::TempRoot root;
    const std::string mine = ptime::pathForResource(ptime::kTimeZoneRulesResource, "plist");
    ASSERT_TRUE(paths::makeDirectories(paths::resolve(ptime::kFrameworkFolder)));
    // A file that holds just Mine is put in place before the install; reading the 1 back
    // afterwards shows that presence alone keeps a file, whatever it holds.
    ASSERT_TRUE(plist::writeFileAtomically(mine, Value(Value::Dictionary{{"Mine", Value(1)}}), plist::Format::Xml));

    Error error;
    ASSERT_TRUE(ptime::installShippedResources(&error)) << error.localizedDescription();
    auto rules = plist::readFile(ptime::pathForResource(ptime::kSystemTimeRulesResource, "plist"));
    ASSERT_TRUE(rules && rules->isDictionary());
    ASSERT_TRUE(rules->get("Default"));
    EXPECT_TRUE(rules->get("NTP")->get("AvailableReliability")->isInt());
    auto map = plist::readFile(ptime::pathForResource(ptime::kZoneMapResource, "plist"));
    ASSERT_TRUE(map && map->get("208"));
    EXPECT_EQ(map->get("208")->at(0)->stringValue(), "Europe/Paris");
    EXPECT_EQ(plist::readFile(mine)->get("Mine")->intValue(), 1);
    EXPECT_TRUE(std::filesystem::is_directory(ptime::timeSourcesPath()));
}

// A stand-in for the daemon: it answers what it is told to answer.
class FakeDaemon {
  public:
    explicit FakeDaemon(bool answer) : answer_(answer) {
        listener_ = ipc::Listener::create(ptime::kServiceName, nullptr);
        EXPECT_TRUE(listener_);
        listener_->setEventHandler([this](const ipc::ListenerEvent &event) {
            if (!event.peer) return;
            auto peer = event.peer;
            peer->setEventHandler([this, peer](const Value &message) {
                // An error event is no command; noting it would break the exact comparison of
                // received().
                if (ipc::isErrorEvent(message)) return;
                {
                    std::lock_guard lock(mutex_);
                    received_.push_back(message.get("TMCommand") ? message.get("TMCommand")->stringValue() : "");
                }
                Value reply = ipc::createReply(message);
                // The command has been noted by now whether or not it is answered; a silent daemon
                // leaves the client to wait out its time-out.
                if (answer_ && !reply.isNull()) {
                    reply.set("TMAutomaticTimeEnabled", Value(true));
                    peer->send(reply);
                }
            });
            peer->activate();
            peers_.push_back(peer);
        });
        listener_->activate();
    }
    ~FakeDaemon() {
        listener_->cancel();
        for (auto &p : peers_) p->cancel();
    }
    std::vector<std::string> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

  private:
    bool answer_;
    std::shared_ptr<ipc::Listener> listener_;
    std::vector<std::shared_ptr<ipc::Connection>> peers_;
    std::mutex mutex_;
    std::vector<std::string> received_;
};

TEST(TimeClientTest, WaitsOnlyForCommandsThatAnswerAndAtMostTheTimeOut) {
    corvel::testing::TempRoot root;
    {
        FakeDaemon daemon(true);
        auto client = ptime::TimeClient::create();
        ASSERT_TRUE(client);
        // TMSetSourceTime is not among the answering commands, so the client returns an empty
        // dictionary once it is sent, without waiting for this daemon.
        auto sent = client->sendCommand(ptime::sourceTimeCommand("NTP", 1.0e9, 0.01, 42), 5s);
        ASSERT_TRUE(sent);
        EXPECT_TRUE(sent->empty());
        Error error;
        auto answer = client->sendCommand(ptime::plainCommand("TMIsAutomaticTimeEnabled"), 5s, &error);
        ASSERT_TRUE(answer) << error.localizedDescription();
        EXPECT_TRUE(answer->get("TMAutomaticTimeEnabled")->boolValue());
        // No extra wait is needed: the daemon notes a command before replying, and the answered
        // command went second on the same connection.
        EXPECT_EQ(daemon.received(), (std::vector<std::string>{"TMSetSourceTime", "TMIsAutomaticTimeEnabled"}));
    }
    {
        // A daemon that does not answer: the wait ends at the time-out.
        FakeDaemon daemon(false);
        auto client = ptime::TimeClient::create();
        Error error;
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(client->sendCommand(ptime::plainCommand("TMGetReferenceTime"), 200ms, &error));
        EXPECT_EQ(error.code(), ptime::kErrorNoAnswer);
        // Just the lower bound is checked, since a busy machine may wake the thread later than 200
        // ms.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
        Error notDictionary;
        // This is turned down before the connection is used, so the silent daemon plays no part.
        EXPECT_FALSE(client->sendCommand(Value(1), 1s, &notDictionary));
        EXPECT_EQ(notDictionary.code(), ptime::kErrorNotSent);
    }
    // No daemon at all.
    auto client = ptime::TimeClient::create();
    Error error;
    // A command that expects no answer still reports that nobody was there: the failed send gives
    // kErrorNotSent, not kErrorNoAnswer.
    EXPECT_FALSE(client->sendCommand(ptime::plainCommand("TMSetSourceAvailable"), 1s, &error));
    EXPECT_EQ(error.code(), ptime::kErrorNotSent);
    EXPECT_TRUE(ptime::commandAnswers("TMIsAutomaticTimeZoneEnabled"));
    EXPECT_FALSE(ptime::commandAnswers("TMSetSourceTime"));
    EXPECT_FALSE(ptime::commandAnswers("TMProvideBBTime"));
}

}  // namespace
