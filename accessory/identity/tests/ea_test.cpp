// App-protocol clients, the manager's session rules, the status message,
// the family's identification check, and link-carried sessions moving bytes
// between an app's socket and the link.

#include <gtest/gtest.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "accessory/features/destination_sharing.h"
#include "accessory/identity/ea_client.h"
#include "accessory/identity/ea_manager.h"
#include "accessory/identity/ea_session.h"
#include "accessory/identity/ea_session_basic.h"
#include "accessory/identity/ea_session_high_speed.h"
#include "accessory/identity/ea_session_transport.h"
#include "accessory/identity/ea_usb_vendor_interfaces.h"
#include "platform/devreg/ea_interface.h"
#include "platform/devreg/usb_simulated.h"
#include "platform/devreg/server/daemon.h"
#include "accessory/identity/identification_info.h"
#include "accessory/identity/tests/identity_test_support.h"
#include "accessory/session/accessory_record_keys.h"
#include "accessory/session/msg_handler_table.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/appregistry/app_registry.h"
#include "platform/dispatch/clock.h"
#include "platform/log/log.h"
#include "platform/shell/shell_server.h"
#include "platform/notify/distributed.h"
#include "platform/prefs/prefs.h"
#include "accessory/session/preferences.h"
#include "platform/accessoryfw/accessory_framework.h"
#include "tests/support/sanitized.h"
#include "tests/support/test_support.h"
#include "tests/support/thread_starts.h"

namespace accessory {
namespace {

using corvel::testing::waitUntil;
using platform::Bytes;
using platform::Value;
using platform::dispatch::Queue;
using namespace std::chrono_literals;

// A connection with declared app protocols whose control session passes
// its gates; it records control messages and app-protocol payloads, and
// hands payloads back (acknowledges them) only when the test says so.
class EAConnection : public testing::StandInConnection {
  public:
    static std::shared_ptr<EAConnection> create(uint32_t id, int32_t portType, bool sendsStatus) {
        auto c = std::shared_ptr<EAConnection>(new EAConnection(id, portType, sendsStatus));
        c->control_ = Acp2Session::createWithConnectionSessionHandlerTable(c, 1, Acp2MsgHandlerTable());
        c->info_ = std::make_shared<Acp2IdentificationInfo>(c);
        return c;
    }
    void tearDown() {
        queue_->sync([] {});
        shuttingDown_ = true;
        if (info_) info_->shuttingDown();
        if (control_) control_->shuttingDown();
        std::lock_guard lock(mutex_);
        if (sharing_) sharing_->shuttingDown();
    }
    void declare(uint8_t id, const std::string &name, uint8_t matchAction = 1) {
        auto p = std::make_shared<Acp2SupportedEAProtocol>();
        p->setProtocolID(id);
        p->setProtocolName(name);
        p->setMatchAction(matchAction);
        info_->createEAProtocols()[id] = p;
    }
    size_t sentWithID(uint16_t id) {
        size_t n = 0;
        for (auto &m : sent()) n += m->getMsgID() == id;
        return n;
    }
    std::vector<Bytes> payloads() {
        std::lock_guard lock(mutex_);
        return payloads_;
    }
    size_t unacknowledged() {
        std::lock_guard lock(mutex_);
        return released_.size();
    }
    void acknowledgeAll() {
        std::vector<std::function<void()>> all;
        {
            std::lock_guard lock(mutex_);
            all.swap(released_);
        }
        for (auto &f : all) f();
    }
    bool autoAcknowledge = false;
    void setPort(int32_t type, uint64_t deviceID, std::optional<Bytes> mac = std::nullopt) {
        port_ = std::make_shared<testing::TestIdentityPort>(type, deviceID);
        port_->mac = std::move(mac);
    }
    // Runs the parameters of an identification message, as the wire carries
    // them, into the declaration.
    void load(const Acp2Message &built) {
        Bytes wire(built.getRawMsgLength());
        built.generateRawMsgBuffer(wire.data());
        Acp2Message m;
        uint16_t used = 0;
        ASSERT_EQ(m.parseMsgBuffer(0, wire.data(), static_cast<uint16_t>(wire.size()), &used), 0);
        for (const Acp2ParamChild &child : m.getParamArray())
            if (auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child)) {
                ASSERT_EQ(info_->processParam(**p), 0);
            }
    }
    std::shared_ptr<Acp2MsgDestinationSharing> MsgDestinationSharing() override {
        std::lock_guard lock(mutex_);
        if (!sharing_) sharing_ = Acp2MsgDestinationSharing::initWithConnection(shared_from_this());
        return sharing_;
    }
    void postNoAppForAccessoryAlertWithCallback(std::function<void(uint32_t)> callback) override {
        {
            std::lock_guard lock(mutex_);
            ++findAppAlerts_;
            if (!answersAtOnce) {
                findAppCallback_ = std::move(callback);
                return;
            }
        }
        callback(0);  // a user quicker than the daemon's own thread
    }
    std::atomic<bool> answersAtOnce{false};
    int findAppAlerts() {
        std::lock_guard lock(mutex_);
        return findAppAlerts_;
    }
    void answerFindApp(uint32_t response) {
        std::function<void(uint32_t)> callback;
        {
            std::lock_guard lock(mutex_);
            callback = std::exchange(findAppCallback_, nullptr);
        }
        ASSERT_TRUE(callback);
        callback(response);
    }

    int32_t identificationState() override { return kAcp2IdentStateIdentified; }
    int32_t authenticationState() override { return kAcp2AuthStatePassed; }
    bool isMessageSentByAccessory(uint16_t id) override { return id != kAcp2MsgEASessionStatusUpdate || sendsStatus_; }
    std::shared_ptr<Acp2IdentificationInfo> IdentificationInfo() override { return info_; }
    uint32_t ConnectionID() const override { return id_; }
    std::shared_ptr<Acp2Port> port() const override { return port_; }
    uint32_t MaxSendPayloadSize() override { return 66; }
    void SendEASessionPayload(Bytes payload, std::function<void()> released) override {
        {
            std::lock_guard lock(mutex_);
            payloads_.push_back(std::move(payload));
            if (!autoAcknowledge) {
                released_.push_back(std::move(released));
                return;
            }
        }
        released();
    }

  private:
    EAConnection(uint32_t id, int32_t portType, bool sendsStatus)
        : id_(id), sendsStatus_(sendsStatus), port_(std::make_shared<testing::TestIdentityPort>(portType)) {}
    uint32_t id_;
    bool sendsStatus_;
    std::shared_ptr<testing::TestIdentityPort> port_;
    std::shared_ptr<Acp2IdentificationInfo> info_;
    std::vector<Bytes> payloads_;
    std::vector<std::function<void()>> released_;
    int findAppAlerts_ = 0;
    std::function<void(uint32_t)> findAppCallback_;
    std::shared_ptr<Acp2MsgDestinationSharing> sharing_;
};

// A session kind without sockets, for the manager's rules.
class PlainSession : public Acp2EASession {
  public:
    PlainSession(std::shared_ptr<ACPEAClient> client, std::shared_ptr<Acp2Connection> connection, uint8_t protocol)
        : Acp2EASession(std::move(client), std::move(connection), protocol) {}
};

class EATest : public ::testing::Test {
  protected:
    void SetUp() override {
        manager().removeAllClients();
        ACPApplicationStateMonitor::setLookup([this](const std::string &bundle) {
            std::lock_guard lock(statesMutex_);
            auto it = states_.find(bundle);
            return it == states_.end() ? ACPApplicationInfo{} : it->second;
        });
    }
    void TearDown() override {
        manager()._reset();
        manager()._setBasicSessionFactory(nullptr);
        ACPApplicationStateMonitor::setLookup(nullptr);
        for (auto &c : connections_) c->tearDown();
    }
    static Acp2EAManager &manager() { return Acp2EAManager::sharedManager(); }
    void setState(const std::string &bundle, uint32_t state, int32_t pid = 0) {
        std::lock_guard lock(statesMutex_);
        states_[bundle] = {state, pid, bundle};
    }
    std::shared_ptr<EAConnection> accessory(bool sendsStatus = false, int32_t portType = kAcp2PortTypeUSB) {
        auto c = EAConnection::create(0x100 + static_cast<uint32_t>(connections_.size()), portType, sendsStatus);
        c->declare(3, "com.corvel.test.road");
        c->declare(4, "com.corvel.test.quiet", 3);
        connections_.push_back(c);
        manager().attachAccessory(c);
        return c;
    }
    uint32_t registerApp(const std::string &bundle, uint32_t capabilities = 0, uint32_t id = 0) {
        return manager()
            .addClientWithCapabilitiesAuditTokenCurrentClientIDNbxConnectionEaProtocolsNotifyOfAlreadyConnectedAccessoriesAndBundleId(
                capabilities, {}, id, nullptr, {"com.corvel.test.road"}, false, bundle);
    }
    std::optional<uint16_t> open(uint32_t client, const std::shared_ptr<EAConnection> &c, uint8_t protocol = 3) {
        uint16_t id = 0;
        if (!manager().openSessionForClientIDConnectionProtocolIDSessionID(client, c, protocol, &id)) return std::nullopt;
        return id;
    }
    void usePlainSessions() {
        manager()._setBasicSessionFactory([](auto client, auto connection, uint8_t protocol) {
            return std::make_shared<PlainSession>(std::move(client), std::move(connection), protocol);
        });
    }

