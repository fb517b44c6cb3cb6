// The cloud account family's credentials through corvel-accountsd and
// AccountProofBundle as processes: an entitled client gets the credential, an
// unentitled one nothing, an untrusted one of a grey account its error, and a
// tokenless credential is filled from an older release's keychain item.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "platform/accounts/account_types.h"
#include "platform/accounts/generic_password.h"
#include "tests/support/accounts_rig.h"

namespace pa = platform::accounts;
namespace kc = platform::keychain;
using corvel::testing::ChildProcess;
using platform::Value;
using namespace std::chrono_literals;

namespace {

class AccountProofE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        unentitled_ = root_.path() + "/unentitled_probe";
        std::filesystem::copy_file(PROBE_PATH, unentitled_);
        std::filesystem::permissions(unentitled_, std::filesystem::perms::owner_all);
        const Value::Dictionary entitled{{pa::kOvrinAccountFullAccessEntitlement, Value(true)}};
        ASSERT_TRUE(rig_.start(
            root_, {KEYSTORED_PATH, KEYCHAIND_PATH, ACCOUNTSD_PATH, ACCOUNTSD_ENTITLEMENTS, BUNDLE_PATH, {}},
            {{corvel::testing::AccountsRig::selfPath(),
              {{pa::kControlEntitlement, Value(true)},
               {kc::kAccessGroupsEntitlement, Value::Array{Value("ovrinaccount")}}}},
             {PROBE_PATH, entitled},
             {unentitled_, {}}}));
    }
    void TearDown() override { rig_.stop(); }

    std::string probe(const std::string &program, const std::string &account) {
        const std::string out = root_.path() + "/probe-result";
        std::filesystem::remove(out);
        auto p = ChildProcess::start(program, {out, account});
        auto status = p.wait(60s);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        return corvel::testing::readFile(out);
    }
    static pa::Account account(const std::string &id, const char *type, const std::string &user) {
        pa::Account a;
        a.identifier = id;
        a.accountTypeIdentifier = type;
        a.username = user;
        return a;
    }

    corvel::testing::TempRoot root_;
    corvel::testing::AccountsRig rig_;
    std::string unentitled_;
};

TEST_F(AccountProofE2E, EntitledUnentitledAndGreyClients) {
    pa::AccountCredential credential;
    credential.token = "cloud-token";
    credential.password = "secret";
    ASSERT_TRUE(pa::addAccountThroughService(account("cloud-1", pa::kAccountTypeIdentifierOvrinAccount, "a@example.com"),
                                             credential));
    pa::Account grey = account("cloud-2", pa::kAccountTypeIdentifierOvrinAccount, "b@example.com");
    grey.needsToVerifyTerms = true;
    ASSERT_TRUE(pa::addAccountThroughService(grey, credential));

    EXPECT_EQ(probe(PROBE_PATH, "cloud-1"), "token=cloud-token");
    EXPECT_EQ(probe(unentitled_, "cloud-1"), "withheld");
    EXPECT_EQ(probe(PROBE_PATH, "cloud-2"), "error com.ovrin.ovrinaccount -10");
    EXPECT_EQ(probe(PROBE_PATH, "nobody"), "error com.ovrin.accounts 2");
}

TEST_F(AccountProofE2E, ATokenlessCredentialIsFilledFromTheOlderLayoutsItem) {
    pa::AccountCredential credential;
    credential.password = "secret";
    ASSERT_TRUE(pa::addAccountThroughService(account("cloud-1", pa::kAccountTypeIdentifierOvrinAccount, "a@example.com"),
                                             credential));
    ASSERT_EQ(pa::setGenericPassword("legacy-token", "Ovrin-token-sync", "a@example.com", "ovrinaccount"),
              kc::kStatusSuccess);
    EXPECT_EQ(probe(PROBE_PATH, "cloud-1"), "token=legacy-token");
    EXPECT_FALSE(pa::copyGenericPassword("Ovrin-token-sync", "a@example.com", "ovrinaccount"));
    // Stored now: the next answer needs no migration.
    EXPECT_EQ(probe(PROBE_PATH, "cloud-1"), "token=legacy-token");
}

}  // namespace
