#pragma once
// Preference values leaving for the phone (mirror requests, resends and full
// syncs) and what follows each send: delivered messages leave the store,
// failed ones go again at once (code 23) or after the retry delay. Runs on
// the server's work queue; the relay send and the retry timer are the
// server's, handed in.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "companion/prefmirror/tps_database.h"
#include "companion/prefmirror/tps_messages.h"
#include "companion/prefmirror/tps_settings.h"
#include "platform/value/error.h"

namespace companion {

// The relay's codes with reactions of their own.
inline constexpr int64_t kTPSRelayErrorResendNow = 23;
inline constexpr int64_t kTPSRelayErrorNeedsNothingMore = 24;

class TPSOutgoing {
  public:
    struct Environment {
        const TPSSettings *settings = nullptr;
        std::shared_ptr<TPSDatabase> database;
        std::function<int()> unlockedSinceBoot;
        std::function<std::optional<std::string>()> cacheDirectory;
        std::function<double()> now;  // seconds since 2001-01-01
        // Sends one protobuf message of the wire type; nothing when the relay
        // took it (its identifier in *identifier), else the relay's error.
        std::function<std::optional<platform::Error>(const platform::Bytes &payload, int64_t type,
                                                     const std::optional<std::string> &queueOneIdentifier,
                                                     std::string *identifier, bool cloudEnabled)>
            send;
        // Sends a file as a relay resource with its metadata; nothing when
        // the relay took it (its identifier in *identifier), else its error.
        std::function<std::optional<platform::Error>(const std::string &file, const platform::Value &metadata,
                                                     const std::string &queueOneIdentifier, std::string *identifier)>
            sendResource;
        // Arms the one retry timer (replacing one armed before), in
        // nanoseconds, with its leeway; the server calls purgeTimerFired.
        std::function<void(int64_t delayNs, int64_t leewayNs)> armPurgeTimer;
        // "PurgeRetryDelay" in nanoseconds, read afresh.
        std::function<int64_t()> purgeRetryDelay;
    };

    explicit TPSOutgoing(Environment environment) : env_(std::move(environment)) {}

    // A local client's mirror request.
    void mirrorUserDefaultsDomainKeysContainerAppGroupContainerCloudEnabled(
        const std::string &domain, const std::set<std::string> &keys, const std::optional<std::string> &container,
        const std::optional<std::string> &appGroupContainer, bool cloudEnabled);
    void sendSettingsInDomainKeysIsInitialSyncCloudEnabled(const std::string &domain, const std::set<std::string> &keys,
                                                           bool isInitialSync, bool cloudEnabled);
    void startSyncIsInitialSyncSyncType(bool isInitialSync, uint64_t syncType);
    // A preference backup (type 2) of the declared keys; the keys that went
    // out or wait for the next pass, none when nothing could go.
    std::optional<std::set<std::string>> sendSettingsBackupInDomainKeysContainerIsInitialSync(
        const std::string &domain, const std::set<std::string> &keys, const std::optional<std::string> &container,
        bool isInitialSync);

    // A file backup (a device path): the file as a resource, or the message
    // alone when the file does not exist; true when the relay took it.
    bool backupFileAtPath(const std::string &path);

    void serviceIdentifierDidSendWithSuccessError(const std::string &identifier, bool success,
                                                  const std::optional<platform::Error> &error);
    void resendMessagesForMessageID(const std::optional<std::string> &messageID);
    void purgeTimerFired();

  private:
    int unlocked() const { return env_.unlockedSinceBoot ? env_.unlockedSinceBoot() : 1; }
    double now() const;
    std::optional<platform::Error> sendUserDefaults(const TPSUserDefaultsMsg &message, bool cloudEnabled,
                                                    std::string *identifier);
    void armRetryTimer();

    Environment env_;
};

}  // namespace companion
