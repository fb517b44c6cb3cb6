// Accessory authentication on a connection's control session, with the
// build's accessory test authorities: the exchange, its failures and the
// failure timer, the certificate cache, and the device's own side.

#include <gtest/gtest.h>

#include "accessory/identity/authentication_controller.h"
#include "accessory/identity/cert_cache.h"
#include "accessory/identity/device_identity.h"
#include "accessory/identity/tests/identity_test_support.h"
#include "platform/accauth/tests/accessory_test_authorities.h"
#include "platform/dispatch/clock.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

namespace accessory {
namespace {

using platform::Bytes;
using testing::TestIdentityConnection;
using testing::TestIdentityPort;
using corvel::testing::waitUntil;
using namespace std::chrono_literals;
namespace auth_testing = platform::accauth::testing;

std::shared_ptr<Acp2Message> withParam0(uint16_t id, std::optional<Bytes> data) {
    auto m = Acp2Message::createMsgWithID(id);
    if (data) m->createParamWithIDAndQFData(0, std::move(*data));
    return m;
}

Bytes param0(const Acp2Message &m) {
    for (const Acp2ParamChild &child : m.getParamArray())
        if (auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child); p && *p && (*p)->getGrpParamID() == 0) {
            uint16_t n = 0;
            int err = 0;
            const uint8_t *d = (*p)->getParamDataAsRaw(&n, &err);
            return d ? Bytes(d, d + n) : Bytes{};
        }
    return {};
}

bool hasParam0(const Acp2Message &m) {
    for (const Acp2ParamChild &child : m.getParamArray())
        if (auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child); p && *p && (*p)->getGrpParamID() == 0) return true;
    return false;
}

class AuthenticationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(auth_testing::installAccessoryAnchor());
        Acp2AuthenticationController::setFailureTimeout(20s);
    }
    void TearDown() override {
        for (auto &c : connections_) c->tearDown();
        Acp2AuthenticationController::setFailureTimeout(15s);
        Acp2DeviceIdentity::setShared(nullptr);
    }

    std::shared_ptr<TestIdentityConnection> connect(uint8_t version = 1) {
        port_ = std::make_shared<TestIdentityPort>();
        auto c = TestIdentityConnection::create(port_, version, Acp2MsgHandlerTable());
        connections_.push_back(c);
        return c;
    }
    void start(const std::shared_ptr<TestIdentityConnection> &c, bool supportsCertCache = false) {
        c->onMainQueue([&] { c->AuthStatus()->startAuthentication(supportsCertCache); });
    }
    // The last message of the ID the connection sent.
    static std::shared_ptr<Acp2Message> lastSent(TestIdentityConnection &c, uint16_t id) {
        std::shared_ptr<Acp2Message> found;
        for (auto &m : c.sent())
            if (m->getMsgID() == id) found = m;
        return found;
    }
    // Answers the challenge with the key of the named test accessory.
    static void answerChallenge(TestIdentityConnection &c, const std::string &keyName) {
        auto challenge = lastSent(c, kAcp2MsgRequestAccChallengeResponse);
        ASSERT_TRUE(challenge);
        auto response = platform::accauth::signChallenge(*auth_testing::authorityKey(keyName), param0(*challenge));
        ASSERT_TRUE(response);
        c.receive(*withParam0(kAcp2MsgAccChallengeResponse, *response));
    }
    // A whole exchange for the named accessory's certificate and key.
    void authenticate(TestIdentityConnection &c, const std::string &name) {
        c.receive(*withParam0(kAcp2MsgAccAuthenticationCertificate, auth_testing::accessoryCertificateBytes(name)));
        answerChallenge(c, name);
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<TestIdentityPort> port_;
    std::vector<std::shared_ptr<TestIdentityConnection>> connections_;
};

