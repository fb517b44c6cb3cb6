#pragma once
// A hostgate connection in process: the device's end of a socket pair runs
// the session loop (or one handler), the test is the host at the other end,
// with prefsteward and the alert service answering in process.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/alert/alert.h"
#include "platform/alert/alert_server.h"
#include "platform/crypto/key.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/peer_identity.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "system/hostgate/data_ark.h"
#include "system/hostgate/host_trust.h"
#include "system/hostgate/hostgate_log.h"
#include "system/hostgate/pair_records.h"
#include "system/hostgate/pairing_dates.h"
#include "system/hostgate/pem.h"
#include "system/hostgate/prefsteward_client.h"
#include "system/hostgate/session.h"
#include "system/hostgate/value_requests.h"
#include "tests/support/hostgate_host_client.h"
#include "tests/support/prefsteward_responder.h"
#include "tests/support/test_support.h"

namespace sys::testing {

using corvel::testing::HostClient;
using corvel::testing::HostPairingIdentity;
using platform::Bytes;
using platform::Value;

inline std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// One device key and host identity per test program: RSA keys take a while.
struct SharedIdentity {
    std::shared_ptr<const platform::crypto::Key> deviceKey;
    Bytes deviceKeyPEM;
    std::optional<HostPairingIdentity> host;
    static const SharedIdentity &get() {
        static const SharedIdentity *s = [] {
            auto *id = new SharedIdentity;
            id->deviceKey = platform::crypto::Key::generateRSA(2048);
            id->deviceKeyPEM = encode_pem(*id->deviceKey->der(platform::crypto::KeyFormat::kTraditional),
                                          kPemRSAPrivateKey);
            id->host = HostPairingIdentity::make(*id->deviceKey->pem());
            return id;
        }();
        return *s;
    }
};

class HostgateTest : public ::testing::Test {
  protected:
    corvel::testing::TempRoot root;
    platform::log::MemorySink sink;
    std::unique_ptr<corvel::testing::PrefstewardResponder> prefsteward;
    std::shared_ptr<platform::alert::AlertServer> alerts;
    data_ark *store = nullptr;
    std::mutex postedLock;
    std::vector<std::string> posted;
    std::atomic<double> now{1.8e9};
    std::atomic<int> lockState{3};
    std::atomic<int> mayPair{1};

    void SetUp() override {
        platform::log::setDebugEnabled(true);
        platform::log::setStderrEnabled(false);
        hostgate_set_log_to_disk(false);
        writePolicy(true);
        prefsteward = std::make_unique<corvel::testing::PrefstewardResponder>();
        auto listener = platform::ipc::Listener::create(platform::alert::kServiceName,
                                                        platform::dispatch::Queue::createSerial("test.alerts"));
        alerts = platform::alert::AlertServer::createWithListener(listener);
        hostgate_set_notification_hook([this](const std::string &n) {
            std::lock_guard lock(postedLock);
            posted.push_back(n);
        });
        hostgate_set_clock([this] { return now.load(); });
        trust_environment env;
        env.lockState = [this] { return lockState.load(); };
        env.hostMayPair = [this] { return mayPair.load(); };
        env.buidWaitSeconds = 0.01;
        trust_set_environment(env);
        trust_state_reset();
        store = data_ark_load(root.path() + "/ark.plist");
        store->post = [](const std::string &) {};
        seed_value_store(store);
        const SharedIdentity &id = SharedIdentity::get();
        Bytes key = id.deviceKeyPEM;
        store->specialValues = [this, key](lockconn *, const std::string *domain,
                                           const std::string *k) -> std::optional<Value> {
            if (domain || !k) return std::nullopt;
            if (*k == "DevicePrivateKey") return Value(key);
            if (*k == "TimeIntervalSince1970") return Value(now.load());
            return std::nullopt;
        };
    }

    void TearDown() override {
        trust_state_reset();
        trust_set_environment({});
        hostgate_set_notification_hook(nullptr);
        hostgate_set_clock(nullptr);
        if (alerts) alerts->cancel();
        prefsteward.reset();
        data_ark_free(store);
        hostgate_set_log_to_disk(true);
        platform::log::setDebugEnabled(false);
        platform::log::setStderrEnabled(true);
    }

    void writePolicy(bool hostgateQuery, bool isHostTrustedList = false) {
        Value::Dictionary e;
        e["com.ovrin.private.prefsteward"] = Value(true);
        e[platform::alert::kPostEntitlement] = Value(true);
        e[platform::alert::kRespondEntitlement] = Value(true);
        if (hostgateQuery) e["com.ovrin.private.hostgate.hostgate_query"] = Value(true);
        if (isHostTrustedList) {
            Value list = Value::array();
            list.push(Value("com.example.listed"));
            e["com.ovrin.private.hostgate.is-host-trusted"] = list;
        }
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, {{selfPath(), e}}));
    }

    bool wasPosted(const std::string &name) {
        std::lock_guard lock(postedLock);
        for (const auto &n : posted)
            if (n == name) return true;
        return false;
    }

    // A connection of the given type; the device's end in the context, the
    // host's end returned.
    std::unique_ptr<HostClient> connect(std::shared_ptr<connection_context> *out, int type) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        auto ctx = std::make_shared<connection_context>();
        ctx->valueStore = store;
        ctx->type = type;
        ctx->conn.readTimeoutMs = 10000;
        lockconn_create(&ctx->conn, fds[0], type);
        ctx->conn.protocolVersion = 2;  // handlers called directly meet a current host
        if (type == CONN_TYPE_APPLICATION) ctx->peer = platform::ipc::peerIdentityOfSocket(fds[0]);
        *out = ctx;
        return std::make_unique<HostClient>(fds[1]);
    }

    // Runs the whole session loop on a thread.
    struct Session {
        std::shared_ptr<connection_context> ctx;
        std::unique_ptr<HostClient> host;
        std::thread loop;
        ~Session() {
            host.reset();
            if (loop.joinable()) loop.join();
        }
    };
    std::unique_ptr<Session> startSession(int type) {
        auto s = std::make_unique<Session>();
        s->host = connect(&s->ctx, type);
        auto ctx = s->ctx;
        s->loop = std::thread([ctx] { handle_connection(ctx, nullptr); });
        return s;
    }

    static std::string errorOf(const Value &reply) {
        const Value *e = reply.get("Error");
        return e ? e->stringValue() : std::string();
    }

    static Value request(const char *name) {
        Value r = Value::dictionary();
        r.set("Request", Value(name));
        r.set("ProtocolVersion", Value("2"));
        return r;
    }

    // A host paired at `pairedAt`: its record stored, its date set.
    std::string pairHost(double pairedAt, const std::string &hostID = "00000000-0000-4000-8000-000000000001") {
        Value record = SharedIdentity::get().host->pairRecord(hostID, "BUID-1");
        double saved = now;
        now = pairedAt;
        EXPECT_EQ(store_pair_record(store, record), 0);
        now = saved;
        return hostID;
    }

    std::optional<double> lastPaired(const std::string &hostID) {
        double d = 0;
        if (!get_last_paired_date(hostID, &d)) return std::nullopt;
        return d;
    }

    std::vector<platform::alert::ShownAlert> shown() { return platform::alert::shownAlerts(); }

    template <class F>
    bool waitFor(F condition, int ms = 5000) {
        for (int i = 0; i < ms / 5; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return condition();
    }
};

}  // namespace sys::testing