    corvel::testing::TempRoot root_;
    std::mutex statesMutex_;
    std::map<std::string, ACPApplicationInfo> states_;
    std::vector<std::shared_ptr<EAConnection>> connections_;
};

TEST_F(EATest, RegistrationKeepsAFreeIDMakesAFreshOneForZeroAndRefusesATakenOne) {
    const uint32_t fresh = registerApp("com.corvel.a");
    EXPECT_NE(fresh, 0u);
    EXPECT_EQ(registerApp("com.corvel.b", 0, 0x1234), 0x1234u);
    EXPECT_EQ(registerApp("com.corvel.c", 0, 0x1234), 0u);
    EXPECT_EQ(registerApp("com.corvel.c", 0, fresh), 0u);
    EXPECT_EQ(manager().clientCount(), 2u);
    manager().removeClientWithID(fresh);
    manager().removeClientWithID(0x1234);
    EXPECT_EQ(manager().clientCount(), 0u);
    EXPECT_EQ(registerApp("com.corvel.d", 0, 0x1234), 0x1234u);
}

// Every client an app registered on a connection goes when the connection
// ends, with its sessions; another connection's client stays.
TEST_F(EATest, EveryClientOfAnEndedConnectionGoesWithItsSessions) {
    usePlainSessions();
    auto c = accessory(true);
    auto ended = platform::ipc::Connection::createForService("com.corvel.test.ea-ended", nullptr);
    auto other = platform::ipc::Connection::createForService("com.corvel.test.ea-other", nullptr);
    auto add = [&](const std::shared_ptr<platform::ipc::Connection> &nbx, const std::string &bundle) {
        return manager()
            .addClientWithCapabilitiesAuditTokenCurrentClientIDNbxConnectionEaProtocolsNotifyOfAlreadyConnectedAccessoriesAndBundleId(
                0, {}, 0, nbx, {"com.corvel.test.road"}, false, bundle);
    };
    const uint32_t first = add(ended, "com.corvel.one"), second = add(ended, "com.corvel.two");
    const uint32_t kept = add(other, "com.corvel.three");
    ASSERT_TRUE(first && second && kept);
    auto s1 = open(first, c), s2 = open(second, c), s3 = open(kept, c);
    ASSERT_TRUE(s1 && s2 && s3);

    manager().removeClientForNBXConnection(ended);
    EXPECT_EQ(manager().clientCount(), 1u);
    EXPECT_FALSE(manager().clientWithID(first));
    EXPECT_FALSE(manager().clientWithID(second));
    EXPECT_TRUE(manager().clientWithID(kept));
    EXPECT_FALSE(manager().sessionForAccessoryWithConnectionAndSessionID(c, *s1));
    EXPECT_FALSE(manager().sessionForAccessoryWithConnectionAndSessionID(c, *s2));
    EXPECT_TRUE(manager().sessionForAccessoryWithConnectionAndSessionID(c, *s3));
}

// Whether accessory events reach an app, by its capabilities and state.
TEST_F(EATest, ConnectionEventsFollowCapabilitiesAndApplicationState) {
    struct Case {
        uint32_t capabilities, state;
        bool hears;
    } cases[] = {
        {0, kACPApplicationStateSuspended, true},  // does not report its state
        {kEAClientCapabilityReportsState, kACPApplicationStateForeground, true},
        {kEAClientCapabilityReportsState, kACPApplicationStateBackground, false},
        {kEAClientCapabilityReportsState | kEAClientCapabilityInBackground, kACPApplicationStateBackground, true},
        {kEAClientCapabilityReportsState | kEAClientCapabilityInBackground, kACPApplicationStateSuspended, false},
        {kEAClientCapabilityReportsState | kEAClientCapabilityWhileSuspended, kACPApplicationStateSuspended, true},
    };
    Value record = Value::dictionary();
    Value protocols = Value::dictionary();
    protocols.set("COM.CORVEL.TEST.ROAD", uint64_t{3});
    record.set(AccessoryProtocolsKey, protocols);
    Value other = Value::dictionary();
    other.set(AccessoryProtocolsKey, Value::dictionary());
    for (const Case &c : cases) {
        setState("com.corvel.a", c.state);
        ACPEAClient client(c.capabilities, {}, nullptr, {"com.corvel.test.road"}, "com.corvel.a");
        EXPECT_EQ(client.canSendConnectionEventForAccessory(record), c.hears)
            << "capabilities 0x" << std::hex << c.capabilities << " state " << c.state;
        EXPECT_FALSE(client.canSendConnectionEventForAccessory(other));
    }
}

// One session per protocol: another app takes it over only when the owner
// is not in the foreground.
TEST_F(EATest, TakeOverDependsOnTheOwnersState) {
    usePlainSessions();
    struct Case {
        uint32_t ownerState;
        bool takesOver;
    } cases[] = {{kACPApplicationStateTerminated, true},
                 {kACPApplicationStateSuspended, true},
                 {kACPApplicationStateBackground, true},
                 {kACPApplicationStateForeground, false},
                 {kACPApplicationStateUnknown, false}};
    for (const Case &c : cases) {
        auto acc = accessory();
        const uint32_t owner = registerApp("com.corvel.owner");
        const uint32_t other = registerApp("com.corvel.other");
        auto first = open(owner, acc);
        ASSERT_TRUE(first);
        setState("com.corvel.owner", c.ownerState);
        auto second = open(other, acc);
        EXPECT_EQ(second.has_value(), c.takesOver) << "owner state " << c.ownerState;
        EXPECT_EQ(manager().sessionForAccessoryWithConnectionAndSessionID(acc, *first) != nullptr, !c.takesOver);
        manager()._reset();
    }
}

TEST_F(EATest, AnAccessorySendingStatusGetsOneSessionPerProtocolAndClient) {
    usePlainSessions();
    auto acc = accessory(/*sendsStatus=*/true);
    const uint32_t a = registerApp("com.corvel.a");
    const uint32_t b = registerApp("com.corvel.b");
    setState("com.corvel.a", kACPApplicationStateSuspended);
    ASSERT_TRUE(open(a, acc));
    EXPECT_FALSE(open(a, acc));
    EXPECT_TRUE(open(b, acc));
    // Match action 3 and undeclared protocols never get one.
    EXPECT_FALSE(open(a, acc, 4));
    EXPECT_FALSE(open(a, acc, 9));
}

TEST_F(EATest, RemovingAClientClosesItsSessionsAndDetachingClosesAll) {
    usePlainSessions();
    auto acc = accessory(true);
    const uint32_t a = registerApp("com.corvel.a");
    const uint32_t b = registerApp("com.corvel.b");
    auto sa = open(a, acc), sb = open(b, acc);
    ASSERT_TRUE(sa && sb);
    EXPECT_TRUE(manager().sessionsOpenForDisplayIdentifer("COM.CORVEL.A"));
    EXPECT_FALSE(manager().sessionsOpenForDisplayIdentifer("com.corvel.unknown"));
    manager().removeClientWithID(a);
    EXPECT_FALSE(manager().sessionForAccessoryWithConnectionAndSessionID(acc, *sa));
    EXPECT_TRUE(manager().sessionForAccessoryWithConnectionAndSessionID(acc, *sb));
    manager().detachAccessory(acc);
    EXPECT_FALSE(manager().sessionForAccessoryWithConnectionAndSessionID(acc, *sb));
    EXPECT_FALSE(manager().closeSessionForConnectionSessionIDNotifyApp(acc, *sb, true));
    // The record stays with the connection until the connection goes.
    ASSERT_TRUE(manager().accessoryForConnection(acc));
    EXPECT_EQ(*manager().recordForConnectionID(acc->ConnectionID()).get(AccessoryNameKey)->asString(),
              *manager().accessoryDictionaryForConnectionID(acc->ConnectionID()).get(AccessoryNameKey)->asString());
    manager().forgetAccessory(acc->ConnectionID());
    EXPECT_FALSE(manager().accessoryForConnection(acc));
}

// A session an app opens while its accessory detaches, or while it is
// identified again, is not left behind by the record it joined: once the
// record goes, or is rebuilt, nothing of it holds the wired count or the
// app's session count.
TEST_F(EATest, ASessionOpenedAsTheAccessoryDetachesEndsWithTheRecord) {
    auto acc = accessory(true);
    const uint32_t a = registerApp("com.corvel.a");
    const uint32_t wiredBefore = Acp2EASession::wiredSessionCount();
    platform::log::MemorySink sink;
    std::thread detaching;
    manager()._setBasicSessionFactory([&](auto client, auto connection, uint8_t protocol) {
        detaching = std::thread([&] { manager().detachAccessory(acc); });
        // The detach has taken the record's sessions before this one joins.
        EXPECT_TRUE(waitUntil([&] { return sink.contains("EAManager: Detached connection"); }));
        return std::make_shared<PlainSession>(std::move(client), std::move(connection), protocol);
    });
    const auto id = open(a, acc);
    if (detaching.joinable()) detaching.join();
    ASSERT_TRUE(id);
    manager().forgetAccessory(acc->ConnectionID());
    EXPECT_EQ(Acp2EASession::wiredSessionCount(), wiredBefore);
    EXPECT_EQ(manager().clientWithID(a)->sessionRefCount(), 0);
}

TEST_F(EATest, ASessionOpenedAsTheAccessoryIsIdentifiedAgainEndsWithTheOldRecord) {
    auto acc = accessory(true);
    const uint32_t a = registerApp("com.corvel.a");
    const uint32_t wiredBefore = Acp2EASession::wiredSessionCount();
    std::atomic<bool> rebuilding{false};
    manager().setAccessoryDescriptionAddition([&](const std::shared_ptr<Acp2Connection> &, Value &) {
        rebuilding = true;
    });
    std::thread identifying;
    manager()._setBasicSessionFactory([&](auto client, auto connection, uint8_t protocol) {
        identifying = std::thread([&] { manager().attachAccessory(acc); });
        // The old sessions are closed and the new record is built: only the
        // swap of the records is left.
        EXPECT_TRUE(waitUntil([&] { return rebuilding.load(); }));
        return std::make_shared<PlainSession>(std::move(client), std::move(connection), protocol);
    });
    const auto id = open(a, acc);
    if (identifying.joinable()) identifying.join();
    manager().setAccessoryDescriptionAddition(nullptr);
    ASSERT_TRUE(id);
    EXPECT_FALSE(manager().sessionForAccessoryWithConnectionAndSessionID(acc, *id));
    EXPECT_EQ(Acp2EASession::wiredSessionCount(), wiredBefore);
    EXPECT_EQ(manager().clientWithID(a)->sessionRefCount(), 0);
}

// The total of a new accessory is the daemon's listed connections, counted
// by a step queued on the connection list after what waits there.
TEST_F(EATest, TheNewAccessorysTotalIsLoggedFromAStepOnTheConnectionList) {
    std::vector<std::function<void(size_t)>> queued;
    manager().setConnectionListStep([&](std::function<void(size_t)> step) { queued.push_back(std::move(step)); });
    platform::log::MemorySink sink;
    accessory();
    EXPECT_FALSE(sink.contains("EA new accessory"));
    ASSERT_EQ(queued.size(), 1u);
    queued.front()(7);
    EXPECT_TRUE(sink.contains("EA new accessory (7 total)"));
    manager().setConnectionListStep(nullptr);
}

TEST_F(EATest, SessionIDsWrapAndWiredSessionsHoldOneCount) {
    usePlainSessions();
    auto wired = accessory(true);
    auto wireless = accessory(true, kAcp2PortTypeBluetooth);
    const uint32_t a = registerApp("com.corvel.a");
    const uint32_t b = registerApp("com.corvel.b");
    Acp2EASession::_setSessionIDCounter(0xFFFE);
    const uint32_t before = Acp2EASession::wiredSessionCount();
    EXPECT_EQ(open(a, wired), 0xFFFF);
    EXPECT_EQ(open(b, wired), 0);
    EXPECT_EQ(open(a, wireless), 1);
    EXPECT_EQ(Acp2EASession::wiredSessionCount(), before + 2);
    manager().removeClientWithID(a);
    manager().removeClientWithID(b);
    EXPECT_EQ(Acp2EASession::wiredSessionCount(), before);
}

// 0xEA03: status 1 closes the session, 0 leaves it, anything else fails.
TEST_F(EATest, StatusUpdateClosesOnlyOnStatusOne) {
    usePlainSessions();
    auto acc = accessory(true);
    const uint32_t a = registerApp("com.corvel.a");
    auto id = open(a, acc);
    ASSERT_TRUE(id);
    struct Case {
        std::optional<uint16_t> session;
        std::optional<uint8_t> status;
        bool stillOpen;
    } cases[] = {{*id, 0, true}, {*id, 2, true}, {*id, std::nullopt, true},
                 {static_cast<uint16_t>(*id + 7), 1, true}, {std::nullopt, 1, true}, {*id, 1, false}};
    for (const Case &c : cases) {
        auto m = Acp2Message::createMsgWithID(kAcp2MsgEASessionStatusUpdate);
        if (c.session) m->createParamWithIDAndDataU16(0, *c.session);
        if (c.status) m->createParamWithIDAndDataU8(1, *c.status);
        acc->receive(*m);
        EXPECT_EQ(manager().sessionForAccessoryWithConnectionAndSessionID(acc, *id) != nullptr, c.stillOpen);
    }
}

TEST_F(EATest, IdentificationNeedsTheSessionMessagesForLinkCarriedProtocols) {
    struct Case {
        bool declaresMessages;
        std::vector<std::pair<uint8_t, uint8_t>> protocols;  // ID, match action
        bool nativeTransport;
        uint32_t verdict;
    } cases[] = {
        {false, {{3, 1}}, false, 1},
        {false, {{3, 3}}, false, 0},
        {false, {{3, 1}}, true, 0},
        {true, {}, false, kAcp2RejectNotValidWithoutAssociatedData},
        {true, {{3, 1}}, false, 0},
    };
    for (const Case &c : cases) {
        auto conn = EAConnection::create(0x900, kAcp2PortTypeUSB, false);
        connections_.push_back(conn);
        auto &info = *conn->IdentificationInfo();
        auto m = Acp2Message::createMsgWithID(0x1D01);
        m->createParamWithIDAndQFData(6, c.declaresMessages ? testing::messageIDs({0xEA03}) : testing::messageIDs({0x4E09}));
        m->createParamWithIDAndQFData(7, c.declaresMessages ? testing::messageIDs({0xEA00, 0xEA01}) : testing::messageIDs({0x4E0A}));
        for (const Acp2ParamChild &child : m->getParamArray())
            if (auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child)) {
                ASSERT_EQ(info.processParam(**p), 0);
            }
        for (auto [id, action] : c.protocols) {
            conn->declare(id, "com.corvel.test.road", action);
            if (c.nativeTransport) info.createEAProtocols()[id]->setNativeTransportComponentID(0x77);
        }
        EXPECT_EQ(checkEAIdentification(conn, info), c.verdict) << c.declaresMessages << " " << c.protocols.size();
    }
}

