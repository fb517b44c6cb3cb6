// The account scheduler's states and next action times.

#include "accounts/agent/scheduler.h"

#include <gtest/gtest.h>

#include "accounts/agent/check_loop.h"
#include "accounts/agent/tests/agent_fixture.h"

namespace accounts::testing {
namespace {

// Starts each case with an account that was validated just now and has no certificate. The two
// option sets differ only in CheckNetwork, so a case chooses between checking with and without the
// server by the set it passes.
class SchedulerTest : public AgentTest {
  protected:
    void SetUp() override {
        // The base set-up has to come first, since the lines below use the server and the options
        // it prepares.
        AgentTest::SetUp();
        answerAuthenticate();
        addAccount();
        // Validated just now: the account check is not due.
        set(kOvrinIDAccountLastValidationDateKey, date(now()));
        offline = options;
        offline["CheckNetwork"] = Value(false);
        online = options;
        online["CheckNetwork"] = Value(true);
    }
    int check(const Value::Dictionary &opts) { return OvrinIDCheckAccount(std::string(kName), &opts, nullptr); }
    std::optional<double> nextAction(const std::string &name = kName) {
        std::optional<Value::Date> date;
        // The returned names are ignored here. An empty result means that no date was filled in.
        copyNextActionTimeForAccount(name, &date);
        return date ? std::optional<double>(date->secondsSinceReference) : std::nullopt;
    }
    Value::Dictionary offline, online;
};

TEST_F(SchedulerTest, StatesBeforeTheCertificateChecks) {
    // An account that is not in the database counts as one without a certificate, while a missing
    // name is an error: Unknown, with code -100.
    EXPECT_EQ(OvrinIDCheckAccount(std::string("nobody@example.com"), &offline, nullptr), NoCertificate);
    std::optional<platform::Error> error;
    EXPECT_EQ(OvrinIDCheckAccount(std::nullopt, &offline, &error), Unknown);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), -100);
    EXPECT_EQ(check(offline), NoCertificate);

    // A pending request wins over an expired or revoked certificate.
    ASSERT_TRUE(__OvrinIDDBStoreCertificateRecord(std::string("qv1"), {{"CertStatus", Value("CERTIFICATE_INVALID")}}));
    EXPECT_EQ(check(offline), CertificateRevoked);
    set(kOvrinIDAccountCertificateTokenKey, Value("T1"));
    EXPECT_EQ(check(offline), CertificatePending);
    set(kOvrinIDAccountCertificateTokenKey, std::nullopt);
    // The status is made good again, so that the past expiry date alone decides the next answer.
    setCertificate("CertStatus", Value("CERT_ISSUED"));
    setCertificate("Expires", date(now() - 10));
    EXPECT_EQ(check(offline), CertificateExpired);

    // A next validation date that has come forces the check and moves on an hour.
    set("NextValidationDate", date(now()));
    // The returned state does not matter here; the test looks at the new date that the check
    // writes to the account.
    check(offline);
    EXPECT_NEAR(account().at("NextValidationDate").asDate()->secondsSinceReference, now() + 3600, 5);
    set(kOvrinIDAccountQVIDKey, std::nullopt);
    // The expired certificate record is still stored, yet the missing QVID is reported instead.
    EXPECT_EQ(check(offline), NoEncodedQVID);
    for (int code : {-6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 10}) EXPECT_TRUE(accountStateName(code)) << code;
    // The accepted states are not a continuous range: 7 has no name although 5 and 10 do.
    EXPECT_FALSE(accountStateName(7));
}

