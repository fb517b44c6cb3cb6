// The device-services library between a hand-over and a host: plain text
// without TLS material; with it, TLS on the same socket for framed messages,
// raw bytes both ways and the end of the connection, seen on the wire; bad
// material refused at the hand-over with nothing sent; a host that does not
// speak TLS, or that its root does not vouch for, never reaches the service.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/crypto/base64.h"
#include "platform/crypto/key.h"
#include "platform/devservices/devservices.h"
#include "platform/value/plist.h"
#include "tests/support/hostgate_host_client.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using corvel::testing::HostClient;
using corvel::testing::HostPairingIdentity;
using corvel::testing::waitUntil;
using platform::Bytes;
using platform::Value;
namespace ds = platform::devservices;

Value dict(std::initializer_list<std::pair<const char *, Value>> entries) {
    Value d = Value::dictionary();
    for (const auto &[k, v] : entries) d.set(k, v);
    return d;
}

Bytes bytesOf(const std::string &s) { return Bytes(s.begin(), s.end()); }

// A private key as hostgated keeps it: PKCS #1 in PEM, lines ended by CR LF.
Bytes hostgateKeyPEM(const platform::crypto::Key &key) {
    std::string b64 = platform::crypto::base64Encode(*key.der(platform::crypto::KeyFormat::kTraditional));
    std::string text = "-----BEGIN RSA PRIVATE KEY-----\r\n";
    for (size_t i = 0; i < b64.size(); i += 64) text += b64.substr(i, 64) + "\r\n";
    return bytesOf(text + "-----END RSA PRIVATE KEY-----\r\n");
}

// A host paired with the device, and the material hostgated gives a
// service for it. Made once, its five keys side by side: RSA keys are slow
// to make.
struct Pairing {
    std::shared_ptr<const platform::crypto::Key> deviceKey;
    HostPairingIdentity host;
    HostPairingIdentity stranger;  // another host, of another root
    Value material;

    static const Pairing &shared() {
        static const Pairing *p = [] {
            auto *made = new Pairing();
            std::vector<std::future<std::shared_ptr<const platform::crypto::Key>>> keys;
            for (int i = 0; i < 5; ++i)
                keys.push_back(std::async(std::launch::async, [] { return platform::crypto::Key::generateRSA(2048); }));
            made->deviceKey = keys[0].get();
            std::string publicPEM = *made->deviceKey->publicKey()->pem();
            made->host = *HostPairingIdentity::make(publicPEM, keys[1].get(), keys[2].get());
            // Knows the device's certificate, but its own is of another root.
            made->stranger = *HostPairingIdentity::make(publicPEM, keys[3].get(), keys[4].get());
            made->stranger.deviceCertificate = made->host.deviceCertificate;
            made->material = dict({{ds::kCheckinDeviceCertificateKey, Value(HostPairingIdentity::pemData(made->host.deviceCertificate))},
                                   {ds::kCheckinDevicePrivateKeyKey, Value(hostgateKeyPEM(*made->deviceKey))},
                                   {ds::kCheckinHostRootCertificateKey, Value(HostPairingIdentity::pemData(made->host.rootCertificate))}});
            return made;
        }();
        return *p;
    }
};

// Carries bytes between the host's socket and the one handed to the
// service, keeping what passed each way.
class Tap {
  public:
    Tap() {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, host_), 0);
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, service_), 0);
        thread_ = std::thread([this] { run(); });
    }
    ~Tap() {
        ::shutdown(host_[1], SHUT_RDWR);
        ::shutdown(service_[0], SHUT_RDWR);
        thread_.join();
        for (int fd : {host_[1], service_[0], service_[1]})
            if (fd >= 0) ::close(fd);
    }
    // The host's end, for a HostClient to take.
    int takeHostEnd() { return std::exchange(host_[0], -1); }
    // The end handed over; ours is closed once the service holds its copy.
    int serviceEnd() const { return service_[1]; }
    void closeServiceEnd() {
        ::close(service_[1]);
        service_[1] = -1;
    }
    std::string seen(int direction) {
        std::lock_guard lock(mutex_);
        return seen_[direction];
    }
    static constexpr int kFromHost = 0, kFromService = 1;

  private:
    void run() {
        pollfd fds[2] = {{host_[1], POLLIN, 0}, {service_[0], POLLIN, 0}};
        while (fds[0].fd >= 0 || fds[1].fd >= 0) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || !fds[i].revents) continue;
                const int to = i == 0 ? service_[0] : host_[1];
                char buffer[4096];
                ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0) {
                    fds[i].fd = -1;
                    ::shutdown(to, SHUT_WR);
                    continue;
                }
                {
                    std::lock_guard lock(mutex_);
                    seen_[i].append(buffer, static_cast<size_t>(n));
                }
                for (ssize_t off = 0; off < n;) {
                    ssize_t w = ::send(to, buffer + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
                    if (w <= 0) break;
                    off += w;
                }
            }
        }
    }
    int host_[2] = {-1, -1}, service_[2] = {-1, -1};
    std::mutex mutex_;
    std::string seen_[2];
    std::thread thread_;
};

