#pragma once
// The account server's person-service methods on a session: look people
// up, read the account's own information, request, fetch and confirm a
// client certificate, and fetch and save a breadcrumb's escrowed key.
//
// Each takes the session first and runs on its queue. Out values are set
// only on success, the out error only on failure.

#include <optional>
#include <string>

#include "accounts/agent/server_session.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace accounts {

inline constexpr int64_t kOvrinIDCertificatePendingFault = -4164;
inline constexpr double kOvrinIDDefaultCertificateLifetime = 1209600.0;
inline constexpr int64_t kOvrinIDDefaultCertificateFetchDelay = 300;

bool OvrinIDSessionDoFindPerson(AccountProofBundleSessionInfo *session, const std::optional<platform::Value> &criteria,
                                const platform::Value::Dictionary *options, platform::Value::Array *matches,
                                std::optional<platform::Error> *error);
bool OvrinIDSessionDoGetMyInfo(AccountProofBundleSessionInfo *session,
                               const std::optional<std::string> &directoryIdentifier,
                               const platform::Value::Dictionary *hints, const platform::Value::Dictionary *options,
                               platform::Value::Dictionary *accountInformation, std::optional<platform::Error> *error);
bool OvrinIDSessionDoSendCSR(AccountProofBundleSessionInfo *session,
                             const std::optional<std::string> &directoryIdentifier,
                             const std::optional<std::string> &signingRequest,
                             const platform::Value::Dictionary *options,
                             std::optional<std::string> *certificateToken,
                             std::optional<platform::Value::Dictionary> *certificateInfo,
                             std::optional<platform::Value> *delay, std::optional<platform::Error> *error);
bool OvrinIDSessionDoFetchCSRResult(AccountProofBundleSessionInfo *session,
                                    const std::optional<std::string> &directoryIdentifier,
                                    const std::optional<std::string> &certificateToken,
                                    const platform::Value::Dictionary *options,
                                    std::optional<platform::Value::Dictionary> *certificateInfo,
                                    std::optional<platform::Value> *delay, std::optional<platform::Error> *error);
bool OvrinIDSessionDoCompleteCertificate(AccountProofBundleSessionInfo *session,
                                         const std::optional<std::string> &directoryIdentifier,
                                         const std::optional<std::string> &certificateToken,
                                         const platform::Value::Dictionary *options,
                                         std::optional<platform::Error> *error);
std::optional<platform::Bytes> OvrinIDSessionDoCopyBreadcrumb(AccountProofBundleSessionInfo *session,
                                                              const std::optional<std::string> &breadcrumbKey,
                                                              const platform::Value::Dictionary *options,
                                                              std::optional<platform::Error> *error);
bool OvrinIDSessionDoSetBreadcrumb(AccountProofBundleSessionInfo *session,
                                   const std::optional<std::string> &breadcrumbKey,
                                   const std::optional<platform::Bytes> &keyData,
                                   const platform::Value::Dictionary *options, std::optional<platform::Error> *error);

// The account information of a getMyInfo answer; empty when nothing fits.
std::optional<platform::Value::Dictionary> __OvrinIDCopyAccountInfoFromAnswer(
    const platform::Value::Dictionary &answer, const std::optional<std::string> &alternateIdentifier);
std::optional<platform::Value::Dictionary> copyCertificateInfoFromServerCert(const platform::Value &serverCert);

}  // namespace accounts