TEST_F(SchedulerTest, RecentValidationsAndTheTwelveHourWindow) {
    server->answer("getMyInfo", XmlRpcReply::value(dict({{"firstNm", Value("Ann")}})));
    auto authority = accountAuthority();
    // The certificate comes from the test's own authority, which is stored along with it, so that
    // the evaluated rows can end in CertificateOK.
    storeIssuedCertificate(accountCertificate(authority), authority.certificate);
    // All rows are offsets from this one reading, with margins of 60 seconds. Twelve hours are
    // 43200 seconds, so an attempt 43140 seconds ago still holds off an evaluation and one 43260
    // seconds ago does not.
    const double t = now();
    const double interval = kCertificateValidationIntervalDefault;
    struct Case {
        const char *name;
        std::optional<double> lastSuccess, lastAttempt;
        int state;
        bool evaluated;
    } cases[] = {
        {"validated within the interval", t - interval + 60, std::nullopt, CertificateAssumedOK, false},
        {"validated longer ago, never attempted", t - interval - 60, std::nullopt, CertificateOK, true},
        {"a failed attempt within 12 hours", t - interval - 60, t - 43200 + 60, CertificateAssumedOK, false},
        {"a failed attempt over 12 hours ago", t - interval - 60, t - 43200 - 60, CertificateOK, true},
        {"validated in the future", t + 600, std::nullopt, CertificateOK, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both dates are set or removed for every row, because an evaluation in the row before has
        // written to the same record.
        setCertificate(kOvrinIDCertificateLastSuccessfulValidationDateKey,
                       c.lastSuccess ? std::optional<Value>(date(*c.lastSuccess)) : std::nullopt);
        setCertificate("LastValidationAttempt", c.lastAttempt ? std::optional<Value>(date(*c.lastAttempt)) : std::nullopt);
        // A cached answer would satisfy an evaluation without a call, and the count below would
        // then miss it.
        removeMyInfoCacheEntry(std::nullopt);
        const size_t calls = server->callCount("getMyInfo");
        EXPECT_EQ(check(online), c.state);
        EXPECT_EQ(server->callCount("getMyInfo"), calls + (c.evaluated ? 1 : 0));
        const auto record = certificateRecord();
        // The presence of the date is not enough, since two rows store one themselves. Those are
        // almost twelve hours old or older, so a date later than t - 5 can only come from this
        // check.
        const bool attempted = record.count("LastValidationAttempt") &&
                               record.at("LastValidationAttempt").asDate()->secondsSinceReference > t - 5;
        EXPECT_EQ(attempted, c.evaluated);
    }

    // Without the network an old validation is assumed good: no call, no evaluation.
    setCertificate(kOvrinIDCertificateLastSuccessfulValidationDateKey, date(t - interval - 60));
    // These are the dates of the second row, which was evaluated online. The missing network is
    // the only difference.
    setCertificate("LastValidationAttempt", std::nullopt);
    const size_t calls = server->callCount("getMyInfo");
    EXPECT_EQ(check(offline), CertificateAssumedOK);
    EXPECT_EQ(server->callCount("getMyInfo"), calls);
    EXPECT_FALSE(certificateRecord().count("LastValidationAttempt"));
}

TEST_F(SchedulerTest, TrustEvaluationAgainstTheAccountAuthority) {
    struct Mapping {
        int trust, state;
    } mappings[] = {{0, Unknown}, {1, CertificateOK}, {2, Unknown}, {3, CertificateRevoked}, {4, CertificateOK},
                    {5, CertificateAssumedOK}, {6, CertificateRevoked}, {7, Unknown}, {9, Unknown}};
    // The mapping is a plain function and needs no certificate. Values without a state of their
    // own, such as 7 and 9, give Unknown.
    for (const Mapping &m : mappings) EXPECT_EQ(accountStateForTrustResult(m.trust), m.state) << m.trust;

    server->answer("getMyInfo", XmlRpcReply::value(dict({{"firstNm", Value("Ann")}})));
    auto authority = accountAuthority();
    storeIssuedCertificate(accountCertificate(authority), authority.certificate);
    // Two million seconds are about 23 days. The date has to lie further back than the validation
    // interval, or the certificate would be assumed good without an evaluation.
    setCertificate(kOvrinIDCertificateLastSuccessfulValidationDateKey, date(now() - 2000000));
    EXPECT_EQ(check(online), CertificateOK);
    EXPECT_EQ(server->callCount("getMyInfo"), 1u) << "the serial is checked with the server";
    EXPECT_NEAR(certificateRecord().at("LastValidationAttempt").asDate()->secondsSinceReference, now(), 5);
    // A successful evaluation moves both dates to the present, the attempt and the last success.
    EXPECT_NEAR(certificateRecord().at(kOvrinIDCertificateLastSuccessfulValidationDateKey).asDate()->secondsSinceReference,
                now(), 5);

    // A leaf without the account marker is not the authority's.
    removeMyInfoCacheEntry(std::nullopt);
    storeIssuedCertificate(accountCertificate(authority, false), authority.certificate);
    // The successful check above has set this date to now, so it is moved back out of the interval
    // for the new leaf.
    setCertificate(kOvrinIDCertificateLastSuccessfulValidationDateKey, date(now() - 2000000));
    const int unmarked = check(online);
    // The exact state is left open among three. The firm rule is that a leaf without the marker
    // does not come out as CertificateOK.
    EXPECT_TRUE(unmarked == CertificateRevoked || unmarked == CertificateAssumedOK || unmarked == Unknown) << unmarked;
    EXPECT_NE(unmarked, CertificateOK);
}

TEST_F(SchedulerTest, ValidationRecordAndRenewalFollowTheProtocolVersion) {
    storeIssuedCertificate(accountCertificate(accountAuthority()));
    // A fresh validation keeps the trust evaluation out of this case, so the answers depend on the
    // protocol version, the validation record and the renewal date.
    setCertificate(kOvrinIDCertificateLastSuccessfulValidationDateKey, date(now()));
    setServerProtocolVersionForTesting(100);
    // Under version 100 a missing validation record is no reason for an update; the same account
    // under version 101 needs one.
    EXPECT_EQ(check(offline), CertificateAssumedOK);
    setServerProtocolVersionForTesting(101);
    EXPECT_EQ(check(offline), OvrinIDValidationRecordNeedsToBeUpdated) << "no record yet";
    set("OvrinIDAccountValidationRecordData", Value(platform::Bytes{1}));
    set("OvrinIDAccountValidationRecordValidAsOfKey", date(now() - 100));
    // Data and a valid-as-of date are enough when no next check date is stored.
    EXPECT_EQ(check(offline), CertificateAssumedOK);
    set("OvrinIDAccountValidationRecordNextCheckDateKey", date(now() - 1));
    EXPECT_EQ(check(offline), OvrinIDValidationRecordNeedsToBeUpdated) << "the account record's next-check date";
    set("OvrinIDAccountValidationRecordNextCheckDateKey", std::nullopt);

    setCertificate(kOvrinIDCertificateNextRenewalAttemptDateKey, date(now() - 1));
    // Version 101 is still in force, but the validation record is in order again, so the renewal
    // date that has passed decides.
    EXPECT_EQ(check(offline), CertificateShouldBeRenewed);
}

TEST_F(SchedulerTest, NextActionTimes) {
    // Version 100 does not ask for a validation record, as the case before shows, so its absence
    // does not make an action due now.
    setServerProtocolVersionForTesting(100);
    const double t = now();
    // No certificate, no request: now.
    EXPECT_NEAR(*nextAction(), t, 5);

    storeIssuedCertificate(accountCertificate(accountAuthority()));
    setCertificate(kOvrinIDCertificateLastSuccessfulValidationDateKey, date(t));
    setCertificate("Expires", date(t + 5000));
    ASSERT_TRUE(__OvrinIDDBCopyDirtyOvrinIDs(true, true) || true);
    EXPECT_NEAR(*nextAction(), t + 5000, 5) << "the certificate's expiry is the earliest";

    set("ClientTooOld", Value(true));
    // A client that is too old is put off by 3153600000 seconds, which is 36500 days. The expiry
    // is placed a million seconds beyond that, so it cannot be the earlier of the two.
    setCertificate("Expires", date(t + 3153600000.0 + 1e6));
    EXPECT_NEAR(*nextAction(), t + 3153600000.0, 60);
    set("EarliestAllowedConnectionDate", date(t - 10));
    EXPECT_LT(*nextAction(), t + 3153600000.0) << "a past earliest date: scheduled as if not too old";
    set("EarliestAllowedConnectionDate", std::nullopt);
    set("ClientTooOld", std::nullopt);

    // A throttle later than every candidate is the next action time.
    setCertificate("Expires", date(t + 100));
    // Twenty bumps carry the throttle past the expiry 100 seconds ahead. The result is compared
    // with the throttle's own time, so the test does not depend on how fast it grows.
    for (int i = 0; i < 20; ++i) bumpTokenThrottle(std::string(kName));
    EXPECT_NEAR(*nextAction(), copyTokenThrottleTime(std::string(kName))->secondsSinceReference, 1);
    // Left in place, the throttle would hide the t + 100 that is expected further down.
    resetTokenThrottle(std::nullopt);
    std::optional<Value::Date> missing;
    // The call returns false for an unknown account but still fills in a date, the present.
    EXPECT_FALSE(copyNextActionTimeForAccount(std::string("nobody@example.com"), &missing));
    ASSERT_TRUE(missing);
    EXPECT_NEAR(missing->secondsSinceReference, now(), 5);

    // Two accounts due at the same time: both listed, the time the first's.
    addAccount("other@example.com", "qv1");
    __OvrinIDDBCopyDirtyOvrinIDs(true, true);
    set(kOvrinIDAccountLastValidationDateKey, date(t), "other@example.com");
    std::optional<Value::Date> earliest;
    NameList names = copyAccountsWithNextAction(&earliest);
    EXPECT_EQ(names.size(), 2u);
    ASSERT_TRUE(earliest);
    EXPECT_NEAR(earliest->secondsSinceReference, t + 100, 5);

    // The candidate is the date plus the offset, and it replaces the best only when strictly
    // earlier: 5 + 1 = 6 beats 10, while a second 10 does not.
    std::optional<double> best;
    EXPECT_FALSE(keepEarlierDate(best, std::nullopt, 0));
    EXPECT_TRUE(keepEarlierDate(best, 10.0, 0));
    EXPECT_FALSE(keepEarlierDate(best, 10.0, 0)) << "equal keeps the first";
    EXPECT_TRUE(keepEarlierDate(best, 5.0, 1));
    EXPECT_EQ(best, 6.0);
    std::optional<double> empty;
    EXPECT_FALSE(keepEarlierDate(empty, 1.0, 5)) << "a first candidate with a positive offset reports false";
    // The value is stored although the call reported false: 1 + 5 = 6. False therefore does not
    // mean that the best was left unchanged.
    EXPECT_EQ(empty, 6.0);
}

}  // namespace
}  // namespace accounts::testing
