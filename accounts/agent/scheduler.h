#pragma once
// The account scheduler: the state of an account's certificate, the periodic
// checks that keep it usable, and when the agent next has work for it.

#include <optional>
#include <string>

#include "platform/trust/policy.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace accounts {

enum AccountState : int {
    NoEncodedQVID = -6,
    PasswordInaccessibleInKeychain = -5,
    PasswordInvalid = -4,
    NoCertificate = -3,
    CertificateRevoked = -2,
    CertificateExpired = -1,
    Unknown = 0,
    CertificateOK = 1,
    CertificateAssumedOK = 2,
    CertificateShouldBeRenewed = 3,
    CertificateMustBeRenewed = 4,
    OvrinIDValidationRecordNeedsToBeUpdated = 5,
    CertificatePending = 10,
};
// The state's name, or null for a code that is none.
const char *accountStateName(int state);

inline constexpr double kAccountValidationIntervalDefault = 1209600;
inline constexpr double kCertificateValidationIntervalDefault = 1209600;
inline constexpr int64_t kValidationRecordProtocolVersion = 101;

// The marker extensions of the account authority's chain.
inline constexpr const char *kAccountAuthorityIntermediateMarkerOID = "1.2.840.246801.100.6.2.10";
inline constexpr const char *kAccountAuthorityLeafMarkerOID = "1.2.840.246801.100.6.26";
// The chain of an account certificate: one of the maker's roots, then the
// marked intermediate and the marked leaf.
platform::trust::PolicyRef accountAuthorityPolicy();
// The account state for a trust result 0 to 7.
int accountStateForTrustResult(int trustResult);

int OvrinIDCheckAccount(const std::optional<std::string> &name, const platform::Value::Dictionary *options,
                        std::optional<platform::Error> *error);
int checkAccountAndDetermineNextAction(const std::optional<std::string> &name,
                                       const platform::Value::Dictionary *options,
                                       std::optional<platform::Error> *error);
bool copyNextActionTimeForAccount(const std::optional<std::string> &name, std::optional<platform::Value::Date> *date);
// Merges candidate + offset into best when earlier; see its callers.
bool keepEarlierDate(std::optional<double> &best, const std::optional<double> &candidate, double offset);

// The server protocol version that step 11 and the next-action candidates
// compare with; the last authenticate answer's by default.
void setServerProtocolVersionForTesting(std::optional<int64_t> version);

}  // namespace accounts
