#pragma once
// The account's client certificate: key pair and signing request, the
// request sent and polled for, the issued certificate kept in the keychain
// and the database, server errors that disable an account, and the
// certificate's description.

#include <optional>
#include <string>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace accounts {

inline constexpr const char *kCertStatusIssued = "CERT_ISSUED";
inline constexpr const char *kCertStatusPending = "SIGNIN_PENDING";
inline constexpr const char *kCertStatusFailed = "FAILED";
inline constexpr const char *kCertStatusInvalid = "CERTIFICATE_INVALID";
inline constexpr const char *kOSStatusErrorDomain = "NSOSStatusErrorDomain";
// Not yet time: a fetch before its date, or a certificate still pending.
inline constexpr int64_t kOvrinIDNotYetTime = 99;
inline constexpr double kCertificateTokenLifetime = 1209600;

bool __OvrinIDDoCreateCertificateRequestForOvrinID(const std::optional<std::string> &name,
                                                   const platform::Value::Dictionary *options,
                                                   std::optional<std::string> *identifier,
                                                   std::optional<platform::Error> *error);
bool __OvrinIDDoFetchCertificateForOvrinID(const std::optional<std::string> &name, bool force,
                                           const platform::Value::Dictionary *options,
                                           std::optional<platform::Error> *error);
bool updateAccountWithCertificateResult(const std::string &name, const std::string &identifier,
                                        const platform::Value::Dictionary &result,
                                        const std::optional<platform::Value> &delay,
                                        std::optional<platform::Error> *error);
void handleServerError(const std::optional<std::string> &name, const std::optional<platform::Error> &error);
bool copyCertificateInfoForAccount(const std::optional<std::string> &name, const std::optional<std::string> &identifier,
                                   const platform::Value::Dictionary *options, platform::Value::Dictionary *info,
                                   std::optional<platform::Error> *error);

// A token as log lines show it.
std::string maskedCertificateToken(const std::optional<std::string> &token);

}  // namespace accounts
