// The call layer against the loopback account server: parameters, device
// headers, answer instructions, fault mapping and the server's log lines.

#include "accounts/agent/server_call.h"

#include <gtest/gtest.h>

#include "accounts/agent/tests/account_server_fixture.h"
#include "platform/crypto/base64.h"
#include "platform/dispatch/runloop.h"

namespace accounts::testing {
namespace {

using platform::Error;

// Calls xmlInvoke directly and leaves out the error mapping, so a test sees the error as the call
// layer reports it and can run the mapping as a separate step.
class ServerCallTest : public AccountServerTest {
  protected:
    // One getMyInfo call on a hand-made session.
    bool call(AccountProofBundleSessionInfo &session, std::optional<Value::Dictionary> *answer = nullptr,
              std::optional<Error> *error = nullptr, const HeaderFields *headers = nullptr) {
        bool ok = false;
        // The call runs on the session's own queue. Because sync waits for the block, the result
        // and the output pointers are filled in before this helper returns.
        session.fDispatchQueue()->sync([&] {
            ok = xmlInvoke(session, std::string(kOvrinIDPersonServicePrefix) + "getMyInfo",
                           copyBaseRequestParameters(session.accountName(), session.serverSession(), &options, &session),
                           headers, answer, error);
        });
        return ok;
    }
    void answerMyInfo(Value::Dictionary answer) { server->answer("getMyInfo", XmlRpcReply::value(Value(answer))); }
};

TEST_F(ServerCallTest, EveryCallCarriesTheBaseParameters) {
    // With neither options nor a session given, only the fixed fields and the server session
    // appear; the token and both information sections are left out.
    Value::Dictionary params = copyBaseRequestParameters(std::string(kName), std::string("S9"), nullptr, nullptr);
    EXPECT_EQ(params.at("OvrinIDAuthProtocolVersion"), Value(101));
    EXPECT_EQ(params.at("KeelbaseVersion"), Value("822.1"));
    EXPECT_TRUE(params.at("ClientTime").isDate());
    EXPECT_EQ(params.at("ProductName"), Value("Corvel"));
    EXPECT_TRUE(params.at("SystemVersion").isString());
    EXPECT_EQ(params.at("dsSession"), Value("S9"));
    EXPECT_FALSE(params.contains("hxAuthAgentToken"));
    EXPECT_FALSE(params.contains("MetaInformation"));
    EXPECT_FALSE(params.contains("AccountInformation"));

    // The account section is filled from the database, so the account has to exist before the
    // parameters are built.
    ASSERT_TRUE(__OvrinIDDBAddAccount(std::string(kName), std::string("qv1")));
    // Each of the two sections is sent only on request, through an option of its own.
    Value::Dictionary sendBoth{{"OvrinIDMetaSendServerMetaInformationItems", Value(true)},
                               {"OvrinIDMetaSendServerAccountInformationItems", Value(true)}};
    params = copyBaseRequestParameters(std::string(kName), std::nullopt, &sendBoth, nullptr);
    EXPECT_TRUE(params.at("MetaInformation").isDictionary());
    EXPECT_EQ(params.at("AccountInformation").get("encQvId")->stringValue(), "qv1");
    // Without a server session the key is absent, not present with an empty value.
    EXPECT_FALSE(params.contains("dsSession"));
}

TEST_F(ServerCallTest, TokenSessionSendsItsTokenAndDeviceHeadersAndNoServerSession) {
    answerMyInfo({});
    OvrinIDSessionRef session = handMade();
    // The session is given a server session on purpose: its absence from the request below shows
    // that the token is sent in its place.
    session->setServerSession(std::string("S1"));
    // A session with neither an alternate identifier nor an account token gets no device headers;
    // they appear once both are set.
    EXPECT_FALSE(copyDeviceHeaders(*session));
    session->setAlternateIdentifier(std::string("alt7"));
    session->setAccountToken(std::string("tok-secret"));
    auto headers = copyDeviceHeaders(*session);
    ASSERT_TRUE(headers);
    ASSERT_TRUE(call(*session, nullptr, nullptr, &*headers));

    auto calls = server->calls("getMyInfo");
    ASSERT_EQ(calls.size(), 1u);
    // The parameter is the base64 form of "alt7:tok-secret", that is the alternate identifier, a
    // colon and the account token.
    const std::string token = platform::crypto::base64Encode(platform::Bytes{'a', 'l', 't', '7', ':', 't', 'o', 'k', '-',
                                                                            's', 'e', 'c', 'r', 'e', 't'});
    EXPECT_EQ(calls[0].param("hxAuthAgentToken")->stringValue(), token);
    EXPECT_FALSE(calls[0].param("dsSession"));
    EXPECT_EQ(calls[0].request.header("X-Mxe-Device-Id"), "c0de000000000000000000000000000000000001");
    EXPECT_EQ(calls[0].request.header("User-Agent"), "OvrinIDXMLRPC");
    // The client info may be missing from the headers. The request is then expected to give an
    // empty text for it.
    EXPECT_EQ(calls[0].request.header("X-MXe-Client-Info"),
              headers->count("X-MXe-Client-Info") ? headers->at("X-MXe-Client-Info") : std::string());
    // Credentials never reach a log.
    for (const auto &record : sink.records()) {
        EXPECT_EQ(record.message.find("tok-secret"), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find(token), std::string::npos) << record.message;
    }
    OvrinIDSessionRelease(std::move(session));
}

TEST_F(ServerCallTest, AnswerInstructionsChangeSessionAndRecords) {
    ASSERT_TRUE(__OvrinIDDBAddAccount(std::string(kName), std::string("qv1")));
    ASSERT_TRUE(__OvrinIDDBSetAccountValue(std::string(kName), std::string("FirstName"), Value("Ann"), false));
    OvrinIDSessionRef session = handMade();
    // Differs from the session's address only in its path and keeps the loopback host, which is
    // accepted as trusted here.
    const std::string trusted = "https://127.0.0.1:" + std::to_string(server->port()) + "/other";

    // One answer carries several instructions at once, good and bad, to show that a refused one
    // does not stop the others. The address under MetaInformation has the loopback host but plain
    // http, and it is refused as well.
    answerMyInfo({{"dsSessionValidityDuration", Value("900")},
                  {"AccountInformation", dict({{"FirstName", Value("NULL")}, {"Nick", Value("A")},
                                               {"ServerURL", Value("https://elsewhere.example/x")}})},
                  {"MetaInformation", dict({{"ServerNote", Value(7)}, {"ServerURL", Value("http://127.0.0.1/x")}})},
                  {"NextLaunchTimeInterval", Value(0)},
                  {"NewURL", Value("https://attacker.example/x")}});
    // The relaunch time belongs to the whole process and may already be set, so the checks compare
    // with this value and do not expect an empty one.
    const std::optional<Value::Date> before = nextRelaunchTime();
    std::optional<Value::Dictionary> answer;
    ASSERT_TRUE(call(*session, &answer));
    ASSERT_TRUE(answer);
    // The duration was sent as text and is read as a number.
    EXPECT_EQ(session->validity(), 900);
    EXPECT_EQ(session->serverURL().absoluteString(), server->url()) << "NewURL off the trusted domain is ignored";
    Value::Dictionary record = account();
    // The text "NULL" removes a stored value. The other entries of the section are applied one by
    // one: Nick is stored, while the server address beside it is dropped.
    EXPECT_FALSE(record.contains("FirstName"));
    EXPECT_EQ(record.at("Nick"), Value("A"));
    EXPECT_FALSE(record.contains("ServerURL"));
    EXPECT_EQ(__OvrinIDDBCopyPreference(std::nullopt, nullptr, "ServerNote"), Value(7));
    // The refused address leaves no trace, so the lookup still gives the built-in one.
    EXPECT_EQ(__OvrinIDDBCopyPreference(std::nullopt, nullptr, "ServerURL")->stringValue(),
              std::string(kOvrinIDBuiltInServerURL));
    // Scheduling takes effect on the main queue. It is run for a moment so that a wrongly
    // scheduled launch would have the chance to show.
    platform::dispatch::RunLoop::main().runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(nextRelaunchTime(), before) << "an interval of 0 schedules nothing";

    answerMyInfo({{"dsSessionValidityDuration", Value(-5)}, {"NextLaunchTimeInterval", Value(3600)},
                  {"NewURL", Value(trusted)}});
    const double now = platform::dispatch::currentDateSinceReferenceDate();
    ASSERT_TRUE(call(*session));
    // A negative duration becomes 0.
    EXPECT_EQ(session->validity(), 0);
    // The same instruction that was ignored above is followed when the new address is on the
    // trusted domain.
    EXPECT_EQ(session->serverURL().absoluteString(), trusted);
    // Waits at most five seconds for the main queue to take over the new launch time.
    for (int i = 0; i < 500 && nextRelaunchTime() == before; ++i) {
        platform::dispatch::RunLoop::main().runFor(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(nextRelaunchTime());
    EXPECT_NEAR(nextRelaunchTime()->secondsSinceReference, now + 3600, 30);
    OvrinIDSessionRelease(std::move(session));
}

// The account's own settings section is read for its server address before
// the global one: an answer may not put an address off the domain there.
TEST_F(ServerCallTest, MetaInformationSectionsKeepServerAddressesOnTheTrustedDomain) {
    ASSERT_TRUE(__OvrinIDDBAddAccount(std::string(kName), std::string("qv1")));
    OvrinIDSessionRef session = handMade();
    const std::string trusted = "https://127.0.0.1:" + std::to_string(server->port()) + "/section";
    // This name begins with the account's name but is a section of its own, so the two must not be
    // mixed up.
    const std::string other = std::string(kName) + ".other";

    answerMyInfo({{"MetaInformation",
                   dict({{kName, dict({{"ServerURL", Value("https://attacker.example/x")}, {"Note", Value(1)}})},
                         {other, dict({{"ServerURL", Value(trusted)}})}})}});
    ASSERT_TRUE(call(*session));
    EXPECT_EQ(__OvrinIDDBCopyPreference(std::string(kName), nullptr, "ServerURL", Value::Type::String)->stringValue(),
              std::string(kOvrinIDBuiltInServerURL));
    // The harmless Note is missing too: a bad address causes the whole account section to be
    // refused, while the other section in the same answer is stored.
    EXPECT_FALSE(__OvrinIDDBCopyPreference(std::string(kName), nullptr, "Note"));
    EXPECT_EQ(__OvrinIDDBCopyPreference(other, nullptr, "ServerURL", Value::Type::String)->stringValue(), trusted);
    OvrinIDSessionRelease(std::move(session));
}

TEST_F(ServerCallTest, ServerLogStringsGoToTheSystemLogCleaned) {
    OvrinIDSessionRef session = handMade();
    // Longer than the 1024 characters that reach the log, so the second message is cut.
    std::string longText(3000, 'x');
    // The tab, the line breaks and the 0x7f character are removed without a space in their place,
    // which gives "helloworld!". No level is sent, so the line is logged at priority 3.
    answerMyInfo({{"LogString", Value("hello\t\r\nworld\x7f!")}});
    ASSERT_TRUE(call(*session));
    answerMyInfo({{"LogString", Value(longText)}, {"LogStringLevel", Value(5)}});
    ASSERT_TRUE(call(*session));
    std::vector<platform::log::Record> lines;
    // Other code logs to the same sink, so the lines are picked by their text. They keep the order
    // of the two calls.
    for (const auto &r : sink.records()) {
        if (r.message.find("AccountProofBundle: Message from server") != std::string::npos) lines.push_back(r);
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "AccountProofBundle: Message from server \"helloworld!\"");
    EXPECT_EQ(lines[0].priority, 3);
    EXPECT_EQ(lines[1].priority, 5);
    EXPECT_EQ(lines[1].message, "AccountProofBundle: Message from server \"" + std::string(1024, 'x') + "\"");
    OvrinIDSessionRelease(std::move(session));
}

TEST_F(ServerCallTest, FaultsAndFailuresMapToTheAgentsErrors) {
    ASSERT_TRUE(__OvrinIDDBAddAccount(std::string(kName), std::string("qv1")));
    // The fields ending in Before describe the error that the call returns, and mapped is the code
    // after the handler has turned it into the agent's own. Code -1 occurs in two rows, a fault
    // without a code and an HTTP status of 500, and only the domain tells these apart.
    struct Case {
        const char *name;
        XmlRpcReply reply;
        const char *domainBefore;
        int64_t codeBefore;
        int64_t mapped;
        const char *reason;
        bool passwordRemoved;
    } cases[] = {
        {"password", XmlRpcReply::faultWith(-20101, "bad"), kCSXMLErrorDomain, -20101, -101,
         "The Ovrin ID account or password are incorrect.", true},
        {"password too", XmlRpcReply::faultWith(-20283, "bad"), kCSXMLErrorDomain, -20283, -101,
         "The Ovrin ID account or password are incorrect.", true},
        {"disabled", XmlRpcReply::faultWith(-20209, "off"), kCSXMLErrorDomain, -20209, -102,
         "This Ovrin ID has been disabled for security reasons.", true},
        {"token", XmlRpcReply::faultWith(-22410, "stale"), kCSXMLErrorDomain, -22410, -100, nullptr, false},
        {"other", XmlRpcReply::faultWith(-5, "odd"), kCSXMLErrorDomain, -5, -100, nullptr, false},
        {"no code", XmlRpcReply::faultWith(std::nullopt, "odd"), kCSXMLErrorDomain, -1, -100, nullptr, false},
        {"status 500", XmlRpcReply::httpStatus(500), kCSIdentityErrorDomain, -1, -100, nullptr, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The password is stored again for each row, because the handler removes it for some
        // faults and the next row has to start with it present.
        ASSERT_TRUE(__OvrinIDDBSetAccountValue(std::string(kName), std::string(kOvrinIDAccountHashedPasswordKey),
                                               Value("h"), false));
        server->answer("getMyInfo", c.reply);
        OvrinIDSessionRef session = handMade();
        std::optional<Error> error;
        std::optional<Value::Dictionary> answer;
        EXPECT_FALSE(call(*session, &answer, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), c.domainBefore);
        EXPECT_EQ(error->code(), c.codeBefore);
        // One side is made a std::string so that the texts are compared and not the pointers.
        if (c.codeBefore == -1 && c.domainBefore == std::string(kCSIdentityErrorDomain)) {
            EXPECT_EQ(error->userInfo().at(kErrorFailureReasonKey), Value("NULL response from server"));
            EXPECT_TRUE(error->underlying());
        }
        // The handler does more than translate: for the password and disabled faults it also
        // removes the stored password hash, which is checked at the end of the row.
        Error mapped = copyAndHandleXMLErrorResponse(std::string(kName), answer, error);
        EXPECT_EQ(mapped.domain(), kCSIdentityErrorDomain);
        EXPECT_EQ(mapped.code(), c.mapped);
        if (c.reason) {
            EXPECT_EQ(mapped.userInfo().at(kErrorFailureReasonKey), Value(c.reason));
        }
        // Of the mapped errors, only the one for a disabled account carries a description.
        EXPECT_EQ(mapped.userInfo().count(platform::Error::kDescriptionKey) != 0, c.mapped == -102);
        if (c.domainBefore == std::string(kCSXMLErrorDomain)) {
            // The server's own code survives the mapping. A fault of -20101, for example, becomes
            // -101 with XMLFaultCode still -20101.
            EXPECT_EQ(mapped.userInfo().at("XMLFaultCode"), Value(c.codeBefore));
        }
        EXPECT_EQ(!account().contains(kOvrinIDAccountHashedPasswordKey), c.passwordRemoved);
        OvrinIDSessionRelease(std::move(session));
    }
    // With neither an answer nor an error to go by, the result is still the general -100.
    EXPECT_EQ(copyAndHandleXMLErrorResponse(std::string(kName), std::nullopt, std::nullopt).code(), -100);
}

TEST_F(ServerCallTest, FaultForgettingTheSessionDropsTheCachedOne) {
    answerAuthenticate();
    auto session = create();
    ASSERT_TRUE(session);
    OvrinIDSessionRelease(std::move(session));
    server->answer("getMyInfo", XmlRpcReply::faultWith(-22410, "stale"));
    // The fault arrives on a different session from the one created above, so the cached session
    // has to be found through the account name.
    auto other = handMade();
    std::optional<Error> error;
    std::optional<Value::Dictionary> answer;
    EXPECT_FALSE(call(*other, &answer, &error));
    // As with the call itself, the fault is handled on the session's own queue.
    other->fDispatchQueue()->sync([&] { copyAndHandleXMLErrorResponse(std::string(kName), answer, error); });
    EXPECT_TRUE(sink.contains("Removing session for"));
    EXPECT_TRUE(create()) << "a new authenticate";
    // The first create made one authenticate call. A second one shows that the cached session was
    // gone; had it been reused, the count would have stayed at 1.
    EXPECT_EQ(server->callCount("authenticate"), 2u);
    OvrinIDSessionRelease(std::move(other));
}

}  // namespace
}  // namespace accounts::testing