// A checked-in service that answers each message: {"Raw": n} reads n raw
// bytes and sends them back in a reply; {"Frame": x} answers through a raw
// send of a frame it builds; {"Bye": …} disconnects; anything else is echoed.
// Every reply says whether the connection is in TLS.
struct EchoService {
    std::string name;
    std::mutex mutex;
    int started = 0, finished = 0;
    std::shared_ptr<ds::Connection> last;

    static std::shared_ptr<EchoService> checkIn(bool serve = true) {
        static std::atomic<int> counter{0};
        auto service = std::make_shared<EchoService>();
        service->name = "com.example.devservices-test." + std::to_string(::getpid()) + "." + std::to_string(++counter);
        platform::Error error;
        std::weak_ptr<EchoService> weak = service;
        int status = ds::checkIn(service->name, [weak, serve](const std::shared_ptr<ds::Connection> &c, const Value &) {
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard lock(self->mutex);
                ++self->started;
                self->last = c;
            }
            while (serve) {
                Value m;
                if (c->receiveMessage(&m) != ds::kHostgateE_Success) break;
                Value reply = Value::dictionary();
                reply.set("TLS", Value(c->tlsEnabled()));
                if (const Value *raw = m.get("Raw")) {
                    Bytes bytes(static_cast<size_t>(raw->intValue(0)));
                    size_t got = 0;
                    while (got < bytes.size()) {
                        ssize_t n = c->receive(bytes.data() + got, bytes.size() - got);
                        if (n <= 0) break;
                        got += static_cast<size_t>(n);
                    }
                    bytes.resize(got);
                    reply.set("Raw", Value(bytes));
                    c->sendMessage(reply);
                } else if (const Value *frame = m.get("Frame")) {
                    reply.set("Frame", *frame);
                    Bytes body = *platform::plist::serialize(reply, platform::plist::Format::Xml);
                    Bytes out = {0, 0, uint8_t(body.size() >> 8), uint8_t(body.size())};
                    out.insert(out.end(), body.begin(), body.end());
                    c->send(out.data(), out.size());
                } else if (m.get("Bye")) {
                    c->disconnect();
                } else {
                    reply.set("Echo", m);
                    c->sendMessage(reply);
                }
            }
            std::lock_guard lock(self->mutex);
            ++self->finished;
        }, &error);
        EXPECT_EQ(status, ds::kHostgateE_Success) << error.description();
        return service;
    }
    int startedCount() {
        std::lock_guard lock(mutex);
        return started;
    }
    int finishedCount() {
        std::lock_guard lock(mutex);
        return finished;
    }
    std::shared_ptr<ds::Connection> connection() {
        std::lock_guard lock(mutex);
        return last;
    }
};

class DevservicesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Value::Dictionary mine;
        mine[ds::kHostgateServiceHandoffEntitlement] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            corvel::testing::processTempRoot(), {{std::filesystem::canonical("/proc/self/exe").string(), mine}}));
    }

    // Hands the tap's service end over.
    static bool handOver(Tap &tap, const EchoService &service, const Value &info, platform::Error *error = nullptr) {
        bool ok = ds::handOver(service.name, tap.serviceEnd(), info, error);
        tap.closeServiceEnd();
        return ok;
    }
    // The host on the tap's other end.
    static std::unique_ptr<HostClient> hostOf(Tap &tap) {
        auto host = std::make_unique<HostClient>(tap.takeHostEnd());
        host->setTimeout(20s);
        return host;
    }
};

