// accycarrierd and accysignd as real processes. This test program plays
// accylinkd: it listens on "com.ovrin.accylinkd.nbx" and holds accylinkd's
// entitlement. transport_client_app plays a client-port app holding only
// the client-port entitlement.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/accessory_rig.h"

namespace {

using platform::Bytes;
using platform::Value;
using platform::dispatch::Queue;
namespace ipc = platform::ipc;
using corvel::testing::ChildProcess;
using corvel::testing::waitUntil;
using corvel::testing::hex;
using namespace std::chrono_literals;

constexpr const char *kTransportClient = "com.ovrin.accycarrierd.transport-client";
constexpr const char *kClientPort = "com.ovrin.accycarrierd.clientport";
constexpr const char *kSigningClient = "com.ovrin.accysignd.signing-client";
constexpr int64_t kGeneralError = -536870212;

// A link packet with one-byte checksums.
Bytes linkPacket(uint8_t control, uint8_t seq, uint8_t ack, const Bytes &payload) {
    size_t len = 9 + (payload.empty() ? 0 : payload.size() + 1);
    Bytes p = {0xFF, 0x5A, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), control, seq, ack, 0x00};
    uint8_t sum = 0;
    for (uint8_t b : p) sum += b;
    p.push_back(static_cast<uint8_t>(-sum));
    if (!payload.empty()) {
        sum = 0;
        for (uint8_t b : payload) sum += b;
        p.insert(p.end(), payload.begin(), payload.end());
        p.push_back(static_cast<uint8_t>(-sum));
    }
    return p;
}

// The accessory's SYN (link parameters, one control session) and the
// device's SYN-ACK.
const Bytes kSyn =
    linkPacket(0x80, 0x2B, 0x00, {0x01, 0x08, 0x02, 0x00, 0x03, 0xE8, 0x00, 0x0A, 0x1E, 0x03, 0x01, 0x00, 0x01});
const Bytes kSynAck =
    linkPacket(0xC0, 0x10, 0x2B, {0x01, 0x04, 0x02, 0x00, 0x03, 0xE8, 0x00, 0x0A, 0x1E, 0x03, 0x01, 0x00, 0x01});

Value request(const char *type, Value::Dictionary entries = {}) {
    Value m(std::move(entries));
    m.set("requestType", type);
    return m;
}

// accycarrierd is up once its service answers.
bool carrierAnswers() {
    auto probe = ipc::Connection::createForService("com.ovrin.accycarrierd.nbx", nullptr);
    probe->setEventHandler([](const Value &) {});
    probe->activate();
    Value reply = probe->sendWithReplySync(request("deviceUUID"), 1s);
    probe->cancel();
    return reply.contains("isValid");
}

// A client-port app reading its commands from a file.
using App = corvel::testing::ClientPortApp;

class TransportEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/etc/corvel")));
        Value facts = Value::dictionary();
        facts.set("PlenarCapability", true);
        ASSERT_TRUE(platform::plist::writeFileAtomically(root_.resolve("/etc/corvel/device-facts.plist"), facts,
                                                         platform::plist::Format::Binary));
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_,
            {{self, {{kTransportClient, true}, {kSigningClient, true}}}, {CLIENT_APP_PATH, {{kClientPort, true}}}}));

        // accylinkd's service, and its availability.
        accylinkd_ = ipc::Listener::create("com.ovrin.accylinkd.nbx", queue_);
        ASSERT_NE(accylinkd_, nullptr);
        accylinkd_->setEventHandler([this](const ipc::ListenerEvent &e) {
            if (!e.peer) return;
            e.peer->setEventHandler([this](const Value &m) {
                if (ipc::isErrorEvent(m)) return;
                std::lock_guard lock(mutex_);
                fromCarrier_.push_back(m);
            });
            e.peer->activate();
            std::lock_guard lock(mutex_);
            peers_.push_back(e.peer);
        });
        accylinkd_->activate();
        ASSERT_EQ(platform::notify::registerCheck("com.ovrin.accylinkd.notify.availability", &availability_), 0u);
        availabilityRegistered_ = true;
        ASSERT_EQ(platform::notify::setState(availability_, 1), 0u);

        carrierProcess_ = ChildProcess::start(ACCYCARRIERD_PATH);
        carrier_ = ipc::Connection::createForService("com.ovrin.accycarrierd.nbx", nullptr);
        carrier_->setEventHandler([](const Value &) {});
        carrier_->activate();
        ASSERT_TRUE(waitUntil(carrierAnswers));
    }

    // Copes with a set-up that stopped half-way: only what exists is undone.
    void TearDown() override {
        for (auto &app : apps_) app.signal(SIGKILL);
        if (carrier_) carrier_->cancel();
        if (carrierProcess_.running()) {
            // Stops cleanly on SIGTERM and says it is gone.
            carrierProcess_.signal(SIGTERM);
            auto status = carrierProcess_.wait(10s);
            ASSERT_TRUE(status);
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
            int token = 0;
            uint64_t state = 1;
            platform::notify::registerCheck("com.ovrin.accycarrierd.notify.availability", &token);
            platform::notify::getState(token, &state);
            EXPECT_EQ(state, 0u);
            platform::notify::cancel(token);
        }
        if (accylinkd_) accylinkd_->cancel();
        {
            std::lock_guard lock(mutex_);
            for (auto &p : peers_) p->cancel();
        }
        queue_->sync([] {});  // a delivery under way ends before the fixture does
        if (availabilityRegistered_) platform::notify::cancel(availability_);
    }

    App &startApp() {
        apps_.push_back(App::start(root_, "app" + std::to_string(apps_.size())));
        return apps_.back();
    }

    std::vector<Value> fromCarrier(const std::string &type) {
        std::lock_guard lock(mutex_);
        std::vector<Value> out;
        for (const auto &m : fromCarrier_) {
            if (m.get("requestType")->stringValue() == type) out.push_back(m);
        }
        return out;
    }
    Value ask(const Value &m) { return carrier_->sendWithReplySync(m, 10s); }

    corvel::testing::TempRoot root_;
    std::shared_ptr<Queue> queue_ = Queue::createSerial("com.ovrin.test.accylinkd");
    std::shared_ptr<ipc::Listener> accylinkd_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<ipc::Connection>> peers_;
    std::vector<Value> fromCarrier_;
    int availability_ = 0;
    bool availabilityRegistered_ = false;
    ChildProcess carrierProcess_;
    std::shared_ptr<ipc::Connection> carrier_;
    std::vector<App> apps_;
};

TEST_F(TransportEndToEndTest, AClientPortCarriesTheLinkBothWaysAndLeaves) {
    App &app = startApp();
    app("register CAR-1");
    app("send CAR-1 " + hex(kSyn));
    app("await-transmit CAR-1");
    app("unregister CAR-1");

    ASSERT_TRUE(waitUntil([&] { return !fromCarrier("dataArrived").empty(); }));
    Value arrived = fromCarrier("dataArrived")[0];
    EXPECT_EQ(*arrived.get("data")->asData(), kSyn);
    EXPECT_EQ(arrived.get("portType")->uintValue(), 10u);
    EXPECT_EQ(arrived.get("portNumber")->uintValue(), 0u);
    const uint64_t portID = arrived.get("portID")->uintValue();
    ASSERT_NE(portID, 0u);

    Value reply = ask(request("transmitData", {{"portID", portID}, {"data", Value(kSynAck)}, {"waitSendDone", false}}));
    EXPECT_EQ(reply.get("result")->intValue(1), 0);
    ASSERT_TRUE(waitUntil([&] { return app.saw("transmit " + hex(kSynAck)); }));

    ASSERT_TRUE(waitUntil([&] { return !fromCarrier("transportLeft").empty(); }));
    EXPECT_EQ(fromCarrier("transportLeft")[0].get("portID")->uintValue(), portID);
    reply = ask(request("transmitData", {{"portID", portID}, {"data", Value(kSynAck)}}));
    EXPECT_EQ(reply.get("result")->intValue(), kGeneralError);
    app("quit");
}

