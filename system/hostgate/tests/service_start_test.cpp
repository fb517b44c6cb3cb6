// StartService as hosts meet it: the table's rules by connection type and
// session, instance limits released when a host's connection ends, and the
// connection made on the returned port handed to the service with its
// check-in information.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include "system/hostgate/service_ark.h"
#include "system/hostgate/tests/hostgate_fixture.h"

namespace sys::testing {
namespace {

struct HandedOver {
    std::string service;
    Value info;
};

class ServiceStart : public HostgateTest {
  protected:
    std::shared_ptr<service_ark> ark = service_ark_load();
    std::atomic<bool> unlocked{true};
    std::mutex handedLock;
    std::vector<HandedOver> handed;

    void SetUp() override {
        HostgateTest::SetUp();
        service_start_environment env;
        env.unlockedSinceBoot = [this] { return unlocked.load(); };
        env.handOver = [this](const std::string &service, int socket, const Value &info) {
            {
                std::lock_guard lock(handedLock);
                handed.push_back({service, info});
            }
            return ::write(socket, "hi", 2) == 2;
        };
        env.acceptTimeoutMs = 3000;
        service_start_set_environment(env);
    }
    void TearDown() override {
        service_start_set_environment({});
        HostgateTest::TearDown();
    }

    std::unique_ptr<Session> open(int type, bool session) {
        auto s = startSession(type);
        s->ctx->serviceTable = &ark;
        if (session) {
            s->ctx->sessionID = "00000000-0000-4000-8000-00000000000B";
            s->ctx->pairRecord = SharedIdentity::get().host->pairRecord("00000000-0000-4000-8000-000000000001", "BUID-1");
        }
        return s;
    }

    static Value startRequest(const std::string &service) {
        Value r = request("StartService");
        r.set("Service", Value(service));
        r.set("Label", Value("test-host"));
        return r;
    }

    static int connectTo(int64_t port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    size_t handedCount() {
        std::lock_guard lock(handedLock);
        return handed.size();
    }
};

TEST_F(ServiceStart, TheTablesRules) {
    struct Case {
        const char *service;
        int type;
        bool session, unlockedSinceBoot;
        const char *error;
    } cases[] = {
        {"com.ovrin.syslog_relay", CONN_TYPE_PROXY, true, true, ""},
        {"com.ovrin.dirport", CONN_TYPE_PROXY, true, true, "ServiceProhibited"},
        {"com.ovrin.dirport", CONN_TYPE_USB, true, true, ""},
        {"com.ovrin.mobile.installation_proxy", CONN_TYPE_WIFI, true, true, "ServiceProhibited"},
        {"com.ovrin.mobile.installation_proxy", CONN_TYPE_WIFI, false, true, "SessionInactive"},
        {"com.ovrin.mobile.installation_proxy", CONN_TYPE_USB, false, true, "SessionInactive"},
        {"com.ovrin.mobile.insecure_notification_proxy", CONN_TYPE_USB, false, true, ""},
        {"com.ovrin.mobile.insecure_notification_proxy", CONN_TYPE_USB, false, false, "PasswordProtected"},
        {"com.ovrin.mobile.insecure_notification_proxy", CONN_TYPE_WIFI, false, true, "SessionInactive"},
        {"com.example.no_such_service", CONN_TYPE_USB, true, true, "InvalidService"},
        {"com.ovrin.mobile.diagnostics_relay", CONN_TYPE_USB, true, true, "InvalidService"},
    };
    for (const Case &c : cases) {
        unlocked = c.unlockedSinceBoot;
        auto s = open(c.type, c.session);
        auto reply = s->host->request(startRequest(c.service));
        ASSERT_TRUE(reply) << c.service;
        EXPECT_EQ(errorOf(*reply), c.error) << c.service << " type " << c.type << " session " << c.session;
        if (!*c.error) {
            EXPECT_GT(reply->get("Port")->intValue(0), 0);
            EXPECT_EQ(reply->get("Service")->stringValue(), c.service);
            EXPECT_FALSE(reply->contains("EnableServiceSSL"));
        }
    }
    Value noService = request("StartService");
    auto s = open(CONN_TYPE_USB, true);
    auto reply = s->host->request(noService);
    ASSERT_TRUE(reply);
    EXPECT_EQ(errorOf(*reply), "MissingService");
}

TEST_F(ServiceStart, FiveHouseArrestsThenTheLimitUntilOneEnds) {
    auto s = open(CONN_TYPE_USB, true);
    std::vector<int64_t> ports;
    for (int i = 0; i < 5; ++i) {
        auto reply = s->host->request(startRequest("com.ovrin.mobile.house_arrest"));
        ASSERT_TRUE(reply);
        ASSERT_EQ(errorOf(*reply), "") << i;
        ports.push_back(reply->get("Port")->intValue(0));
    }
    auto reply = s->host->request(startRequest("com.ovrin.mobile.house_arrest"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(errorOf(*reply), "ServiceLimit");

    int fd = connectTo(ports[0]);
    ASSERT_GE(fd, 0);
    char buf[2] = {};
    ASSERT_EQ(::read(fd, buf, 2), 2);  // the service has it
    EXPECT_EQ(service_ark_instance_count(ark.get(), "com.ovrin.mobile.house_arrest"), 5);
    ::close(fd);
    ASSERT_TRUE(waitFor([&] { return service_ark_instance_count(ark.get(), "com.ovrin.mobile.house_arrest") == 4; }));
    reply = s->host->request(startRequest("com.ovrin.mobile.house_arrest"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(errorOf(*reply), "");
}

TEST_F(ServiceStart, TheServiceGetsTheHostsConnectionAndItsCheckIn) {
    auto s = open(CONN_TYPE_USB, true);
    auto reply = s->host->request(startRequest("com.ovrin.os_trace_relay"));
    ASSERT_TRUE(reply);
    ASSERT_EQ(errorOf(*reply), "");
    int fd = connectTo(reply->get("Port")->intValue(0));
    ASSERT_GE(fd, 0);
    char buf[2] = {};
    EXPECT_EQ(::read(fd, buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "hi");
    ::close(fd);
    ASSERT_EQ(handedCount(), 1u);
    std::lock_guard lock(handedLock);
    EXPECT_EQ(handed[0].service, "com.ovrin.os_trace_relay");
    const Value &info = handed[0].info;
    EXPECT_EQ(info.get("HostID")->stringValue(), "00000000-0000-4000-8000-000000000001");
    EXPECT_EQ(info.get("HostSideClientName")->stringValue(), "test-host");
    EXPECT_EQ(*info.get("UseHostTracker"), Value(false));
    EXPECT_FALSE(info.contains("DevicePrivateKey"));
}

TEST_F(ServiceStart, TheTableTakesNoSecondEntryOfAName) {
    EXPECT_FALSE(service_ark_add_entry(ark.get(), "com.ovrin.syslog_relay", Value::dictionary()));
    Value entry = Value::dictionary();
    entry.set("Label", Value("com.example.agent"));
    EXPECT_TRUE(service_ark_add_entry(ark.get(), "com.example.agent", entry));
    EXPECT_TRUE(service_ark_copy_entry(ark.get(), "com.example.agent"));
}

}  // namespace
}  // namespace sys::testing
