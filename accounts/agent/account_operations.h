#pragma once
// The agent's operations on whole accounts: add, account information from
// the server and what it says, the directory identifier, forget, cleanup of
// orphaned certificates, the account list, breadcrumbs, directory search and
// the password check. Each runs on its caller's thread; the database and the
// sessions serialise their own work.

#include <optional>
#include <string>

#include "accounts/agent/account_records.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace accounts {

// Posted on the named-notification centre.
inline constexpr const char *kAccountConfigurationAddedOrRemovedNotification =
    "CSOvrinIDAccountConfigurationAddedOrRemovedNotification";
inline constexpr const char *kAccountConfigurationChangeNotification = "CSOvrinIDAccountConfigurationChangeNotification";

inline constexpr double kAccountPresumedValidIntervalDefault = 28800;

using OptionalError = std::optional<platform::Error>;

bool __OvrinIDDoAddOvrinID(const std::optional<std::string> &name, const std::optional<std::string> &password,
                           const platform::Value::Dictionary *options, std::optional<std::string> *identifier,
                           platform::Value::Dictionary *record, OptionalError *error);
bool OvrinIDDoGetMyInfo(const std::optional<std::string> &name, const platform::Value::Dictionary *options,
                        platform::Value::Dictionary *info, OptionalError *error);
void updateAccountWithGetMyInfoResult(const std::optional<std::string> &name, const platform::Value::Dictionary *answer);
// Never true: +99 when the last attempt was under 300 s ago, else the
// session's error or -100 (the identifier is stored when one came).
bool OvrinIDFetchAccountQVID(const std::optional<std::string> &name, const platform::Value::Dictionary *options,
                             OptionalError *error);
bool __OvrinIDForgetOvrinID(const std::optional<std::string> &name, const platform::Value::Dictionary *options,
                            OptionalError *error);
bool __OvrinIDCleanupAccountsAndCertificates(const void * = nullptr, const void * = nullptr);
bool copyAccountNameList(const platform::Value::Dictionary *options, NameList *names, OptionalError *error);
bool OvrinIDSetBreadcrumb(const std::optional<std::string> &name, const std::optional<std::string> &password,
                          const std::optional<std::string> &key, const std::optional<platform::Bytes> &value,
                          const platform::Value::Dictionary *options, OptionalError *error);
std::optional<platform::Bytes> OvrinIDCopyBreadcrumb(const std::optional<std::string> &name,
                                                     const std::optional<std::string> &password,
                                                     const std::optional<std::string> &key,
                                                     const platform::Value::Dictionary *options, OptionalError *error);
bool OvrinIDDoFind(const std::optional<std::string> &name, const std::optional<std::string> &password,
                   const std::optional<platform::Value> &criteria, const platform::Value::Dictionary *options,
                   platform::Value::Array *matches, OptionalError *error);
bool OvrinIDDoAuthenticatePassword(const std::optional<std::string> &name, const std::optional<std::string> &password,
                                   const platform::Value::Dictionary *options, OptionalError *error);

// The interval a validation holds for: ValidForInterval under 60 s is 60,
// else the smaller of it and the presumed interval.
double validationIntervalFor(const platform::Value::Dictionary &record, double presumed);

}  // namespace accounts
