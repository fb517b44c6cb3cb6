// consentd run as its service launcher runs it, spoken to as its clients do.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using corvel::testing::LoggedProcess;
using corvel::testing::TempRoot;
using platform::Value;

class Consentd : public ::testing::Test {
  protected:
    void TearDown() override {
        if (!HasFailure()) return;
        for (const std::string &name : started_)
            std::cerr << "--- " << name << "'s log ---\n" << corvel::testing::readFile(root_.path() + "/" + name + ".log") << "\n";
    }
    LoggedProcess start(const std::string &name) {
        LoggedProcess daemon = LoggedProcess::start(root_, name, CONSENTD_PATH);
        started_.push_back(name);
        EXPECT_TRUE(corvel::testing::waitUntil([&] { return daemon.logged("starting as: com.ovrin.consentd"); }));
        return daemon;
    }
    Value ask(Value::Dictionary message) {
        Value reply;
        // The service's socket appears a moment after the daemon has started;
        // a connection made before that is refused for good, so each try has its own.
        corvel::testing::waitUntil([&] {
            auto connection = platform::ipc::Connection::createForService("com.ovrin.consentd", nullptr);
            connection->setEventHandler([](const Value &) {});
            connection->activate();
            reply = connection->sendWithReplySync(Value(message), 10s);
            connection->cancel();
            return !platform::ipc::isErrorEvent(reply);
        });
        return reply;
    }
    TempRoot root_;
    std::vector<std::string> started_;
};

TEST_F(Consentd, AnswersItsServiceAndLeavesOnALanguageChange) {
    LoggedProcess daemon = start("consentd");
    Value reply = ask({{"function", "CNSAccessGetOverride"}, {"service", "kCNSServiceCamera"}});
    ASSERT_FALSE(platform::ipc::isErrorEvent(reply)) << reply.description();
    EXPECT_TRUE(reply.get("result") && reply.get("result")->boolValue());
    EXPECT_TRUE(std::filesystem::exists(root_.resolve("/var/mobile") + "/Library/CNS/CNS.db"));

    reply = ask({{"function", "CNSAccessCopyInformation"}, {"service", "kCNSServiceCamera"}});
    ASSERT_FALSE(platform::ipc::isErrorEvent(reply));
    EXPECT_FALSE(reply.get("clients"));
    EXPECT_TRUE(corvel::testing::waitUntil(
        [&] { return daemon.logged("Refusing CNSAccessCopyInformation from unprivileged client (pid "); }));

    ASSERT_EQ(platform::notify::post("com.ovrin.language.changed"), platform::notify::kStatusOK);
    auto status = daemon.process.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_TRUE(daemon.logged("Handling language change..."));
    EXPECT_TRUE(daemon.logged("...exiting when clean."));

    // The next process opens the same records.
    LoggedProcess again = start("consentd-again");
    reply = ask({{"function", "CNSAccessGetOverride"}, {"service", "kCNSServiceCamera"}});
    EXPECT_TRUE(reply.get("result") && reply.get("result")->boolValue());
    again.process.signal(SIGTERM);
    status = again.process.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_TRUE(again.logged("...exiting when clean."));
}

// A store that is no database is removed and shut for the process that
// found it: that process ends by itself, and the next one (the launcher
// starts it at the next request) begins a new store and answers from it.
TEST_F(Consentd, ADamagedStoreEndsTheDaemonAndTheNextBeginsANewOne) {
    const std::string store = root_.resolve("/var/mobile") + "/Library/CNS/CNS.db";
    std::filesystem::create_directories(std::filesystem::path(store).parent_path());
    {
        std::ofstream out(store, std::ios::binary);
        for (int i = 0; i < 256; ++i) out << "not a database at all ";
    }
    LoggedProcess daemon = start("consentd");
    {
        // One request, answered or not: the daemon may have found the store
        // at its start already.
        auto connection = platform::ipc::Connection::createForService("com.ovrin.consentd", nullptr);
        connection->setEventHandler([](const Value &) {});
        connection->activate();
        connection->sendWithReplySync(Value(Value::Dictionary{{"function", "CNSAccessGetOverride"},
                                                              {"service", "kCNSServiceCamera"}}),
                                      10s);
        connection->cancel();
    }
    auto status = daemon.process.wait(10s);
    ASSERT_TRUE(status) << "the daemon stays up with its store shut";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_TRUE(daemon.logged("...exiting when clean."));

    LoggedProcess again = start("consentd-again");
    const Value reply = ask({{"function", "CNSAccessGetOverride"}, {"service", "kCNSServiceCamera"}});
    EXPECT_TRUE(reply.get("result") && reply.get("result")->boolValue()) << reply.description();
    EXPECT_TRUE(std::filesystem::exists(store));
    again.process.signal(SIGTERM);
    EXPECT_TRUE(again.process.wait(10s));
}

}  // namespace
