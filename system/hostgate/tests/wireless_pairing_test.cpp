// Wireless pairing as a network host meets it: the PIN exchange through
// CUPairingCreate and CUPairingVerify (wrong PINs, restarts), PairCU and
// GetValueCU in sealed messages, one each way per exchange, and
// EnableWirelessPairing for an entitled local client.

#include "platform/crypto/cipher.h"
#include "platform/crypto/random.h"
#include "platform/dnssd/dnssd.h"
#include "platform/dnssd/dnssd_server.h"
#include "platform/srppairing/one_shot_keys.h"
#include "platform/srppairing/pairing_peers.h"
#include "platform/srppairing/pairing_session.h"
#include "platform/value/plist.h"
#include "system/hostgate/dns_advert.h"
#include "system/hostgate/hostgated.h"
#include "system/hostgate/tests/hostgate_fixture.h"
#include "system/hostgate/wireless_pairing.h"

namespace sys::testing {
namespace {

using corvel::testing::HostWirelessPairing;
namespace srp = platform::srppairing;

const std::string kWireless = kWirelessDomain;
constexpr const char *kDeviceUDID = "c0de000000000000000000000000000000000001";

class WirelessPairing : public HostgateTest {
  protected:
    std::shared_ptr<platform::dnssd::RegistrationServer> dnssd;
    std::shared_ptr<platform::ipc::Listener> listener;
    dns_context dns;
    hostgate_daemon daemon;
    std::mutex pinLock;
    std::string pin;

    void SetUp() override {
        HostgateTest::SetUp();
        srp::resetPINThrottle();
        srp::setPINPresenter([this](const std::string &p, bool shown) {
            std::lock_guard lock(pinLock);
            if (shown) pin = p;
        });
        listener = platform::ipc::Listener::create(platform::dnssd::kServiceName,
                                                   platform::dispatch::Queue::createSerial("test.dnssd"));
        ASSERT_TRUE(listener);
        dnssd = platform::dnssd::RegistrationServer::createWithListener(listener);
        listener->activate();
        dns.valueStore = store;
        daemon.valueStore = store;
        daemon.dns = &dns;
        std::string k = "InstanceName";
        data_ark_set(store, &kWireless, &k, Value("Kim's Watch"));
        lockState = 0;
        advertise_wireless_pairing(&daemon);
        auto facts = store->specialValues;
        store->specialValues = [facts](lockconn *c, const std::string *domain,
                                       const std::string *key) -> std::optional<Value> {
            if (!domain && key && *key == "UniqueDeviceID") return Value(kDeviceUDID);
            return facts(c, domain, key);
        };
    }
    void TearDown() override {
        dnssd->end();
        listener->cancel();
        srp::setPINPresenter(nullptr);
        srp::resetPINThrottle();
        HostgateTest::TearDown();
    }

    std::string shownPIN() {
        std::lock_guard lock(pinLock);
        return pin;
    }

    std::unique_ptr<Session> wifiSession() {
        auto s = std::make_unique<Session>();
        s->host = connect(&s->ctx, CONN_TYPE_WIFI);
        auto ctx = s->ctx;
        hostgate_daemon *d = &daemon;
        s->loop = std::thread([ctx, d] { handle_connection(ctx, d); });
        return s;
    }

    static const Value *extended(const Value &reply, const char *key) {
        const Value *e = reply.get("ExtendedResponse");
        return e ? e->get(key) : nullptr;
    }

    Value step(HostClient &host, const char *name, const Bytes &payload, const Value *flags = nullptr) {
        Value r = request(name);
        r.set("Payload", Value(payload));
        if (flags) r.set("Flags", *flags);
        auto reply = host.request(r);
        EXPECT_TRUE(reply);
        return reply ? *reply : Value::dictionary();
    }