// --- Link-carried sessions ---

int connectTo(const std::string &path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

Bytes readAvailable(int fd, size_t want, std::chrono::milliseconds limit = 10s) {
    Bytes out;
    // Everything there is taken before the next poll: a poll's pause per
    // 4 KiB would make a large read take most of a second.
    waitUntil([&] {
        uint8_t buf[4096];
        for (ssize_t n = 1; n > 0 && out.size() < want;) {
            n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) out.insert(out.end(), buf, buf + n);
        }
        return out.size() >= want;
    }, limit);
    return out;
}

// The CPU time the whole process takes over a window of real time. An idle
// session's thread takes none of it and one that spins most of a core, so a
// fraction of a second tells them apart.
constexpr std::chrono::milliseconds kIdleWindow = 300ms;
// The processor time the process took over a window that follows one of
// the same length: the first takes what the case just set going (several
// times dearer on a loaded virtual machine); a spin shows in the second.
std::chrono::nanoseconds processCPUTimeOver(std::chrono::milliseconds window) {
    auto cpu = [] {
        timespec t{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    std::this_thread::sleep_for(window);
    const auto before = cpu();
    std::this_thread::sleep_for(window);
    return cpu() - before;
}

class EABasicSessionTest : public EATest {
  protected:
    void SetUp() override {
        EATest::SetUp();
        setState("com.corvel.a", kACPApplicationStateForeground, ::getpid());
        acc_ = accessory(true);
        client_ = registerApp("com.corvel.a");
        auto id = open(client_, acc_);
        ASSERT_TRUE(id);
        id_ = *id;
        session_ = std::dynamic_pointer_cast<Acp2EASessionBasic>(
            manager().sessionForAccessoryWithConnectionAndSessionID(acc_, id_));
        ASSERT_TRUE(session_);
    }
    void TearDown() override {
        if (app_ >= 0) ::close(app_);
        session_.reset();
        EATest::TearDown();
    }
    int connectApp() {
        app_ = connectTo(platform::accessoryfw::AppToAppSocketPath(acc_->ConnectionID(), id_));
        return app_;
    }
    Bytes fromLink(size_t skip = 0) {
        Bytes all;
        auto p = acc_->payloads();
        for (size_t i = skip; i < p.size(); ++i) {
            EXPECT_GE(p[i].size(), 2u);
            EXPECT_EQ(p[i][0] << 8 | p[i][1], id_);
            all.insert(all.end(), p[i].begin() + 2, p[i].end());
        }
        return all;
    }

    std::shared_ptr<EAConnection> acc_;
    uint32_t client_ = 0;
    uint16_t id_ = 0;
    std::shared_ptr<Acp2EASessionBasic> session_;
    int app_ = -1;
};

TEST_F(EABasicSessionTest, BytesCrossBothWaysAndCloseSendsStop) {
    EXPECT_EQ(acc_->sentWithID(kAcp2MsgStartEASession), 1u);
    ASSERT_GE(connectApp(), 0);
    // Asked for before the app connected, reading starts at the accept.
    session_->openPipeFromApp();
    acc_->autoAcknowledge = true;
    Bytes data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(::send(app_, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    ASSERT_TRUE(waitUntil([&] { return fromLink().size() >= data.size(); }));
    EXPECT_EQ(fromLink(), data);
    for (auto &p : acc_->payloads()) EXPECT_LE(p.size(), 66u);

    Bytes reply = {0x00, 0x00, 'h', 'i'};
    reply[0] = static_cast<uint8_t>(id_ >> 8);
    reply[1] = static_cast<uint8_t>(id_);
    manager().routeEASessionData(acc_, reply.data(), static_cast<uint32_t>(reply.size()));
    EXPECT_EQ(readAvailable(app_, 2), (Bytes{'h', 'i'}));

    EXPECT_TRUE(manager().closeSessionForConnectionSessionIDNotifyApp(acc_, id_, false));
    EXPECT_EQ(acc_->sentWithID(kAcp2MsgStopEASession), 1u);
}

// An app that closes its end of the socket leaves the session idle until
// it is closed: the hung-up socket does not keep waking its thread.
TEST_F(EABasicSessionTest, AnAppThatHangsUpLeavesTheSessionIdle) {
    ASSERT_GE(connectApp(), 0);
    session_->openPipeFromApp();
    acc_->autoAcknowledge = true;
    const Bytes data(100, 0x3C);
    ASSERT_EQ(::send(app_, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    ASSERT_TRUE(waitUntil([&] { return fromLink().size() >= data.size(); }));
    ::close(std::exchange(app_, -1));
    // Bytes for the app that is gone wait for nothing either.
    Bytes reply = {static_cast<uint8_t>(id_ >> 8), static_cast<uint8_t>(id_), 'h', 'i'};
    manager().routeEASessionData(acc_, reply.data(), static_cast<uint32_t>(reply.size()));
    EXPECT_LT(processCPUTimeOver(kIdleWindow), kIdleWindow * 3 / 10);
    EXPECT_TRUE(manager().sessionForAccessoryWithConnectionAndSessionID(acc_, id_));
    EXPECT_TRUE(manager().closeSessionForConnectionSessionIDNotifyApp(acc_, id_, false));
}

TEST_F(EABasicSessionTest, NoMoreThanEightPacketsWaitForTheAccessory) {
    ASSERT_GE(connectApp(), 0);
    session_->openPipeFromApp();
    Bytes data(64 * 20, 0x5A);
    ASSERT_EQ(::send(app_, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    ASSERT_TRUE(waitUntil([&] { return acc_->payloads().size() == 8; }));
    // Nothing more goes while all eight are out.
    EXPECT_FALSE(waitUntil([&] { return acc_->payloads().size() > 8; }, 200ms));
    EXPECT_EQ(acc_->unacknowledged(), 8u);
    while (fromLink().size() < data.size()) {
        acc_->acknowledgeAll();
        ASSERT_TRUE(waitUntil([&] { return acc_->unacknowledged() > 0 || fromLink().size() >= data.size(); }));
        EXPECT_LE(acc_->unacknowledged(), 8u);
    }
    EXPECT_EQ(fromLink(), data);
}

TEST_F(EABasicSessionTest, BytesTheAppDoesNotTakeAtOnceWaitAndTooManyCloseTheSession) {
    ASSERT_GE(connectApp(), 0);
    // One byte gets through once the session has accepted the app.
    Bytes chunk(2 + 60000, 0x11);
    chunk[0] = static_cast<uint8_t>(id_ >> 8);
    chunk[1] = static_cast<uint8_t>(id_);
    ASSERT_TRUE(waitUntil([&] {
        manager().routeEASessionData(acc_, chunk.data(), 3);
        return readAvailable(app_, 1, 50ms).size() == 1;
    }));
    // The app reads nothing: more than its socket holds waits in the session.
    for (int i = 0; i < 8; ++i) manager().routeEASessionData(acc_, chunk.data(), static_cast<uint32_t>(chunk.size()));
    EXPECT_GT(session_->pendingToApp(), 0u);
    const Bytes got = readAvailable(app_, 8 * 60000, 20s);
    EXPECT_EQ(got.size(), 8u * 60000);
    // Far past the bound the session closes.
    for (int i = 0; i < 40 && manager().sessionForAccessoryWithConnectionAndSessionID(acc_, id_); ++i)
        manager().routeEASessionData(acc_, chunk.data(), static_cast<uint32_t>(chunk.size()));
    EXPECT_TRUE(waitUntil([&] { return !manager().sessionForAccessoryWithConnectionAndSessionID(acc_, id_); }));
}

TEST_F(EABasicSessionTest, AnotherProcessCannotTakeTheSocket) {
    setState("com.corvel.b", kACPApplicationStateForeground, 1);  // another process's ID
    const uint32_t other = registerApp("com.corvel.b");
    manager().removeClientWithID(client_);
    auto id = open(other, acc_);
    ASSERT_TRUE(id);
    const std::string path = platform::accessoryfw::AppToAppSocketPath(acc_->ConnectionID(), *id);
    const int fd = connectTo(path);
    ASSERT_GE(fd, 0);  // the kernel queues the connection; the session drops it
    uint8_t byte;
    EXPECT_TRUE(waitUntil([&] { return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0; }));
    ::close(fd);
    struct stat st {};
    ASSERT_EQ(::stat(platform::accessoryfw::AppProtocolPipeDirectory().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The process's open socket descriptors.
std::set<int> openSockets() {
    std::set<int> out;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.rfind("socket:", 0) == 0) out.insert(std::stoi(entry.path().filename().string()));
    }
    return out;
}

// Bytes from the accessory on their way to the app while the session
// closes go nowhere: the descriptor the session had may by then be another's.
TEST_F(EATest, BytesArrivingAsALinkCarriedSessionClosesReachNoOtherDescriptor) {
    // A shell that holds the keep-running request the bytes ask for, so that
    // they are on their way while the session closes. Its state is shared
    // with its handlers: a request that comes after the case has ended
    // finds it still there.
    struct HoldingShell {
        std::mutex mutex;
        std::condition_variable changed;
        bool hold = false, asked = false, released = false;
        std::vector<std::shared_ptr<platform::ipc::Connection>> peers;  // on the shell's queue
    };
    auto state = std::make_shared<HoldingShell>();
    std::mutex &mutex = state->mutex;
    std::condition_variable &changed = state->changed;
    bool &hold = state->hold, &asked = state->asked, &released = state->released;
    auto shellQueue = Queue::createSerial("test.holding-shell");
    auto shell = platform::ipc::Listener::create(platform::shell::kShellServiceName, shellQueue);
    ASSERT_TRUE(shell);
    shell->setEventHandler([state](const platform::ipc::ListenerEvent &event) {
        if (!event.peer) return;
        std::weak_ptr<platform::ipc::Connection> weak = event.peer;
        event.peer->setEventHandler([state, weak](const Value &request) {
            auto peer = weak.lock();
            if (!peer || !request.isDictionary()) return;
            {
                std::unique_lock lock(state->mutex);
                // Only the first request after the hold waits, and never for
                // good: a case that stops early leaves no queue stuck.
                if (state->hold && !state->asked) {
                    state->asked = true;
                    state->changed.notify_all();
                    state->changed.wait_for(lock, 20s, [&] { return state->released; });
                }
            }
            Value reply = platform::ipc::createReply(request);
            if (reply.isNull()) return;
            reply.set("result", false);
            peer->send(reply);
        });
        event.peer->activate();
        state->peers.push_back(event.peer);
    });
    shell->activate();

    setState("com.corvel.s", kACPApplicationStateForeground, ::getpid());
    auto acc = accessory(true);
    const uint32_t client = registerApp("com.corvel.s", kEAClientCapabilityWhileSuspended);
    auto id = open(client, acc);
    ASSERT_TRUE(id);
    const int app = connectTo(platform::accessoryfw::AppToAppSocketPath(acc->ConnectionID(), *id));
    ASSERT_GE(app, 0);
    const uint8_t high = static_cast<uint8_t>(*id >> 8), low = static_cast<uint8_t>(*id);
    const Bytes one = {high, low, 'x'};
    ASSERT_TRUE(waitUntil([&] {
        manager().routeEASessionData(acc, one.data(), static_cast<uint32_t>(one.size()));
        return !readAvailable(app, 1, 50ms).empty();
    }));

    const std::set<int> before = openSockets();
    {
        std::lock_guard lock(mutex);
        hold = true;
    }
    const Bytes secret = {high, low, 's', 'e', 'c', 'r', 'e', 't'};
    std::thread late([&] { manager().routeEASessionData(acc, secret.data(), static_cast<uint32_t>(secret.size())); });
    bool lateIsWaiting;
    {
        std::unique_lock lock(mutex);
        lateIsWaiting = changed.wait_for(lock, 10s, [&] { return asked; });
    }
    EXPECT_TRUE(lateIsWaiting);
    EXPECT_TRUE(manager().closeSessionForConnectionSessionIDNotifyApp(acc, *id, false));
    // Every socket the close gave up is now one end of the test's own pair.
    const std::set<int> after = openSockets();
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::vector<int> freed, planted;
    for (int fd : before)
        if (!after.count(fd)) freed.push_back(fd);
    EXPECT_FALSE(freed.empty());
    // Taken as the kernel hands out the lowest free numbers: a number another
    // thread has opened since is never written over.
    std::vector<int> spare;
    for (int tries = 0; tries < 64 && planted.size() < freed.size(); ++tries) {
        const int fd = ::fcntl(pair[0], F_DUPFD_CLOEXEC, 0);
        if (fd < 0) break;
        (std::count(freed.begin(), freed.end(), fd) ? planted : spare).push_back(fd);
    }
    for (int fd : spare) ::close(fd);
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    late.join();
    // The bytes go out on the thread that routes them, if at all: once it is
    // back, a marker sent each way is the first thing either end reads.
    const Bytes marker = {'m'};
    ASSERT_EQ(::send(pair[0], marker.data(), 1, MSG_NOSIGNAL), 1);
    ASSERT_EQ(::send(pair[1], marker.data(), 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(readAvailable(pair[1], 1), marker);
    EXPECT_EQ(readAvailable(pair[0], 1), marker);

    for (int fd : planted) ::close(fd);
    ::close(pair[0]);
    ::close(pair[1]);
    ::close(app);
    shell->cancel();
    shellQueue->sync([&] {
        for (auto &peer : state->peers) peer->cancel();
    });
}

// What an app's state change does to its sessions, by its capabilities.
TEST_F(EATest, StateChangesCloseTheSessionsOfAppsThatMayNotKeepThem) {
    usePlainSessions();
    struct Case {
        uint32_t capabilities, state;
        bool keeps, marked;
    } cases[] = {
        {0, kACPApplicationStateBackground, false, false},
        {kEAClientCapabilityInBackground, kACPApplicationStateBackground, true, false},
        {kEAClientCapabilityWhileSuspended, kACPApplicationStateSuspended, true, false},
        {kEAClientCapabilityInBackground, kACPApplicationStateSuspended, false, true},
        {kEAClientCapabilityInBackground | kEAClientCapabilityWhileSuspended, kACPApplicationStateTerminated, false, false},
        {kEAClientCapabilityWhileSuspended, kACPApplicationStateTerminated, false, false},
        {0, kACPApplicationStateForeground, true, false},
    };
    for (const Case &c : cases) {
        auto acc = accessory(true);
        const uint32_t app = registerApp("com.corvel.app", c.capabilities);
        const uint32_t bystander = registerApp("com.corvel.bystander");
        auto mine = open(app, acc), theirs = open(bystander, acc);
        ASSERT_TRUE(mine && theirs);
        manager().applicationStateChanged({c.state, 7, "COM.corvel.APP"});
        EXPECT_EQ(manager().sessionForAccessoryWithConnectionAndSessionID(acc, *mine) != nullptr, c.keeps)
            << "capabilities 0x" << std::hex << c.capabilities << " state " << std::dec << c.state;
        EXPECT_TRUE(manager().sessionForAccessoryWithConnectionAndSessionID(acc, *theirs));
        auto client = manager().clientWithID(app);
        ASSERT_TRUE(client);
        EXPECT_EQ(client->applicationState(), c.state);
        EXPECT_EQ(client->clientRequiresAccReset(), c.marked);
        manager()._reset();
    }
}

// An app that may use accessories only in the background loses its
// sessions when suspended and hears of every accessory again, once, when
// it next runs.
TEST_F(EATest, ASuspendedBackgroundAppHearsOfTheAccessoriesAgainWhenItRuns) {
    usePlainSessions();
    auto first = accessory(true);
    auto second = accessory(true);
    auto listener = platform::ipc::Listener::create("com.corvel.test.ea-nbx", Queue::createSerial("test.nbx"));
    ASSERT_TRUE(listener);
    std::mutex mutex;
    std::shared_ptr<platform::ipc::Connection> peer;
    std::vector<std::string> events;
    listener->setEventHandler([&](const platform::ipc::ListenerEvent &e) {
        if (!e.peer) return;
        std::weak_ptr<platform::ipc::Connection> weak = e.peer;
        e.peer->setEventHandler([weak](const Value &m) {
            auto p = weak.lock();
            Value reply = platform::ipc::createReply(m);
            if (p && !reply.isNull()) p->send(reply);
        });
        e.peer->activate();
        std::lock_guard lock(mutex);
        peer = e.peer;
    });
    listener->activate();
    auto app = platform::ipc::Connection::createForService("com.corvel.test.ea-nbx", nullptr);
    app->setEventHandler([&](const Value &m) {
        const Value *type = m.get("requestType");
        if (platform::ipc::isErrorEvent(m) || !type || !type->asString()) return;
        std::lock_guard lock(mutex);
        events.push_back(*type->asString());
    });
    app->activate();
    app->send(Value(Value::Dictionary{{"hello", true}}));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return peer != nullptr;
    }));
    const uint32_t id = manager()
        .addClientWithCapabilitiesAuditTokenCurrentClientIDNbxConnectionEaProtocolsNotifyOfAlreadyConnectedAccessoriesAndBundleId(
            kEAClientCapabilityInBackground, {}, 0, peer, {"com.corvel.test.road"}, false, "com.corvel.app");
    ASSERT_TRUE(open(id, first));

    manager().applicationStateChanged({kACPApplicationStateSuspended, 7, "com.corvel.app"});
    EXPECT_FALSE(manager().sessionsOpenForDisplayIdentifer("com.corvel.app"));
    manager().applicationStateChanged({kACPApplicationStateBackground, 7, "com.corvel.app"});
    manager().applicationStateChanged({kACPApplicationStateForeground, 7, "com.corvel.app"});
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return events.size() >= 2;
    }));
    // A round trip on the same connection: nothing more is on its way.
    EXPECT_FALSE(platform::ipc::isErrorEvent(app->sendWithReplySync(Value(Value::Dictionary{{"ping", true}}), 10s)));
    std::lock_guard lock(mutex);
    EXPECT_EQ(events, (std::vector<std::string>{kEAProtocolAccessoryReconnected, kEAProtocolAccessoryReconnected}));
    app->cancel();
    listener->cancel();
}

// The find-an-app check: which protocols make the device offer a look in
// the store, and that each is checked once per device.
TEST_F(EATest, AProtocolNoAppDeclaresRaisesTheFindAppAlertOncePerDevice) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root_, {{self, {{platform::appregistry::kInstallEntitlement, true}}}}));
    auto registry = platform::appregistry::AppRegistryServer::createWithListener(
        platform::ipc::Listener::create(platform::appregistry::kServiceName, Queue::createSerial("test.registry")));
    ASSERT_TRUE(registry);
    ASSERT_TRUE(platform::appregistry::installApplication({"com.corvel.app", "App", {"COM.CORVEL.TEST.DECLARED"}, {}}));
    struct Case {
        const char *protocol;
        uint8_t matchAction;
        bool alerts;
    } cases[] = {
        {"com.corvel.test.orphan", 1, true},    {"com.corvel.test.lookup", 3, true},
        {"com.corvel.test.manual", 2, false},   {"com.corvel.test.none", 0, false},
        {"com.corvel.test.declared", 1, false}, {"COM.OVRIN.builtin", 1, false},
    };
    auto plug = [&](const char *protocol, uint8_t matchAction) {
        auto c = EAConnection::create(0x200 + static_cast<uint32_t>(connections_.size()), kAcp2PortTypeUSB, true);
        c->declare(5, protocol, matchAction);
        connections_.push_back(c);
        manager().attachAccessory(c);
        manager()._drainFindAppChecks();
        return c;
    };
    for (const Case &c : cases) {
        auto first = plug(c.protocol, c.matchAction);
        EXPECT_EQ(first->findAppAlerts(), c.alerts ? 1 : 0) << c.protocol;
        if (c.alerts) first->answerFindApp(0);
        // A later accessory with the protocol is not asked about again.
        auto second = plug(c.protocol, c.matchAction);
        EXPECT_EQ(second->findAppAlerts(), 0) << c.protocol;
    }
    platform::prefs::synchronize(kAcp2LinkPreferencesDomain);
    const Value shown = platform::prefs::copyValue(kAcp2LinkPreferencesDomain, "OptionalSDKProtocolsShownKey");
    ASSERT_TRUE(shown.isArray());
    EXPECT_EQ(*shown.asArray(), (Value::Array{Value("com.corvel.test.orphan"), Value("com.corvel.test.lookup"),
                                              Value("com.corvel.test.declared")}));
    registry->cancel();
}

// However soon the user answers, the protocol asked about is recorded.
TEST_F(EATest, AnAnswerComingAtOnceStillRecordsTheProtocolAsShown) {
    auto c = EAConnection::create(0x280, kAcp2PortTypeUSB, true);
    c->answersAtOnce = true;
    c->declare(5, "com.corvel.test.quick", 1);
    connections_.push_back(c);
    manager().attachAccessory(c);
    manager()._drainFindAppChecks();
    ASSERT_EQ(c->findAppAlerts(), 1);
    platform::prefs::synchronize(kAcp2LinkPreferencesDomain);
    const Value shown = platform::prefs::copyValue(kAcp2LinkPreferencesDomain, "OptionalSDKProtocolsShownKey");
    ASSERT_TRUE(shown.isArray());
    EXPECT_EQ(*shown.asArray(), (Value::Array{Value("com.corvel.test.quick")}));
}

// The shown list is changed as it is stored when an answer comes: alerts
// answered in turn, and a protocol another writer recorded while the user
// was asked, are all kept.
TEST_F(EATest, AnswersToAlertsWaitingTogetherKeepEveryShownProtocol) {
    auto plug = [&](const char *protocol) {
        auto c = EAConnection::create(0x380 + static_cast<uint32_t>(connections_.size()), kAcp2PortTypeUSB, true);
        c->declare(5, protocol, 1);
        connections_.push_back(c);
        manager().attachAccessory(c);
        manager()._drainFindAppChecks();
        return c;
    };
    auto first = plug("com.corvel.test.first");
    auto second = plug("com.corvel.test.second");
    ASSERT_EQ(first->findAppAlerts(), 1);
    ASSERT_EQ(second->findAppAlerts(), 1);
    ASSERT_TRUE(platform::prefs::setValue(kAcp2LinkPreferencesDomain, "OptionalSDKProtocolsShownKey",
                                          Value(Value::Array{Value("com.corvel.test.elsewhere")})));
    second->answerFindApp(0);
    first->answerFindApp(0);
    platform::prefs::synchronize(kAcp2LinkPreferencesDomain);
    const Value shown = platform::prefs::copyValue(kAcp2LinkPreferencesDomain, "OptionalSDKProtocolsShownKey");
    ASSERT_TRUE(shown.isArray());
    EXPECT_EQ(*shown.asArray(), (Value::Array{Value("com.corvel.test.elsewhere"), Value("com.corvel.test.second"),
                                              Value("com.corvel.test.first")}));
}

TEST_F(EATest, TheAnswerGoesToTheNewestAlertAndTheStoreLookUpNamesEveryProtocol) {
    auto plug = [&](const std::vector<std::string> &protocols) {
        auto c = EAConnection::create(0x300 + static_cast<uint32_t>(connections_.size()), kAcp2PortTypeUSB, true);
        uint8_t id = 1;
        for (const auto &p : protocols) c->declare(id++, p, 1);
        connections_.push_back(c);
        manager().attachAccessory(c);
        manager()._drainFindAppChecks();
        return c;
    };
    platform::log::MemorySink sink;
    auto older = plug({"com.corvel.test.first"});
    auto newer = plug({"com.corvel.test.b", "com.corvel.test.a"});
    ASSERT_EQ(older->findAppAlerts(), 1);
    ASSERT_EQ(newer->findAppAlerts(), 1);
    // Answering either alert with the store button applies to the newest.
    older->answerFindApp(1);
    EXPECT_TRUE(sink.contains("?action=accessory-lookup&id1=com.corvel.test.b&id2=com.corvel.test.a&bid="));
    platform::prefs::synchronize(kAcp2LinkPreferencesDomain);
    const Value shown = platform::prefs::copyValue(kAcp2LinkPreferencesDomain, "OptionalSDKProtocolsShownKey");
    ASSERT_TRUE(shown.isArray());
    EXPECT_EQ(*shown.asArray(), (Value::Array{Value("com.corvel.test.b"), Value("com.corvel.test.a")}));
    // The older accessory's connection goes before its answer: nothing is written.
    manager().detachAccessory(older);
    manager().forgetAccessory(older->ConnectionID());
    newer->answerFindApp(1);
    platform::prefs::synchronize(kAcp2LinkPreferencesDomain);
    EXPECT_EQ(platform::prefs::copyValue(kAcp2LinkPreferencesDomain, "OptionalSDKProtocolsShownKey"), shown);
}

// --- Accessory records ---

// Notifications of one name on a distributed centre (the accessory
// framework's, where apps listen, unless another is named).
class Heard {
  public:
    explicit Heard(const char *name, const char *centre = platform::accessoryfw::AccessoryAppNotificationCenterName)
        : centre_(platform::notify::DistributedCenter::centerNamed(centre)) {
        token_ = centre_.addObserver(name, nullptr, [this](const platform::notify::Notification &n) {
            std::lock_guard lock(mutex_);
            infos_.push_back(n.userInfo);
        });
    }
    ~Heard() { centre_.removeObserver(token_); }
    std::vector<Value> infos() {
        std::lock_guard lock(mutex_);
        return infos_;
    }

  private:
    platform::notify::DistributedCenter &centre_;
    std::mutex mutex_;
    std::vector<Value> infos_;
    platform::notify::DistributedCenter::Token token_ = 0;
};

// Names, the messages each way, and a USB transport with the sample rates
// of those enum values.
std::shared_ptr<Acp2Message> declaration(Bytes sent, Bytes rcvd, std::vector<uint8_t> rates) {
    auto m = Acp2Message::createMsgWithID(kAcp2MsgIdentificationInfo);
    for (uint16_t id = 0; id < 6; ++id) m->createParamWithIDAndQFString(id, platform::format("field %u", id));
    m->createParamWithIDAndQFData(6, std::move(sent));
    m->createParamWithIDAndQFData(7, std::move(rcvd));
    auto usb = m->allocAndAddGroupWithID(15);
    usb->allocAndAddParamIDWithU16Data(0, 1);
    usb->allocAndAddParamIDWithQFString(1, "USB");
    usb->allocAndAddParamID(2);
    for (uint8_t e : rates) usb->allocAndAddParamIDWithU8Data(3, e);
    return m;
}

uint64_t capabilitiesOf(const Value &record) {
    const Value *v = record.get(AccessoryCapabilitiesKey);
    return v ? v->uintValue() : 0xDEAD;
}

TEST_F(EATest, TheRecordTellsAppsWhatTheAccessoryIsAndKeepsTheDaemonsTablesToItself) {
    manager()._setDirectProtocolReader([](uint64_t device) -> std::optional<std::vector<std::string>> {
        if (device != 0x77) return std::nullopt;
        return std::vector<std::string>{"com.corvel.test.road", "com.corvel.test.undeclared"};
    });
    auto c = EAConnection::create(0x410, kAcp2PortTypeUSB, false);
    connections_.push_back(c);
    c->setPort(kAcp2PortTypeUSB, 0x77);
    // Accessibility is sent, out-of-band pairing received; the model is one of
    // the platform's own, in other letters; USB audio at 32, 44.1 and 48 kHz.
    c->load(*declaration(testing::messageIDs({0x5400}), testing::messageIDs({0x00B0}), {8, 6, 7}));
    c->IdentificationInfo()->setAccModel("cv-b2001");
    c->declare(3, "com.corvel.test.road", 0);
    c->declare(4, "com.corvel.test.quiet", 0);
    platform::log::MemorySink sink;
    manager().attachAccessory(c);

    // The look for vendor interfaces goes to the system log as a warning.
    for (const char *line : {"checking for high speed ea protocols", "found high speed ea protocols"}) {
        const auto records = sink.records();
        auto it = std::find_if(records.begin(), records.end(),
                               [&](const platform::log::Record &r) { return r.message.find(line) != std::string::npos; });
        ASSERT_NE(it, records.end()) << line;
        EXPECT_TRUE(it->subsystem.empty()) << line;
        EXPECT_EQ(it->priority, platform::log::kPriorityWarning) << line;
    }
    const Value record = manager().recordForConnectionID(0x410);
    EXPECT_FALSE(record.get(AccessoryPortTypeKey));
    // Every protocol has match action 0, yet one is on a vendor interface.
    EXPECT_EQ(capabilitiesOf(record), 0x0001u | 0x0002u | 0x0100u | 0x2000u);
    const Value *hs = record.get("EAManagerAccessoryHSProtocolDict");
    ASSERT_TRUE(hs && hs->isDictionary());
    EXPECT_EQ(hs->asDictionary()->size(), 1u);
    ASSERT_TRUE(hs->get("3"));
    EXPECT_EQ(*hs->get("3")->asString(), "com.corvel.test.road");
    EXPECT_EQ(record.get("EAManagerAccessoryDevID")->uintValue(), 0x77u);
    EXPECT_EQ(*record.get(AccessoryMacAddressKey)->asString(), "00:00:00:00:00:00");
    EXPECT_TRUE(record.get(AccessoryConnectionTimeInSecKey));
    const Value *ports = record.get(AccessoryPortsKey);
    ASSERT_TRUE(ports && ports->get("410"));
    const Value *out = ports->get("410")->get(AccessoryPortUSBOut);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->get(PortPropertyIsConnected)->uintValue(), 1u);
    EXPECT_EQ(*out->get(PortPropertySupportedSampleRatesInHz)->asArray(),
              (Value::Array{Value(uint64_t{32000}), Value(uint64_t{44100}), Value(uint64_t{48000})}));

    const Value app = manager().accessoryDictionaryForConnectionID(0x410);
    for (const char *hidden : {"EAManagerAccessoryHSProtocolDict", "EAManagerAccessoryDevID",
                               "EAManagerAccessorySessions", "EAManagerAccessoryEATransportProtocols",
                               AccessoryConnectionTimeInSecKey, "OptionalSDKProtocolsShownKey"})
        EXPECT_FALSE(app.get(hidden)) << hidden;
    for (const char *shown : {AccessoryNameKey, AccessoryModelNumberKey, AccessoryProtocolsKey, AccessoryCapabilitiesKey,
                              AccessoryAuthStartedTimeKey, AccessoryAuthSucceededTimeKey, AccessoryMacAddressKey,
                              AccessoryPortsKey, kEAAccessoryConnectionIDKey})
        EXPECT_TRUE(app.get(shown)) << shown;
    manager()._setDirectProtocolReader(nullptr);
}

// Bit 0x0001, the location bit and the native-transport table by what the
// accessory declared and the port it is on.
TEST_F(EATest, CapabilityBitsAndTransportTablesFollowTheDeclarationAndThePort) {
    struct Case {
        const char *what;
        int32_t portType;
        uint64_t deviceID;
        std::vector<uint8_t> matchActions;
        bool location;
        uint64_t capabilities;
        bool transportTable;
    } cases[] = {
        {"all match action 0", kAcp2PortTypeUART, 0, {0, 0}, false, 0x0000, false},
        {"one asks for an app", kAcp2PortTypeUART, 0, {0, 1}, false, 0x0001, false},
        {"location declared", kAcp2PortTypeUART, 0, {0}, true, 0x0008, false},
        {"native transport", kAcp2PortTypeNativeEA, 0x99, {2}, false, 0x0001, true},
        {"native transport port without device", kAcp2PortTypeNativeEA, 0, {2}, false, 0x0001, false},
    };
    uint32_t id = 0x500;
    for (const Case &k : cases) {
        auto c = EAConnection::create(++id, k.portType, false);
        connections_.push_back(c);
        c->setPort(k.portType, k.deviceID, Bytes{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F});
        if (k.location) {
            auto m = Acp2Message::createMsgWithID(kAcp2MsgIdentificationInfo);
            m->createParamWithIDAndQFData(6, testing::messageIDs({0xFFFA, 0xFFFB, 0xFFFC, 0xFFF0}));
            m->createParamWithIDAndQFData(7, testing::messageIDs({0xFFFA, 0xFFFB, 0xFFFC, 0xFFF0}));
            auto location = m->allocAndAddGroupWithID(22);
            location->allocAndAddParamIDWithU16Data(0, 1);
            location->allocAndAddParamIDWithQFString(1, "GPS");
            location->allocAndAddParamID(17);
            location->allocAndAddParamID(19);
            c->load(*m);
        }
        uint8_t protocol = 1;
        for (uint8_t action : k.matchActions) {
            c->declare(protocol, platform::format("com.corvel.test.p%u", static_cast<unsigned>(protocol)), action);
            c->IdentificationInfo()->createEAProtocols()[protocol]->setNativeTransportComponentID(0x40 + protocol);
            ++protocol;
        }
        manager().attachAccessory(c);
        const Value record = manager().recordForConnectionID(id);
        EXPECT_EQ(capabilitiesOf(record), k.capabilities) << k.what;
        EXPECT_EQ(*record.get(AccessoryMacAddressKey)->asString(), "0A:1B:2C:3D:4E:5F") << k.what;
        EXPECT_EQ(record.get(AccessoryLocationSentenceTypesKey) != nullptr, k.location) << k.what;
        if (k.location) {
            EXPECT_EQ(record.get(AccessoryLocationSentenceTypesKey)->uintValue(), 0x2u | 0x8u);
        }
        const Value *transports = record.get("EAManagerAccessoryEATransportProtocols");
        EXPECT_EQ(transports != nullptr, k.transportTable) << k.what;
        if (transports) {
            EXPECT_EQ(transports->get("1")->uintValue(), 0x41u);
        }
        EXPECT_FALSE(record.get("EAManagerAccessoryDevID")) << k.what;  // not a USB port
    }
}

TEST_F(EATest, ASecondIdentificationClosesTheOldSessionsAndStartsAFreshRecord) {
    usePlainSessions();
    auto c = accessory(true);
    const uint32_t app = registerApp("com.corvel.a");
    auto first = open(app, c);
    ASSERT_TRUE(first);
    c->IdentificationInfo()->setAccName("Second Name");
    manager().attachAccessory(c);
    EXPECT_FALSE(manager().sessionForAccessoryWithConnectionAndSessionID(c, *first));
    EXPECT_EQ(*manager().accessoryDictionaryForConnectionID(c->ConnectionID()).get(AccessoryNameKey)->asString(),
              "Second Name");
    // The fresh record takes sessions again.
    EXPECT_TRUE(open(app, c));
}

TEST_F(EATest, UpdatesReachTheAppsAndPortPropertiesChangeOnlyListedPorts) {
    Heard updated("AccessoryUpdatedNotification");
    Heard property("AccessoryPortPropertyChangedNotification");
    Heard strayUpdate("AccessoryUpdatedNotification", "");
    Heard strayProperty("AccessoryPortPropertyChangedNotification", "");
    auto c = EAConnection::create(0x4A0, kAcp2PortTypeUSB, false);
    connections_.push_back(c);
    auto m = declaration({}, {}, {6, 7, 8});
    m->createParamWithIDAndDataU16(27, 1);  // takes destinations
    c->load(*m);
    c->declare(3, "com.corvel.test.road");
    manager().attachAccessory(c);
    EXPECT_FALSE(manager().recordForConnectionID(0x4A0).get(AccessoryPointOfInterestEnabledKey)->boolValue());

    // A new name from the accessory, then destination sharing on and off.
    auto rename = Acp2Message::createMsgWithID(kAcp2MsgIdentificationInfoUpdate);
    rename->createParamWithIDAndQFString(0, "Renamed");
    c->receive(*rename);
    auto start = Acp2Message::createMsgWithID(0x10DA);
    ASSERT_EQ(Acp2MsgDestinationSharingStart(start.get(), c->ControlSession().get()), 0);
    ASSERT_TRUE(waitUntil([&] { return updated.infos().size() == 2; }));
    auto infos = updated.infos();
    EXPECT_EQ(*infos[0].get(AccessoryNameKey)->asString(), "Renamed");
    EXPECT_TRUE(infos[1].get(AccessoryPointOfInterestEnabledKey)->boolValue());
    EXPECT_FALSE(infos[1].get(AccessoryConnectionTimeInSecKey));

    // The USB audio port is listed; another port or connection is not.
    auto &ea = manager();
    ea.updateValueFromAcpForPortAndPortPropertyForAccessoryUpdateApp(Value(uint64_t{48000}), AccessoryPortUSBOut,
                                                                  PortPropertyCurrentSampleRate, 0x4A0, false);
    ea.updateValueFromAcpForPortAndPortPropertyForAccessoryUpdateApp(Value(uint64_t{1}), "AccessoryPortOther",
                                                                  PortPropertyCurrentSampleRate, 0x4A0, true);
    ea.updateValueFromAcpForPortAndPortPropertyForAccessoryUpdateApp(Value(uint64_t{1}), AccessoryPortUSBOut,
                                                                  PortPropertyCurrentSampleRate, 0x4A1, true);
    const Value record = ea.recordForConnectionID(0x4A0);
    EXPECT_EQ(record.get(AccessoryPortsKey)->get("4A0")->get(AccessoryPortUSBOut)->get(PortPropertyCurrentSampleRate)
                  ->uintValue(),
              48000u);
    ea.updateValueFromAcpForPortAndPortPropertyForAccessoryUpdateApp(Value(uint64_t{44100}), AccessoryPortUSBOut,
                                                                  PortPropertyCurrentSampleRate, 0x4A0, true);
    ASSERT_TRUE(waitUntil([&] { return !property.infos().empty(); }));
    const Value posted = property.infos().front();
    EXPECT_EQ(property.infos().size(), 1u);
    EXPECT_EQ(*posted.get(AccessoryUIDKey)->asString(), "4A0");
    EXPECT_EQ(posted.get(AccessoryPortPropertyValueKey)->uintValue(), 44100u);
    // Only the accessory framework's centre carries them.
    EXPECT_TRUE(strayUpdate.infos().empty());
    EXPECT_TRUE(strayProperty.infos().empty());
}

// --- Keep-running assertions ---

class EAAssertionTest : public EATest {
  protected:
    void SetUp() override {
        EATest::SetUp();
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{self, {{platform::shell::kControlEntitlement, true}, {platform::shell::kAssertionEntitlement, true}}}}));
        shell_ = platform::shell::ShellServer::createWithListener(
            platform::ipc::Listener::create(platform::shell::kShellServiceName, Queue::createSerial("test.shell")));
        ASSERT_TRUE(shell_);
        clock_ = platform::dispatch::TestClock::install();
    }
    void TearDown() override {
        clock_.reset();
        EATest::TearDown();
        shell_->cancel();
    }
    static std::vector<std::pair<int32_t, std::string>> held() {
        std::vector<std::pair<int32_t, std::string>> out;
        for (const auto &a : platform::shell::processAssertions()) out.emplace_back(a.pid, a.name);
        return out;
    }

    std::shared_ptr<platform::shell::ShellServer> shell_;
    std::unique_ptr<platform::dispatch::TestClock> clock_;
};

