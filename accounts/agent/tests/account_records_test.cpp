#include "accounts/agent/account_records.h"

#include <gtest/gtest.h>

#include "accounts/agent/account_db.h"
#include "accounts/agent/agent_services.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

namespace {

using namespace accounts;
using platform::Value;

class AccountRecordsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::log::setStderrEnabled(false);
        __OvrinIDDBFlush();
        __OvrinIDDBUnloadForTesting();
        __OvrinIDDBLoadOnce();
        __OvrinIDDBSetChangeSemaphore(semaphore);
    }
    void TearDown() override {
        __OvrinIDDBSetChangeSemaphore(nullptr);
        __OvrinIDDBFlush();
        __OvrinIDDBUnloadForTesting();
        platform::log::setStderrEnabled(true);
    }
    int signals() {
        int n = 0;
        while (semaphore->try_acquire()) ++n;
        return n;
    }
    Value::Dictionary account(const std::string &name) {
        Value::Dictionary record;
        EXPECT_TRUE(__OvrinIDDBCopyAccount(name, &record, nullptr));
        return record;
    }
    corvel::testing::TempRoot root;
    std::shared_ptr<SchedulerSemaphore> semaphore = std::make_shared<SchedulerSemaphore>(0);
};

TEST_F(AccountRecordsTest, EmptyStoreAndUnknownNames) {
    NameList names;
    std::optional<platform::Error> error;
    EXPECT_FALSE(__OvrinIDDBCopyOvrinIDs(&names, &error));
    EXPECT_EQ(error->code(), -107);
    EXPECT_FALSE(__OvrinIDDBCopyAccount(std::nullopt, nullptr, &error));
    EXPECT_EQ(error->code(), -99);
    EXPECT_FALSE(__OvrinIDDBCopyAccount(std::string("x"), nullptr, &error));
    EXPECT_EQ(error->code(), -108);
    std::string name;
    EXPECT_FALSE(__OvrinIDDBCopyOvrinIDForQVID(std::string("q"), &name, &error));
    EXPECT_EQ(error->code(), -1);
    EXPECT_EQ(error->userInfo().at("function").stringValue(), "__OvrinIDDBCopyOvrinIDForQVID");
    EXPECT_FALSE(__OvrinIDDBRemoveAccount(std::string("x"), &error));
    EXPECT_EQ(error->code(), -108);
    EXPECT_FALSE(__OvrinIDDBAddAccount(std::nullopt, std::nullopt));
}

