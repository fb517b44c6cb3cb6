#pragma once
// The ID services' records on this device, each one property list under the
// data root, written whole: the accounts of each relay service (their info
// dictionary, enabled flag and account type), the ID statuses of
// destinations per service, and the account-sync payloads received. The
// control (corvel-idsctl) writes them; the credentials agent reads them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::idservices {

inline constexpr const char *kIDServicesFolder = "/var/mobile/Library/IdentityServices";
inline constexpr const char *kAccountsFile = "/var/mobile/Library/IdentityServices/accounts.plist";
inline constexpr const char *kIDStatusesFile = "/var/mobile/Library/IdentityServices/id-statuses.plist";
inline constexpr const char *kAccountSyncFile = "/var/mobile/Library/IdentityServices/account-sync.plist";

// The key of an account's info under which its unique identifier is kept.
inline constexpr const char *kIDSAccountInfoUniqueIDKey = "uniqueID";

// ID statuses (a destination unknown to the store is unknown).
enum IDSIDStatus : int64_t { kIDSIDStatusUnknown = 0, kIDSIDStatusValid = 1, kIDSIDStatusInvalid = 2 };

class IDSAccount {
  public:
    IDSAccount(Value info, bool enabled, int64_t accountType)
        : info_(std::move(info)), enabled_(enabled), accountType_(accountType) {}
    // A dictionary; its "uniqueID" names the account.
    const Value &accountInfo() const { return info_; }
    std::string uniqueID() const;
    bool isEnabled() const { return enabled_; }
    int64_t accountType() const { return accountType_; }

  private:
    Value info_;
    bool enabled_;
    int64_t accountType_;
};

// The accounts of one relay service, read when made.
class IDSAccountController {
  public:
    explicit IDSAccountController(std::string serviceName);
    virtual ~IDSAccountController() = default;
    const std::string &serviceName() const { return service_; }
    virtual std::vector<IDSAccount> accounts() const;
    std::vector<IDSAccount> enabledAccounts() const;

  private:
    std::string service_;
};

// The control's side of the accounts. addAccount gives the account a new
// unique identifier unless its info has one, and replaces an account with
// the same one; false (with error) when the store cannot be written.
bool addAccount(const std::string &service, const IDSAccount &account, Error *error = nullptr);
bool removeAccount(const std::string &service, const std::string &uniqueID, Error *error = nullptr);
// Every service's accounts: service → array of {"info", "enabled", "type"}.
Value allAccounts();

// The ID query controller: the statuses of destinations of a service as
// last set (the control plays the ID server).
class IDSIDQueryController {
  public:
    virtual ~IDSIDQueryController() = default;
    static std::shared_ptr<IDSIDQueryController> sharedInstance();
    // Destination → status (a number) for each destination asked, in the
    // store's current state, for the listener named.
    virtual Value refreshIDStatusForDestinationsServiceListenerID(const std::vector<std::string> &destinations,
                                                                  const std::string &service,
                                                                  const std::string &listenerID);
};
bool setIDStatus(const std::string &service, const std::string &destination, int64_t status, Error *error = nullptr);

// The account-sync intake: payloads from the paired device are kept, the
// newest kAccountSyncKept of them.
inline constexpr size_t kAccountSyncKept = 32;
class IDSAccountSyncIntake {
  public:
    virtual ~IDSAccountSyncIntake() = default;
    static std::shared_ptr<IDSAccountSyncIntake> sharedInstance();
    virtual bool receiveSyncPayload(const Value &payload, Error *error = nullptr);
    // The payloads kept, oldest first.
    virtual std::vector<Value> receivedPayloads() const;
};

}  // namespace platform::idservices
