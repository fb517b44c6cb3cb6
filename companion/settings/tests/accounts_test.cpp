// The accounts answer over accounts set up in the account store.

#include <gtest/gtest.h>

#include "companion/settings/tests/settings_test_support.h"
#include "companion/settings/tss_accounts_messages.h"
#include "platform/accounts/account_store.h"

using namespace companion;
using namespace platform;
using namespace settings_testing;
using corvel::testing::waitUntil;
namespace accts = platform::accounts;

namespace {

class AccountsTest : public QuibServerTest {
  protected:
    static accts::Account account(const std::string &identifier, const std::string &type) {
        accts::Account a;
        a.identifier = identifier;
        a.username = "user-" + identifier;
        a.accountTypeIdentifier = type;
        a.authenticated = true;
        return a;
    }

    std::optional<TSSAccountsInfoRespMsg> ask(const std::optional<std::string> &type) {
        TSSAccountsInfoReqMsg request;
        if (type) request.setAccountType(*type);
        const size_t before = relay->count();
        deliver(server, *relay, incoming(9, request.data(), "accounts-1"));
        if (!waitUntil([&] { return relay->count() == before + 1; })) return std::nullopt;
        auto sent = relay->last();
        EXPECT_EQ(sent.type, 10);
        EXPECT_FALSE(sent.options.at(RLYSendMessageOptionBypassPairenKey).boolValue());
        EXPECT_EQ(*sent.options.at(RLYSendMessageOptionPeerResponseIdentifierKey).asString(), "accounts-1");
        TSSAccountsInfoRespMsg response;
        EXPECT_TRUE(response.readFromData(sent.data));
        return response;
    }

};

TEST_F(AccountsTest, EachTypeGivesItsOwnDirectoryFields) {
    auto cloud = account("c1", accts::kAccountTypeIdentifierCloud);
    cloud.personID = "100";
    cloud.altPersonID = "alt-100";
    cloud.isPrimaryAccount = true;
    cloud.isManagedID = true;
    auto plainCloud = account("c2", accts::kAccountTypeIdentifierCloud);
    plainCloud.authenticated = false;
    auto relayAccount = account("r1", accts::kAccountTypeIdentifierRelay);
    relayAccount.relayProfileIdentifier = "P:profile-7";
    relayAccount.directoryIdentifier = 55;  // not this type's
    auto identity = account("i1", accts::kAccountTypeIdentifierIdentityManagement);
    identity.directoryIdentifier = 123456789012;
    identity.altDirectoryIdentifier = "alt-i1";
    auto media = account("m1", accts::kAccountTypeIdentifierMediaStore);
    media.directoryIdentifier = 42;
    auto other = account("o1", "com.example.mail");
    other.personID = "ignored";
    other.directoryIdentifier = 9;
    for (const auto &a : {cloud, plainCloud, relayAccount, identity, media, other})
        ASSERT_TRUE(accts::AccountStore::addAccount(a));

    auto response = ask(std::nullopt);
    ASSERT_TRUE(response);
    ASSERT_EQ(response->accountsCount(), 6u);
    const Value list = response->dictionaryRepresentation();
    auto record = [&](size_t i) { return *list.get("account")->at(i); };
    const std::string cloudType = accts::kAccountTypeIdentifierCloud;
    EXPECT_EQ(record(0), Value(Value::Dictionary{{"identifier", Value("c1")},
                                                 {"username", Value("user-c1")},
                                                 {"QVID", Value("100")},
                                                 {"authenticated", Value(true)},
                                                 {"altQVID", Value("alt-100")},
                                                 {"type", Value(cloudType)},
                                                 {"oa_primaryAccount", Value(true)},
                                                 {"oa_isManaged", Value(true)}}));
    // Neither primary nor managed: the two flags are absent, not NO.
    EXPECT_EQ(record(1), Value(Value::Dictionary{{"identifier", Value("c2")},
                                                 {"username", Value("user-c2")},
                                                 {"authenticated", Value(false)},
                                                 {"type", Value(cloudType)}}));
    EXPECT_EQ(*record(2).get("QVID"), Value("P:profile-7"));
    EXPECT_FALSE(record(2).contains("altQVID"));
    EXPECT_EQ(*record(3).get("QVID"), Value("123456789012"));
    EXPECT_EQ(*record(3).get("altQVID"), Value("alt-i1"));
    EXPECT_EQ(*record(4).get("QVID"), Value("42"));
    EXPECT_FALSE(record(4).contains("altQVID"));
    // A type outside the four: fields 1, 2, 4 and 6 only.
    EXPECT_EQ(record(5), Value(Value::Dictionary{{"identifier", Value("o1")},
                                                 {"username", Value("user-o1")},
                                                 {"authenticated", Value(true)},
                                                 {"type", Value("com.example.mail")}}));
}

TEST_F(AccountsTest, AFilterKeepsOneTypeAndAnUnknownTypeGivesNoRecords) {
    ASSERT_TRUE(accts::AccountStore::addAccount(account("m1", accts::kAccountTypeIdentifierMediaStore)));
    ASSERT_TRUE(accts::AccountStore::addAccount(account("o1", "com.example.mail")));
    ASSERT_TRUE(accts::AccountStore::addAccount(account("m2", accts::kAccountTypeIdentifierMediaStore)));

    auto media = ask(std::string(accts::kAccountTypeIdentifierMediaStore));
    ASSERT_TRUE(media);
    ASSERT_EQ(media->accountsCount(), 2u);
    EXPECT_EQ(media->accountAtIndex(0)->identifier(), "m1");
    EXPECT_EQ(media->accountAtIndex(1)->identifier(), "m2");

    auto unknown = ask(std::string("com.example.unknown"));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->accountsCount(), 0u);
    EXPECT_FALSE(unknown->dictionaryRepresentation().contains("account"));
    EXPECT_TRUE(relay->last().data.empty());
}

TEST_F(AccountsTest, AnUnparsableRequestGetsNoResponse) {
    deliver(server, *relay, incoming(9, Bytes{0x0A, 0x05, 'a'}, "accounts-1"));
    // A later good request is answered, and it is the only answer.
    ASSERT_TRUE(ask(std::nullopt));
    EXPECT_EQ(relay->count(), 1u);
}

TEST(AccountsMessagesTest, RecordsRoundTripAndMergeAppends) {
    TSSAccountsInfoRespMsg a, b;
    auto info = std::make_shared<TSSAccountsInfoRespMsgAccountInfo>();
    info->setIdentifier("x");
    info->setAuthenticated(false);
    info->setOaIsManaged(true);
    a.addAccount(info);
    b.addAccount(std::make_shared<TSSAccountsInfoRespMsgAccountInfo>(*info));
    b.mergeFrom(a);
    EXPECT_EQ(b.accountsCount(), 2u);
    TSSAccountsInfoRespMsg read;
    ASSERT_TRUE(read.readFromData(a.data()));
    EXPECT_TRUE(read.isEqual(a));
    EXPECT_EQ(read.hash(), a.hash());
    EXPECT_FALSE(read.accountAtIndex(0)->hasQVID());
    EXPECT_EQ(TSSAccountsInfoRespMsg::accountType(), "TSSAccountsInfoRespMsgAccountInfo");
}

}  // namespace
