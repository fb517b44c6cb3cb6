// Identification on a connection: both orders of authentication and
// identification, what follows acceptance, withdrawal and updates.

#include <gtest/gtest.h>

#include "accessory/identity/tests/identity_test_support.h"
#include "platform/accauth/tests/accessory_test_authorities.h"
#include "platform/bundle/bundle.h"
#include "tests/support/test_support.h"

namespace accessory {
namespace {

using platform::Bytes;
using testing::goodDeclaration;
using testing::messageIDs;
using testing::TestIdentityConnection;
using testing::TestIdentityPort;
using corvel::testing::waitUntil;
namespace auth_testing = platform::accauth::testing;

std::string stringParam(const Acp2Message &m, uint16_t id) {
    for (const Acp2ParamChild &child : m.getParamArray())
        if (auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child); p && *p && (*p)->getGrpParamID() == id) {
            int err = 0;
            const std::string *s = (*p)->getParamDataAsQFString(&err);
            return s ? *s : std::string();
        }
    return {};
}

class IdentificationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(auth_testing::installAccessoryAnchor());
        platform::bundle::setPreferredLanguages({"en-GB"});
    }
    void TearDown() override {
        for (auto &c : connections_) c->tearDown();
        platform::bundle::setPreferredLanguages({});
    }
    std::shared_ptr<TestIdentityConnection> connect(uint8_t version) {
        port_ = std::make_shared<TestIdentityPort>();
        auto c = TestIdentityConnection::create(port_, version, Acp2MsgHandlerTable());
        connections_.push_back(c);
        return c;
    }
    static std::shared_ptr<Acp2Message> sentWithID(TestIdentityConnection &c, uint16_t id) {
        for (auto &m : c.sent())
            if (m->getMsgID() == id) return m;
        return nullptr;
    }
    static void authenticate(TestIdentityConnection &c) {
        auto cert = Acp2Message::createMsgWithID(kAcp2MsgAccAuthenticationCertificate);
        cert->createParamWithIDAndQFData(0, auth_testing::accessoryCertificateBytes("accessory-v3"));
        c.receive(*cert);
        std::shared_ptr<Acp2Message> challenge = sentWithID(c, kAcp2MsgRequestAccChallengeResponse);
        ASSERT_TRUE(challenge);
        uint16_t n = 0;
        int err = 0;
        auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&challenge->getParamArray().front());
        const uint8_t *nonce = (*p)->getParamDataAsRaw(&n, &err);
        auto response = platform::accauth::signChallenge(*auth_testing::authorityKey("accessory-v3"),
                                                         platform::accauth::ByteView(nonce, n));
        auto answer = Acp2Message::createMsgWithID(kAcp2MsgAccChallengeResponse);
        answer->createParamWithIDAndQFData(0, *response);
        c.receive(*answer);
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<TestIdentityPort> port_;
    std::vector<std::shared_ptr<TestIdentityConnection>> connections_;
};

TEST_F(IdentificationTest, VersionOneAuthenticatesFirstThenIdentifiesAndTellsTheDevice) {
    auto c = connect(1);
    c->onMainQueue([&] { c->AuthStatus()->startAuthentication(false); });
    authenticate(*c);
    ASSERT_TRUE(waitUntil([&] { return c->identificationState() == kAcp2IdentStateStarted; }));
    c->clearSent();

    c->receive(*goodDeclaration({}, messageIDs({0x4E09, 0x4E0A, 0x4E0B, 0x4E0C})));
    EXPECT_EQ(c->identificationState(), kAcp2IdentStateIdentified);
    // Accepted, then the device's name, language and time (no UUID without
    // the transport daemon).
    EXPECT_EQ(c->sentIDs(), (std::vector<uint16_t>{0x1D02, 0x4E09, 0x4E0A, 0x4E0B}));
    EXPECT_EQ(stringParam(*sentWithID(*c, 0x4E09), 0), "Wrist Device");
    EXPECT_EQ(stringParam(*sentWithID(*c, 0x4E0A), 0), "en_GB");
    EXPECT_EQ(c->identifiedSetups.load(), 1);
    EXPECT_EQ(c->systemRegistrations.load(), 1);
    std::lock_guard lock(port_->mutex);
    ASSERT_EQ(port_->passed.size(), 1u);
    EXPECT_FALSE(port_->passed[0].hasNCM);
}

