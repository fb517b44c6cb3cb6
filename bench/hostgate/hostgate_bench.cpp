// GetValue inside a host's TLS session over loopback TCP, through the real
// session loop, against a TLS echo (platform/tls) of the same bytes in the
// same run. getvalue_over_tlsecho: the request's time over the echo's
// (goal: at most 2).

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/crypto/key.h"
#include "platform/tls/tls.h"
#include "platform/value/plist.h"
#include "system/hostgate/data_ark.h"
#include "system/hostgate/hostgate_log.h"
#include "system/hostgate/pair_records.h"
#include "system/hostgate/pem.h"
#include "system/hostgate/session.h"
#include "system/hostgate/value_requests.h"
#include "tests/support/hostgate_host_client.h"
#include "tests/support/prefsteward_responder.h"
#include "tests/support/test_support.h"

namespace {

using corvel::testing::HostClient;
using corvel::testing::HostPairingIdentity;
using platform::Bytes;
using platform::Value;
namespace tls = platform::tls;

constexpr int kRequests = 1000;
constexpr const char *kHostID = "00000000-0000-4000-8000-0000000000B1";

// A connected loopback TCP pair: {ours, theirs}.
std::pair<int, int> loopbackPair() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::listen(listener, 1);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a);
    int server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    return {client, server};
}

Value getValue() {
    Value r = Value::dictionary();
    r.set("Request", Value("GetValue"));
    r.set("ProtocolVersion", Value("2"));
    r.set("Key", Value("ProtocolVersion"));
    return r;
}

struct Rig {
    corvel::testing::TempRoot root;
    std::unique_ptr<corvel::testing::PrefstewardResponder> prefsteward;
    std::shared_ptr<const platform::crypto::Key> deviceKey;
    std::optional<HostPairingIdentity> identity;
    sys::data_ark *store = nullptr;
    std::unique_ptr<HostClient> session, echo;
    std::thread deviceLoop, echoLoop;

    Rig() {
        sys::hostgate_set_log_to_disk(false);
        sys::hostgate_set_extended_logging(false);
        sys::hostgate_set_notification_hook([](const std::string &) {});
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        corvel::testing::writeEntitlementPolicy(root, {{self, {{"com.ovrin.private.prefsteward", Value(true)}}}});
        prefsteward = std::make_unique<corvel::testing::PrefstewardResponder>();
        deviceKey = platform::crypto::Key::generateRSA(2048);
        identity = HostPairingIdentity::make(*deviceKey->pem());
        Bytes keyPEM = sys::encode_pem(*deviceKey->der(platform::crypto::KeyFormat::kTraditional), sys::kPemRSAPrivateKey);
        store = sys::data_ark_load(root.path() + "/ark.plist");
        store->post = [](const std::string &) {};
        sys::seed_value_store(store);
        store->specialValues = [keyPEM](sys::lockconn *, const std::string *domain,
                                        const std::string *k) -> std::optional<Value> {
            if (domain || !k) return std::nullopt;
            if (*k == "DevicePrivateKey") return Value(keyPEM);
            if (*k == "TimeIntervalSince1970") return Value(Value::Date::now().unixTime());
            return std::nullopt;
        };
        sys::store_pair_record(store, identity->pairRecord(kHostID, "BENCH"));

        auto [host, device] = loopbackPair();
        auto ctx = std::make_shared<sys::connection_context>();
        ctx->valueStore = store;
        ctx->type = sys::CONN_TYPE_USB;
        sys::lockconn_create(&ctx->conn, device, sys::CONN_TYPE_USB);
        deviceLoop = std::thread([ctx] { sys::handle_connection(ctx, nullptr); });
        session = std::make_unique<HostClient>(host);
        Value start = Value::dictionary();
        start.set("Request", Value("StartSession"));
        start.set("HostID", Value(kHostID));
        session->request(start);
        session->startTLS(*identity);

        auto [echoHost, echoDevice] = loopbackPair();
        echoLoop = std::thread([this, fd = echoDevice] { serveEcho(fd); });
        echo = std::make_unique<HostClient>(echoHost);
        echo->startTLS(*identity);
    }

    // The device's end of the echo: TLS with the same identity, each framed
    // message sent back as it came.
    void serveEcho(int fd) {
        auto ctx = tls::Context::create(tls::Side::Server);
        auto id = tls::Identity::create({identity->deviceCertificate}, deviceKey);
        ctx->setIdentity(id);
        tls::IOCallbacks io;
        io.read = [fd](uint8_t *b, size_t n, size_t *done) {
            size_t got = 0;
            while (got < n) {
                ssize_t r = ::recv(fd, b + got, n - got, 0);
                if (r <= 0) break;
                got += static_cast<size_t>(r);
            }
            *done = got;
            return got == n ? tls::kStatusSuccess : tls::kStatusClosedGraceful;
        };
        io.write = [fd](const uint8_t *b, size_t n, size_t *done) {
            size_t off = 0;
            while (off < n) {
                ssize_t w = ::send(fd, b + off, n - off, MSG_NOSIGNAL);
                if (w <= 0) break;
                off += static_cast<size_t>(w);
            }
            *done = off;
            return off == n ? tls::kStatusSuccess : tls::kStatusClosedAbort;
        };
        ctx->setIOCallbacks(io);
        ctx->setClientCertificateRequired(true);
        ctx->setBreakOnPeerAuthentication(true);
        for (;;) {
            tls::Status s = ctx->handshake();
            if (s == tls::kStatusSuccess) break;
            if (s != tls::kStatusPeerAuthCompleted && s != tls::kStatusWouldBlock) return;
        }
        uint8_t buf[65536];
        for (;;) {
            size_t n = 0;
            if (ctx->read(buf, sizeof buf, &n) != tls::kStatusSuccess || n == 0) break;
            size_t done = 0;
            if (ctx->write(buf, n, &done) != tls::kStatusSuccess) break;
        }
        ::close(fd);
    }

    ~Rig() {
        session.reset();
        echo.reset();
        if (deviceLoop.joinable()) deviceLoop.join();
        if (echoLoop.joinable()) echoLoop.join();
    }

    static Rig &shared() {
        static Rig rig;
        return rig;
    }
};

// The echo answers each request with its own bytes, so the host reads back
// a message as long as the one it sent.
double timeOf(HostClient &c, const Value &m, int n) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(c.request(m));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / n;
}

void BM_GetValueInSession(benchmark::State &state) {
    auto &rig = Rig::shared();
    Value m = getValue();
    for (auto _ : state) benchmark::DoNotOptimize(rig.session->request(m));
}

void BM_raw_TlsEcho(benchmark::State &state) {
    auto &rig = Rig::shared();
    Value m = getValue();
    for (auto _ : state) benchmark::DoNotOptimize(rig.echo->request(m));
}

void BM_GetValueOverTlsEcho(benchmark::State &state) {
    auto &rig = Rig::shared();
    Value m = getValue();
    double request = 0, echo = 0;
    for (auto _ : state) {
        request = timeOf(*rig.session, m, kRequests);
        echo = timeOf(*rig.echo, m, kRequests);
    }
    state.counters["getvalue_over_tlsecho"] = echo > 0 ? request / echo : 0;
}

BENCHMARK(BM_GetValueInSession);
BENCHMARK(BM_raw_TlsEcho);
BENCHMARK(BM_GetValueOverTlsEcho)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