TEST_F(TransportEndToEndTest, PeersWithoutTheEntitlementAreRefused) {
    // This program lacks the client-port entitlement: no port comes of it.
    carrier_->send(request("ACPClientPortRegisterStr", {{"ACPClientPortUUIDStr", "NOT-MINE"}}));
    carrier_->send(request("dataArrived", {{"ACPClientPortUUIDStr", "NOT-MINE"}, {"data", Value(kSyn)}}));
    ask(request("deviceUUID"));  // everything before it has been handled

    App &app = startApp();
    app("register CAR-2");
    app("send CAR-2 " + hex(kSyn));
    ASSERT_TRUE(waitUntil([&] { return !fromCarrier("dataArrived").empty(); }));
    const uint64_t portID = fromCarrier("dataArrived")[0].get("portID")->uintValue();

    // The app lacks accylinkd's entitlement: it cannot drive the port.
    const std::string id = std::to_string(portID);
    app("transmit " + id + " " + hex(kSynAck));
    app("set-lockout " + id);
    app("mark done");
    ASSERT_TRUE(waitUntil([&] { return app.saw("done"); }));
    EXPECT_TRUE(app.saw("result " + std::to_string(kGeneralError)));
    Value lockout = ask(request("getPortLockout", {{"portID", portID}}));
    EXPECT_EQ(lockout.get("result")->uintValue(1), 0u);
    EXPECT_FALSE(lockout.get("bAuthLockout")->boolValue(true));

    std::set<uint64_t> ports;
    for (const auto &m : fromCarrier("dataArrived")) ports.insert(m.get("portID")->uintValue());
    EXPECT_EQ(ports, std::set<uint64_t>{portID});

    // accylinkd's own requests go through.
    ASSERT_TRUE(carrier_->send(request("setPortLockout", {{"portID", portID}})));
    lockout = ask(request("getPortLockout", {{"portID", portID}}));
    EXPECT_TRUE(lockout.get("bAuthLockout")->boolValue());
    app("quit");
}

TEST_F(TransportEndToEndTest, AnAppThatDiesTakesItsPortWithIt) {
    App &app = startApp();
    app("register CAR-3");
    app("send CAR-3 " + hex(kSyn));
    ASSERT_TRUE(waitUntil([&] { return !fromCarrier("dataArrived").empty(); }));
    const uint64_t portID = fromCarrier("dataArrived")[0].get("portID")->uintValue();
    app.signal(SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return !fromCarrier("transportLeft").empty(); }));
    EXPECT_EQ(fromCarrier("transportLeft")[0].get("portID")->uintValue(), portID);
}

// accysignd answers with keys it made under the data root on its first
// start, readable only by its owner, and keeps them across starts.
class SigningEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{self, {{kSigningClient, true}}}, {CLIENT_APP_PATH, {{kClientPort, true}}}}));
    }

    ChildProcess start() {
        ChildProcess p = ChildProcess::start(ACCYSIGND_PATH);
        // A connection refused at its first connect is over: one per try. The
        // first start makes the RSA keys before it listens: long on a busy machine.
        EXPECT_TRUE(waitUntil(
            [&] {
                auto c = connect();
                Value reply = c->sendWithReplySync(request("test", {{"testCounter", uint64_t(7)}}), 1s);
                c->cancel();
                return reply.contains("testCounterReply");
            },
            120s));
        return p;
    }
    std::shared_ptr<ipc::Connection> connect() {
        auto c = ipc::Connection::createForService("com.ovrin.accysignd.nbx", nullptr);
        c->setEventHandler([](const Value &) {});
        c->activate();
        return c;
    }
    static void stop(ChildProcess &p) {
        p.signal(SIGTERM);
        auto status = p.wait(10s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }

    corvel::testing::TempRoot root_;
};