TEST_F(IdentificationTest, VersionTwoIdentifiesFirstAndCompletesOnlyWhenAuthenticated) {
    auto c = connect(2);
    ASSERT_EQ(sendStartIdentification(c), 0);
    EXPECT_EQ(c->identificationState(), kAcp2IdentStateStarted);
    c->receive(*goodDeclaration({}, messageIDs({0x4E09})));
    EXPECT_EQ(c->identificationState(), kAcp2IdentStateIdentified);
    EXPECT_EQ(c->sentIDs(), (std::vector<uint16_t>{0x1D00, 0x1D02, 0xAA00}));
    EXPECT_EQ(c->identifiedSetups.load(), 0);
    {
        std::lock_guard lock(port_->mutex);
        EXPECT_TRUE(port_->passed.empty());
    }

    c->clearSent();
    authenticate(*c);
    ASSERT_TRUE(waitUntil([&] { return c->identifiedSetups.load() == 1; }));
    // IdentificationAccepted went out before; now the device's name follows the pass.
    EXPECT_EQ(c->sentIDs(), (std::vector<uint16_t>{0xAA02, 0xAA05, 0x4E09}));
    std::lock_guard lock(port_->mutex);
    EXPECT_EQ(port_->passed.size(), 1u);
}

TEST_F(IdentificationTest, AWithdrawalFailsTheConnectionOnlyBeforeIdentification) {
    auto c = connect(1);
    c->setIdentificationState(kAcp2IdentStateIdentified);
    c->receive(*Acp2Message::createMsgWithID(kAcp2MsgIdentificationWithdrawn));
    EXPECT_EQ(c->failures.load(), 0);

    c->setIdentificationState(kAcp2IdentStateStarted);
    c->receive(*Acp2Message::createMsgWithID(kAcp2MsgIdentificationWithdrawn));
    EXPECT_EQ(c->identificationState(), kAcp2IdentStateWithdrawn);
    EXPECT_EQ(c->failures.load(), 1);
    EXPECT_EQ(c->unsupportedAlerts.load(), 1);
}

TEST_F(IdentificationTest, AnUpdateReplacesWhatItCarriesUnlessItsLanguageWasNeverDeclared) {
    auto c = connect(1);
    c->setIdentificationState(kAcp2IdentStateStarted);
    auto declaration = goodDeclaration();
    declaration->createParamWithIDAndQFString(13, "de");
    c->receive(*declaration);
    ASSERT_EQ(c->identificationState(), kAcp2IdentStateIdentified);
    auto info = c->IdentificationInfo();

    auto update = [](std::string name, std::optional<std::string> language) {
        auto m = Acp2Message::createMsgWithID(kAcp2MsgIdentificationInfoUpdate);
        m->createParamWithIDAndQFString(0, std::move(name));
        m->createParamWithIDAndQFString(4, "2.0");
        if (language) m->createParamWithIDAndQFString(6, *language);
        m->createParamWithIDAndQFString(9, "ignored");
        return m;
    };
    c->receive(*update("Renamed", "fr"));
    EXPECT_EQ(info->accName(), "Test Accessory");
    EXPECT_EQ(info->accFirmwareVersion(), "1.0");
    c->receive(*update("Renamed", "en"));
    EXPECT_EQ(info->accName(), "Renamed");
    EXPECT_EQ(info->accFirmwareVersion(), "2.0");
    EXPECT_EQ(info->accModel(), "TA-1");
    // The current language is one of the fields an update replaces.
    c->receive(*update("Renamed", "de"));
    EXPECT_EQ(info->currentLanguage(), "de");

    // Only once identified.
    c->setIdentificationState(kAcp2IdentStateDeclared);
    c->receive(*update("Again", std::nullopt));
    EXPECT_EQ(info->accName(), "Renamed");
}

}  // namespace
}  // namespace accessory
