// The agent's account store across processes: one start adds an account with
// its key and certificate in corvel-keychaind and is killed; the next start
// finds the account still dirty, its references answering from the keychain
// and its version recorded once. A program outside the agent's access group
// gets nothing, and a start without persistence leaves the domain file alone.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include "accounts/agent/account_db.h"
#include "accounts/agent/key_pair.h"
#include "platform/keychain/keychain.h"
#include "platform/keystore/client.h"
#include "platform/notify/tests/test_support.h"
#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

namespace kc = platform::keychain;
namespace ks = platform::keystore;
using corvel::testing::ChildProcess;
using corvel::testing::selfPath;
using corvel::testing::waitUntil;
using platform::Value;
using namespace std::chrono_literals;

namespace {

class SigninStoreE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        outsider_ = root_.path() + "/outsider_tool";
        std::filesystem::copy_file(TOOL_PATH, outsider_);
        std::filesystem::permissions(outsider_, std::filesystem::perms::owner_all);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{selfPath(), Value::Dictionary{{ks::kClientEntitlement, true},
                                                   {kc::kAccessGroupsEntitlement, Value::Array{"com.ovrin.test.probe"}}}},
                    {KEYCHAIND_PATH, Value::Dictionary{{ks::kClientEntitlement, true}}},
                    {TOOL_PATH, Value::Dictionary{{kc::kAccessGroupsEntitlement,
                                                   Value::Array{accounts::kOvrinIDKeychainAccessGroup}}}},
                    {outsider_, Value::Dictionary{{kc::kAccessGroupsEntitlement, Value::Array{"com.ovrin.test.other"}}}}}));
        keystore_ = ChildProcess::start(KEYSTORED_PATH);
        ASSERT_TRUE(waitUntil([] { return ks::Client::shared().call(ks::kSelectorCheck, {}) == ks::kKeyStoreSuccess; }));
        ks::CallOutput out;
        ASSERT_EQ(ks::Client::shared().call(ks::kSelectorBagCreate,
                                            {ks::Argument::value(0), ks::Argument::handle(-1), ks::Argument::bytes(passcode_)},
                                            {}, &out),
                  ks::kKeyStoreSuccess);
        ASSERT_EQ(ks::Client::shared().call(ks::kSelectorBagSetSystem,
                                            {ks::Argument::handle(static_cast<int32_t>(out.scalars.at(0))), ks::Argument::handle(0)}),
                  ks::kKeyStoreSuccess);
        keychain_ = ChildProcess::start(KEYCHAIND_PATH);
        ASSERT_TRUE(waitUntil([] {
            return kc::copyMatching({{kc::kClass, kc::kClassGenericPassword}, {kc::kLabel, "probe"}}, nullptr) ==
                   kc::kStatusItemNotFound;
        }));
    }
    void TearDown() override {
        for (ChildProcess *p : {&keychain_, &keystore_}) {
            if (p->running()) {
                p->signal(SIGTERM);
                p->wait(10s);
            }
        }
        platform::notify::testing::stopBroker();
    }
    std::string run(const std::string &program, const std::string &mode) {
        std::string out = root_.path() + "/result-" + mode;
        std::filesystem::remove(out);
        auto p = ChildProcess::start(program, {out, mode});
        auto status = p.wait(30s);
        EXPECT_TRUE(status && WIFEXITED(*status)) << mode;
        return corvel::testing::readFile(out);
    }
    corvel::testing::TempRoot root_;
    std::string outsider_;
    const platform::Bytes passcode_{'1', '1', '1', '1'};
    ChildProcess keystore_, keychain_;
};

TEST_F(SigninStoreE2E, AccountSurvivesAKilledAgentWithItsKeychainItems) {
    const std::string out = root_.path() + "/result-store";
    {
        auto first = ChildProcess::start(TOOL_PATH, {out, "store"});
        ASSERT_TRUE(waitUntil([&] { return !corvel::testing::readFile(out).empty(); }, 60s));
        ASSERT_EQ(corvel::testing::readFile(out), "ready");
        first.signal(SIGKILL);
        first.wait(10s);
    }
    EXPECT_EQ(run(TOOL_PATH, "check"), "ok");
    EXPECT_EQ(run(outsider_, "check"), "nothing");

    std::string domainFile = platform::prefs::pathForDomain(accounts::kOvrinIDDBDefaultDomain);
    auto before = std::filesystem::last_write_time(domainFile);
    EXPECT_EQ(run(TOOL_PATH, "memory"), "ok");
    EXPECT_EQ(std::filesystem::last_write_time(domainFile), before);
}

}  // namespace
