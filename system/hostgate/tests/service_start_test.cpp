// StartService as hosts meet it: the table's rules by connection type and
// session, instance limits released when a host's connection ends, and the
// connection made on the returned port handed to the service with its
// check-in information.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <fstream>

#include "platform/codesign/code_signature.h"
#include "platform/keystore/key_bag.h"
#include "platform/keystore/server/service.h"
#include "platform/paths/paths.h"
#include "platform/codesign/development_signer.h"
#include "platform/value/plist.h"
#include "platform/volume/disk_images.h"
#include "system/hostgate/pairing_dates.h"
#include "system/hostgate/safe_file.h"
#include "system/hostgate/service_ark.h"
#include "system/hostgate/tests/hostgate_fixture.h"

namespace sys::testing {
namespace {

// Runs StartService with the world around it replaced: submitted jobs, fresh instances,
// withdrawals and handed-over connections end in lists the fixture keeps. A case opens a session,
// sends a request and connects to the port in the reply; the serving thread behind that port then
// calls handOver, which records the service and writes two bytes to the host. Reading those bytes
// tells a case that the record is there. The lists are filled from other threads, so they are read
// under a lock, and TearDown waits for those threads to end. ImageAgents adds agents from mounted
// images.
struct HandedOver {
    std::string service;
    Value info;
};

// The callbacks of the environment run on serving and session threads, so what they share with a
// case is atomic or behind a lock. Googletest builds the fixture anew for each case, which
// therefore starts with empty lists and a table from its own load.
class ServiceStart : public HostgateTest {
  protected:
    std::shared_ptr<service_ark> ark = service_ark_load();
    std::atomic<bool> unlocked{true};
    std::mutex handedLock;
    std::vector<HandedOver> handed;
    std::vector<Value> submitted;
    // What the launcher answers to a submitted job: 0 takes it, an error number such as EEXIST
    // refuses it.
    std::atomic<int> submitStatus{0};
    std::vector<std::string> instances;  // the instance identifiers asked for
    // When false, serviceInstance gives nothing and records no identifier.
    std::atomic<bool> instancesAvailable{true};
    // Kept apart: a start the host never reached withdraws its job after
    // its case has ended.
    struct Withdrawn {
        std::mutex lock;
        std::vector<std::string> services;
    };
    std::shared_ptr<Withdrawn> withdrawn = std::make_shared<Withdrawn>();
    std::vector<std::string> withdrawnServices() {
        std::lock_guard lock(withdrawn->lock);
        return withdrawn->services;
    }

    void SetUp() override {
        HostgateTest::SetUp();
        service_start_set_environment(environment(3000));
    }

    // Held by every copy of the environment, as each service's serving
    // thread holds one: the case waits for the last to end, or what one
    // logs or calls late reaches the next case (or its root, removed).
    std::shared_ptr<int> serving = std::make_shared<int>();

    // Builds the replaced environment; acceptTimeoutMs is how long a started port waits for its
    // host. The callbacks other than withdrawService reach the fixture through this, so no copy of
    // the environment may outlive the fixture.
    service_start_environment environment(int acceptTimeoutMs) {
        service_start_environment env;
        // Capturing serving in this one callback is enough: a copy of the environment copies the
        // callback and raises the count, and the count falls when that copy is destroyed.
        env.unlockedSinceBoot = [this, serving = serving] { return unlocked.load(); };
        env.handOver = [this](const std::string &service, int socket, const Value &info) {
            {
                std::lock_guard lock(handedLock);
                handed.push_back({service, info});
            }
            // The record is made before the bytes go out, so a host that has read them finds its
            // entry in handed. The lock is already released here, so the write does not hold up
            // other threads.
            return ::write(socket, "hi", 2) == 2;
        };
        env.submitJob = [this](const Value &job, platform::Error *) {
            std::lock_guard lock(handedLock);
            submitted.push_back(job);
            return submitStatus.load();
        };
        env.serviceInstance = [this](const std::string &service,
                                     const Value::Uuid &instance) -> std::optional<std::string> {
            std::lock_guard lock(handedLock);
            if (!instancesAvailable) return std::nullopt;
            instances.push_back(instance.string());
            // The instance's name is the service, a # and the identifier; the cases take it apart
            // at that mark.
            return service + "#" + instance.string();
        };
        // Captures the shared list and not the fixture, so a late withdrawal still has a lock and
        // a list to write to.
        env.withdrawService = [withdrawn = withdrawn](const std::string &service) {
            std::lock_guard lock(withdrawn->lock);
            withdrawn->services.push_back(service);
        };
        env.acceptTimeoutMs = acceptTimeoutMs;
        return env;
    }
    void TearDown() override {
        // The order matters. The empty environment replaces the installed copy and the reset drops
        // the fixture's own hold, so the weak pointer expires once the last serving thread has let
        // go of its copy. Only then is the base torn down. The 30 s leave room for a thread that
        // is still in its 3 s wait for a host.
        service_start_set_environment({});
        std::weak_ptr<int> left = serving;
        serving.reset();
        EXPECT_TRUE(corvel::testing::waitUntil([&] { return left.expired(); }, std::chrono::seconds(30)))
            << "a service's serving thread outlives its case";
        HostgateTest::TearDown();
    }

