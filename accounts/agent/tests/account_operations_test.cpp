// Account operations and the certificate request and fetch, against the
// loopback account server with the keychain items in the test's own store.

#include "accounts/agent/account_operations.h"

#include <gtest/gtest.h>

#include "accounts/agent/certificates.h"
#include "accounts/agent/tests/agent_fixture.h"

namespace accounts::testing {
namespace {

using platform::Error;

class AccountOperationsTest : public AgentTest {
  protected:
    void SetUp() override {
        AgentTest::SetUp();
        answerAuthenticate();
    }
    std::optional<double> dateOf(const char *key) {
        auto record = account();
        auto it = record.find(key);
        if (it == record.end() || !it->second.isDate()) return std::nullopt;
        return it->second.asDate()->secondsSinceReference;
    }
};

TEST_F(AccountOperationsTest, ValidationIntervalsAndASkippedCheckOfAnOldAccount) {
    struct Case {
        std::optional<Value> validFor;
        double interval;
    } cases[] = {{Value(30), 60}, {Value(100000), 28800}, {Value(600), 600}, {std::nullopt, 28800}};
    for (const Case &c : cases) {
        Value::Dictionary record;
        if (c.validFor) record["ValidForInterval"] = *c.validFor;
        EXPECT_EQ(validationIntervalFor(record, kAccountPresumedValidIntervalDefault), c.interval);
    }

    addAccount();
    set(kOvrinIDAccountLastValidationDateKey, date(now() - 100000));
    Value::Dictionary skip = options;
    skip["SkipValidation"] = Value(true);
    std::optional<Error> error;
    EXPECT_FALSE(OvrinIDDoGetMyInfo(std::string(kName), &skip, nullptr, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), -100);
    EXPECT_EQ(server->callCount("getMyInfo"), 0u);
    EXPECT_TRUE(account().at("ForceValidation").boolValue());
    ASSERT_TRUE(dateOf("NextValidationDate"));
    EXPECT_NEAR(*dateOf("NextValidationDate"), now(), 5);
    // A date already there stays.
    set("NextValidationDate", date(now() + 5000));
    OvrinIDDoGetMyInfo(std::string(kName), &skip, nullptr, nullptr);
    EXPECT_NEAR(*dateOf("NextValidationDate"), now() + 5000, 5);
}

TEST_F(AccountOperationsTest, GetMyInfoStoresTheAnswerAndARecentCompleteAccountNeedsNoCall) {
    addAccount();
    server->answer("getMyInfo", XmlRpcReply::value(dict({{"firstNm", Value("Ann")},
                                                         {"OvrinID", Value(kName)},
                                                         {"ValidatedEmail", Value(Value::Array{Value(kName)})},
                                                         {"ValidForInterval", Value(3600)}})));
    Value::Dictionary info;
    ASSERT_TRUE(OvrinIDDoGetMyInfo(std::string(kName), &options, &info, nullptr));
    EXPECT_EQ(info.at("FirstName"), Value("Ann"));
    EXPECT_EQ(info.at("encQvId"), Value("qv1"));
    EXPECT_NEAR(*dateOf(kOvrinIDAccountLastValidationDateKey), now(), 5);
    EXPECT_EQ(server->callCount("getMyInfo"), 1u);
    ASSERT_TRUE(OvrinIDDoGetMyInfo(std::string(kName), &options, &info, nullptr));
    EXPECT_EQ(server->callCount("getMyInfo"), 1u) << "recent and complete";
    EXPECT_EQ(server->calls("getMyInfo")[0].param("OvrinIDAccountValidationRecordIdentifierKey"), nullptr)
        << "the session sends the identifier it was given under the server's own name";
}

TEST_F(AccountOperationsTest, ValidationRecordsAreKeptOnlyWhenTheyVerify) {
    addAccount();
    namespace authorities = platform::trust::testing;
    auto signer = authorities::authorityCertificate("server");
    auto signerKey = authorities::authorityKey("server");
    const std::string text =
        validationRecordText({{"ValidAsOf", Value("2030-01-01T00:00:00Z")}, {"SuggestValidDuration", Value(4000)}},
                             *signer, *signerKey);
    Value::Dictionary answer{{"OvrinIDAccountValidationRecordIdentifierKey", Value("rec-1")},
                             {"OvrinIDAccountValidationRecordData", Value(*copyBase64DecodedData(text))}};
    updateAccountWithGetMyInfoResult(std::string(kName), &answer);
    const auto validAsOf = dateOf("OvrinIDAccountValidationRecordValidAsOfKey");
    ASSERT_TRUE(validAsOf);
    EXPECT_EQ(account().at("OvrinIDAccountValidationRecordSuggestedValidIntervalKey"), Value(4000));
    EXPECT_EQ(*dateOf("OvrinIDAccountValidationRecordNextCheckDateKey"), *validAsOf + 3000) << "three quarters on";
    EXPECT_EQ(account().at("OvrinIDAccountValidationRecordIdentifierKey"), Value("rec-1"));

    // Bytes that are no signed message, and no next-check date: the stored record goes.
    Value::Dictionary bad{{"OvrinIDAccountValidationRecordIdentifierKey", Value("rec-2")},
                          {"OvrinIDAccountValidationRecordData", Value(platform::Bytes{1, 2, 3})}};
    updateAccountWithGetMyInfoResult(std::string(kName), &bad);
    auto record = account();
    EXPECT_FALSE(record.count("OvrinIDAccountValidationRecordIdentifierKey"));
    EXPECT_FALSE(record.count("OvrinIDAccountValidationRecordData"));
    EXPECT_FALSE(record.count("OvrinIDAccountValidationRecordNextCheckDateKey"));
}

TEST_F(AccountOperationsTest, TheDirectoryIdentifierIsAskedOnlyFiveMinutesAfterTheLastAttempt) {
    ASSERT_TRUE(__OvrinIDDBAddAccount(std::string(kName), std::nullopt));
    set(kOvrinIDAccountHashedPasswordKey, Value("hash"));
    set("LastConnectAttempt", date(now() - 299));
    std::optional<Error> error;
    EXPECT_FALSE(OvrinIDFetchAccountQVID(std::string(kName), &options, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 99);
    EXPECT_EQ(server->callCount("authenticate"), 0u);
    set("LastConnectAttempt", date(now() - 301));
    EXPECT_FALSE(OvrinIDFetchAccountQVID(std::string(kName), &options, &error));
    EXPECT_EQ(server->callCount("authenticate"), 1u);
    EXPECT_EQ(account().at(kOvrinIDAccountQVIDKey), Value("qv1"));
}

TEST_F(AccountOperationsTest, ForgetKeepsASharedCertificateAndCleanupRemovesOrphans) {
    addAccount(kName, "qv1");
    addAccount("other@example.com", "qv1");
    storeIssuedCertificate(accountCertificate(accountAuthority()));
    ASSERT_EQ(items(kc::kClassCertificate), 1u);
    ASSERT_TRUE(__OvrinIDForgetOvrinID(std::string("other@example.com"), &options, nullptr));
    EXPECT_FALSE(certificateRecord().empty()) << "another account uses the identifier";
    EXPECT_EQ(items(kc::kClassCertificate), 1u);
    EXPECT_EQ(items(kc::kClassKey), 1u);

    ASSERT_TRUE(__OvrinIDForgetOvrinID(std::string(kName), &options, nullptr));
    EXPECT_TRUE(certificateRecord().empty());
    EXPECT_EQ(items(kc::kClassCertificate), 0u);
    EXPECT_EQ(items(kc::kClassKey), 0u);
    std::optional<Error> error;
    EXPECT_FALSE(__OvrinIDForgetOvrinID(std::string(kName), &options, &error));
    NameList names;
    EXPECT_FALSE(copyAccountNameList(nullptr, &names, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), -107);

    // With no account at all, every certificate record goes with its items.
    storeIssuedCertificate(accountCertificate(accountAuthority()));
    ASSERT_TRUE(__OvrinIDCleanupAccountsAndCertificates());
    EXPECT_TRUE(certificateRecord().empty());
    EXPECT_EQ(items(kc::kClassCertificate), 0u);
    EXPECT_EQ(items(kc::kClassKey), 0u);
}

TEST_F(AccountOperationsTest, ThePasswordCheckAsksAFreshSession) {
    addAccount();
    ASSERT_TRUE(OvrinIDDoAuthenticatePassword(std::string(kName), std::string("hash"), &options, nullptr));
    ASSERT_TRUE(OvrinIDDoAuthenticatePassword(std::string(kName), std::string("hash"), &options, nullptr));
    EXPECT_EQ(server->callCount("authenticate"), 2u) << "no cached session";
    server->answer("authenticate", XmlRpcReply::faultWith(-20101, "bad password"));
    std::optional<Error> error;
    EXPECT_FALSE(OvrinIDDoAuthenticatePassword(std::string(kName), std::string("wrong"), &options, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), -101);
    EXPECT_FALSE(OvrinIDDoAuthenticatePassword(std::nullopt, std::string("x"), &options, &error));
    EXPECT_EQ(error->code(), -99);
}

class CertificateTest : public AccountOperationsTest {};

TEST_F(CertificateTest, ServerDelaysAreKeptWithinADay) {
    addAccount();
    struct Case {
        Value delay;
        double stored;
    } cases[] = {{Value(-5), 15}, {Value(90000), 15}, {Value(86400), 86400}, {Value(40), 40}};
    for (const Case &c : cases) {
        server->answer("createCert",
                       XmlRpcReply::value(dict({{"CertificateToken", Value("T1")}, {"Delay", c.delay}})));
        ASSERT_TRUE(__OvrinIDDoCreateCertificateRequestForOvrinID(std::string(kName), &options, nullptr, nullptr))
            << c.delay.description();
        auto record = account();
        EXPECT_EQ(record.at(kOvrinIDAccountCertificateNextCertificateFetchNextDeltaKey).realValue(), c.stored);
        EXPECT_NEAR(*dateOf(kOvrinIDAccountCertificateNextCertificateFetchDateKey), now() + c.stored, 5);
        EXPECT_EQ(record.at(kOvrinIDAccountCertificateTokenKey), Value("T1"));
        EXPECT_NEAR(*dateOf("CertificateTokenExpiration"), now() + 1209600, 5);
        EXPECT_TRUE(record.at(kOvrinIDCertificatePrivateKeyPersistentReferenceKey).isData());
    }
    EXPECT_FALSE(sink.contains("\"T1\"")) << "tokens are masked in the log";
}

TEST_F(CertificateTest, FetchDatesNearerThanAWeekWaitAndAFailedFetchDropsTheToken) {
    addAccount();
    EXPECT_TRUE(__OvrinIDDoFetchCertificateForOvrinID(std::string(kName), false, &options, nullptr));
    EXPECT_EQ(server->callCount("fetchCert"), 0u) << "nothing pending";

    set(kOvrinIDAccountCertificateTokenKey, Value("T1"));
    set(kOvrinIDAccountCertificateNextCertificateFetchDateKey, date(now() + 2 * 86400));
    std::optional<Error> error;
    EXPECT_FALSE(__OvrinIDDoFetchCertificateForOvrinID(std::string(kName), false, &options, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 99);
    EXPECT_TRUE(error->userInfo().count(kOvrinIDAccountCertificateNextCertificateFetchDateKey));
    EXPECT_EQ(server->callCount("fetchCert"), 0u);

    server->answer("fetchCert", XmlRpcReply::faultWith(-20000, "no such token"));
    server->answer("downloadCertComplete", XmlRpcReply::value(dict({})));
    set(kOvrinIDAccountCertificateNextCertificateFetchDateKey, date(now() + 8 * 86400));
    EXPECT_FALSE(__OvrinIDDoFetchCertificateForOvrinID(std::string(kName), false, &options, &error));
    EXPECT_EQ(server->callCount("fetchCert"), 1u) << "a date beyond a week is disregarded";
    EXPECT_EQ(server->callCount("downloadCertComplete"), 1u);
    EXPECT_FALSE(account().count(kOvrinIDAccountCertificateTokenKey)) << "the discarded token is not sent again";
    EXPECT_FALSE(account().count(kOvrinIDAccountCertificateNextCertificateFetchDateKey));
    EXPECT_TRUE(__OvrinIDDoFetchCertificateForOvrinID(std::string(kName), false, &options, nullptr));
    EXPECT_EQ(server->callCount("fetchCert"), 1u);

    set(kOvrinIDAccountCertificateTokenKey, Value("T2"));
    set(kOvrinIDAccountCertificateNextCertificateFetchDateKey, date(now() + 2 * 86400));
    EXPECT_FALSE(__OvrinIDDoFetchCertificateForOvrinID(std::string(kName), true, &options, nullptr));
    EXPECT_EQ(server->callCount("fetchCert"), 2u) << "forced";
}

TEST_F(CertificateTest, PendingAndIssuedResults) {
    addAccount();
    struct Case {
        std::optional<Value> delay;
        double wait, nextDelta;
    } pending[] = {{std::nullopt, 60, 90}, {Value(0), 1, 0}, {Value(100), 100, 150}};
    for (const Case &c : pending) {
        set(kOvrinIDAccountCertificateNextCertificateFetchNextDeltaKey, std::nullopt);
        ASSERT_TRUE(updateAccountWithCertificateResult(kName, "qv1", {{"CertStatus", Value("SIGNIN_PENDING")}},
                                                       c.delay, nullptr));
        EXPECT_NEAR(*dateOf(kOvrinIDAccountCertificateNextCertificateFetchDateKey), now() + c.wait, 5);
        EXPECT_EQ(account().at(kOvrinIDAccountCertificateNextCertificateFetchNextDeltaKey).realValue(), c.nextDelta);
    }

    auto key = platform::crypto::Key::generateEC(platform::crypto::Curve::kP256);
    platform::Bytes keyRef;
    ASSERT_TRUE(addKeyToKeychain(std::string(kName), std::string("private key"), key, &keyRef));
    set(kOvrinIDCertificatePrivateKeyPersistentReferenceKey, Value(keyRef));
    set(kOvrinIDAccountCertificateTokenKey, Value("T1"));
    auto issued = accountCertificate(accountAuthority(), true, key);
    const double expires = now() + 40000;
    Value::Dictionary result{{"CertStatus", Value("CERT_ISSUED")},
                             {"SerialNumber", Value("42")},
                             {"Expires", date(expires)},
                             {"Certificate", Value(issued->pem())}};
    ASSERT_TRUE(updateAccountWithCertificateResult(kName, "qv1", result, std::nullopt, nullptr));
    auto record = certificateRecord();
    EXPECT_NEAR(record.at(kOvrinIDCertificateLastSuccessfulValidationDateKey).asDate()->secondsSinceReference, now() - 1, 2);
    EXPECT_NEAR(record.at(kOvrinIDCertificateNextRenewalAttemptDateKey).asDate()->secondsSinceReference,
                now() + 0.75 * (expires - now()), 5);
    EXPECT_TRUE(record.at(kOvrinIDCertificateCertificatePersistentReferenceKey).isData());
    EXPECT_EQ(record.at(kOvrinIDCertificatePrivateKeyPersistentReferenceKey), Value(keyRef)) << "the key moved";
    EXPECT_FALSE(account().count(kOvrinIDCertificatePrivateKeyPersistentReferenceKey));
    EXPECT_FALSE(account().count(kOvrinIDAccountCertificateTokenKey));

    Value::Dictionary info;
    ASSERT_TRUE(copyCertificateInfoForAccount(std::string(kName), std::nullopt, nullptr, &info, nullptr));
    EXPECT_EQ(info.at("CertStatus"), Value("CERT_ISSUED"));
    EXPECT_EQ(info.at("SerialNumber"), Value("42"));
    EXPECT_TRUE(info.count(kOvrinIDCertificateCertificatePersistentReferenceKey));
    std::optional<Error> error;
    EXPECT_FALSE(copyCertificateInfoForAccount(std::string(kName), std::string("qv-other"), nullptr, &info, &error));
    EXPECT_EQ(error->domain(), kOSStatusErrorDomain);
}

TEST_F(CertificateTest, ARefusedRequestWaitsAnHourAndServerErrorsRemoveThePassword) {
    addAccount();
    set(kOvrinIDAccountCertificateTokenKey, Value("T1"));
    EXPECT_FALSE(updateAccountWithCertificateResult(kName, "qv1", {{"CertStatus", Value("FAILED")}}, std::nullopt, nullptr));
    EXPECT_FALSE(account().count(kOvrinIDAccountCertificateTokenKey));
    EXPECT_NEAR(*dateOf("CSRGenerationDate"), now() + 3600, 5);

    for (int64_t code : {int64_t{-101}, int64_t{-102}, int64_t{-105}}) {
        set(kOvrinIDAccountHashedPasswordKey, Value("hash"));
        handleServerError(std::string(kName), Error(kCSIdentityErrorDomain, code));
        EXPECT_FALSE(account().count(kOvrinIDAccountHashedPasswordKey)) << code;
    }
    set(kOvrinIDAccountHashedPasswordKey, Value("hash"));
    handleServerError(std::string(kName), Error(kCSIdentityErrorDomain, -103));
    handleServerError(std::string(kName), Error("Other", -101));
    EXPECT_TRUE(account().count(kOvrinIDAccountHashedPasswordKey));
}

}  // namespace
}  // namespace accounts::testing
