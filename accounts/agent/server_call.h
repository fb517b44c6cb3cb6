#pragma once
// One XML-RPC method call to the account server: the parameters every call
// carries, the device headers of token sessions, the call on a session with
// the instructions any answer may hold, the transport call, and the mapping
// of failed calls to the agent's errors.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "accounts/agent/server_session.h"
#include "platform/urlload/url.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace accounts {

inline constexpr const char *kCSXMLErrorDomain = "CSXMLErrorDomain";
inline constexpr int64_t kOvrinIDAuthProtocolVersion = 101;
inline constexpr const char *kOvrinIDXMLRPCUserAgent = "OvrinIDXMLRPC";
inline constexpr double kOvrinIDXMLRPCTimeoutSeconds = 5;
inline constexpr const char *kOvrinIDAccountSessionIdentifier = "com.ovrin.coreservices.signinbroker";
// The setting (agent domain) naming the domain server addresses from
// answers must lie on; the built-in one's otherwise.
inline constexpr const char *kOvrinIDTrustedServerDomainKey = "TrustedServerDomain";
inline constexpr const char *kOvrinIDDefaultTrustedServerDomain = "ovrin.com";
// Server texts written to the system log are cut to this many bytes.
inline constexpr size_t kOvrinIDServerLogStringLimit = 1024;

using HeaderFields = std::map<std::string, std::string>;

platform::Value::Dictionary copyBaseRequestParameters(const std::optional<std::string> &accountName,
                                                      const std::optional<std::string> &serverSession,
                                                      const platform::Value::Dictionary *options,
                                                      const AccountProofBundleSessionInfo *session);
std::optional<HeaderFields> copyDeviceHeaders(const AccountProofBundleSessionInfo &session);

// The session overload. The parameters are taken by value: a caller done
// with its own hands them over rather than having them copied into the call.
bool xmlInvoke(AccountProofBundleSessionInfo &session, const std::string &methodName,
               platform::Value::Dictionary parameters, const HeaderFields *headerFields,
               std::optional<platform::Value::Dictionary> *answer, std::optional<platform::Error> *error);
// The transport overload. A value that is not a dictionary succeeds without
// an answer.
bool xmlInvoke(const platform::urlload::URL &serverURL, const std::string &methodName,
               platform::Value::Dictionary parameters, const HeaderFields *headerFields,
               std::optional<platform::Value::Dictionary> *answer, std::optional<platform::Error> *error);

platform::Error copyAndHandleXMLErrorResponse(const std::optional<std::string> &accountName,
                                              const std::optional<platform::Value::Dictionary> &answer,
                                              const std::optional<platform::Error> &error);

// A server address an answer gives, taken only when it is https on the
// trusted domain.
std::optional<platform::urlload::URL> __OvrinIDCopyTrustedServerURL(const platform::Value &value);

}  // namespace accounts
