#pragma once
// Preference values from the phone, applied key by key under the sync
// bundles' rules: only accepted domains and keys, newer wins for two-way
// keys, unchanged values left alone, containerized domains held in the
// stash until the first unlock, and the keys' notifications posted once
// each after the writes. Runs on the server's work queue.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "companion/prefmirror/tps_database.h"
#include "companion/prefmirror/tps_messages.h"
#include "companion/prefmirror/tps_settings.h"

namespace companion {

class TPSIncomingValues {
  public:
    struct Environment {
        const TPSSettings *settings = nullptr;
        std::shared_ptr<TPSDatabase> database;  // may be null: nothing is stashed
        // The key bag's answer: 1 unlocked since boot, 0 not, negative on error.
        std::function<int()> unlockedSinceBoot;
        // The pairing's cache folder, none while unpaired.
        std::function<std::optional<std::string>()> cacheDirectory;
        // Seconds since 2001-01-01.
        std::function<double()> now;
        // A system-wide named notification.
        std::function<void(const std::string &)> post;
    };

    explicit TPSIncomingValues(Environment environment) : env_(std::move(environment)) {}

    // The type-0 payload; false when it does not parse.
    bool handleUserDefaultsMsgData(std::span<const uint8_t> data);
    void handleUnserializedUserDefaultsMsg(const TPSUserDefaultsMsg &message);
    void applyStashedSettingsSyncMessages();
    // A preference restore (type 2): every declared key written as it came,
    // the union of their notification names posted once each.
    bool handleUserDefaultsBackupMsgData(std::span<const uint8_t> data);

  private:
    Environment env_;
};

}  // namespace companion
