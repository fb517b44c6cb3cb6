#pragma once
// The preference-sync manager: how a process has preference keys mirrored
// to the paired phone, backed up on it, or a file backed up there. Every
// call goes, one way, to the preference mirroring daemon's service
// "com.ovrin.tikoprefsync" (the caller holds kTPSClientEntitlement), over
// one connection the process keeps for its life, so a manager may be made
// for one call and dropped at once without losing it, and a process that
// exits right after a call still has it taken (its exit waits for that).
//
// TPSDomainAccessor is a preference domain kept per pairing: its file lies
// in the active pairing's data store
// ("<pairing data store>Library/Preferences/<domain>.plist"), so it follows
// the paired phone; while nothing is paired it reads empty and writes fail.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/proxy/interface.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::prefs {

// The mirroring daemon's own domain (its settings, and per pairing its
// bookkeeping), and the key under which the pairing's initial sync is
// recorded in that per-pairing domain.
inline constexpr const char *kTikoPreferencesSyncDomain = "com.ovrin.tikoprefsync";
inline constexpr const char *kTPSInitialSyncKey = "TPSInitialSyncPerformed";
// The service the manager calls, and the entitlement its callers hold.
inline constexpr const char *kTPSServiceName = "com.ovrin.tikoprefsync";
inline constexpr const char *kTPSClientEntitlement = "com.ovrin.tikoprefsync.client";
// The protocols of that service: mirroring, and mirroring with backups.
inline constexpr const char *kTPSServerProtocolName = "TPSServerProtocol";
inline constexpr const char *kTPSQuibServerProtocolName = "TPSQuibServerProtocol";
inline constexpr const char *kTPSSynchronizeSelector =
    "synchronizeUserDefaultsDomain:keys:container:appGroupContainer:cloudEnabled:";
inline constexpr const char *kTPSBackupUserDefaultsSelector = "backupUserDefaultsDomain:keys:container:";
inline constexpr const char *kTPSBackupFileSelector = "backupFileAtPath:withCompletionHandler:";
// The most keys one call carries; the daemon refuses more.
inline constexpr size_t kTPSMaxKeysPerCall = 1024;

// How long a process's exit waits for the daemon to take the calls it made
// last (TPSWaitForCallsTaken).
inline constexpr std::chrono::seconds kTPSExitWait{10};

// Waits until the daemon has taken every call this process made so far (it
// checks the caller as it takes each, so they must not be read after the
// process is gone); true at once when none is on its way. A process's
// normal exit does this with kTPSExitWait.
bool TPSWaitForCallsTaken(std::chrono::nanoseconds timeout);

// The interface of kTPSQuibServerProtocolName (which holds all three calls),
// for the daemon's exported object and the manager alike.
std::shared_ptr<proxy::Interface> TPSQuibServerInterface();

class TPSManager {
  public:
    TPSManager() = default;

    // Mirrors the keys of the domain (ordinary preferences) to the phone.
    void synchronizeUserDefaultsDomainKeys(const std::string &domain, const std::set<std::string> &keys);
    // The same for a domain inside an app's data container, or one of its
    // group containers.
    void synchronizeUserDefaultsDomainKeysContainerAppGroupContainerCloudEnabled(
        const std::string &domain, const std::set<std::string> &keys, const std::optional<std::string> &container,
        const std::optional<std::string> &appGroupContainer, bool cloudEnabled);
    // Backs the keys up on the phone.
    void backupUserDefaultsDomainKeys(const std::string &domain, const std::set<std::string> &keys);
    void backupUserDefaultsDomainKeysContainer(const std::string &domain, const std::set<std::string> &keys,
                                               const std::optional<std::string> &container);
    // Backs a file up; the handler (may be empty) hears whether it went,
    // false also when the daemon cannot be reached.
    void backupFileAtPathWithCompletionHandler(const std::string &path, std::function<void(bool)> completion);
};

class TPSDomainAccessor {
  public:
    // Where the pairing's data store is: the active paired device's, from the
    // paired-device registry, unless the owner gives another source.
    using DataStoreSource = std::function<std::optional<std::string>()>;

    explicit TPSDomainAccessor(std::string domain, DataStoreSource dataStore = {});

    const std::string &domain() const { return domain_; }
    // The domain's file in the current pairing's store; none while unpaired.
    std::optional<std::string> path() const;

    // Reads afresh from the file next time; false while unpaired or when
    // the file cannot be read.
    bool synchronize();
    Value objectForKey(const std::string &key) const;
    std::optional<std::string> stringForKey(const std::string &key) const;
    bool boolForKey(const std::string &key) const;
    // A null value removes the key; false while unpaired.
    bool setObjectForKey(Value value, const std::string &key, Error *error = nullptr);

  private:
    std::optional<std::string> dataStore() const;

    std::string domain_;
    DataStoreSource source_;
};

}  // namespace platform::prefs