TEST_F(AuthenticationTest, AnAccessoryOfTheAuthorityPassesAndIdentificationStarts) {
    struct Case {
        const char *name;
        size_t nonce;
        bool caps;
    };
    for (const Case &c : {Case{"accessory-v3", 32, true}, Case{"accessory-v2", 20, false}}) {
        SCOPED_TRACE(c.name);
        auto connection = connect();
        start(connection);
        auto request = lastSent(*connection, kAcp2MsgRequestAccAuthenticationCertificate);
        ASSERT_TRUE(request);
        EXPECT_FALSE(hasParam0(*request));
        EXPECT_EQ(connection->AuthStatus()->authState(), kAcp2AuthStateCertRequested);

        connection->receive(*withParam0(kAcp2MsgAccAuthenticationCertificate, auth_testing::accessoryCertificateBytes(c.name)));
        auto challenge = lastSent(*connection, kAcp2MsgRequestAccChallengeResponse);
        ASSERT_TRUE(challenge);
        EXPECT_EQ(param0(*challenge).size(), c.nonce);
        answerChallenge(*connection, c.name);

        ASSERT_TRUE(waitUntil([&] { return connection->identificationState() == kAcp2IdentStateStarted; }));
        auto ids = connection->sentIDs();
        EXPECT_EQ(ids, (std::vector<uint16_t>{0xAA00, 0xAA02, 0xAA05, 0x1D00}));
        auto auth = connection->AuthStatus();
        EXPECT_EQ(auth->authState(), kAcp2AuthStatePassed);
        EXPECT_EQ(auth->pkAuthCaps().has_value(), c.caps);
        EXPECT_FALSE(auth->skippedForCTA());
        auto cert = auth_testing::authorityCertificate(c.name);
        EXPECT_EQ(auth->certificateSerialString(), platform::accauth::serialNumberString(cert->serialNumber()));
        EXPECT_EQ(auth->getCertificateAndLength(), cert->der());
        EXPECT_EQ(port_->lockouts.load(), 0);
    }
}

TEST_F(AuthenticationTest, AFailedAccessoryIsToldAndLockedOut) {
    struct Case {
        const char *what;
        Bytes certificate;
        const char *signer;  // null: no response is sent
    };
    const Case cases[] = {
        {"a foreign authority", auth_testing::accessoryCertificateBytes("accessory-foreign"), nullptr},
        {"class 11", auth_testing::accessoryCertificateBytes("accessory-v2-class11"), nullptr},
        {"version 3 without capabilities", auth_testing::accessoryCertificateBytes("accessory-v3-nocaps"), nullptr},
        {"not a certificate", Bytes(700, 0x30), nullptr},
        {"another key's response", auth_testing::accessoryCertificateBytes("accessory-v3"), "accessory-v2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The lockout follows the failure message on the test clock.
        auto clock = platform::dispatch::TestClock::install();
        auto connection = connect();
        start(connection);
        connection->receive(*withParam0(kAcp2MsgAccAuthenticationCertificate, c.certificate));
        if (c.signer) answerChallenge(*connection, c.signer);
        ASSERT_TRUE(waitUntil([&] { return connection->sentIDs().back() == kAcp2MsgAccAuthenticationFailed; }));
        clock->advance(100ms);
        ASSERT_TRUE(waitUntil([&] { return connection->AuthStatus()->authState() == kAcp2AuthStateFailed; }));
        const auto ids = connection->sentIDs();
        EXPECT_EQ(ids.back(), kAcp2MsgAccAuthenticationFailed);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), kAcp2MsgAccAuthenticationSucceeded), 0);
        EXPECT_EQ(port_->lockouts.load(), 1);
        EXPECT_EQ(connection->unsupportedAlerts.load(), 1);
        EXPECT_EQ(connection->failures.load(), 1);
        // Nothing is retried: a good certificate now goes unheard.
        connection->receive(*withParam0(kAcp2MsgAccAuthenticationCertificate, auth_testing::accessoryCertificateBytes("accessory-v3")));
        EXPECT_EQ(connection->sentIDs(), ids);
    }
}