    // Opens a connection of the given type on this case's table. With session set, the identifier
    // and the pair record are put straight into the context, so no pairing or StartSession
    // exchange has to come first; without it the host counts as one that has no session.
    std::unique_ptr<Session> open(int type, bool session) {
        auto s = startSession(type);
        s->ctx->serviceTable = &ark;
        if (session) {
            s->ctx->sessionID = "00000000-0000-4000-8000-00000000000B";
            s->ctx->pairRecord = SharedIdentity::get().host->pairRecord("00000000-0000-4000-8000-000000000001", "BUID-1");
        }
        return s;
    }

    // The Label given here reaches the service as HostSideClientName in its check-in.
    static Value startRequest(const std::string &service) {
        Value r = request("StartService");
        r.set("Service", Value(service));
        r.set("Label", Value("test-host"));
        return r;
    }

    // Connects from the loopback address to a port in host byte order. Returns a descriptor that
    // the caller closes, or -1 when nothing listens there any more.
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

    // Takes handedLock itself, so a case must not call it while holding that lock: std::mutex is
    // not recursive and the thread would wait for itself.
    size_t handedCount() {
        std::lock_guard lock(handedLock);
        return handed.size();
    }
};

// The rows also fix the order of the checks. The installation proxy over Wi-Fi is
// ServiceProhibited with a session but SessionInactive without one, so the session is judged
// before the connection type. The insecure notification proxy starts without a session over USB,
// not over Wi-Fi, and only when the device has been unlocked since boot.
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
        {"com.ovrin.mobile.diagnostics_relay", CONN_TYPE_USB, true, true, ""},
    };
    // No host connects: the ports need not wait long for one.
    service_start_set_environment(environment(100));
    for (const Case &c : cases) {
        // Set before the request goes out, because the answer to it depends on what
        // unlockedSinceBoot returns at that time.
        unlocked = c.unlockedSinceBoot;
        auto s = open(c.type, c.session);
        auto reply = s->host->request(startRequest(c.service));
        ASSERT_TRUE(reply) << c.service;
        EXPECT_EQ(errorOf(*reply), c.error) << c.service << " type " << c.type << " session " << c.session;
        // An empty error text stands for a start that succeeds, and only then does the reply have
        // a port to check.
        if (!*c.error) {
            EXPECT_GT(reply->get("Port")->intValue(0), 0);
            EXPECT_EQ(reply->get("Service")->stringValue(), c.service);
            EXPECT_FALSE(reply->contains("EnableServiceSSL"));
        }
    }
    // A request that names no service has an error of its own, apart from InvalidService for a
    // name the table does not have.
    Value noService = request("StartService");
    auto s = open(CONN_TYPE_USB, true);
    auto reply = s->host->request(noService);
    ASSERT_TRUE(reply);
    EXPECT_EQ(errorOf(*reply), "MissingService");
}

