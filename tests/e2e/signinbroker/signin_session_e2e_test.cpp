// The agent's server sessions as processes: a program of the agent's
// library against the loopback account server over TLS, corvel-keychaind and
// corvel-keystored, and corvel-pushd started on demand by corvel-launchd.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include "accounts/agent/account_db.h"
#include "accounts/agent/key_pair.h"
#include "accounts/agent/server_call.h"
#include "platform/ipc/service_address.h"
#include "platform/keychain/keychain.h"
#include "platform/keystore/client.h"
#include "platform/prefs/prefs.h"
#include "platform/push/push.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"
#include "tests/support/xmlrpc_account_server.h"

namespace kc = platform::keychain;
namespace ks = platform::keystore;
namespace fs = std::filesystem;
namespace authorities = platform::trust::testing;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::waitUntil;
using corvel::testing::XmlRpcAccountServer;
using corvel::testing::XmlRpcReply;
using platform::Value;
using namespace std::chrono_literals;

namespace {

std::unique_ptr<XmlRpcAccountServer> serverSignedBy(const std::string &authority) {
    return std::make_unique<XmlRpcAccountServer>(
        authorities::readText(authorities::authorityFile(authority, "-chain.pem")),
        authorities::readText(authorities::authorityFile(authority, ".key.pem")));
}

Value dict(Value::Dictionary d) { return Value(std::move(d)); }

class SigninSessionE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(authorities::installAnchor("root-ca", platform::trust::kSystemAnchorsFolder));
        ASSERT_TRUE(platform::prefs::setValue(accounts::kOvrinIDAuthPrefsDomain,
                                              accounts::kOvrinIDTrustedServerDomainKey, Value("127.0.0.1")));
        auto pushd = platform::plist::readFile(PUSHD_ENTITLEMENTS);
        ASSERT_TRUE(pushd && pushd->isDictionary());
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root, {{fs::canonical("/proc/self/exe").string(),
                    Value::Dictionary{{ks::kClientEntitlement, true},
                                      {kc::kAccessGroupsEntitlement, Value::Array{"com.ovrin.test.probe"}}}},
                   {KEYCHAIND_PATH, Value::Dictionary{{ks::kClientEntitlement, true}}},
                   {fs::canonical(PUSHD_PATH).string(), *pushd->asDictionary()},
                   {TOOL_PATH, Value::Dictionary{{kc::kAccessGroupsEntitlement,
                                                  Value::Array{accounts::kOvrinIDKeychainAccessGroup}},
                                                 {platform::push::kPushConnectionEntitlement, true}}}}));
        keystore = ChildProcess::start(KEYSTORED_PATH);
        ASSERT_TRUE(waitUntil([] { return ks::Client::shared().call(ks::kSelectorCheck, {}) == ks::kKeyStoreSuccess; }));
        ks::CallOutput out;
        ASSERT_EQ(ks::Client::shared().call(ks::kSelectorBagCreate,
                                            {ks::Argument::value(0), ks::Argument::handle(-1), ks::Argument::bytes({})},
                                            {}, &out),
                  ks::kKeyStoreSuccess);
        ASSERT_EQ(ks::Client::shared().call(ks::kSelectorBagSetSystem,
                                            {ks::Argument::handle(static_cast<int32_t>(out.scalars.at(0))),
                                             ks::Argument::handle(0)}),
                  ks::kKeyStoreSuccess);
        keychain = ChildProcess::start(KEYCHAIND_PATH);
        ASSERT_TRUE(waitUntil([] {
            return kc::copyMatching({{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, "probe"}}, nullptr) ==
                   kc::kStatusItemNotFound;
        }));
        ASSERT_TRUE(corvel::testing::installLaunchDescription(root, "corvel-pushd", PUSHD_LAUNCH_PLIST, PUSHD_PATH));
        launcherLog = root.path() + "/launcher.log";
        launcher = ChildProcess::startWithOutputIn(launcherLog, LAUNCHD_PATH);
        // The launcher holds the push service's socket from its start.
        ASSERT_TRUE(waitUntil(
            [] { return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(platform::push::kPushServiceName)); },
            20s))
            << readFile(launcherLog);
        server = serverSignedBy("server");
        ASSERT_TRUE(server->listening());
    }
    void TearDown() override {
        for (ChildProcess *p : {&tool, &launcher, &keychain, &keystore}) {
            if (p->running()) {
                p->signal(SIGTERM);
                p->wait(15s);
            }
        }
    }
    void answerAuthenticate() {
        server->answer("authenticate", XmlRpcReply::value(dict({{"encQvId", Value("qv-e2e")},
                                                                {"dsSession", Value("S-e2e")},
                                                                {"dsSessionValidityDuration", Value(600)}})));
    }
    std::string result() const { return readFile(resultFile); }
    int pushSend() {
        auto send = ChildProcess::startWithOutputIn(root.path() + "/send.out", PUSHD_PATH,
                                                    {"send", "com.ovrin.acmsauthagent"});
        auto status = send.wait(20s);
        if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return -1;
        std::string out = readFile(root.path() + "/send.out");
        return out.find("delivered 1") != std::string::npos ? 1 : 0;
    }

    corvel::testing::TempRoot root;
    ChildProcess keystore, keychain, launcher, tool;
    std::string launcherLog;
    std::unique_ptr<XmlRpcAccountServer> server;
    std::string resultFile = root.path() + "/result";
};

