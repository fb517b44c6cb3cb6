#pragma once
// The account database: accounts, certificate records and the agent's meta
// information, owned by the serial queue `OvrinIDDBQueue` and persisted in a
// preference domain.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "accounts/agent/cf_utilities.h"
#include "accounts/agent/agent_services.h"
#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace accounts {

inline constexpr const char *kOvrinIDDBDefaultDomain = "com.ovrin.coreservices.accountproofbundleinfo";
inline constexpr const char *kOvrinIDDBQueueLabel = "OvrinIDDBQueue";
inline constexpr int64_t kOvrinIDDBVersion = 100;
inline constexpr double kOvrinIDAgentVersion = 822.1;
inline constexpr double kOvrinIDDBSyncDelaySeconds = 3;
// The built-in server address; the `ServerURL` setting of the agent's own
// domain replaces it when that is an HTTPS address.
inline constexpr const char *kOvrinIDBuiltInServerURL = "https://identity.ovrin.com/dsservices/dsxmlrpc";

inline constexpr const char *kOvrinIDDBVersionKey = "Version";
inline constexpr const char *kOvrinIDDBCreationDateKey = "CreationDate";
inline constexpr const char *kOvrinIDDBAccessorVersionsKey = "AccessorVersions";
inline constexpr const char *kOvrinIDDBAccountsKey = "Accounts";
inline constexpr const char *kOvrinIDDBAuthCertificatesKey = "AuthCertificates";
inline constexpr const char *kOvrinIDDBMetaInfoKey = "MetaInfo";

inline constexpr const char *kOvrinIDAccountQVIDKey = "encQvId";
inline constexpr const char *kOvrinIDAccountHashedPasswordKey = "HashedPassword";
inline constexpr const char *kOvrinIDAccountHashedPasswordKeychainReferenceKey = "HashedPasswordRef";
inline constexpr const char *kOvrinIDAccountFirstNameKey = "FirstName";
inline constexpr const char *kOvrinIDAccountLastNameKey = "LastName";
inline constexpr const char *kOvrinIDAccountPrimaryEmailKey = "PrimaryEmail";
inline constexpr const char *kOvrinIDAccountCreationDateKey = "CreationDate";
inline constexpr const char *kOvrinIDAccountModificationDateKey = "ModificationDate";
inline constexpr const char *kOvrinIDAccountLastValidationDateKey = "ValidationDate";
inline constexpr const char *kOvrinIDAccountCertificateTokenKey = "CertificateToken";
inline constexpr const char *kOvrinIDAccountCertificateNextCertificateFetchDateKey = "NextCertificateFetchDate";
inline constexpr const char *kOvrinIDAccountCertificateNextCertificateFetchNextDeltaKey = "NextCertificateFetchDelta";
inline constexpr const char *kOvrinIDAccountUUIDKey = "AccountUUID";
inline constexpr const char *kOvrinIDAccountStableUUIDKey = "AccountStableUUID";
inline constexpr const char *kOvrinIDDirtyKey = "Dirty";
inline constexpr const char *kOvrinIDDBServerURLKey = "ServerURL";
inline constexpr const char *kOvrinIDPreExpirationIntervalKey = "PreExpirationInterval";
inline constexpr const char *kOvrinIDMetaUserUUIDKey = "UserUUID";

inline constexpr const char *kOvrinIDCertificateCertificatePersistentReferenceKey = "CertificateReference";
inline constexpr const char *kOvrinIDCertificatePrivateKeyPersistentReferenceKey = "CertificatePrivateKeyReference";
inline constexpr const char *kOvrinIDCertificateStatusKey = "CertStatus";
inline constexpr const char *kOvrinIDCertificateExpirationDateKey = "Expires";
inline constexpr const char *kOvrinIDCertificateSerialNumberKey = "SerialNumber";
inline constexpr const char *kOvrinIDCertificateNextRenewalAttemptDateKey = "NextRenewalAttempt";
inline constexpr const char *kOvrinIDCertificateLastSuccessfulValidationDateKey = "LastSuccessfulValidation";


std::shared_ptr<platform::dispatch::Queue> __OvrinIDDBQueue();

// Only a valid domain name is taken (false otherwise); empty restores the
// default.
bool __OvrinIDDBSetDomain(const std::optional<std::string> &name);
std::string __OvrinIDDBDomain();
void __OvrinIDDBSetPersistent(bool persistent);
bool __OvrinIDDBPersistent();
void __OvrinIDDBSetChangeSemaphore(std::shared_ptr<SchedulerSemaphore> semaphore);
// On the database queue.
void __OvrinIDDBSave(bool accounts, bool certificates, bool metaInfo, bool signal);
bool __OvrinIDDBFlush();
bool __OvrinIDDBCopyContents(platform::Value::Dictionary *out);
std::optional<platform::Value> __OvrinIDDBCopyPreference(const std::optional<std::string> &section,
                                                         const platform::Value::Dictionary *overrides,
                                                         const std::string &key,
                                                         std::optional<platform::Value::Type> type = std::nullopt);
std::optional<platform::Value::Dictionary> __OvrinIDDBCopyPreferences(const std::optional<std::string> &section,
                                                                      const platform::Value::Dictionary *overrides);
bool __OvrinIDDBSetMetaInfoValue(const std::optional<std::string> &section, const std::optional<std::string> &key,
                                 const std::optional<platform::Value> &value);
int64_t __OvrinIDDBIncrementCounter(const std::optional<std::string> &section,
                                    const platform::Value::Dictionary *overrides,
                                    const std::optional<std::string> &key, int64_t amount);
// On the database queue: gives the record its AccountUUID and, once the
// store has a UserUUID, its AccountStableUUID; true when either was added.
bool __OvrinIDDBEnsureAccountUUIDs(const std::string &name, platform::Value::Dictionary &record);
// The stable identifier of an account name under a user UUID text.
platform::Value::Uuid __OvrinIDDBStableUUID(const std::string &name, const std::string &userUUID);

// The in-memory sections, for the record operations on the database queue.
// Each loads the store first.
platform::Value::Dictionary &__OvrinIDDBAccounts();
platform::Value::Dictionary &__OvrinIDDBCertificates();
platform::Value::Dictionary &__OvrinIDDBMetaInfo();
void __OvrinIDDBLoadOnce();

// Forgets the loaded store so the next use loads again (tests run several
// agent starts in one process).
void __OvrinIDDBUnloadForTesting();

}  // namespace accounts
