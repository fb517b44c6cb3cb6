// Registrations against the registration server in process, as programs
// set and withdraw them through the client calls; and against corvel-dnssdd,
// which keeps them while it is stopped and started again.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "platform/dnssd/dnssd.h"
#include "platform/dnssd/dnssd_server.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/service_address.h"
#include "tests/support/test_support.h"

namespace platform::dnssd {
namespace {

// Makes a new but equal dictionary for the same name, so a test can compare what the server holds
// with a second call.
Value descriptor(const char *name) {
    Value d = Value::dictionary();
    d.set("Name", Value(name));
    d.set("RegistrationType", Value("_corvel._tcp"));
    d.set("Port", Value(int64_t{7000}));
    return d;
}

// Runs the server inside the test process, so a test can look at server_->registrations() directly
// while it sets registrations through the client call.
class RegistrationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto listener = ipc::Listener::create(kServiceName, dispatch::Queue::createSerial("test.dnssd"));
        ASSERT_TRUE(listener);
        listener_ = listener;
        server_ = RegistrationServer::createWithListener(listener);
        // Activated last, when the server already has the listener and can answer the first
        // client.
        listener->activate();
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp, when there may be no server yet.
        if (server_) server_->end();
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<ipc::Listener> listener_;
    std::shared_ptr<RegistrationServer> server_;
};

TEST_F(RegistrationTest, ADescriptorThatIsNoDictionaryIsRefusedAndLeavesTheRegistration) {
    ASSERT_TRUE(setEvent(kRegistrationStream, "sync", descriptor("Wrist")));
    ASSERT_EQ(server_->registrations().size(), 1u);

    // A string, a number and an array. Null is no dictionary either, but it has a meaning of its
    // own, tried below.
    for (const Value &bad : {Value("Wrist"), Value(int64_t{1}), Value(Value::Array{})}) {
        Error error;
        EXPECT_FALSE(setEvent(kRegistrationStream, "sync", bad, &error)) << bad.description();
        EXPECT_FALSE(error.description().empty());
        ASSERT_EQ(server_->registrations().size(), 1u) << bad.description();
    }
    const Value::Array held = server_->registrations();
    ASSERT_EQ(held.size(), 1u);
    // The size alone would not show a refused value overwriting the descriptor held, so the
    // content is compared too.
    EXPECT_EQ(*held[0].get(kDescriptorKey), descriptor("Wrist"));

    // Null withdraws it.
    ASSERT_TRUE(setEvent(kRegistrationStream, "sync", Value()));
    EXPECT_TRUE(server_->registrations().empty());
}

// corvel-dnssdd as the launcher runs it: a program's registration is still
// there after the daemon stops and starts again, and a withdrawal too; a
// store that does not read is set aside and the daemon serves with none.
class RegistrationDaemonTest : public ::testing::Test {
  protected:
    // The fatal assertions here and in stop() return only from the helper, so the tests wrap the
    // calls in ASSERT_NO_FATAL_FAILURE to end there as well.
    void start() {
        daemon_ = corvel::testing::ChildProcess::startWithOutputIn(root_.path() + "/dnssdd.log", DNSSDD_PATH);
        // Waits for the socket to accept, since a process just started may not be listening yet;
        // if it never does, the daemon's log goes into the failure message.
        ASSERT_TRUE(corvel::testing::waitUntil(
            [&] { return corvel::testing::socketAccepting(ipc::serviceSocketPath(kServiceName)); }))
            << corvel::testing::readFile(root_.path() + "/dnssdd.log");
    }
    void stop() {
        daemon_.signal(SIGTERM);
        const auto status = daemon_.wait(std::chrono::seconds(30));
        ASSERT_TRUE(status);
        // A daemon killed by the signal fails here: it must handle SIGTERM and exit with 0.
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }
    // Lists what the daemon serves as event=name strings, such as "sync=Wrist". A function that
    // returns a value cannot use ASSERT, so a failed browse is recorded by EXPECT and gives an
    // empty list.
    std::vector<std::string> held() {
        std::vector<std::string> names;
        auto list = browse();
        EXPECT_TRUE(list);
        for (const Value &r : list.value_or(Value::Array{}))
            names.push_back(r.get(kEventKey)->stringValue() + "=" + r.get(kDescriptorKey)->get("Name")->stringValue());
        return names;
    }
    std::string store() const { return root_.resolve("/var/db/corvel-dnssdd/registrations.plist"); }

    corvel::testing::TempRoot root_;
    corvel::testing::ChildProcess daemon_;
};

TEST_F(RegistrationDaemonTest, RegistrationsOutlastARestartOfTheDaemon) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(setEvent(kRegistrationStream, "sync", descriptor("Wrist")));
    ASSERT_TRUE(setEvent(kRegistrationStream, "pair", descriptor("Pairing")));
    ASSERT_NO_FATAL_FAILURE(stop());

    ASSERT_NO_FATAL_FAILURE(start());
    // Order counts in this comparison: pair is expected first although sync was set first.
    EXPECT_EQ(held(), (std::vector<std::string>{"pair=Pairing", "sync=Wrist"}));
    ASSERT_TRUE(setEvent(kRegistrationStream, "pair", Value()));
    ASSERT_NO_FATAL_FAILURE(stop());

    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(held(), std::vector<std::string>{"sync=Wrist"});
    ASSERT_NO_FATAL_FAILURE(stop());
}

TEST_F(RegistrationDaemonTest, AStoreThatDoesNotReadIsSetAside) {
    std::filesystem::create_directories(std::filesystem::path(store()).parent_path());
    std::ofstream(store()) << "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><dict>";
    // The temporary stream above closes at the end of its statement, so the file is fully written
    // before the daemon starts.
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(held().empty());
    EXPECT_TRUE(std::filesystem::exists(store() + ".unreadable"));
    // Registering again shows that the store's path is usable once the damaged file is set aside.
    ASSERT_TRUE(setEvent(kRegistrationStream, "sync", descriptor("Wrist")));
    ASSERT_NO_FATAL_FAILURE(stop());
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(held(), std::vector<std::string>{"sync=Wrist"});
    ASSERT_NO_FATAL_FAILURE(stop());
    // Damaged again: the copy set aside the first time is kept beside the second.
    std::ofstream(store()) << "damaged again";
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(held().empty());
    ASSERT_NO_FATAL_FAILURE(stop());
    EXPECT_EQ(corvel::testing::readFile(store() + ".unreadable"), "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><dict>");
    EXPECT_EQ(corvel::testing::readFile(store() + ".unreadable.2"), "damaged again");
}

}  // namespace
}  // namespace platform::dnssd
