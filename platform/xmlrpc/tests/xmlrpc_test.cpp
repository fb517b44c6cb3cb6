// XML-RPC messages in property-list values, and the client against the
// loopback account server over TLS.

#include "platform/xmlrpc/xmlrpc.h"

#include <gtest/gtest.h>

#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/urlload/errors.h"
#include "platform/xmlrpc/client.h"
#include "tests/support/test_support.h"
#include "tests/support/xmlrpc_account_server.h"

namespace platform::xmlrpc {
namespace {

using corvel::testing::XmlRpcAccountServer;
using corvel::testing::XmlRpcReply;
namespace authorities = trust::testing;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(XmlRpcCodecTest, ValuesSurviveACallAndAnAnswer) {
    Value::Dictionary dict{
        {"int", Value(101)},
        {"big", Value(int64_t{1} << 40)},
        {"real", Value(822.5)},
        {"text", Value("a < b & \"c\"")},
        {"data", Value(Bytes{0, 1, 2, 255})},
        {"date", Value(Value::Date{789012345.25})},
        {"yes", Value(true)},
        {"none", Value()},
        {"list", Value(Value::Array{Value(1), Value("two")})},
        {"nested", Value(Value::Dictionary{{"k", Value("v")}})},
    };
    Error error;
    auto call = serializeCall("Service.method", {Value(dict)}, &error);
    ASSERT_TRUE(call) << error.description();
    auto parsed = parseCall(*call, &error);
    ASSERT_TRUE(parsed) << error.description();
    EXPECT_EQ(parsed->methodName, "Service.method");
    ASSERT_EQ(parsed->params.size(), 1u);
    EXPECT_EQ(parsed->params[0], Value(dict));

    auto answer = serializeResponse(Value(dict), &error);
    ASSERT_TRUE(answer);
    auto response = parseResponse(*answer, &error);
    ASSERT_TRUE(response && response->value);
    EXPECT_FALSE(response->fault);
    EXPECT_EQ(*response->value, Value(dict));

    // A UUID goes as its text; a descriptor cannot go at all.
    auto uuid = Value::Uuid::random();
    auto withUuid = serializeResponse(Value(uuid), &error);
    EXPECT_EQ(*parseResponse(*withUuid, &error)->value, Value(uuid.string()));
    EXPECT_FALSE(serializeCall("m", {Value(std::make_shared<FileDescriptor>())}, &error));
    EXPECT_EQ(error.code(), kXMLRPCErrorType);
    EXPECT_FALSE(serializeCall("m", {Value(Value::Date{1e300})}, &error)) << "a date past year 9999";
}

TEST(XmlRpcCodecTest, FaultsWithAndWithoutTheirCode) {
    Error error;
    auto coded = parseResponse(serializeFault(-20101, "bad password"), &error);
    ASSERT_TRUE(coded && coded->fault);
    EXPECT_EQ(coded->fault->code, -20101);
    EXPECT_EQ(coded->fault->string, "bad password");
    EXPECT_FALSE(coded->value);

    auto codeless = parseResponse(serializeFault(std::nullopt, "no code"), &error);
    ASSERT_TRUE(codeless && codeless->fault);
    EXPECT_FALSE(codeless->fault->code);
    EXPECT_EQ(codeless->fault->string, "no code");

    auto textCode = parseResponse(bytesOf("<?xml version=\"1.0\"?><methodResponse><fault><value><struct>"
                                          "<member><name>faultCode</name><value><string>x</string></value></member>"
                                          "</struct></value></fault></methodResponse>"),
                                  &error);
    ASSERT_TRUE(textCode && textCode->fault);
    EXPECT_EQ(textCode->fault->code, 0);
    EXPECT_FALSE(textCode->fault->string);
}

// Values XML-RPC cannot carry are refused, also inside structures, never
// leaving the library something undefined to release.
TEST(XmlRpcCodecTest, TextThatIsNoUTF8IsRefused) {
    const Value bad("Fuzz@Exa\x8f:e.com");
    const Value::Array cases[] = {
        {bad},
        {Value(Value::Dictionary{{"OvrinID", bad}, {"ok", Value(1)}})},
        {Value(Value::Array{Value(1), bad})},
    };
    for (const auto &params : cases) {
        Error error;
        EXPECT_FALSE(serializeCall("m", params, &error));
        EXPECT_EQ(error.domain(), kXMLRPCErrorDomain);
    }
}

TEST(XmlRpcCodecTest, MalformedDocumentsAreRefused) {
    std::string deep;
    for (int i = 0; i < kMaxNesting + 5; ++i) deep += "<value><array><data>";
    const char *cases[] = {
        "",
        "not xml",
        "<methodResponse></methodResponse>",
        "<methodResponse><params><param><value><i4>x</i4></value></param></params></methodResponse>",
        "<methodResponse><fault><value><i4>1</i4></value></fault></methodResponse>",
    };
    for (const char *text : cases) {
        Error error;
        EXPECT_FALSE(parseResponse(bytesOf(text), &error)) << text;
        EXPECT_EQ(error.domain(), kXMLRPCErrorDomain) << text;
    }
    Error error;
    EXPECT_FALSE(parseResponse(bytesOf("<methodResponse><params><param>" + deep), &error));
    EXPECT_FALSE(parseCall(bytesOf("<methodCall><methodName>m</methodName></methodCall>x"), &error));
}

class XmlRpcClientTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(authorities::installAnchor("root-ca", trust::kSystemAnchorsFolder)); }