TEST_F(DevservicesTest, MessagesRawBytesAndTheEndPassPlainOrInsideTLSAsTheMaterialSays) {
    const Pairing &pairing = Pairing::shared();
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "with material" : "without material");
        auto service = EchoService::checkIn();
        Tap tap;
        ASSERT_TRUE(handOver(tap, *service, tls ? pairing.material : Value::dictionary()));
        auto host = hostOf(tap);
        if (tls) {
            ASSERT_TRUE(host->startTLS(pairing.host));
        }

        auto echo = host->request(dict({{"Hello", Value("marker-one")}}));
        ASSERT_TRUE(echo);
        EXPECT_EQ(*echo, dict({{"TLS", Value(tls)}, {"Echo", dict({{"Hello", Value("marker-one")}})}}));

        ASSERT_TRUE(host->send(dict({{"Raw", Value(int64_t{16})}})));
        ASSERT_TRUE(host->sendRaw(bytesOf("marker-two-bytes")));
        auto raw = host->receive();
        ASSERT_TRUE(raw);
        EXPECT_EQ(*raw, dict({{"TLS", Value(tls)}, {"Raw", Value(bytesOf("marker-two-bytes"))}}));

        auto frame = host->request(dict({{"Frame", Value("marker-three")}}));
        ASSERT_TRUE(frame);
        EXPECT_EQ(*frame, dict({{"TLS", Value(tls)}, {"Frame", Value("marker-three")}}));

        ASSERT_TRUE(host->send(dict({{"Bye", Value(true)}})));
        EXPECT_FALSE(host->receive());
        EXPECT_TRUE(host->closedByPeer());
        EXPECT_TRUE(waitUntil([&] { return service->finishedCount() == 1; }));
        host.reset();

        for (int direction : {Tap::kFromHost, Tap::kFromService}) {
            const std::string wire = tap.seen(direction);
            for (const char *marker : {"marker-one", "marker-two", "marker-three"}) {
                EXPECT_EQ(wire.find(marker) != std::string::npos, !tls) << marker << " direction " << direction;
            }
        }
    }
}

TEST_F(DevservicesTest, BadMaterialIsRefusedAtTheHandOverAndNothingReachesTheHost) {
    const Pairing &pairing = Pairing::shared();
    auto with = [&](const char *key, const Value &value) {
        Value info = pairing.material;
        if (value.isNull())
            info.remove(key);
        else
            info.set(key, value);
        return info;
    };
    const Bytes hostKeyPEM = hostgateKeyPEM(*pairing.host.hostKey);
    struct Case {
        const char *name;
        Value info;
        const char *error;
    } cases[] = {
        {"no root", with(ds::kCheckinHostRootCertificateKey, Value()), "HostRootCertificate is missing"},
        {"only a key", dict({{ds::kCheckinDevicePrivateKeyKey, Value(hostKeyPEM)}}), "DeviceCertificate is missing"},
        {"key as text", with(ds::kCheckinDevicePrivateKeyKey, Value(std::string(hostKeyPEM.begin(), hostKeyPEM.end()))),
         "DevicePrivateKey is not data"},
        {"key not PEM", with(ds::kCheckinDevicePrivateKeyKey, Value(bytesOf("not a key"))),
         "DevicePrivateKey holds no PEM private key"},
        {"public key", with(ds::kCheckinDevicePrivateKeyKey, Value(bytesOf(*pairing.deviceKey->publicKey()->pem()))),
         "DevicePrivateKey holds no PEM private key"},
        {"another's key", with(ds::kCheckinDevicePrivateKeyKey, Value(hostKeyPEM)),
         "DevicePrivateKey is not the key of DeviceCertificate"},
        {"certificate not PEM", with(ds::kCheckinDeviceCertificateKey, Value(bytesOf("-----BEGIN CERTIFICATE-----"))),
         "DeviceCertificate holds no PEM certificate"},
        {"root not PEM", with(ds::kCheckinHostRootCertificateKey, Value(Bytes{})),
         "HostRootCertificate holds no PEM certificate"},
    };
    auto service = EchoService::checkIn();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Tap tap;
        platform::Error error;
        EXPECT_FALSE(handOver(tap, *service, c.info, &error));
        const std::string text = error.description();
        EXPECT_NE(text.find(c.error), std::string::npos) << text;
        EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << text;
        EXPECT_EQ(text.find(std::string(hostKeyPEM.begin() + 40, hostKeyPEM.begin() + 60)), std::string::npos);
        EXPECT_TRUE(hostOf(tap)->closedByPeer());
        EXPECT_EQ(tap.seen(Tap::kFromService), "");
    }
    EXPECT_EQ(service->startedCount(), 0);
}

TEST_F(DevservicesTest, AHostThatFailsTheHandshakeNeverReachesTheServiceNorHearsPlainText) {
    const Pairing &pairing = Pairing::shared();
    for (bool plainHost : {true, false}) {
        SCOPED_TRACE(plainHost ? "a host speaking plain text" : "a host its root does not vouch for");
        auto service = EchoService::checkIn();
        Tap tap;
        ASSERT_TRUE(handOver(tap, *service, pairing.material));
        auto host = hostOf(tap);
        if (plainHost) {
            ASSERT_TRUE(host->send(dict({{"Hello", Value("marker-plain")}})));
        } else if (host->startTLS(pairing.stranger)) {
            // In TLS 1.3 the host finishes before the service has judged it.
            host->send(dict({{"Hello", Value("marker-plain")}}));
        }
        EXPECT_FALSE(host->receive());
        EXPECT_TRUE(host->closedByPeer());
        host.reset();
        const std::string back = tap.seen(Tap::kFromService);
        EXPECT_EQ(back.find("Hello"), std::string::npos);
        // Nothing but TLS records (handshake 22, alert 21) came back.
        if (!back.empty()) {
            EXPECT_TRUE(back[0] == '\x15' || back[0] == '\x16') << int(back[0]);
        }
        EXPECT_EQ(service->startedCount(), 0);
    }
}