TEST_F(AccountRecordsTest, AddingTwiceKeepsIdentityAndMarksDirty) {
    ASSERT_TRUE(__OvrinIDDBSetMetaInfoValue(std::nullopt, std::string("UserUUID"), Value("E621E1F8-C36C-495A-93FC-0C247A3E6E5F")));
    signals();
    ASSERT_TRUE(__OvrinIDDBAddAccount(std::string("Someone@Example.com"), std::string("qv1")));
    EXPECT_EQ(signals(), 1);
    Value::Dictionary first = account("Someone@Example.com");
    ASSERT_EQ(__OvrinIDDBCopyDirtyOvrinIDs(true, true), (NameList{"Someone@Example.com"}));
    EXPECT_FALSE(__OvrinIDDBCopyDirtyOvrinIDs(true, true));
    ASSERT_TRUE(__OvrinIDDBAddAccount(std::string("Someone@Example.com"), std::nullopt));
    Value::Dictionary second = account("Someone@Example.com");
    for (const char *key : {"CreationDate", "AccountUUID", "AccountStableUUID", "encQvId"}) {
        EXPECT_EQ(first.at(key), second.at(key)) << key;
    }
    EXPECT_TRUE(second.at("Dirty").boolValue());
    EXPECT_EQ(second.at("AccountStableUUID").stringValue(),
              __OvrinIDDBStableUUID("someone@example.com", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F").string());
    EXPECT_NE(second.at("AccountStableUUID").stringValue(),
              __OvrinIDDBStableUUID("someone@example.com", "00000000-C36C-495A-93FC-0C247A3E6E5F").string());

    std::string name;
    ASSERT_TRUE(__OvrinIDDBCopyOvrinIDForQVID(std::string("qv1"), &name, nullptr));
    EXPECT_EQ(name, "Someone@Example.com");
    EXPECT_EQ(__OvrinIDDBCopyFirstAccount(true)->at("OvrinID").stringValue(), "Someone@Example.com");
}

TEST_F(AccountRecordsTest, UpdatesSignalOnlyForSubstantiveChanges) {
    ASSERT_TRUE(__OvrinIDDBAddAccount(std::string("a@example.com"), std::nullopt));
    __OvrinIDDBCopyDirtyOvrinIDs(true, false);
    signals();

    Value::Dictionary onlyDate{{"ModificationDate", Value(Value::Date{5})}};
    ASSERT_TRUE(__OvrinIDDBUpdateAccount(std::string("a@example.com"), &onlyDate, true));
    EXPECT_EQ(signals(), 0);
    __OvrinIDDBFlush();
    EXPECT_TRUE(platform::prefs::copyValue(kOvrinIDDBDefaultDomain, "Accounts").get("a@example.com")->contains("ModificationDate"));

    Value::Dictionary names{{"FirstName", Value("A")}};
    ASSERT_TRUE(__OvrinIDDBUpdateAccount(std::string("a@example.com"), &names, true));
    EXPECT_EQ(signals(), 1);
    Value before = Value(account("a@example.com"));
    ASSERT_TRUE(__OvrinIDDBUpdateAccount(std::string("a@example.com"), &names, true));
    EXPECT_EQ(signals(), 0) << "equal values save nothing";
    EXPECT_EQ(Value(account("a@example.com")), before);
    EXPECT_FALSE(account("a@example.com").contains("Dirty")) << "an update not naming Dirty leaves it";

    // The callers' rule: a change that carries Dirty false marks the record dirty.
    Value::Dictionary clearing{{"LastName", Value("B")}, {"Dirty", Value(false)}};
    ASSERT_TRUE(__OvrinIDDBUpdateAccount(std::string("a@example.com"), &clearing, true));
    EXPECT_TRUE(account("a@example.com").at("Dirty").boolValue());

    ASSERT_TRUE(__OvrinIDDBSetAccountValue(std::string("a@example.com"), std::string("LastName"), std::nullopt, false));
    EXPECT_FALSE(account("a@example.com").contains("LastName"));
    EXPECT_FALSE(__OvrinIDDBUpdateAccount(std::string("nobody"), &names, true));
    Value::Dictionary empty;
    EXPECT_FALSE(__OvrinIDDBUpdateAccount(std::string("a@example.com"), &empty, true));
}

TEST_F(AccountRecordsTest, PasswordsAreRemovedAndNeverWritten) {
    ASSERT_TRUE(__OvrinIDDBAddAccount(std::string("a@example.com"), std::nullopt));
    ASSERT_TRUE(__OvrinIDDBSetAccountValue(std::string("a@example.com"), std::string("HashedPassword"), Value("pw"), true));
    __OvrinIDDBFlush();
    EXPECT_FALSE(platform::prefs::copyValue(kOvrinIDDBDefaultDomain, "Accounts").get("a@example.com")->contains("HashedPassword"));
    ASSERT_TRUE(__OvrinIDDBRemoveAccountPassword(std::string("a@example.com")));
    EXPECT_FALSE(account("a@example.com").contains("HashedPassword"));
    EXPECT_TRUE(__OvrinIDDBRemoveAccountPassword(std::string("a@example.com")));
    EXPECT_FALSE(__OvrinIDDBRemoveAccountPassword(std::string("nobody")));
    ASSERT_TRUE(__OvrinIDDBRemoveAccount(std::string("a@example.com"), nullptr));
    NameList names;
    EXPECT_FALSE(__OvrinIDDBCopyOvrinIDs(&names, nullptr));
}

TEST_F(AccountRecordsTest, CertificateRecordsAndValidity) {
    auto nowUnix = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    struct Case {
        const char *status;
        std::optional<double> expiresAgo;
        bool valid;
    } cases[] = {{"CERT_ISSUED", 2 * 86400.0, false}, {"CERT_ISSUED", 12 * 3600.0, true},
                 {"CERT_ISSUED", std::nullopt, true}, {"FAILED", -86400.0, false}};
    for (const auto &c : cases) {
        Value::Dictionary info{{"CertStatus", Value(c.status)}, {"SerialNumber", Value(7)}};
        if (c.expiresAgo) info["Expires"] = Value(Value::Date::fromUnixTime(nowUnix - *c.expiresAgo));
        ASSERT_TRUE(__OvrinIDDBSetCertificate(std::string("qv"), &info));
        EXPECT_EQ(__OvrinIDDBCertificateIsValid(std::string("qv")), c.valid) << c.status;
        Value::Dictionary record;
        ASSERT_TRUE(__OvrinIDDBCopyCertificate(std::string("qv"), &record));
        EXPECT_FALSE(record.contains("SerialNumber")) << "not a string";
        EXPECT_EQ(record.contains("Expires"), c.expiresAgo.has_value());
    }
    EXPECT_FALSE(__OvrinIDDBCertificateIsValid(std::string("none")));

    ASSERT_TRUE(__OvrinIDDBAddAccount(std::string("a@example.com"), std::string("qv")));
    EXPECT_FALSE(__OvrinIDDBAccountHasValidCertificate(std::string("a@example.com")));
    ASSERT_TRUE(__OvrinIDDBSetCertificateValue(std::string("qv"), std::string("CertStatus"), Value("CERT_ISSUED"), true));
    EXPECT_TRUE(__OvrinIDDBAccountHasValidCertificate(std::string("a@example.com")));
    EXPECT_FALSE(__OvrinIDDBAccountHasCertificateToken(std::string("a@example.com")));

    signals();
    ASSERT_TRUE(__OvrinIDDBSetCertificateValue(std::string("qv"), std::string("CertStatus"), Value("CERT_ISSUED"), true));
    ASSERT_TRUE(__OvrinIDDBSetCertificateValue(std::string("qv"), std::string("Absent"), std::nullopt, true));
    EXPECT_EQ(signals(), 0) << "no change saves nothing";
    EXPECT_FALSE(__OvrinIDDBSetCertificateValue(std::string("other"), std::string("CertStatus"), Value("x"), true));

    NameList ids;
    ASSERT_TRUE(__OvrinIDDBCopyCertificateQVIDs(&ids, nullptr));
    EXPECT_EQ(ids, NameList{"qv"});
    EXPECT_TRUE(__OvrinIDDBRemoveCertificate(std::string("qv")));
    EXPECT_FALSE(__OvrinIDDBRemoveCertificate(std::string("qv")));
}

TEST_F(AccountRecordsTest, ResetCertificateFetchWakesTheScheduler) {
    ASSERT_TRUE(__OvrinIDDBAddAccount(std::string("a@example.com"), std::nullopt));
    auto scheduler = std::make_shared<SchedulerSemaphore>(0);
    setSchedulerSemaphore(scheduler);
    __OvrinIDDBResetCertificateFetch(std::string("a@example.com"));
    EXPECT_TRUE(scheduler->try_acquire());
    setSchedulerSemaphore(nullptr);
    EXPECT_EQ(account("a@example.com").at("NextCertificateFetchDate").asDate()->secondsSinceReference, 0);
    EXPECT_EQ(account("a@example.com").at("CSRGenerationDate").asDate()->secondsSinceReference, 0);
}

}  // namespace