TEST_F(EAAssertionTest, AttachingKeepsAppsThatTakeDataWhileSuspendedRunningForTenSeconds) {
    setState("com.corvel.keeps", kACPApplicationStateSuspended, 4242);
    setState("com.corvel.plain", kACPApplicationStateSuspended, 4343);
    const uint32_t keeps = registerApp("com.corvel.keeps", kEAClientCapabilityWhileSuspended);
    registerApp("com.corvel.plain");
    accessory();
    using Held = std::vector<std::pair<int32_t, std::string>>;
    EXPECT_EQ(held(), (Held{{4242, "external-accessory.connect"}}));
    // Traffic within the hysteresis renews nothing; the assertion lapses ten
    // seconds after it was taken.
    manager().clientWithID(keeps)->takeProcessAssertion("EAProcessAssertionIdentifierIncomingPacket");
    clock_->advance(9s);
    EXPECT_EQ(held().size(), 1u);
    clock_->advance(2s);
    ASSERT_TRUE(waitUntil([] { return held().empty(); }));
    // Traffic after that takes a new one; a detach renews it.
    manager().clientWithID(keeps)->takeProcessAssertion("EAProcessAssertionIdentifierIncomingPacket");
    EXPECT_EQ(held(), (Held{{4242, "EAProcessAssertionIdentifierIncomingPacket"}}));
    clock_->advance(5s);
    manager().detachAccessory(connections_.back());
    clock_->advance(6s);
    EXPECT_EQ(held().size(), 1u);
    clock_->advance(5s);
    ASSERT_TRUE(waitUntil([] { return held().empty(); }));
}