// The limit counts starts, not connections: five ports are given out before any host connects, and
// the sixth request is already refused.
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
    {
        // Each start asked for an instance of its own.
        std::lock_guard lock(handedLock);
        // Five and not six: the refused start did not ask for an instance, so the limit is checked
        // first.
        ASSERT_EQ(instances.size(), 5u);
        EXPECT_EQ(std::set<std::string>(instances.begin(), instances.end()).size(), 5u);
    }

    int fd = connectTo(ports[0]);
    ASSERT_GE(fd, 0);
    char buf[2] = {};
    ASSERT_EQ(::read(fd, buf, 2), 2);  // the service has it
    // The hand-over does not free the place; it stays taken while the host's connection is open.
    EXPECT_EQ(service_ark_instance_count(ark.get(), "com.ovrin.mobile.house_arrest"), 5);
    {
        std::lock_guard lock(handedLock);
        ASSERT_EQ(handed.size(), 1u);
        EXPECT_EQ(handed[0].service.rfind("com.ovrin.mobile.house_arrest#", 0), 0u) << handed[0].service;
        // The name and its # are 30 characters long, so substr(30) leaves the identifier, which
        // must be one the fixture gave out.
        EXPECT_NE(std::find(instances.begin(), instances.end(), handed[0].service.substr(30)), instances.end());
    }
    ::close(fd);
    // The serving thread gives the place back some time after the close, so the count is polled
    // and not read once.
    ASSERT_TRUE(waitFor([&] { return service_ark_instance_count(ark.get(), "com.ovrin.mobile.house_arrest") == 4; }));
    reply = s->host->request(startRequest("com.ovrin.mobile.house_arrest"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(errorOf(*reply), "");

    // The other ports are reached and left, so their serving threads end
    // with the host's connection rather than at the accept time-out; one
    // that timed out already has no port to reach.
    ports.erase(ports.begin());
    // The list now holds the four ports not yet reached and the port of the start just made.
    ports.push_back(reply->get("Port")->intValue(0));
    for (int64_t port : ports) {
        int other = connectTo(port);
        if (other < 0) continue;
        (void)::read(other, buf, 2);
        ::close(other);
    }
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
    // The HostID comes from the pair record that open put into the context, not from the request.
    EXPECT_EQ(info.get("HostID")->stringValue(), "00000000-0000-4000-8000-000000000001");
    EXPECT_EQ(info.get("HostSideClientName")->stringValue(), "test-host");
    EXPECT_EQ(*info.get("UseHostTracker"), Value(false));
    // The check-in tells the service who the host is but does not carry the device's private key.
    EXPECT_FALSE(info.contains("DevicePrivateKey"));
}

// The port a host is given is for that host: a connection from another
// address is turned away, and the host that asked still gets its service.
TEST_F(ServiceStart, OnlyTheAskingHostsAddressReachesTheService) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // The bind asked for port 0, which lets the kernel choose a free one; this writes the chosen
    // port into a for the connect below.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len), 0);
    int hostEnd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // One thread can play both ends, because the kernel completes the connect against the listen
    // backlog before accept4 is called.
    ASSERT_EQ(::connect(hostEnd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    int deviceEnd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    ASSERT_GE(deviceEnd, 0);
    HostClient host(hostEnd);
    connection_context ctx;
    ctx.valueStore = store;
    ctx.type = CONN_TYPE_USB;
    ctx.serviceTable = &ark;
    ctx.sessionID = "00000000-0000-4000-8000-00000000000B";
    ctx.pairRecord = SharedIdentity::get().host->pairRecord("00000000-0000-4000-8000-000000000001", "BUID-1");
    lockconn_create(&ctx.conn, deviceEnd, CONN_TYPE_USB);
    // No request is received on this connection, so nothing else sets the version. With 2, the
    // error names reach the host untranslated.
    ctx.conn.protocolVersion = 2;
    const std::string label = "test-host";
    // Called directly, without a session's loop; the reply waits in the socket until the host
    // reads it.
    handle_start_service(&ctx, startRequest("com.ovrin.os_trace_relay"), &label);
    auto reply = host.receive();
    // Closing the control connection does not withdraw the port: the connections below still find
    // it.
    lockconn_close(&ctx.conn);
    ASSERT_TRUE(reply);
    ASSERT_EQ(errorOf(*reply), "");
    const auto port = static_cast<uint16_t>(reply->get("Port")->intValue(0));

    // Another address of this machine stands for a stranger on the network.
    int stranger = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000002);
    ASSERT_EQ(::bind(stranger, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    // The connect succeeds even for a stranger, because the kernel completes it before the device
    // can look at the address. The refusal shows in the read below, which returns 0 for a closed
    // connection instead of the two bytes.
    ASSERT_EQ(::connect(stranger, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    char buf[2] = {};
    EXPECT_EQ(::read(stranger, buf, 2), 0);
    ::close(stranger);
    EXPECT_EQ(handedCount(), 0u);

    // The same port is used again: turning the stranger away has not used up the start.
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::read(fd, buf, 2), 2);
    ::close(fd);
    EXPECT_EQ(handedCount(), 1u);
}

// A host that sends its escrow bag gets the service only when the device
// holds the host's secret and the secret opens the bag; the service then
// gets both in its check-in.
TEST_F(ServiceStart, AnEscrowBagNeedsTheHostsSecretAndOpensWithIt) {
    namespace ks = platform::keystore;
    // This program is itself the client of the key store, so the root's policy must grant it the
    // client entitlement.
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{selfPath(), Value::Dictionary{{ks::kClientEntitlement, Value(true)}}}}));
    platform::Error error;
    auto store = ks::KeyStoreService::create(platform::paths::resolve(ks::kKeyStoreFolder), &error);
    ASSERT_TRUE(store) << error.description();
    store->activate();
    // Cancels the key store on every way out of the case, including an ASSERT that returns early.
    struct Cancel {
        std::shared_ptr<ks::KeyStoreService> s;
        ~Cancel() { s->cancel(); }
    } cancel{store};

    const Bytes secret{'e', 's', 'c', 'r', 'o', 'w'};
    auto device = ks::KeyBag::create(ks::kBagTypeDevice, -1, Bytes{'1', '2', '3', '4'});
    ASSERT_TRUE(device);
    // The escrow bag is tied to the device bag by its handle and locked with the secret, so device
    // has to stay alive while the cases run.
    auto escrow = ks::KeyBag::create(ks::kBagTypeEscrow, device->handle(), secret);
    ASSERT_TRUE(escrow);
    const auto bag = escrow->data();
    ASSERT_TRUE(bag);
    // Only the serialized bytes are kept, so a start has to load the bag from what the host sends.
    escrow.reset();

    const std::string hostID = "00000000-0000-4000-8000-000000000001";
    const std::string record = platform::paths::resolve(kEscrowRecordsDir) + "/" + hostID + ".plist";
    // Each way to fail has its own answer: no stored secret is PasswordProtected, a stored secret
    // that does not open the bag is EscrowFailure, and bytes that are no bag are Failure even
    // beside the right secret.
    struct Case {
        const char *name;
        std::optional<Bytes> heldSecret;  // the device's escrow record, when there is one
        Bytes sentBag;
        const char *error;  // empty: started
    } cases[] = {
        {"no record of the host", std::nullopt, *bag, "PasswordProtected"},
        {"the host's secret", secret, *bag, ""},
        {"another secret", Bytes{'w', 'r', 'o', 'n', 'g'}, *bag, "EscrowFailure"},
        {"not a bag", secret, Bytes{1, 2, 3}, "Failure"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The row before may have left its record, and a row without a held secret must find none.
        std::filesystem::remove(record);
        if (c.heldSecret) {
            std::filesystem::create_directories(platform::paths::resolve(kEscrowRecordsDir));
            // The secret is looked up by host: the file is named after the HostID in the pair
            // record that open sets, and the secret stands under BagBag.
            ASSERT_EQ(store_dict(record, Value(Value::Dictionary{{"BagBag", Value(*c.heldSecret)}})), 0);
        }
        // handed grows over the rows, so each row compares with the count it started from.
        const size_t before = handedCount();
        auto s = open(CONN_TYPE_USB, true);
        Value start = startRequest("com.ovrin.os_trace_relay");
        start.set("EscrowBag", Value(c.sentBag));
        auto reply = s->host->request(start);
        ASSERT_TRUE(reply);
        ASSERT_EQ(errorOf(*reply), c.error);
        if (*c.error) {
            EXPECT_EQ(handedCount(), before);
            continue;
        }
        int fd = connectTo(reply->get("Port")->intValue(0));
        ASSERT_GE(fd, 0);
        char buf[2] = {};
        EXPECT_EQ(::read(fd, buf, 2), 2);
        ::close(fd);
        ASSERT_EQ(handedCount(), before + 1);
        std::lock_guard lock(handedLock);
        const Value &info = handed.back().info;
        EXPECT_EQ(*info.get("EscrowSecret"), Value(secret));
        EXPECT_EQ(*info.get("EscrowBag"), Value(*bag));
    }
}

TEST_F(ServiceStart, TheTableTakesNoSecondEntryOfAName) {
    // Refused although the new entry differs from the built-in one: the name alone decides, and
    // the first entry stays.
    EXPECT_FALSE(service_ark_add_entry(ark.get(), "com.ovrin.syslog_relay", Value::dictionary()));
    Value entry = Value::dictionary();
    entry.set("Label", Value("com.example.agent"));
    EXPECT_TRUE(service_ark_add_entry(ark.get(), "com.example.agent", entry));
    EXPECT_TRUE(service_ark_copy_entry(ark.get(), "com.example.agent"));
}

// A service without an IPC service of its own is a one-shot launcher job
// whose label names the service the host's connection goes to.
TEST_F(ServiceStart, AProgramOfTheTableIsSubmittedAsAOneShotJob) {
    auto s = open(CONN_TYPE_USB, true);
    auto reply = s->host->request(startRequest("com.ovrin.mobile.diagnostics_relay"));
    ASSERT_TRUE(reply);
    ASSERT_EQ(errorOf(*reply), "");
    int fd = connectTo(reply->get("Port")->intValue(0));
    ASSERT_GE(fd, 0);
    char buf[2] = {};
    EXPECT_EQ(::read(fd, buf, 2), 2);
    ::close(fd);
    std::lock_guard lock(handedLock);
    ASSERT_EQ(submitted.size(), 1u);
    const Value &job = submitted[0];
    const std::string label = job.get("Label")->stringValue();
    EXPECT_EQ(label.rfind("hostgate.", 0), 0u) << label;
    // The last 35 characters are a dot and the 34 of the service's name. What stands between them
    // and the prefix is left unchecked.
    EXPECT_EQ(label.substr(label.size() - 35), ".com.ovrin.mobile.diagnostics_relay");
    // One label ties the job together: it is the IPC name the launcher registers, the name the
    // program learns from its environment, and the service that handOver is given.
    EXPECT_EQ(*job.get("MachServices"), Value(Value::Dictionary{{label, Value(true)}}));
    EXPECT_EQ(*job.get("EnvironmentVariables"), Value(Value::Dictionary{{"HOSTGATE_MACH_SERVICE", Value(label)}}));
    EXPECT_EQ(*job.get("ProgramArguments"), Value(Value::Array{Value("/usr/libexec/mobile_diagnostics_relay")}));
    EXPECT_EQ(job.get("POSIXSpawnType")->stringValue(), "Interactive");
    // With these three values the launcher starts the program when something reaches its IPC name,
    // not at load, and does not start it again after it ends.
    EXPECT_EQ(*job.get("LaunchOnlyOnce"), Value(true));
    EXPECT_EQ(*job.get("RunAtLoad"), Value(false));
    EXPECT_EQ(*job.get("KeepAlive"), Value(false));
    // No user is named for this service; an entry that names one, such as the image's agent
    // further down, has it carried into its job.
    EXPECT_FALSE(job.contains("UserName"));
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].service, label);
}