    // The whole exchange with the right PIN on the session's connection.
    void pairWithPIN(HostClient &host, HostWirelessPairing &wireless, const Value *flags = nullptr) {
        auto m1 = wireless.start();
        ASSERT_TRUE(m1);
        Value reply = step(host, "CUPairingCreate", *m1, flags);
        ASSERT_EQ(errorOf(reply), "");
        const Value *m2 = extended(reply, "Payload");
        ASSERT_TRUE(m2 && m2->isData());
        ASSERT_EQ(wireless.receive(*m2->asData(), nullptr), HostWirelessPairing::kNeedsPIN);
        auto m3 = wireless.tryPIN(shownPIN());
        ASSERT_TRUE(m3);
        reply = step(host, "CUPairingVerify", *m3);
        ASSERT_EQ(errorOf(reply), "");
        Bytes m5;
        ASSERT_EQ(wireless.receive(*extended(reply, "Payload")->asData(), &m5), HostWirelessPairing::kSend);
        reply = step(host, "CUPairingVerify", m5);
        ASSERT_EQ(errorOf(reply), "");
        EXPECT_EQ(extended(reply, "doSRPPair")->stringValue(), "succeed");
        ASSERT_TRUE(wireless.paired());
    }

    // A verify exchange on the session's connection; the last reply.
    Value verifyWithKey(HostClient &host, HostWirelessPairing &wireless) {
        auto m1 = wireless.start();
        EXPECT_TRUE(m1);
        if (!m1) return Value::dictionary();
        Value reply = step(host, "CUPairingVerify", *m1);
        const Value *m2 = extended(reply, "Payload");
        if (!errorOf(reply).empty() || !m2 || !m2->isData()) return reply;
        Bytes m3;
        if (wireless.receive(*m2->asData(), &m3) != HostWirelessPairing::kSend) return Value::dictionary();
        return step(host, "CUPairingVerify", m3);
    }

    Value sealedRequest(const char *name, const HostWirelessPairing &wireless, const Value &inner) {
        Value r = request(name);
        auto sealed = wireless.seal(inner);
        EXPECT_TRUE(sealed);
        if (sealed) r.set("Payload", Value(*sealed));
        return r;
    }

    Value getValueCU(HostClient &host, const HostWirelessPairing &wireless, const char *domain, const char *key) {
        Value inner = Value::dictionary();
        if (domain) inner.set("Domain", Value(domain));
        if (key) inner.set("Key", Value(key));
        auto reply = host.request(sealedRequest("GetValueCU", wireless, inner));
        EXPECT_TRUE(reply);
        return reply ? *reply : Value::dictionary();
    }
};

TEST_F(WirelessPairing, AHostPairsWithTheShownPINAndPairCUSealsTheDeviceIdentifier) {
    auto s = wifiSession();
    HostWirelessPairing wireless("host-peer-1");
    auto m1 = wireless.start();
    ASSERT_TRUE(m1);
    Value reply = step(*s->host, "CUPairingCreate", *m1);
    ASSERT_EQ(errorOf(reply), "");
    ASSERT_EQ(wireless.receive(*extended(reply, "Payload")->asData(), nullptr), HostWirelessPairing::kNeedsPIN);
    ASSERT_EQ(shownPIN().size(), 6u);

    // A wrong PIN: the host is asked for the PIN again.
    auto m3 = wireless.tryPIN(shownPIN() == "111111" ? "222222" : "111111");
    reply = step(*s->host, "CUPairingVerify", *m3);
    EXPECT_EQ(errorOf(reply), "EnterPinCode");
    EXPECT_EQ(extended(reply, "doSRPPair")->stringValue(), "badPinCode");

    m3 = wireless.tryPIN(shownPIN());
    reply = step(*s->host, "CUPairingVerify", *m3);
    ASSERT_EQ(errorOf(reply), "");
    Bytes m5;
    ASSERT_EQ(wireless.receive(*extended(reply, "Payload")->asData(), &m5), HostWirelessPairing::kSend);
    reply = step(*s->host, "CUPairingVerify", m5);
    ASSERT_EQ(errorOf(reply), "");
    EXPECT_EQ(extended(reply, "doSRPPair")->stringValue(), "succeed");
    ASSERT_TRUE(wireless.paired());
    EXPECT_EQ(wireless.deviceInfo()->at("udid"), Value(kDeviceUDID));

    const std::string hostID = "00000000-0000-4000-8000-0000000000AA";
    Value pair = Value::dictionary();
    pair.set("PairRecord", SharedIdentity::get().host->pairRecord(hostID, "BUID-W"));
    reply = *s->host->request(sealedRequest("PairCU", wireless, pair));
    ASSERT_EQ(errorOf(reply), "");
    EXPECT_EQ(reply.get("Request")->stringValue(), "PairCU");
    auto opened = wireless.open(*reply.get("Payload")->asData());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->get("UDID")->stringValue(), kDeviceUDID);
    EXPECT_TRUE(load_pair_record(hostID));
    std::string k = "EnableWifiDebugging";
    EXPECT_NE(data_ark_get_int(store, &kWireless, &k), 0);
    auto peers = srp::copyPeers();
    ASSERT_TRUE(peers && peers->size() == 1);
    EXPECT_EQ(peers->at(0).info.at("HostID"), Value(hostID));
    EXPECT_EQ(peers->at(0).accessList.at("com.ovrin.ScreenCapture"), Value(true));

