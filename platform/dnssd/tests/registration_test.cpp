// Registrations against the registration server in process, as programs
// set and withdraw them through the client calls.

#include <gtest/gtest.h>

#include "platform/dnssd/dnssd.h"
#include "platform/dnssd/dnssd_server.h"
#include "platform/ipc/listener.h"
#include "tests/support/test_support.h"

namespace platform::dnssd {
namespace {

class RegistrationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto listener = ipc::Listener::create(kServiceName, dispatch::Queue::createSerial("test.dnssd"));
        ASSERT_TRUE(listener);
        listener_ = listener;
        server_ = RegistrationServer::createWithListener(listener);
        listener->activate();
    }
    void TearDown() override {
        if (server_) server_->end();
    }
    static Value descriptor(const char *name) {
        Value d = Value::dictionary();
        d.set("Name", Value(name));
        d.set("RegistrationType", Value("_corvel._tcp"));
        d.set("Port", Value(int64_t{7000}));
        return d;
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<ipc::Listener> listener_;
    std::shared_ptr<RegistrationServer> server_;
};

TEST_F(RegistrationTest, ADescriptorThatIsNoDictionaryIsRefusedAndLeavesTheRegistration) {
    ASSERT_TRUE(setEvent(kRegistrationStream, "sync", descriptor("Wrist")));
    ASSERT_EQ(server_->registrations().size(), 1u);

    for (const Value &bad : {Value("Wrist"), Value(int64_t{1}), Value(Value::Array{})}) {
        Error error;
        EXPECT_FALSE(setEvent(kRegistrationStream, "sync", bad, &error)) << bad.description();
        EXPECT_FALSE(error.description().empty());
        ASSERT_EQ(server_->registrations().size(), 1u) << bad.description();
    }
    const Value::Array held = server_->registrations();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(*held[0].get(kDescriptorKey), descriptor("Wrist"));

    // Null withdraws it.
    ASSERT_TRUE(setEvent(kRegistrationStream, "sync", Value()));
    EXPECT_TRUE(server_->registrations().empty());
}

}  // namespace
}  // namespace platform::dnssd
