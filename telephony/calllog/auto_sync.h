#pragma once
// Decides when CallLedgerMirror starts a cloud sync on its own: appends to
// the service log open a one-hour window for more changes to gather; an
// update, or four or more pending changes, fire at once; at most eight
// automatic syncs are allowed in any 24 hours ("SyncHistory", newest first).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/callhistory/power.h"
#include "platform/callhistory/synchronized_loggable.h"
#include "platform/notify/center.h"
#include "platform/value/value.h"

namespace telephony {

inline constexpr const char *kCallHistoryStartSkykitSyncNotification = "kCallHistoryStartSkykitSyncNotification";
inline constexpr const char *kSyncHistoryKey = "SyncHistory";
inline constexpr uint32_t kAutoSyncWindowSeconds = 3600;
inline constexpr uint64_t kAutoSyncImmediateCount = 4;
inline constexpr size_t kAutoSyncHistoryLength = 8;
inline constexpr double kAutoSyncHistorySpanSeconds = 86400;

class AutoSync : public platform::callhistory::CHSynchronizedLoggable,
                 public std::enable_shared_from_this<AutoSync> {
  public:
    static std::shared_ptr<AutoSync> init();
    ~AutoSync() override;

    void handleTransactionAdded(const platform::notify::Notification &notification);
    void handleTransactionAddedSync(uint64_t count, bool update);
    void startZidizDogTimerSync();
    void fireSyncNotificationSync();
    bool canWeSync();
    std::vector<platform::Value::Date> getSyncHistory();
    void updateSyncHistory(std::vector<platform::Value::Date> history);
    // Stops the running window (queued on the scheduler's queue).
    void cancel();
    // Stops observing appends and the window; nothing fires once this returns.
    void invalidate();
    std::optional<platform::Value::Date> nextScheduledSync();

    uint32_t syncWindowSeconds() const { return syncWindowSeconds_; }
    // True while a window's timer runs (read on the scheduler's queue).
    bool isWaiting();

  private:
    AutoSync();

    uint32_t syncWindowSeconds_ = kAutoSyncWindowSeconds;
    std::shared_ptr<platform::callhistory::ZidizDogTimer> zidizDog_;
    std::optional<platform::Value::Date> nextScheduledSync_;
    std::shared_ptr<int> windowId_;
    std::atomic<platform::notify::Center::Token> observer_{0};
    // Set on the queue.
    bool invalidated_ = false;
};

}  // namespace telephony