TEST_F(EAAssertionTest, AnUnregisteredAppIsKeptRunningUntilTheManagersTimerFires) {
    setState("com.corvel.launched", kACPApplicationStateBackground, 5151);
    manager().takeProcessAssertionForBundleID("");
    EXPECT_EQ(manager()._unregisteredClientCount(), 0u);
    manager().takeProcessAssertionForBundleID("com.corvel.launched");
    EXPECT_EQ(manager()._unregisteredClientCount(), 1u);
    EXPECT_EQ(held(), (std::vector<std::pair<int32_t, std::string>>{{5151, "external-accessory.connect"}}));
    clock_->advance(9s);
    EXPECT_EQ(manager()._unregisteredClientCount(), 1u);
    clock_->advance(2s);
    ASSERT_TRUE(waitUntil([] { return held().empty(); }));
    EXPECT_EQ(manager()._unregisteredClientCount(), 0u);
}

// --- Sessions on an accessory's own transport ---

class EATransportSessionTest : public EATest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{std::filesystem::read_symlink("/proc/self/exe").string(),
                     {{platform::devreg::kModifyEntitlement, Value(true)},
                      {platform::devreg::kPublishEntitlement, Value(true)}}}}));
        platform::Error error;
        registry_ = platform::devreg::server::Daemon::create({}, &error);
        ASSERT_TRUE(registry_) << error.description();
        EATest::SetUp();
        setState("com.corvel.a", kACPApplicationStateForeground, ::getpid());
    }
    void TearDown() override {
        if (app_ >= 0) ::close(app_);
        session_.reset();
        EATest::TearDown();
        interface_.reset();
        if (registry_) registry_->cancel();
    }
    // Publishes the interface, attaches an accessory on a native transport
    // whose protocol 3 it carries, and opens a session for the app.
    void openSession(std::function<platform::devreg::IOReturn(const Bytes &)> onSend = nullptr,
                     bool withInterface = true) {
        if (withInterface) {
            interface_ = platform::devreg::SimulatedEAInterface::publish(
                {"com.corvel.test.road", 0, [this, onSend](const Bytes &b) {
                     const auto status = onSend ? onSend(b) : platform::devreg::kIOReturnSuccess;
                     std::lock_guard lock(sentMutex_);
                     attempts_.push_back(b);
                     if (status == platform::devreg::kIOReturnSuccess) sent_.insert(sent_.end(), b.begin(), b.end());
                     return status;
                 }});
            ASSERT_TRUE(interface_);
        }
        const uint64_t interfaceID = interface_ ? interface_->entryID() : 0xDEAD;
        acc_ = EAConnection::create(0x700, kAcp2PortTypeNativeEA, false);
        acc_->setPort(kAcp2PortTypeNativeEA, 0x5000);
        acc_->declare(3, "com.corvel.test.road");
        acc_->IdentificationInfo()->createEAProtocols()[3]->setNativeTransportComponentID(interfaceID);
        connections_.push_back(acc_);
        manager().attachAccessory(acc_);
        client_ = registerApp("com.corvel.a");
        auto id = open(client_, acc_);
        ASSERT_TRUE(id);
        id_ = *id;
        session_ = std::dynamic_pointer_cast<Acp2SessionEATransport>(
            manager().sessionForAccessoryWithConnectionAndSessionID(acc_, id_));
        ASSERT_TRUE(session_);
        EXPECT_EQ(session_->deviceRegistryID(), interfaceID);
    }
    std::string path() const { return platform::accessoryfw::AppToAppSocketPath(acc_->ConnectionID(), id_); }
    Bytes sent() {
        std::lock_guard lock(sentMutex_);
        return sent_;
    }
    std::vector<Bytes> attempts() {
        std::lock_guard lock(sentMutex_);
        return attempts_;
    }
    // Reads until want bytes came or nothing comes for a while.
    static Bytes readFromSession(int fd, size_t want) {
        Bytes out;
        std::vector<uint8_t> buf(65536);
        while (out.size() < want) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) break;
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n <= 0) break;
            out.insert(out.end(), buf.begin(), buf.begin() + n);
        }
        return out;
    }
    static Bytes pattern(size_t n, unsigned seed) {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 31 + seed) ^ (i >> 8));
        return b;
    }

    std::shared_ptr<platform::devreg::server::Daemon> registry_;
    std::shared_ptr<platform::devreg::SimulatedEAInterface> interface_;
    std::shared_ptr<EAConnection> acc_;
    std::shared_ptr<Acp2SessionEATransport> session_;
    uint32_t client_ = 0;
    uint16_t id_ = 0;
    int app_ = -1;
    std::mutex sentMutex_;
    Bytes sent_;
    std::vector<Bytes> attempts_;
};