// A one-shot job or instance the host never reaches is withdrawn from the
// launcher; one it reached is left to end with its run.
TEST_F(ServiceStart, AJobOrInstanceTheHostNeverReachesIsWithdrawn) {
    // No connection follows the two starts below, so both run into this short wait.
    service_start_set_environment(environment(50));
    auto s = open(CONN_TYPE_USB, true);
    // The first is submitted as a job and the second asks for an instance, so both kinds of
    // withdrawal are covered.
    for (const char *name : {"com.ovrin.mobile.diagnostics_relay", "com.ovrin.mobile.house_arrest"}) {
        auto reply = s->host->request(startRequest(name));
        ASSERT_TRUE(reply);
        ASSERT_EQ(errorOf(*reply), "") << name;
    }
    // The withdrawals come from the serving threads after the wait has run out, so they are polled
    // for.
    ASSERT_TRUE(waitFor([&] { return withdrawnServices().size() == 2; }));
    const auto gone = withdrawnServices();
    {
        std::lock_guard lock(handedLock);
        ASSERT_EQ(submitted.size(), 1u);
        ASSERT_EQ(instances.size(), 1u);
        EXPECT_NE(std::find(gone.begin(), gone.end(), submitted[0].get("Label")->stringValue()), gone.end());
        // An instance is withdrawn under its full name with the identifier, not under the
        // service's name, which other instances share.
        EXPECT_NE(std::find(gone.begin(), gone.end(), "com.ovrin.mobile.house_arrest#" + instances[0]), gone.end());
    }
    // The unused instance also gives back its place under the limit.
    EXPECT_TRUE(waitFor([&] { return service_ark_instance_count(ark.get(), "com.ovrin.mobile.house_arrest") == 0; }));

    // Back to 3 s, because this host does connect and must not have to race a limit of 50 ms.
    service_start_set_environment(environment(3000));
    auto reply = s->host->request(startRequest("com.ovrin.mobile.diagnostics_relay"));
    ASSERT_TRUE(reply);
    int fd = connectTo(reply->get("Port")->intValue(0));
    ASSERT_GE(fd, 0);
    char buf[2] = {};
    EXPECT_EQ(::read(fd, buf, 2), 2);
    ::close(fd);
    // Still the two from before: the job that the host reached was not added.
    EXPECT_EQ(withdrawnServices().size(), 2u);
}