TEST_F(SigningEndToEndTest, SignsWithAKeyKeptUnderTheDataRoot) {
    ChildProcess signer = start();
    auto c = connect();
    Value test = c->sendWithReplySync(request("test", {{"testCounter", uint64_t(7)}}), 10s);
    EXPECT_EQ(test.get("testCounterReply")->uintValue(), 7u);

    Value certReply = c->sendWithReplySync(request("cert", {{"application", uint64_t(2)}}), 10s);
    ASSERT_TRUE(certReply.get("isValid")->boolValue());
    const Bytes certDer = *certReply.get("certData")->asData();

    std::array<uint8_t, 20> digest{};
    const std::string text = "accessory challenge";
    SHA1(reinterpret_cast<const unsigned char *>(text.data()), text.size(), digest.data());
    Value signed_ = c->sendWithReplySync(request("key", {{"inData", Value(Bytes(digest.begin(), digest.end()))}}), 10s);
    ASSERT_TRUE(signed_.get("isValid")->boolValue());
    const Bytes signature = *signed_.get("outData")->asData();

    const unsigned char *p = certDer.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(certDer.size())),
                                                     X509_free);
    ASSERT_NE(cert, nullptr);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(X509_get0_pubkey(cert.get()), nullptr), EVP_PKEY_CTX_free);
    ASSERT_GT(EVP_PKEY_verify_init(ctx.get()), 0);
    ASSERT_GT(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 0);
    ASSERT_GT(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()), 0);
    EXPECT_EQ(EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()), 1);
    c->cancel();

    // A peer without the signing entitlement gets nothing signed.
    App app = App::start(root_, "app0");
    app("sign");
    app("quit");
    ASSERT_TRUE(waitUntil([&] { return app.saw("signed 0") || app.saw("signed 1"); }));
    EXPECT_TRUE(app.saw("signed 0"));

    // The keys: under the data root, for the owner only.
    const std::string folder = root_.resolve("/var/db/accysignd");
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    size_t files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
        ++files;
    }
    EXPECT_EQ(files, 3u);

    // A new start uses the same keys.
    stop(signer);
    signer = start();
    c = connect();
    certReply = c->sendWithReplySync(request("cert", {{"application", uint64_t(2)}}), 10s);
    EXPECT_EQ(*certReply.get("certData")->asData(), certDer);
    c->cancel();
    stop(signer);
}

// A language change ends accycarrierd by itself (the launcher starts it
// again), and the system's stop may come as it ends: that stop makes no
// server again, and the end is clean. The service goes a few milliseconds
// before the process does; each round places the stop a little later after
// it, so some land in the process's last moments.
TEST_F(TransportEndToEndTest, AStopThatComesAsItEndsOnALanguageChangeStartsNothingAndEndsCleanly) {
    const std::string service = "com.ovrin.accycarrierd.nbx";
    // Each round runs one of its own, with its log.
    carrierProcess_.signal(SIGTERM);
    ASSERT_TRUE(carrierProcess_.wait(10s));
    for (auto delay = 0us; delay < 6ms; delay += 100us) {
        auto carrier = corvel::testing::LoggedProcess::start(root_, "accycarrierd", ACCYCARRIERD_PATH);
        ASSERT_TRUE(waitUntil(carrierAnswers));
        platform::notify::post("OvrinLanguagePreferencesChangedNotification");
        // Watched without pause: what follows is over in milliseconds.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (corvel::testing::serviceListening(service) && std::chrono::steady_clock::now() < deadline) {
        }
        ASSERT_FALSE(corvel::testing::serviceListening(service));
        std::this_thread::sleep_for(delay);  // places the stop; nothing is waited for
        carrier.process.signal(SIGTERM);
        auto status = carrier.process.wait(10s);
        ASSERT_TRUE(status);
        const std::string log = carrier.text();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n" << log;
        const std::string started = "Loading logging preferences";
        EXPECT_EQ(log.find(started), log.rfind(started)) << log;
    }
}

}  // namespace
