#pragma once
// CallHistoryDBPrivacyPruner deletes every call record the store no longer
// shows the user, once at start and after every inserted call; CHInteraction
// donates audio calls as interactions of the intents service and deletes
// them again.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/callhistory/call_history_db.h"
#include "platform/callhistory/interactions.h"
#include "platform/callhistory/synchronized_loggable.h"
#include "platform/intents/intents.h"

namespace telephony {

class CallHistoryDBPrivacyPruner : public platform::callhistory::CHSynchronizedLoggable,
                                   public std::enable_shared_from_this<CallHistoryDBPrivacyPruner> {
  public:
    static std::shared_ptr<CallHistoryDBPrivacyPruner> initWithDBHandle(
        std::shared_ptr<platform::callhistory::CallHistoryDBClientHandle> handle);
    ~CallHistoryDBPrivacyPruner() override;

    const std::shared_ptr<platform::callhistory::CallHistoryDBClientHandle> &dbHandle() const { return dbHandle_; }
    uint64_t observerCallRecordRef() const { return observer_; }
    void registerForNotifications();
    void prune();
    // Stops observing and waits for a prune under way; no prune runs after.
    void invalidate();
    // The number deleted; none when a fetch failed and nothing was deleted.
    std::optional<uint64_t> pruneSync();

  private:
    explicit CallHistoryDBPrivacyPruner(std::shared_ptr<platform::callhistory::CallHistoryDBClientHandle> handle);
    std::shared_ptr<platform::callhistory::CallHistoryDBClientHandle> dbHandle_;
    std::atomic<uint64_t> observer_{0};
    std::atomic<bool> invalidated_{false};
};

class CHInteraction : public platform::callhistory::InteractionProtocol {
  public:
    void donateCallHistoryInteractionWithCall(const platform::callhistory::CHRecentCall &call) override;
    void deleteInteractionWithCall(const std::string &identifier) override;
    void deleteInteractionWithCalls(const std::vector<std::string> &identifiers) override;

    // The interaction donateCallHistoryInteractionWithCall gives the intents
    // service; none for a call it does not donate.
    static std::optional<platform::intents::INInteraction> interactionForCall(
        const platform::callhistory::CHRecentCall &call, double now);
};

}  // namespace telephony
