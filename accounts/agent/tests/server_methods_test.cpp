// The person-service methods on sessions with the loopback account server.

#include "accounts/agent/server_methods.h"

#include <gtest/gtest.h>

#include "accounts/agent/tests/account_server_fixture.h"

namespace accounts::testing {
namespace {

using platform::Error;

class ServerMethodsTest : public AccountServerTest {
  protected:
    void SetUp() override {
        AccountServerTest::SetUp();
        ASSERT_TRUE(__OvrinIDDBAddAccount(std::string(kName), std::string("qv1")));
        answerAuthenticate();
        session = create();
        ASSERT_TRUE(session);
    }
    void TearDown() override {
        OvrinIDSessionRelease(std::move(session));
        AccountServerTest::TearDown();
    }
    OvrinIDSessionRef session;
};

TEST_F(ServerMethodsTest, FetchCertPendingIssuedAndFirstOfMany) {
    server->answerInTurn("fetchCert",
                         {XmlRpcReply::faultWith(-4164, "not yet"),
                          XmlRpcReply::value(dict({{"dsCert", Value(Value::Array{
                                                                dict({{"Certificate", Value("PEM1")},
                                                                      {"SerialNumber", Value("1")},
                                                                      {"Expires", Value("2030-01-02T03:04:05Z")}}),
                                                                dict({{"Certificate", Value("PEM2")}})})},
                                                   {"Delay", Value(30)}}))});
    std::optional<Value::Dictionary> info;
    std::optional<Value> delay;
    std::optional<Error> error;
    ASSERT_TRUE(OvrinIDSessionDoFetchCSRResult(session.get(), std::string("qv1"), std::string("T1"), &options, &info,
                                               &delay, &error));
    EXPECT_FALSE(error);
    EXPECT_EQ(info->at("CertStatus"), Value("SIGNIN_PENDING"));
    EXPECT_EQ(info->at("CertificateToken"), Value("T1"));
    EXPECT_EQ(delay, Value(300));
    EXPECT_EQ(session->serverSession(), "S1") << "the pending fault leaves the session valid";
    EXPECT_EQ(server->calls("fetchCert")[0].param("CertificateToken")->stringValue(), "T1");
    EXPECT_EQ(server->calls("fetchCert")[0].param("encQvId")->stringValue(), "qv1");

    ASSERT_TRUE(OvrinIDSessionDoFetchCSRResult(session.get(), std::string("qv1"), std::string("T1"), &options, &info,
                                               &delay, &error));
    EXPECT_EQ(info->at("Certificate"), Value("PEM1"));
    EXPECT_EQ(info->at("SerialNumber"), Value("1"));
    EXPECT_TRUE(info->at("Expires").isDate());
    EXPECT_EQ(delay, Value(30));
    EXPECT_EQ(counter("OvrinIDXMLFetchCertCount"), 2);
    EXPECT_FALSE(OvrinIDSessionDoFetchCSRResult(session.get(), std::string("qv1"), std::nullopt, &options, &info, &delay,
                                                &error));
}

TEST_F(ServerMethodsTest, CreateCertSendsTheRequestAndLifetime) {
    server->answer("createCert", XmlRpcReply::value(dict({{"CertificateToken", Value("T9")}, {"Delay", Value(5)},
                                                          {"dsCert", dict({{"CertStatus", Value("PENDING")}})}})));
    Value::Dictionary opts = options;
    opts["__CERT_FETCH_DELAY_MIN"] = Value("1");
    opts["__CERT_FETCH_DELAY_MAX"] = Value(2);
    std::optional<std::string> token;
    std::optional<Value::Dictionary> info;
    std::optional<Value> delay;
    ASSERT_TRUE(OvrinIDSessionDoSendCSR(session.get(), std::string("qv1"), std::string("-----BEGIN CERTIFICATE REQUEST"),
                                        &opts, &token, &info, &delay, nullptr));
    EXPECT_EQ(token, "T9");
    EXPECT_EQ(info->at("CertStatus"), Value("PENDING"));
    EXPECT_EQ(delay, Value(5));
    auto call = server->calls("createCert").at(0);
    EXPECT_EQ(*call.param("RequestedCertificateLifetimeInSeconds"), Value(1209600.0));
    EXPECT_EQ(call.param("CSR")->stringValue(), "-----BEGIN CERTIFICATE REQUEST");
    EXPECT_EQ(call.param("__CERT_FETCH_DELAY_MIN")->stringValue(), "1");
    EXPECT_FALSE(call.param("__CERT_FETCH_DELAY_MAX"));
    EXPECT_EQ(call.param("dsSession")->stringValue(), "S1");
}

TEST_F(ServerMethodsTest, GetMyInfoBuildsTheInformationAndCachesIt) {
    server->answer("getMyInfo",
                   XmlRpcReply::value(dict({{"OIDVRecordIdentifier", Value("rec")},
                                            {"OIDVRecord", Value("AAEC")},
                                            {"OIDVRecordNextCheckDate", Value("2030-01-01T00:00:00Z")},
                                            {"firstNm", Value("Ann")},
                                            {"lastNm", Value(5)},
                                            {"ValidatedEmail", Value(Value::Array{Value("a@b")})},
                                            {"CertificateIsValid", Value(true)},
                                            {"ValidForInterval", Value(60.5)}})));
    Value::Dictionary hints{{"SerialNumber", Value("44")}, {"OvrinIDAccountValidationRecordIdentifierKey", Value("old")}};
    Value::Dictionary info;
    ASSERT_TRUE(OvrinIDSessionDoGetMyInfo(session.get(), std::nullopt, &hints, &options, &info, nullptr));
    EXPECT_EQ(info.at("OvrinIDAccountValidationRecordIdentifierKey"), Value("rec"));
    EXPECT_EQ(info.at("OvrinIDAccountValidationRecordData"), Value(platform::Bytes{0, 1, 2}));
    EXPECT_TRUE(info.at("OvrinIDAccountValidationRecordNextCheckDateKey").isDate());
    EXPECT_EQ(info.at("FirstName"), Value("Ann"));
    EXPECT_FALSE(info.contains("LastName")) << "a value of the wrong type is left out";
    EXPECT_EQ(info.at("CertificateIsValid"), Value(true));
    EXPECT_EQ(info.at("ValidForInterval"), Value(60.5));
    auto call = server->calls("getMyInfo").at(0);
    EXPECT_EQ(call.param("encQvId")->stringValue(), "qv1");
    EXPECT_EQ(call.param("CertificateSerialNumber")->stringValue(), "44");
    EXPECT_EQ(call.param("ClientOIDVRecordIdentifier")->stringValue(), "old");

    Value::Dictionary again;
    ASSERT_TRUE(OvrinIDSessionDoGetMyInfo(session.get(), std::nullopt, nullptr, &options, &again, nullptr));
    EXPECT_EQ(again, info);
    EXPECT_EQ(server->callCount("getMyInfo"), 1u);
    bool reuseLine = false;
    for (const auto &r : sink.records()) {
        if (r.message.find("Reusing cached MyInfo for") != std::string::npos) {
            reuseLine = true;
            EXPECT_EQ(r.level, platform::log::Level::Info);
        }
    }
    EXPECT_TRUE(reuseLine);

    server->answer("downloadCertComplete", XmlRpcReply::value(dict({})));
    ASSERT_TRUE(OvrinIDSessionDoCompleteCertificate(session.get(), std::string("qv1"), std::string("T"), &options, nullptr));
    EXPECT_EQ(counter("OvrinIDXMLCompleteCertCount"), 1);
    ASSERT_TRUE(OvrinIDSessionDoGetMyInfo(session.get(), std::nullopt, nullptr, &options, &again, nullptr));
    EXPECT_EQ(server->callCount("getMyInfo"), 2u) << "the completed download dropped the cached information";
}

TEST_F(ServerMethodsTest, GetMyInfoWithABadRecordOrNothingUsable) {
    server->answerInTurn("getMyInfo", {XmlRpcReply::value(dict({{"OIDVRecordIdentifier", Value("rec")},
                                                                {"OIDVRecord", Value("!!! <not base64>")},
                                                                {"OIDVRecordNextCheckDate", Value("2030-01-01T00:00:00Z")},
                                                                {"OvrinID", Value("x@y")}})),
                                       XmlRpcReply::value(dict({{"unrelated", Value(1)}}))});
    Value::Dictionary info;
    ASSERT_TRUE(OvrinIDSessionDoGetMyInfo(session.get(), std::string("qv1"), nullptr, &options, &info, nullptr));
    EXPECT_EQ(info, (Value::Dictionary{{"OvrinID", Value("x@y")}}));
    removeMyInfoCacheEntry(std::nullopt);
    std::optional<Error> error;
    EXPECT_FALSE(OvrinIDSessionDoGetMyInfo(session.get(), std::string("qv1"), nullptr, &options, &info, &error));
    EXPECT_EQ(error->code(), -1);
}

TEST_F(ServerMethodsTest, TokenSessionSendsNoDirectoryIdentifier) {
    OvrinIDSessionRef token = handMade();
    token->setAlternateIdentifier(std::string("alt1"));
    token->setAccountToken(std::string("tok"));
    server->answer("getMyInfo", XmlRpcReply::value(dict({{"encQvId", Value("fromServer")}, {"firstNm", Value("A")}})));
    Value::Dictionary info;
    ASSERT_TRUE(OvrinIDSessionDoGetMyInfo(token.get(), std::string("qv1"), nullptr, &options, &info, nullptr));
    EXPECT_EQ(info.at("encQvId"), Value("alt1"));
    auto call = server->calls("getMyInfo").at(0);
    EXPECT_FALSE(call.param("encQvId"));
    EXPECT_TRUE(call.param("hxAuthAgentToken"));
    OvrinIDSessionRelease(std::move(token));
}

TEST_F(ServerMethodsTest, FailedMethodMapsItsFaultAndInvalidatesTheSession) {
    server->answer("createCert", XmlRpcReply::faultWith(-20101, "no"));
    std::optional<Error> error;
    EXPECT_FALSE(OvrinIDSessionDoSendCSR(session.get(), std::string("qv1"), std::string("csr"), &options, nullptr,
                                         nullptr, nullptr, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), kCSIdentityErrorDomain);
    EXPECT_EQ(error->code(), -101);
    EXPECT_FALSE(session->serverSession());
    EXPECT_EQ(session->created(), 0);
    EXPECT_EQ(session->directoryIdentifier(), "qv1");
    OvrinIDSessionRelease(std::move(session));
    OvrinIDSessionRelease(create());
    EXPECT_EQ(server->callCount("authenticate"), 2u) << "an invalidated session is not cached";
    EXPECT_FALSE(OvrinIDSessionDoGetMyInfo(nullptr, std::nullopt, nullptr, nullptr, nullptr, &error));
}

TEST_F(ServerMethodsTest, FindPersonAndBreadcrumbs) {
    Value::Array matches{dict({{"matched", Value("cert")}, {"value", Value("abc")}}), Value("stray")};
    server->answer("findPerson", XmlRpcReply::value(dict({{"matches", Value(matches)}})));
    Value::Array found;
    ASSERT_TRUE(OvrinIDSessionDoFindPerson(session.get(), Value(dict({{"email", Value("a@b")}})), &options, &found,
                                           nullptr));
    EXPECT_EQ(found, matches);
    EXPECT_EQ(server->calls("findPerson")[0].param("searchCriteria")->get("email")->stringValue(), "a@b");
    Value::Dictionary request{{"cert", Value(Value::Array{Value("abc")})}};
    auto cached = __OvrinIDDBCopyValidatedItems(&request);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->size(), 1u);