TEST_F(EATransportSessionTest, BytesCrossBothWaysBetweenTheAppAndTheInterface) {
    openSession();
    EXPECT_EQ(interface_->openConnections(), 1u);
    // Both directions asked for before the app connects; what the accessory
    // sends meanwhile waits in the interface.
    session_->openPipeToApp();
    session_->openPipeFromApp();
    const Bytes early = pattern(3000, 1);
    interface_->deliver(early);
    EXPECT_EQ(interface_->waiting(), early.size());
    app_ = connectTo(path());
    ASSERT_GE(app_, 0);
    EXPECT_EQ(readFromSession(app_, early.size()), early);
    // One app per session: the socket is gone once the app is accepted.
    EXPECT_LT(connectTo(path()), 0);

    const Bytes up = pattern(5000, 2);
    ASSERT_EQ(::send(app_, up.data(), up.size(), 0), static_cast<ssize_t>(up.size()));
    ASSERT_TRUE(waitUntil([&] { return sent().size() >= up.size(); }));
    EXPECT_EQ(sent(), up);
    for (const Bytes &a : attempts()) EXPECT_LE(a.size(), Acp2SessionEATransport::kBufferSize);

    // A receive failure is only logged; later data still flows.
    interface_->notifyError(platform::devreg::kIOReturnNotResponding);
    const Bytes later = pattern(2500, 3);
    interface_->deliver(later);
    EXPECT_EQ(readFromSession(app_, later.size()), later);

    EXPECT_TRUE(manager().closeSessionForConnectionSessionIDNotifyApp(acc_, id_, false));
    EXPECT_TRUE(waitUntil([&] { return interface_->openConnections() == 0; }));
}