    std::unique_ptr<XmlRpcAccountServer> serverSigned(const std::string &authority) {
        auto server = std::make_unique<XmlRpcAccountServer>(
            authorities::readText(authorities::authorityFile(authority, "-chain.pem")),
            authorities::readText(authorities::authorityFile(authority, ".key.pem")));
        EXPECT_TRUE(server->listening());
        return server;
    }
    ClientCall callTo(const XmlRpcAccountServer &server, const std::string &method) {
        ClientCall call;
        call.url = *urlload::URL::fromString(server.url());
        call.methodName = std::string(XmlRpcAccountServer::kPersonService) + method;
        call.params = {Value(Value::Dictionary{{"ovrinConnect", Value("someone@example.com")}})};
        call.userAgent = "TestAgent";
        call.headerFields = {{"X-Test", "1"}};
        return call;
    }

    corvel::testing::TempRoot root;
};

TEST_F(XmlRpcClientTest, AnswersFaultsAndStatuses) {
    auto server = serverSigned("server");
    server->answer("getMyInfo", XmlRpcReply::value(Value(Value::Dictionary{{"firstNm", Value("Ann")}})));
    server->answer("authenticate", XmlRpcReply::faultWith(-20101, "wrong"));
    server->answer("fetchCert", XmlRpcReply::httpStatus(500));

    Client client([](urlload::URLRequest &request) { request.setValueForHTTPHeaderField("signed", "X-Signature"); });
    auto ok = client.sendSynchronous(callTo(*server, "getMyInfo"));
    ASSERT_TRUE(ok.response && ok.response->value) << (ok.error ? ok.error->description() : "");
    EXPECT_EQ(ok.response->value->get("firstNm")->stringValue(), "Ann");
    EXPECT_EQ(ok.statusCode, 200);
    auto calls = server->calls("getMyInfo");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].param("ovrinConnect")->stringValue(), "someone@example.com");
    EXPECT_EQ(calls[0].request.header("User-Agent"), "TestAgent");
    EXPECT_EQ(calls[0].request.header("X-Test"), "1");
    EXPECT_EQ(calls[0].request.header("X-Signature"), "signed");
    EXPECT_EQ(calls[0].request.method, "POST");

    auto fault = client.sendSynchronous(callTo(*server, "authenticate"));
    ASSERT_TRUE(fault.response && fault.response->fault);
    EXPECT_EQ(fault.response->fault->code, -20101);

    auto status = client.sendSynchronous(callTo(*server, "fetchCert"));
    EXPECT_FALSE(status.response);
    ASSERT_TRUE(status.error);
    EXPECT_EQ(status.error->code(), kXMLRPCErrorHTTPStatus);
    EXPECT_EQ(status.statusCode, 500);
}

TEST_F(XmlRpcClientTest, UnknownAuthorityNeverSeesTheCall) {
    auto server = serverSigned("unknown-server");
    Client client;
    auto result = client.sendSynchronous(callTo(*server, "getMyInfo"));
    EXPECT_FALSE(result.response);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code(), urlload::kURLErrorServerCertificateHasUnknownRoot);
    EXPECT_EQ(server->calls().size(), 0u);
}

}  // namespace
}  // namespace platform::xmlrpc