    server->answer("saveBreadcrumbEk", XmlRpcReply::value(dict({})));
    platform::Bytes key(100, 0x5a);
    ASSERT_TRUE(OvrinIDSessionDoSetBreadcrumb(session.get(), std::string("bk"), key, &options, nullptr));
    auto save = server->calls("saveBreadcrumbEk").at(0);
    std::string ek = save.param("ek")->stringValue();
    EXPECT_EQ(ek.substr(0, 65).find('\n'), 64u);
    EXPECT_EQ(ek.substr(65, 65).find('\n'), 64u);
    EXPECT_EQ(ek.substr(130), std::string(ek.substr(130, 8)) + "\n");
    EXPECT_EQ(ek.size() - 3, 136u);
    EXPECT_EQ(*save.param("machineUUID"), Value(account().at("AccountUUID").stringValue()));
    EXPECT_EQ(save.param("breadcrumbKey")->stringValue(), "bk");

    server->answerInTurn("fetchBreadcrumbEk", {XmlRpcReply::value(dict({{"ek", Value(ek)}})),
                                               XmlRpcReply::value(dict({{"ek", Value(3)}}))});
    std::optional<Error> error;
    EXPECT_EQ(OvrinIDSessionDoCopyBreadcrumb(session.get(), std::string("bk"), &options, &error), key);
    EXPECT_FALSE(OvrinIDSessionDoCopyBreadcrumb(session.get(), std::string("bk"), &options, &error));
    EXPECT_FALSE(error);
    EXPECT_FALSE(OvrinIDSessionDoSetBreadcrumb(session.get(), std::string("bk"), std::nullopt, &options, nullptr));
}

}  // namespace
}  // namespace accounts::testing