// Without a fresh instance the start fails and its place is given back.
TEST_F(ServiceStart, AServiceWithoutAFreshInstanceAnswersInvalidService) {
    instancesAvailable = false;
    auto s = open(CONN_TYPE_USB, true);
    auto reply = s->host->request(startRequest("com.ovrin.mobile.house_arrest"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(errorOf(*reply), "InvalidService");
    // A place kept after a failed start would count against the limit of five, and five such
    // failures would shut the service off.
    EXPECT_EQ(service_ark_instance_count(ark.get(), "com.ovrin.mobile.house_arrest"), 0);
}

// A job submitted for a service of many instances, when no instance of it
// can be had, is withdrawn rather than left in the launcher.
TEST_F(ServiceStart, AJobWithoutAFreshInstanceIsWithdrawn) {
    // The entry names a program and allows many instances, so a start submits a job and also needs
    // an instance. The failure of the second step is what leaves a job to withdraw.
    Value entry = Value::dictionary();
    entry.set("ProgramArguments", Value(Value::Array{Value("/usr/libexec/multi_agent")}));
    entry.set("MultipleInstances", Value(true));
    ASSERT_TRUE(service_ark_add_entry(ark.get(), "com.example.multi", entry));
    instancesAvailable = false;
    auto s = open(CONN_TYPE_USB, true);
    auto reply = s->host->request(startRequest("com.example.multi"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(errorOf(*reply), "InvalidService");
    std::string label;
    {
        std::lock_guard lock(handedLock);
        ASSERT_EQ(submitted.size(), 1u);
        label = submitted[0].get("Label")->stringValue();
    }
    // The withdrawal names the job's own label, not the service the host asked for.
    EXPECT_EQ(withdrawnServices(), std::vector<std::string>{label});
}

TEST_F(ServiceStart, AJobTheLauncherRefusesAnswersInvalidService) {
    // A launcher that refuses the job leaves the host with the same answer as an unknown service,
    // and nothing is handed over.
    submitStatus = EEXIST;
    auto s = open(CONN_TYPE_USB, true);
    auto reply = s->host->request(startRequest("com.ovrin.mobile.diagnostics_relay"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(errorOf(*reply), "InvalidService");
    EXPECT_EQ(handedCount(), 0u);
}

namespace fs = std::filesystem;

// Builds the content of a disk image under the test's root: program places an executable, agent
// writes a property list into the image's agents folder, and agentPlist makes that list. The paths
// passed in are paths on the device, which root.resolve maps into the root.
class ImageAgents : public ServiceStart {
  protected:
    // An executable at a device path, signed by the root's signer or not.
    void program(const std::string &devicePath, bool signedProgram) {
        const std::string path = root.resolve(devicePath);
        fs::create_directories(fs::path(path).parent_path());
        // Any small executable will do. Overwriting lets a later call put an unsigned copy in the
        // place of a signed program.
        fs::copy_file("/bin/true", path, fs::copy_options::overwrite_existing);
        if (!signedProgram) return;
        auto signer = platform::codesign::developmentSigner();
        ASSERT_TRUE(signer);
        platform::codesign::SigningRequest request;
        request.identifier = "com.example.agent";
        request.identity = signer;
        platform::Error error;
        ASSERT_TRUE(platform::codesign::signCode(path, request, &error)) << error.description();
    }

    void agent(const std::string &mount, const std::string &file, const Value &plist) {
        const std::string path = root.resolve(mount + kServiceAgentsFolder + "/" + file);
        // The file name may contain a folder, as nested/deeper.plist does, so the parents are made
        // for each file.
        fs::create_directories(fs::path(path).parent_path());
        ASSERT_TRUE(platform::plist::writeFileAtomically(path, plist, platform::plist::Format::Xml));
    }

    static Value agentPlist(const std::string &label, const std::string &programPath) {
        Value p = Value::dictionary();
        p.set("Label", Value(label));
        // programPath is written as seen inside the image, without the mount point, which is added
        // when the agents are loaded.
        p.set("ProgramArguments", Value(Value::Array{Value(programPath), Value("--serve")}));
        p.set("UserName", Value("mobile"));
        return p;
    }

    bool has(service_ark *table, const std::string &name) { return service_ark_copy_entry(table, name).has_value(); }
};

// Only a verified image's agents whose programs validate join the table;
// a list with no label, one that is no dictionary, a link and other files
// are passed over.
TEST_F(ImageAgents, AVerifiedImagesSignedAgentsJoinTheTable) {
    // The last argument says whether the image counts as verified. Both images get a signed
    // program and a proper list, so this flag alone keeps the second one's agent out.
    ASSERT_EQ(platform::volume::mountDiskImage("/dev/disk5", "/Developer", true), 0);
    ASSERT_EQ(platform::volume::mountDiskImage("/dev/disk6", "/Unverified", false), 0);
    program("/Developer/usr/libexec/agent", true);
    program("/Developer/usr/libexec/unsigned", false);
    program("/Unverified/usr/libexec/agent", true);
    agent("/Developer", "good.plist", agentPlist("com.example.agent", "/usr/libexec/agent"));
    agent("/Developer", "nested/deeper.plist", agentPlist("com.example.deeper", "/usr/libexec/agent"));
    agent("/Developer", "unsigned.plist", agentPlist("com.example.unsigned", "/usr/libexec/unsigned"));
    agent("/Developer", "missing.plist", agentPlist("com.example.missing", "/usr/libexec/nothing"));
    // Behind the mount point this path leads out of the image and back to the signed program, so
    // it would validate if it were followed. It is the way there that has to be refused.
    agent("/Developer", "escape.plist", agentPlist("com.example.escape", "/../Developer/usr/libexec/agent"));
    // Takes the name of a built-in service with a valid program, to show that an image cannot
    // replace that entry.
    agent("/Developer", "builtin.plist", agentPlist("com.ovrin.syslog_relay", "/usr/libexec/agent"));
    Value noLabel = agentPlist("x", "/usr/libexec/agent");
    noLabel.remove("Label");
    agent("/Developer", "nolabel.plist", noLabel);
    agent("/Developer", "array.plist", Value(Value::Array{Value("com.example.array")}));
    // The content is that of a good agent; only the file's extension keeps it out.
    agent("/Developer", "other.txt", agentPlist("com.example.text", "/usr/libexec/agent"));
    fs::create_symlink(root.resolve("/Developer" + std::string(kServiceAgentsFolder) + "/good.plist"),
                       root.resolve("/Developer" + std::string(kServiceAgentsFolder) + "/link.plist"));
    agent("/Unverified", "good.plist", agentPlist("com.example.unverified", "/usr/libexec/agent"));

    auto table = service_ark_load();
    EXPECT_TRUE(has(table.get(), "com.example.agent"));
    EXPECT_TRUE(has(table.get(), "com.example.deeper"));
    // The label x is the one nolabel.plist had before it was removed.
    for (const char *refused : {"com.example.unsigned", "com.example.missing", "com.example.escape", "x",
                                "com.example.array", "com.example.text", "com.example.unverified"})
        EXPECT_FALSE(has(table.get(), refused)) << refused;
    // The built-in entry is kept.
    EXPECT_TRUE(service_ark_copy_entry(table.get(), "com.ovrin.syslog_relay")->contains("NBXServiceName"));
    // The program is the image's own.
    auto entry = service_ark_copy_entry(table.get(), "com.example.agent");
    // The list says /usr/libexec/agent and the table holds it with /Developer in front, so the
    // image's program runs and not one of the same path on the system.
    EXPECT_EQ(entry->get("ProgramArguments")->asArray()->at(0).stringValue(), "/Developer/usr/libexec/agent");
    // An image that is not one, or has no agents folder, adds nothing.
    EXPECT_EQ(load_agents_for_mount(table.get(), "/private/var"), 0);
    ASSERT_EQ(platform::volume::mountDiskImage("/dev/disk7", "/Empty", true), 0);
    EXPECT_EQ(load_agents_for_mount(table.get(), "/Empty"), 0);
    // A mount path of 1101 characters, far longer than a real one, also adds nothing.
    EXPECT_EQ(load_agents_for_mount(table.get(), "/" + std::string(1100, 'a')), 0);
}

// The mount notification adds the new image's agents and announces them; a
// host starts one as a launcher job, until its program is no longer signed.
TEST_F(ImageAgents, AMountedImagesAgentIsAnnouncedAndStartedWhileItsProgramValidates) {
    // No host connects: the port need not wait long for one.
    service_start_set_environment(environment(100));
    EXPECT_FALSE(has(ark.get(), "com.example.agent"));
    // A value that is no dictionary, one without the mount path, and one whose path is a number:
    // none of them may add or announce anything.
    for (const Value &bad : {Value(), Value(Value::Dictionary{{"Other", Value("x")}}),
                             Value(Value::Dictionary{{"DiskImageMountPath", Value(int64_t{1})}})})
        mounted_image_callback(ark.get(), bad);
    // Checked before the good mount, whose own announcement would hide a wrong one.
    EXPECT_FALSE(wasPosted(kNewServiceAvailableNotification));

    ASSERT_EQ(platform::volume::mountDiskImage("/dev/disk5", "/Developer", true), 0);
    program("/Developer/usr/libexec/agent", true);
    agent("/Developer", "good.plist", agentPlist("com.example.agent", "/usr/libexec/agent"));
    // Called only after the files are in place, because the agents are read during the call.
    mounted_image_callback(ark.get(), Value(Value::Dictionary{{"DiskImageMountPath", Value("/Developer")}}));
    EXPECT_TRUE(wasPosted(kNewServiceAvailableNotification));
    ASSERT_TRUE(has(ark.get(), "com.example.agent"));

    auto s = open(CONN_TYPE_USB, true);
    auto reply = s->host->request(startRequest("com.example.agent"));
    ASSERT_TRUE(reply);
    ASSERT_EQ(errorOf(*reply), "");
    {
        std::lock_guard lock(handedLock);
        ASSERT_EQ(submitted.size(), 1u);
        // The program's path gets the mount point, and the argument behind it is passed on
        // unchanged.
        EXPECT_EQ(*submitted[0].get("ProgramArguments"),
                  Value(Value::Array{Value("/Developer/usr/libexec/agent"), Value("--serve")}));
        EXPECT_EQ(submitted[0].get("UserName")->stringValue(), "mobile");
    }
    // Replaced by an unsigned program: no longer started.
    program("/Developer/usr/libexec/agent", false);
    // The table still has the entry from the mount, so the refusal comes from validating the
    // program again at the start.
    reply = s->host->request(startRequest("com.example.agent"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(errorOf(*reply), "InvalidService");
    std::lock_guard lock(handedLock);
    // Still the one job of the first start: the second was refused before anything was submitted.
    EXPECT_EQ(submitted.size(), 1u);
}

}  // namespace
}  // namespace sys::testing