TEST_F(AuthenticationTest, CertificatesOutOfTurnOrEmptyChangeNothing) {
    auto connection = connect();
    // Before the request: ignored.
    connection->receive(*withParam0(kAcp2MsgAccAuthenticationCertificate, auth_testing::accessoryCertificateBytes("accessory-v3")));
    EXPECT_TRUE(connection->sent().empty());
    EXPECT_EQ(connection->AuthStatus()->authState(), kAcp2AuthStateNotStarted);

    start(connection);
    connection->receive(*withParam0(kAcp2MsgAccAuthenticationCertificate, Bytes{}));
    connection->receive(*withParam0(kAcp2MsgAccAuthenticationCertificate, std::nullopt));
    EXPECT_EQ(connection->sentIDs(), (std::vector<uint16_t>{0xAA00}));
    EXPECT_EQ(connection->AuthStatus()->authState(), kAcp2AuthStateCertRequested);
}

// The failure timer runs on the test clock at its real length.
TEST_F(AuthenticationTest, AnAccessoryThatStopsAnsweringFailsWhateverTheVersion) {
    Acp2AuthenticationController::setFailureTimeout(15s);
    for (uint8_t version : {1, 2}) {
        SCOPED_TRACE(version);
        auto clock = platform::dispatch::TestClock::install();
        auto connection = connect(version);
        start(connection);
        // A certificate alone does not keep the accessory from failing.
        connection->receive(*withParam0(kAcp2MsgAccAuthenticationCertificate, auth_testing::accessoryCertificateBytes("accessory-v3")));
        clock->advance(14s);
        connection->onMainQueue([] {});
        EXPECT_EQ(connection->AuthStatus()->authState(), kAcp2AuthStateCertRequested);
        clock->advance(1s);
        ASSERT_TRUE(waitUntil([&] { return connection->sentIDs().back() == kAcp2MsgAccAuthenticationFailed; }));
        clock->advance(100ms);
        ASSERT_TRUE(waitUntil([&] { return connection->AuthStatus()->authState() == kAcp2AuthStateFailed; }));
        EXPECT_EQ(connection->sentIDs(), (std::vector<uint16_t>{0xAA00, 0xAA02, 0xAA04}));
        EXPECT_EQ(port_->lockouts.load(), 1);
    }
}

TEST_F(AuthenticationTest, APassOrAFailureStopsTheTimer) {
    Acp2AuthenticationController::setFailureTimeout(15s);
    auto clock = platform::dispatch::TestClock::install();
    auto passing = connect();
    start(passing);
    authenticate(*passing, "accessory-v3");
    ASSERT_TRUE(waitUntil([&] { return passing->AuthStatus()->authState() == kAcp2AuthStatePassed; }));
    auto failing = connect();
    start(failing);
    failing->receive(*withParam0(kAcp2MsgAccAuthenticationCertificate, auth_testing::accessoryCertificateBytes("accessory-foreign")));
    clock->advance(100ms);
    ASSERT_TRUE(waitUntil([&] { return failing->AuthStatus()->authState() == kAcp2AuthStateFailed; }));

    clock->advance(30s);
    passing->onMainQueue([] {});
    failing->onMainQueue([] {});
    EXPECT_EQ(passing->AuthStatus()->authState(), kAcp2AuthStatePassed);
    const auto passed = passing->sentIDs();
    EXPECT_EQ(std::count(passed.begin(), passed.end(), 0xAA04), 0);
    const auto failed = failing->sentIDs();
    EXPECT_EQ(std::count(failed.begin(), failed.end(), 0xAA04), 1);
    EXPECT_EQ(failing->failures.load(), 1);
}

TEST_F(AuthenticationTest, WithVersionTwoThePortHearsOfThePassOnlyOnceTheResponseIsVerified) {
    // The lockout follows the failure message on the test clock.
    auto clock = platform::dispatch::TestClock::install();
    auto good = connect(2);
    good->setIdentificationState(kAcp2IdentStateIdentified);
    start(good);
    good->receive(*withParam0(kAcp2MsgAccAuthenticationCertificate, auth_testing::accessoryCertificateBytes("accessory-v3")));
    ASSERT_TRUE(lastSent(*good, kAcp2MsgRequestAccChallengeResponse));
    {
        std::lock_guard lock(port_->mutex);
        EXPECT_TRUE(port_->passed.empty());
    }
    answerChallenge(*good, "accessory-v3");
    ASSERT_TRUE(waitUntil([&] { return good->AuthStatus()->authState() == kAcp2AuthStatePassed; }));
    {
        std::lock_guard lock(port_->mutex);
        EXPECT_EQ(port_->passed.size(), 1u);
    }

    // A forged response is never reported as a pass.
    auto forged = connect(2);
    forged->setIdentificationState(kAcp2IdentStateIdentified);
    start(forged);
    forged->receive(*withParam0(kAcp2MsgAccAuthenticationCertificate, auth_testing::accessoryCertificateBytes("accessory-v3")));
    answerChallenge(*forged, "accessory-v2");
    ASSERT_TRUE(waitUntil([&] { return forged->sentIDs().back() == kAcp2MsgAccAuthenticationFailed; }));
    clock->advance(100ms);
    ASSERT_TRUE(waitUntil([&] { return forged->AuthStatus()->authState() == kAcp2AuthStateFailed; }));
    std::lock_guard lock(port_->mutex);
    EXPECT_TRUE(port_->passed.empty());
}