TEST_F(DevservicesTest, InTLSASendGoesOutBesideABlockedReceiveAndADisconnectEndsIt) {
    const Pairing &pairing = Pairing::shared();
    auto service = EchoService::checkIn();
    Tap tap;
    ASSERT_TRUE(handOver(tap, *service, pairing.material));
    auto host = hostOf(tap);
    ASSERT_TRUE(host->startTLS(pairing.host));
    ASSERT_TRUE(waitUntil([&] { return service->startedCount() == 1; }));
    auto connection = service->connection();
    ASSERT_TRUE(connection->tlsEnabled());
    // The service's thread waits on the host meanwhile.
    EXPECT_EQ(connection->sendMessage(dict({{"Progress", Value(int64_t{50})}})), ds::kHostgateE_Success);
    auto pushed = host->receive();
    ASSERT_TRUE(pushed);
    EXPECT_EQ(*pushed, dict({{"Progress", Value(int64_t{50})}}));
    connection->disconnect();
    EXPECT_TRUE(waitUntil([&] { return service->finishedCount() == 1; }));
    EXPECT_EQ(connection->socket(), -1);
    EXPECT_EQ(connection->sendMessage(dict({{"Late", Value(true)}})), ds::kHostgateE_SendFailed);
    EXPECT_FALSE(host->receive());
    EXPECT_TRUE(host->closedByPeer());
}

// A writer stuck on a host that reads nothing does not hold the end back:
// disconnect returns, and the writer fails instead of waiting for good.
TEST_F(DevservicesTest, ADisconnectEndsAWriterStuckOnAHostThatDoesNotRead) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    auto connection = std::make_shared<ds::Connection>(ends[0]);
    std::atomic<int> sent{-1};
    std::thread writer([&] {
        // More than the socket holds: the write stays in the kernel.
        sent = connection->sendMessage(dict({{"Blob", Value(Bytes(ds::kMaxMessageSize - 1024, 'x'))}}));
    });
    pollfd host{ends[1], POLLIN, 0};
    ASSERT_EQ(::poll(&host, 1, 10000), 1);
    std::atomic<bool> ended{false};
    std::thread ender([&] {
        connection->disconnect();
        ended = true;
    });
    EXPECT_TRUE(waitUntil([&] { return ended.load(); }, 10s));
    EXPECT_TRUE(waitUntil([&] { return sent.load() != -1; }, 10s));
    EXPECT_EQ(sent.load(), ds::kHostgateE_SendFailed);
    // The host goes, so that nothing waits on it however the case went.
    ::close(ends[1]);
    ender.join();
    writer.join();
    EXPECT_EQ(connection->socket(), -1);
}

// In TLS too: the closing alert waits for no writer stuck on such a host.
TEST_F(DevservicesTest, InTLSADisconnectEndsAWriterStuckOnAHostThatDoesNotRead) {
    const Pairing &pairing = Pairing::shared();
    auto service = EchoService::checkIn(false);
    Tap tap;
    ASSERT_TRUE(handOver(tap, *service, pairing.material));
    auto host = hostOf(tap);
    ASSERT_TRUE(host->startTLS(pairing.host));
    ASSERT_TRUE(waitUntil([&] { return service->startedCount() == 1; }));
    auto connection = service->connection();
    ASSERT_TRUE(connection->tlsEnabled());
    const size_t handshake = tap.seen(Tap::kFromService).size();
    std::atomic<int> sent{-1};
    std::thread writer([&] {
        // More than the sockets between hold, as the host reads nothing.
        sent = connection->sendMessage(dict({{"Blob", Value(Bytes(ds::kMaxMessageSize - 1024, 'x'))}}));
    });
    ASSERT_TRUE(waitUntil([&] { return tap.seen(Tap::kFromService).size() > handshake; }));
    std::atomic<bool> ended{false};
    std::thread ender([&] {
        connection->disconnect();
        ended = true;
    });
    EXPECT_TRUE(waitUntil([&] { return ended.load(); }));
    EXPECT_TRUE(waitUntil([&] { return sent.load() != -1; }));
    EXPECT_EQ(sent.load(), ds::kHostgateE_SendFailed);
    // The host goes, so that nothing waits on it however the case went.
    host.reset();
    ender.join();
    writer.join();
    EXPECT_EQ(connection->socket(), -1);
}

}  // namespace