// A burst the app does not read fills the session's buffers and the app's
// socket; the rest waits in the interface and follows once the app reads.
TEST_F(EATransportSessionTest, ABurstTheAppDoesNotReadWaitsInTheInterfaceAndArrivesWhole) {
    openSession();
    session_->openPipeToApp();
    app_ = connectTo(path());
    ASSERT_GE(app_, 0);
    const Bytes burst = pattern(512 << 10, 4);  // well past what the app socket holds
    interface_->deliver(burst);
    ASSERT_TRUE(waitUntil([&] { return interface_->waiting() < burst.size(); }));
    EXPECT_FALSE(waitUntil([&] { return interface_->waiting() == 0; }, 300ms));
    EXPECT_EQ(readFromSession(app_, burst.size()), burst);
    EXPECT_EQ(interface_->waiting(), 0u);
}

// Sends to the interface are tried up to ten times per buffer.
TEST_F(EATransportSessionTest, AFailedSendIsRetriedAndDroppedAfterTenTries) {
    struct Case {
        int failures;
        size_t attempts;
        bool delivered;
    } cases[] = {{1, 2, true}, {9, 10, true}, {10, 10, false}, {25, 10, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failures);
        auto failing = std::make_shared<std::atomic<int>>(c.failures);
        openSession([failing](const Bytes &) {
            return failing->fetch_sub(1) > 0 ? platform::devreg::kIOReturnNotResponding : platform::devreg::kIOReturnSuccess;
        });
        session_->openPipeFromApp();
        app_ = connectTo(path());
        ASSERT_GE(app_, 0);
        const Bytes one = pattern(100, 5);
        ASSERT_EQ(::send(app_, one.data(), one.size(), 0), 100);
        ASSERT_TRUE(waitUntil([&] { return attempts().size() >= c.attempts; }));
        EXPECT_EQ(sent().empty(), !c.delivered);
        // The buffer is free again: the next bytes go out, after every try
        // of the first, so their try shows how many the first had.
        failing->store(0);
        const Bytes next = pattern(50, 6);
        ASSERT_EQ(::send(app_, next.data(), next.size(), 0), 50);
        ASSERT_TRUE(waitUntil([&] { return !attempts().empty() && attempts().back() == next; }));
        const auto tried = attempts();
        EXPECT_EQ(tried.size(), c.attempts + 1);
        for (size_t i = 0; i + 1 < tried.size(); ++i) EXPECT_EQ(tried[i], one) << i;

        ::close(std::exchange(app_, -1));
        session_.reset();
        manager()._reset();
        interface_.reset();
        std::lock_guard lock(sentMutex_);
        sent_.clear();
        attempts_.clear();
    }
}