TEST_F(AuthenticationTest, TheWiredBusPassLeavesOnlyTheSuccessMessage) {
    auto connection = connect();
    const Bytes caps(32, 0x01);
    connection->onMainQueue([&] {
        connection->AuthStatus()->skipAuthenticationAsCTAPassForCertCapsCertSerial(caps, "00112233445566778899AABBCCDDEEFF");
    });
    ASSERT_TRUE(waitUntil([&] { return connection->identificationState() == kAcp2IdentStateStarted; }));
    EXPECT_EQ(connection->sentIDs(), (std::vector<uint16_t>{0xAA05, 0x1D00}));
    auto auth = connection->AuthStatus();
    EXPECT_TRUE(auth->skippedForCTA());
    EXPECT_EQ(auth->pkAuthCaps(), caps);
    EXPECT_EQ(auth->certificateSerial()->size(), 16u);
}

class CertCacheAuthenticationTest : public AuthenticationTest {
  protected:
    void SetUp() override {
        AuthenticationTest::SetUp();
        ASSERT_TRUE(platform::prefs::setValue("com.ovrin.accylinkd", "Acp2AuthCertCacheForAll", platform::Value(true)));
    }
    static Bytes serialOf(const std::string &name) { return auth_testing::authorityCertificate(name)->serialNumber(); }
};

TEST_F(CertCacheAuthenticationTest, AnAccessorySeenBeforeNeedNotSendItsCertificateAgain) {
    const std::string hex = platform::accauth::serialNumberString(serialOf("accessory-v3"));
    auto first = connect();
    start(first);
    auto request = lastSent(*first, kAcp2MsgRequestAccAuthenticationCertificate);
    ASSERT_TRUE(request && hasParam0(*request));
    EXPECT_TRUE(param0(*request).empty());
    // Not cached yet: the device asks for the whole certificate.
    first->receive(*withParam0(kAcp2MsgAccAuthenticationSerialNumber, serialOf("accessory-v3")));
    EXPECT_EQ(first->sentIDs(), (std::vector<uint16_t>{0xAA00, 0xAA00}));
    EXPECT_FALSE(hasParam0(*lastSent(*first, kAcp2MsgRequestAccAuthenticationCertificate)));
    authenticate(*first, "accessory-v3");
    ASSERT_TRUE(waitUntil([&] { return first->AuthStatus()->authState() == kAcp2AuthStatePassed; }));
    EXPECT_EQ(Acp2AuthCertCache::shared()->usageCounts()[hex], 1u);

    // Next time the serial number is enough.
    auto second = connect();
    start(second);
    second->receive(*withParam0(kAcp2MsgAccAuthenticationSerialNumber, serialOf("accessory-v3")));
    EXPECT_EQ(second->sentIDs(), (std::vector<uint16_t>{0xAA00, 0xAA02}));
    EXPECT_TRUE(second->AuthStatus()->bCertMatchInCache());
    answerChallenge(*second, "accessory-v3");
    ASSERT_TRUE(waitUntil([&] { return second->AuthStatus()->authState() == kAcp2AuthStatePassed; }));
    EXPECT_EQ(Acp2AuthCertCache::shared()->usageCounts()[hex], 2u);
}