    // One sealed message each way per exchange.
    EXPECT_EQ(errorOf(getValueCU(*s->host, wireless, nullptr, "UniqueDeviceID")), "MissingValue");

    // Unpairing the host strips its peer.
    remove_pairing_info_for_host(hostID);
    peers = srp::copyPeers();
    EXPECT_EQ(peers->at(0).info.count("HostID"), 0u);
    EXPECT_EQ(peers->at(0).accessList.count("com.ovrin.developer"), 0u);
}

TEST_F(WirelessPairing, APairedHostReconnectsThroughAVerifySessionAndOthersFail) {
    platform::crypto::SecretBytes hostKey;
    platform::Bytes deviceKey;
    {
        auto s = wifiSession();
        HostWirelessPairing wireless("host-peer-1");
        pairWithPIN(*s->host, wireless);
        hostKey = wireless.signingKey();
        deviceKey = *wireless.devicePublicKey();
        const std::string hostID = "00000000-0000-4000-8000-0000000000AB";
        Value pair = Value::dictionary();
        pair.set("PairRecord", SharedIdentity::get().host->pairRecord(hostID, "BUID-V"));
        ASSERT_EQ(errorOf(*s->host->request(sealedRequest("PairCU", wireless, pair))), "");
    }

    // Back on a new connection with the keys of the pairing: no PIN, and the
    // sealed messages work under the verify session's key.
    {
        auto s = wifiSession();
        HostWirelessPairing again("host-peer-1", hostKey, deviceKey);
        Value reply = verifyWithKey(*s->host, again);
        ASSERT_EQ(errorOf(reply), "");
        EXPECT_EQ(extended(reply, "doSRPPair")->stringValue(), "succeed");
        ASSERT_TRUE(again.paired());
        reply = getValueCU(*s->host, again, nullptr, "UniqueDeviceID");
        ASSERT_EQ(errorOf(reply), "");
        auto opened = again.open(*reply.get("Payload")->asData());
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->get("Value")->stringValue(), kDeviceUDID);
    }

    // Never paired, or paired under another key: the exchange fails.
    struct Case {
        const char *name;
        std::string identifier;
        platform::crypto::SecretBytes key;
    } cases[] = {
        {"an unknown host", "host-peer-9", hostKey},
        {"a paired host's name with another key", "host-peer-1",
         platform::crypto::SecretBytes(platform::crypto::randomBytes(32))},
    };
    for (const Case &c : cases) {
        auto s = wifiSession();
        HostWirelessPairing stranger(c.identifier, c.key, deviceKey);
        Value reply = verifyWithKey(*s->host, stranger);
        EXPECT_EQ(errorOf(reply), "GeneralNetworkPairingError") << c.name;
        EXPECT_EQ(extended(reply, "doSRPPair")->stringValue(), "fail") << c.name;
        // Only the device refused: the host's side ends well once its last
        // message is out, and its key seals the request the device cannot open.
        EXPECT_TRUE(stranger.paired()) << c.name;
        EXPECT_EQ(errorOf(getValueCU(*s->host, stranger, nullptr, "UniqueDeviceID")), "MissingValue") << c.name;
    }