// A protocol whose interface is not in the registry gets a session whose
// sends fail; it still runs and closes.
TEST_F(EATransportSessionTest, WithoutItsInterfaceTheSessionDropsWhatTheAppSends) {
    openSession(nullptr, false);
    session_->openPipeToApp();
    session_->openPipeFromApp();
    app_ = connectTo(path());
    ASSERT_GE(app_, 0);
    const Bytes data = pattern(3000, 7);
    ASSERT_EQ(::send(app_, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    // The app can keep sending: its bytes are taken and dropped.
    ASSERT_TRUE(waitUntil([&] {
        int queued = 0;
        ::ioctl(app_, TIOCOUTQ, &queued);
        return queued == 0;
    }));
    EXPECT_TRUE(manager().closeSessionForConnectionSessionIDNotifyApp(acc_, id_, false));
    uint8_t byte;
    EXPECT_TRUE(waitUntil([&] { return ::recv(app_, &byte, 1, MSG_DONTWAIT) == 0; }));
}

// With no descriptor left the session's thread cannot be woken: the session
// is refused at once, counting nothing, instead of keeping its maker waiting.
// Each kind is made in a process of its own, where nothing else closes a
// descriptor while the limit holds.
TEST_F(EATransportSessionTest, ASessionWithoutDescriptorsIsRefusedAtOnce) {
#if defined(CORVEL_SANITIZED)
    // The sanitizers' own checks open a pipe to look at memory, which a
    // process left without descriptors cannot: they would report that.
    GTEST_SKIP() << "needs a process whose checks take no descriptors";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    acc_ = EAConnection::create(0x701, kAcp2PortTypeNativeEA, false);
    acc_->setPort(kAcp2PortTypeNativeEA, 0x5001);
    connections_.push_back(acc_);
    struct Case {
        const char *kind;
        std::function<std::shared_ptr<Acp2EASession>()> make;
    } cases[] = {
        {"transport", [&] { return Acp2SessionEATransport::create(nullptr, acc_, 3, 0, "com.corvel.test.road"); }},
        {"high speed", [&] { return Acp2SessionHighSpeed::create(nullptr, acc_, 3, 0, "com.corvel.test.road"); }},
        {"basic", [&] { return Acp2EASessionBasic::create(nullptr, acc_, 3); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EXIT(
            {
                ::alarm(10);  // a maker left waiting ends here
                const uint32_t wired = Acp2EASession::wiredSessionCount();
                // Every descriptor below the lowest free one is taken: a
                // limit there leaves none to make.
                const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (lowest < 0) std::_Exit(2);
                ::close(lowest);
                rlimit saved{};
                if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) std::_Exit(2);
                rlimit tight = saved;
                tight.rlim_cur = static_cast<rlim_t>(lowest);
                if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) std::_Exit(2);
                const auto session = c.make();
                ::setrlimit(RLIMIT_NOFILE, &saved);
                std::_Exit(!session && Acp2EASession::wiredSessionCount() == wired ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// A session whose thread cannot be started (the system has none to give) is
// refused, counting nothing, rather than ending the daemon. Each kind is made
// in a process of its own, in which no thread may start.
TEST_F(EATransportSessionTest, ASessionWhoseThreadCannotStartIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    acc_ = EAConnection::create(0x703, kAcp2PortTypeNativeEA, false);
    acc_->setPort(kAcp2PortTypeNativeEA, 0x5003);
    connections_.push_back(acc_);
    struct Case {
        const char *kind;
        std::function<std::shared_ptr<Acp2EASession>()> make;
    } cases[] = {
        {"transport", [&] { return Acp2SessionEATransport::create(nullptr, acc_, 3, 0, "com.corvel.test.road"); }},
        {"high speed", [&] { return Acp2SessionHighSpeed::create(nullptr, acc_, 3, 0, "com.corvel.test.road"); }},
        {"basic", [&] { return Acp2EASessionBasic::create(nullptr, acc_, 3); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EXIT(
            {
                ::alarm(10);  // a maker left waiting ends here
                const uint32_t wired = Acp2EASession::wiredSessionCount();
                if (!corvel::testing::refuseThreadStarts()) std::_Exit(2);
                const auto session = c.make();
                std::_Exit(!session && Acp2EASession::wiredSessionCount() == wired ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// A session whose socket cannot be bound at its path (a directory is there)
// has nothing for its app to reach, and its thread stays idle.
TEST_F(EATransportSessionTest, ASessionThatCannotBindItsSocketStaysIdle) {
    acc_ = EAConnection::create(0x702, kAcp2PortTypeNativeEA, false);
    acc_->setPort(kAcp2PortTypeNativeEA, 0x5002);
    connections_.push_back(acc_);
    ASSERT_TRUE(platform::accessoryfw::PrepareAppProtocolPipeDirectory());
    struct Case {
        const char *kind;
        std::function<std::shared_ptr<Acp2EASession>()> make;
    } cases[] = {
        {"transport", [&] { return Acp2SessionEATransport::create(nullptr, acc_, 3, 0, "com.corvel.test.road"); }},
        {"basic", [&] { return Acp2EASessionBasic::create(nullptr, acc_, 3); }},
    };
    // Both kinds idle side by side through one measure: either one spinning
    // takes more than the whole bound.
    std::vector<std::shared_ptr<Acp2EASession>> sessions;
    std::vector<std::string> paths;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        const uint16_t id = static_cast<uint16_t>(0x4001 + sessions.size());
        Acp2EASession::_setSessionIDCounter(id - 1u);
        const std::string path = platform::accessoryfw::AppToAppSocketPath(acc_->ConnectionID(), id);
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
        paths.push_back(path);
        auto session = c.make();
        ASSERT_TRUE(session);
        EXPECT_EQ(session->sessionID(), id);
        EXPECT_LT(connectTo(path), 0);
        sessions.push_back(std::move(session));
    }
    EXPECT_LT(processCPUTimeOver(kIdleWindow), kIdleWindow * 3 / 10);
    for (auto &session : sessions) {
        session->shuttingDownSession();
        session.reset();
    }
    for (const std::string &path : paths) EXPECT_EQ(::rmdir(path.c_str()), 0) << path;
}

// Sessions on a USB device's app-protocol interface, against a device this
// test publishes in a registry of its own: interface 0 is the link's (a
// vendor interface of another protocol number, though its string is the
// protocol's), 1 carries another app protocol and 2 this one.
class EAHighSpeedSessionTest : public EATransportSessionTest {
  protected:
    static constexpr uint8_t kIn = 0x81, kOut = 0x02;
    static constexpr uint8_t kRoad = 2;
    void TearDown() override {
        hs_.reset();
        EATransportSessionTest::TearDown();
        device_.reset();
    }
    static platform::devreg::SimulatedUSBDevice::Interface vendor(uint8_t number, uint8_t protocol, uint8_t string) {
        platform::devreg::SimulatedUSBDevice::Interface i;
        i.number = number;
        i.interfaceClass = 255;
        i.interfaceSubClass = 0xF0;
        i.interfaceProtocol = protocol;
        i.stringIndex = string;
        // The pipes are in setting 1 only.
        i.alternates = {{}, {{kIn, platform::devreg::kUSBBulk, 512, 0}, {kOut, platform::devreg::kUSBBulk, 512, 0}}};
        return i;
    }
    void publishDevice(bool withRoad = true) {
        platform::devreg::SimulatedUSBDevice::Description d;
        d.speed = platform::devreg::kUSBDeviceSpeedHigh;
        d.strings = {{1, "com.corvel.test.road"}, {2, "com.corvel.test.other"}, {3, "com.corvel.test.road"}};
        d.interfaces = {vendor(0, 0, 1), vendor(1, 1, 2)};
        if (withRoad) d.interfaces.push_back(vendor(kRoad, 1, 3));
        device_ = platform::devreg::SimulatedUSBDevice::publish(d);
        ASSERT_TRUE(device_);
    }
    // An accessory on the device's USB port declaring protocol 3; the
    // record's vendor-interface table comes from the registry.
    void openHighSpeed() {
        acc_ = EAConnection::create(0x720, kAcp2PortTypeUSB, false);
        acc_->setPort(kAcp2PortTypeUSB, device_->entryID());
        acc_->declare(3, "com.corvel.test.road");
        connections_.push_back(acc_);
        manager().attachAccessory(acc_);
        client_ = registerApp("com.corvel.a");
        auto id = open(client_, acc_);
        ASSERT_TRUE(id);
        id_ = *id;
        hs_ = std::dynamic_pointer_cast<Acp2SessionHighSpeed>(manager().sessionForAccessoryWithConnectionAndSessionID(acc_, id_));
        ASSERT_TRUE(hs_);
        EXPECT_EQ(hs_->deviceID(), device_->entryID());
        EXPECT_EQ(hs_->protocolName(), "com.corvel.test.road");
    }
    void connectApp(bool toApp, bool fromApp) {
        if (toApp) hs_->openPipeToApp();
        if (fromApp) hs_->openPipeFromApp();
        app_ = connectTo(path());
        ASSERT_GE(app_, 0);
    }
    bool written(size_t count) { return device_->waitForWritten(kRoad, kOut, count, 10s); }
    static bool sendAll(int fd, const uint8_t *data, size_t size) {
        while (size > 0) {
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    std::shared_ptr<platform::devreg::SimulatedUSBDevice> device_;
    std::shared_ptr<Acp2SessionHighSpeed> hs_;
};

TEST_F(EAHighSpeedSessionTest, TheRecordNamesTheDevicesInterfacesAndBytesCrossBothWays) {
    publishDevice();
    openHighSpeed();
    const Value record = manager().recordForConnectionID(acc_->ConnectionID());
    const Value *table = record.get("EAManagerAccessoryHSProtocolDict");
    ASSERT_TRUE(table && table->get("3"));
    EXPECT_EQ(*table->get("3")->asString(), "com.corvel.test.road");
    EXPECT_EQ(capabilitiesOf(record) & 0x0001, 0x0001u);
    // Only the interface named after the protocol is taken, in setting 1.
    ASSERT_TRUE(waitUntil([&] { return device_->isOpen(kRoad); }));
    EXPECT_EQ(device_->alternateSetting(kRoad), 1);
    EXPECT_FALSE(device_->isOpen(0));
    EXPECT_FALSE(device_->isOpen(1));

    // Asked for before the app connects: the reads start at the accept.
    hs_->openPipeToApp();
    hs_->openPipeFromApp();
    EXPECT_FALSE(waitUntil([&] { return device_->outstanding(kRoad, kIn) > 0; }, 100ms));
    app_ = connectTo(path());
    ASSERT_GE(app_, 0);
    ASSERT_TRUE(device_->waitForOutstanding(kRoad, kIn, Acp2SessionHighSpeed::kBufferCount, 10s));
    EXPECT_LT(connectTo(path()), 0);  // one app per session

    const Bytes first = pattern(200000, 1), second = pattern(3000, 2);  // one transfer past a buffer
    ASSERT_EQ(device_->feed(kRoad, kIn, first), platform::devreg::kIOReturnSuccess);
    ASSERT_EQ(device_->feed(kRoad, kIn, second), platform::devreg::kIOReturnSuccess);
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(readFromSession(app_, both.size()), both);

    const Bytes up = pattern(300000, 3);
    ASSERT_TRUE(sendAll(app_, up.data(), up.size()));
    ASSERT_TRUE(written(up.size()));
    EXPECT_EQ(device_->takeWritten(kRoad, kOut), up);

    // Closing clears the stalls of both pipes and goes back to setting 0.
    device_->stall(kRoad, kIn);
    device_->stall(kRoad, kOut);
    EXPECT_TRUE(manager().closeSessionForConnectionSessionIDNotifyApp(acc_, id_, false));
    EXPECT_FALSE(device_->isOpen(kRoad));
    EXPECT_EQ(device_->alternateSetting(kRoad), 0);
    EXPECT_FALSE(device_->isStalled(kRoad, kIn));
    EXPECT_FALSE(device_->isStalled(kRoad, kOut));
}

// A stalled pipe is cleared and the transfer tried again; on the out pipe
// within the buffer's ten attempts, after which its bytes are dropped and
// the buffer serves the next ones.
TEST_F(EAHighSpeedSessionTest, AStalledPipeIsClearedAndTheTransferTriedAgainWithinTenAttempts) {
    publishDevice();
    openHighSpeed();
    connectApp(true, true);
    ASSERT_TRUE(device_->waitForOutstanding(kRoad, kIn, Acp2SessionHighSpeed::kBufferCount, 10s));

    // In: the stall ends every read; they are started again once cleared.
    device_->stall(kRoad, kIn);
    ASSERT_TRUE(device_->waitForOutstanding(kRoad, kIn, Acp2SessionHighSpeed::kBufferCount, 10s));
    EXPECT_FALSE(device_->isStalled(kRoad, kIn));
    const Bytes down = pattern(5000, 4);
    device_->feed(kRoad, kIn, down);
    EXPECT_EQ(readFromSession(app_, down.size()), down);

    // Out, stalled before the write: cleared and written once.
    device_->stall(kRoad, kOut);
    const Bytes once = pattern(700, 5);
    ASSERT_EQ(::send(app_, once.data(), once.size(), 0), static_cast<ssize_t>(once.size()));
    ASSERT_TRUE(written(once.size()));
    EXPECT_EQ(device_->takeWritten(kRoad, kOut), once);
    EXPECT_FALSE(device_->isStalled(kRoad, kOut));

    // Out, stalled while each write is outstanding: the stall ends the
    // write (one attempt), the next start is refused and the stall cleared
    // (another), and the write held again. The fifth stall uses the tenth.
    // Held writes wait for the stalls, however long a loaded machine takes.
    device_->setTimeoutsEnabled(false);
    device_->holdOut(kRoad, kOut, true);
    const Bytes dropped = pattern(900, 6);
    ASSERT_EQ(::send(app_, dropped.data(), dropped.size(), 0), static_cast<ssize_t>(dropped.size()));
    for (int stall = 1; stall <= 5; ++stall) {
        ASSERT_TRUE(device_->waitForOutstanding(kRoad, kOut, 1, 10s)) << stall;
        device_->stall(kRoad, kOut);
    }
    EXPECT_FALSE(device_->waitForOutstanding(kRoad, kOut, 1, 200ms));
    device_->holdOut(kRoad, kOut, false);
    EXPECT_TRUE(device_->takeWritten(kRoad, kOut).empty());
    // The buffer is back (the tenth attempt cleared the stall): the next bytes go out.
    const Bytes next = pattern(400, 7);
    ASSERT_EQ(::send(app_, next.data(), next.size(), 0), static_cast<ssize_t>(next.size()));
    ASSERT_TRUE(written(next.size()));
    EXPECT_EQ(device_->takeWritten(kRoad, kOut), next);
}

// With the app not reading, the 8 read buffers fill and no read is started
// until the app takes data; then everything arrives in order.
TEST_F(EAHighSpeedSessionTest, AnAppThatDoesNotReadStopsTheReadsUntilItReads) {
    publishDevice();
    openHighSpeed();
    connectApp(true, false);
    ASSERT_TRUE(device_->waitForOutstanding(kRoad, kIn, Acp2SessionHighSpeed::kBufferCount, 10s));
    Bytes all;
    for (unsigned i = 0; i < 20; ++i) {  // 2.5 MiB: past the buffers and the app's socket
        const Bytes transfer = pattern(Acp2SessionHighSpeed::kBufferSize, 10 + i);
        ASSERT_EQ(device_->feed(kRoad, kIn, transfer), platform::devreg::kIOReturnSuccess);
        all.insert(all.end(), transfer.begin(), transfer.end());
    }
    ASSERT_TRUE(waitUntil([&] { return device_->outstanding(kRoad, kIn) == 0; }));
    EXPECT_FALSE(waitUntil([&] { return device_->outstanding(kRoad, kIn) > 0; }, 200ms));
    EXPECT_EQ(readFromSession(app_, all.size()), all);
    EXPECT_TRUE(device_->waitForOutstanding(kRoad, kIn, Acp2SessionHighSpeed::kBufferCount, 10s));
}

// A device without the protocol's interface: the session runs, starts no
// transfer and drops what the app sends; a device that is not in the
// registry the same.
TEST_F(EAHighSpeedSessionTest, WithoutTheInterfaceNoTransferIsEverStarted) {
    publishDevice(false);
    // The record says the protocol is on the device, which no longer has it.
    manager()._setDirectProtocolReader([](uint64_t) { return std::vector<std::string>{"com.corvel.test.road"}; });
    openHighSpeed();
    manager()._setDirectProtocolReader(nullptr);
    connectApp(true, true);
    const Bytes data = pattern(300000, 8);
    ASSERT_TRUE(sendAll(app_, data.data(), data.size()));
    ASSERT_TRUE(waitUntil([&] {
        int queued = 0;
        ::ioctl(app_, TIOCOUTQ, &queued);
        return queued == 0;
    }));
    for (uint8_t i : {0, 1}) {
        EXPECT_FALSE(device_->isOpen(i));
        EXPECT_EQ(device_->outstanding(i, kIn), 0u);
        EXPECT_TRUE(device_->takeWritten(i, kOut).empty());
    }
    EXPECT_TRUE(manager().closeSessionForConnectionSessionIDNotifyApp(acc_, id_, false));
    uint8_t byte;
    EXPECT_TRUE(waitUntil([&] { return ::recv(app_, &byte, 1, MSG_DONTWAIT) == 0; }));
    EXPECT_FALSE(Acp2SessionHighSpeed::_createInterfaceFromUSBID(0xDEAD, "com.corvel.test.road"));
}

// The session's socket takes only its app's process.
TEST_F(EAHighSpeedSessionTest, AnotherProcessCannotTakeTheSocket) {
    publishDevice();
    setState("com.corvel.a", kACPApplicationStateForeground, 1);  // another process's ID
    openHighSpeed();
    hs_->openPipeToApp();
    const int fd = connectTo(path());
    ASSERT_GE(fd, 0);  // the kernel queues the connection; the session drops it
    uint8_t byte;
    EXPECT_TRUE(waitUntil([&] { return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0; }));
    ::close(fd);
    EXPECT_EQ(device_->outstanding(kRoad, kIn), 0u);
}

TEST(EAUSBStringTest, DescriptorsReadAsLittleEndianUTF16) {
    struct Case {
        std::vector<uint8_t> descriptor;
        std::string text;
    } cases[] = {
        {{10, 3, 'r', 0, 'o', 0, 'a', 0, 'd', 0}, "road"},
        {{4, 3, 0xE9, 0x00}, "\xC3\xA9"},
        {{6, 3, 0x3D, 0xD8, 0x00, 0xDE}, "\xF0\x9F\x98\x80"},  // a surrogate pair
        {{5, 3, 'a', 0, 'b'}, "a"},  // an odd byte is left out
        {{2, 3}, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(EAUSBStringFromDescriptor(c.descriptor.data(), static_cast<uint32_t>(c.descriptor.size())), c.text);
}

}  // namespace
}  // namespace accessory