TEST_F(CertCacheAuthenticationTest, SerialNumbersThatDoNotFitOrDoNotMatch) {
    // The lockouts follow the failure messages on the test clock.
    auto clock = platform::dispatch::TestClock::install();
    // 17 bytes: the whole certificate is asked for.
    auto odd = connect();
    start(odd);
    odd->receive(*withParam0(kAcp2MsgAccAuthenticationSerialNumber, Bytes(17, 0x42)));
    auto request = lastSent(*odd, kAcp2MsgRequestAccAuthenticationCertificate);
    EXPECT_EQ(odd->sentIDs(), (std::vector<uint16_t>{0xAA00, 0xAA00}));
    EXPECT_FALSE(hasParam0(*request));

    // A certificate whose serial differs from the one sent first fails, and
    // what the cache held for that serial goes.
    const Bytes other = serialOf("accessory-v2");
    const std::string otherHex = platform::accauth::serialNumberString(other);
    Acp2AuthCertCache::shared()->add(otherHex, Bytes(600, 1));
    auto mismatched = connect();
    start(mismatched);
    mismatched->receive(*withParam0(kAcp2MsgAccAuthenticationSerialNumber, Bytes(16, 0x42)));
    mismatched->receive(*withParam0(kAcp2MsgAccAuthenticationCertificate, auth_testing::accessoryCertificateBytes("accessory-v3")));
    ASSERT_TRUE(waitUntil([&] { return mismatched->sentIDs().back() == kAcp2MsgAccAuthenticationFailed; }));
    clock->advance(100ms);
    ASSERT_TRUE(waitUntil([&] { return mismatched->AuthStatus()->authState() == kAcp2AuthStateFailed; }));

    auto stale = connect();
    start(stale);
    stale->receive(*withParam0(kAcp2MsgAccAuthenticationSerialNumber, other));
    // The cached bytes are no certificate: the accessory fails and the entry goes.
    ASSERT_TRUE(waitUntil([&] { return stale->sentIDs().back() == kAcp2MsgAccAuthenticationFailed; }));
    clock->advance(100ms);
    ASSERT_TRUE(waitUntil([&] { return stale->AuthStatus()->authState() == kAcp2AuthStateFailed; }));
    EXPECT_FALSE(Acp2AuthCertCache::shared()->lookup(otherHex));
}

class StandInDeviceIdentity : public Acp2DeviceIdentity {
  public:
    void copyCertificate(uint32_t kind, Completion completion) override {
        kinds.push_back(kind);
        completion(Bytes{0xCE, 0x47});
    }
    void signChallenge(Bytes challenge, Completion completion) override {
        challenges.push_back(challenge);
        completion(std::nullopt);
    }
    std::vector<uint32_t> kinds;
    std::vector<Bytes> challenges;
};

TEST_F(AuthenticationTest, TheDeviceSideAnswersWithWhatItsIdentityGives) {
    auto identity = std::make_shared<StandInDeviceIdentity>();
    Acp2DeviceIdentity::setShared(identity);
    auto connection = connect();
    // These messages are not declared at identification: the gates let them through here.
    connection->admitAll = true;
    connection->setIdentificationState(kAcp2IdentStateIdentified);
    connection->receive(*Acp2Message::createMsgWithID(kAcp2MsgRequestVemmoAuthenticationCertificate));
    ASSERT_TRUE(waitUntil([&] { return lastSent(*connection, kAcp2MsgVemmoAuthenticationCertificate) != nullptr; }));
    EXPECT_EQ(param0(*lastSent(*connection, kAcp2MsgVemmoAuthenticationCertificate)), (Bytes{0xCE, 0x47}));
    EXPECT_EQ(identity->kinds, (std::vector<uint32_t>{kAcp2DeviceCertificateKind}));

    // No signature, nothing sent.
    connection->receive(*withParam0(kAcp2MsgRequestVemmoChallengeResponse, Bytes{1, 2, 3}));
    connection->onMainQueue([] {});
    EXPECT_EQ(identity->challenges, (std::vector<Bytes>{{1, 2, 3}}));
    EXPECT_FALSE(lastSent(*connection, kAcp2MsgVemmoChallengeResponse));
}

}  // namespace
}  // namespace accessory