    // Unpaired, the host no longer gets in.
    remove_pairing_info_for_host("00000000-0000-4000-8000-0000000000AB");
    auto s = wifiSession();
    HostWirelessPairing unpaired("host-peer-1", hostKey, deviceKey);
    EXPECT_EQ(errorOf(verifyWithKey(*s->host, unpaired)), "GeneralNetworkPairingError");
}

TEST_F(WirelessPairing, FlagsOneRestartsTheExchangeAndTwoDoesNot) {
    auto s = wifiSession();
    {
        HostWirelessPairing first("host-peer-1");
        auto m1 = first.start();
        ASSERT_EQ(errorOf(step(*s->host, "CUPairingCreate", *m1)), "");
    }
    HostWirelessPairing second("host-peer-2");
    auto m1 = second.start();
    // Flags 2 goes on with the started exchange, where a first message is
    // out of step.
    Value two(int64_t{2});
    Value reply = step(*s->host, "CUPairingCreate", *m1, &two);
    EXPECT_EQ(errorOf(reply), "CUPairingReset");
    // Flags 1 starts afresh, also from the middle of an exchange.
    {
        HostWirelessPairing first("host-peer-1");
        ASSERT_EQ(errorOf(step(*s->host, "CUPairingCreate", *first.start())), "");
    }
    HostWirelessPairing third("host-peer-3");
    Value one(int64_t{1});
    pairWithPIN(*s->host, third, &one);
    EXPECT_EQ(errorOf(getValueCU(*s->host, third, nullptr, "UniqueDeviceID")), "");
}

TEST_F(WirelessPairing, GetValueCUAllowsOnlyResetAdvertsWithADomain) {
    struct Case {
        const char *domain, *key, *error;
    } cases[] = {
        {kWirelessDomain, "EnableWifiPairing", "GetProhibited"},
        {"com.ovrin.international", "Language", "GetProhibited"},
        {nullptr, "UniqueDeviceID", ""},
        {nullptr, "DevicePrivateKey", "GetProhibited"},
        {kWirelessDomain, "reset_adverts", ""},
    };
    for (const Case &c : cases) {
        auto s = wifiSession();
        HostWirelessPairing wireless("host-peer");
        pairWithPIN(*s->host, wireless);
        Value reply = getValueCU(*s->host, wireless, c.domain, c.key);
        EXPECT_EQ(errorOf(reply), c.error) << c.key;
        if (*c.error) {
            EXPECT_FALSE(reply.contains("Payload"));
            continue;
        }
        auto inner = wireless.open(*reply.get("Payload")->asData());
        ASSERT_TRUE(inner) << c.key;
        EXPECT_EQ(inner->get("Key")->stringValue(), c.key);
        if (std::string(c.key) == "reset_adverts") {
            EXPECT_EQ(*inner->get("Value"), Value(true));
            // Wireless pairing is open: the pairing type is advertised.
            bool found = false;
            for (const Value &r : dnssd->registrations())
                found = found || r.get(platform::dnssd::kDescriptorKey)->get("RegistrationType")->stringValue() ==
                                     kPairingServiceType;
            EXPECT_TRUE(found);
        } else {
            EXPECT_EQ(inner->get("Value")->stringValue(), kDeviceUDID);
        }
    }
}