TEST_F(SigninSessionE2E, CertificateFlowAndPushRefresh) {
    answerAuthenticate();
    server->answer("getMyInfo", XmlRpcReply::value(dict({{"firstNm", Value("Ann")}, {"encQvId", Value("qv-e2e")}})));
    server->answer("createCert", XmlRpcReply::value(dict({{"CertificateToken", Value("T-e2e")}, {"Delay", Value(1)}})));
    const std::string issued = authorities::readText(authorities::authorityFile("server"));
    server->answerInTurn("fetchCert", {XmlRpcReply::faultWith(-4164, "not yet"),
                                       XmlRpcReply::value(dict({{"dsCert", dict({{"Certificate", Value(issued)},
                                                                                 {"CertStatus", Value("CERT_ISSUED")}})}}))});
    server->answer("downloadCertComplete", XmlRpcReply::value(dict({})));

    tool = ChildProcess::startWithOutputIn(root.path() + "/tool.log", TOOL_PATH, {resultFile, server->url(), "flow"});
    ASSERT_TRUE(waitUntil([&] { return fs::exists(resultFile + ".ready"); }, 60s)) << readFile(root.path() + "/tool.log");
    EXPECT_EQ(server->callCount("getMyInfo"), 2u) << "the second was served from the cache";
    // The agent's topic may still be on its way to the push service: send until it is there.
    ASSERT_TRUE(waitUntil([&] { return pushSend() == 1; }, 30s)) << readFile(root.path() + "/send.out");
    auto status = tool.wait(60s);
    ASSERT_TRUE(status) << readFile(root.path() + "/tool.log");
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(result(), "session=ok\nmyinfo=Ann\ncreateCert=T-e2e\nfetchCert=SIGNIN_PENDING,CERT_ISSUED\nstored=ok\n"
                        "complete=ok\npushed=ok\nafterPush=ok\n");
    EXPECT_EQ(server->callCount("authenticate"), 1u);
    EXPECT_EQ(server->callCount("getMyInfo"), 3u) << "after the push the information came from the server";
    auto create = server->calls("createCert");
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(create[0].param("CSR")->stringValue().rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);
    EXPECT_EQ(*create[0].param("RequestedCertificateLifetimeInSeconds"), Value(1209600.0));
    EXPECT_EQ(server->callCount("fetchCert"), 2u);
    EXPECT_EQ(server->callCount("downloadCertComplete"), 1u);
    EXPECT_EQ(server->calls("authenticate")[0].request.header("User-Agent"), "OvrinIDXMLRPC");
    // The password hash and the session never reach the tool's log.
    std::string log = readFile(root.path() + "/tool.log");
    EXPECT_EQ(log.find("hash-e2e"), std::string::npos);
    EXPECT_EQ(log.find("S-e2e"), std::string::npos);
}

TEST_F(SigninSessionE2E, FlushAndExitEndsTheProgramAfterTheFlush) {
    answerAuthenticate();
    server->answer("getMyInfo", XmlRpcReply::value(dict({{"MetaInformation", dict({{"Flushed", Value(true)}})},
                                                         {"FlushAndExit", Value(true)}})));
    tool = ChildProcess::startWithOutputIn(root.path() + "/tool.log", TOOL_PATH, {resultFile, server->url(), "flush"});
    auto status = tool.wait(60s);
    ASSERT_TRUE(status) << readFile(root.path() + "/tool.log");
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_FALSE(fs::exists(resultFile)) << "the call never returned";
    platform::prefs::synchronize(accounts::kOvrinIDDBDefaultDomain);
    Value meta = platform::prefs::copyValue(accounts::kOvrinIDDBDefaultDomain, accounts::kOvrinIDDBMetaInfoKey);
    ASSERT_TRUE(meta.isDictionary()) << meta.description();
    EXPECT_EQ(*meta.get("Flushed"), Value(true));
}

TEST_F(SigninSessionE2E, ServerOfAnUnknownAuthorityGivesNoAnswer) {
    auto untrusted = serverSignedBy("unknown-server");
    tool = ChildProcess::startWithOutputIn(root.path() + "/tool.log", TOOL_PATH,
                                           {resultFile, untrusted->url(), "transport"});
    auto status = tool.wait(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(result(), "transport=-1\nreason=NULL response from server\n");
    EXPECT_EQ(untrusted->calls().size(), 0u);
}

}  // namespace