TEST_F(WirelessPairing, SealedPayloadsOpenOnlyWhenWhole) {
    auto s = wifiSession();
    HostWirelessPairing wireless("host-peer");
    pairWithPIN(*s->host, wireless);
    auto session = s->ctx->srpState->pairingSession();
    auto key = session->deriveKey(srp::oneShotBytes(srp::kOneShotHostToDeviceSalt),
                                  srp::oneShotBytes(srp::kOneShotHostToDeviceInfo), 32);
    ASSERT_TRUE(key);
    auto sealRaw = [&](const Bytes &plain) {
        return *platform::crypto::aeadSeal(platform::crypto::AEADAlgorithm::kChaCha20Poly1305, key->view(),
                                           srp::oneShotBytes(srp::kOneShotHostToDeviceNonce), plain);
    };
    Bytes good = *wireless.seal(Value(Value::Dictionary{{"Key", Value("K")}}));
    Bytes tampered = good;
    tampered[0] ^= 1;
    struct Case {
        const char *name;
        std::optional<Value> message;
        const char *log;
    } cases[] = {
        {"15 bytes", Value(Value::Dictionary{{"Payload", Value(Bytes(15, 0))}}), "ciphertext too short"},
        {"16 bytes: empty plaintext", Value(Value::Dictionary{{"Payload", Value(sealRaw(Bytes{}))}}),
         "failed to create legacy message"},
        {"not a dictionary", Value(Value::Dictionary{{"Payload", Value(sealRaw(*platform::plist::serialize(
                                                                 Value(Value::Array{}), platform::plist::Format::Xml)))}}),
         "failed to create legacy message: -9999"},
        {"altered", Value(Value::Dictionary{{"Payload", Value(tampered)}}), "failed to decrypt message"},
        {"no payload", Value::dictionary(), "no payload present"},
        {"payload a string", Value(Value::Dictionary{{"Payload", Value("x")}}), "payload is malformed"},
        {"no message", std::nullopt, "no message"},
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(doDecryptCUOneShotMessage(session.get(), c.message ? &*c.message : nullptr)) << c.name;
        EXPECT_GE(sink.count(c.log), 1u) << c.name;
    }
    Value whole(Value::Dictionary{{"Payload", Value(good)}});
    auto opened = doDecryptCUOneShotMessage(session.get(), &whole);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->get("Key")->stringValue(), "K");
    EXPECT_FALSE(doDecryptCUOneShotMessage(nullptr, &whole));
}

TEST_F(WirelessPairing, OnlyAnEntitledClientWithAPasscodeOpensWirelessPairing) {
    std::string k = "EnableWifiPairing";
    EXPECT_TRUE(data_ark_has_mark(store, &kWireless, &k, kPasscodeGuarded));
    // Closing takes the value with its attribute sets.
    stop_advertising_wireless_pairing(&daemon);
    EXPECT_FALSE(data_ark_contains(store, &kWireless, &k));
    EXPECT_FALSE(data_ark_has_mark(store, &kWireless, &k, kPasscodeGuarded));
    auto enable = [&](const Value &options, int type = CONN_TYPE_APPLICATION) {
        std::shared_ptr<connection_context> ctx;
        auto host = connect(&ctx, type);
        std::thread t([&] {
            auto m = lockconn_receive_message(&ctx->conn);
            if (m) handle_enable_wireless_pairing(ctx.get(), &daemon, *m);
        });
        Value r = request("EnableWirelessPairing");
        r.set("Options", options);
        auto reply = host->request(r);
        t.join();
        return reply ? errorOf(*reply) : std::string("no reply");
    };
    EXPECT_EQ(enable(Value(true)), "GetProhibited");  // not entitled
    Value::Dictionary e;
    e["com.ovrin.private.hostgate.wireless-pairing"] = Value(true);
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, {{selfPath(), e}}));
    EXPECT_EQ(enable(Value(int64_t{1})), "GetProhibited");
    EXPECT_EQ(enable(Value(true), CONN_TYPE_USB), "GetProhibited");
    EXPECT_EQ(data_ark_get_int(store, &kWireless, &k), 0);
    EXPECT_EQ(enable(Value(true)), "");
    EXPECT_NE(data_ark_get_int(store, &kWireless, &k), 0);
    EXPECT_EQ(enable(Value(false)), "");
    EXPECT_FALSE(data_ark_contains(store, &kWireless, &k));
    lockState = 3;
    EXPECT_EQ(enable(Value(true)), "PasscodeRequired");
}

}  // namespace
}  // namespace sys::testing
