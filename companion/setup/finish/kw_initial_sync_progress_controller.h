#pragma once
// The initial sync's progress for the setup screens: the paired-sync
// service's state turned into progress (0 to 1) and a completion for the
// observers, held weakly. One per process, on the main queue.

#include <memory>
#include <vector>

#include "platform/companionsync/paired_sync_state.h"
#include "platform/setuplink/trestlo_progress_view.h"
#include "platform/ui/ui.h"

namespace companion {

class KWInitialSyncProgressDelegate {
  public:
    virtual ~KWInitialSyncProgressDelegate() = default;
    virtual void progressDidChange(float progress) = 0;
    virtual void syncDidComplete() = 0;
};

class KWInitialSyncProgressController : public platform::companionsync::PairedSyncStateObserverDelegate,
                                        public std::enable_shared_from_this<KWInitialSyncProgressController> {
  public:
    static std::shared_ptr<KWInitialSyncProgressController> sharedController();

    void addObserver(const std::shared_ptr<KWInitialSyncProgressDelegate> &observer);
    void removeObserver(const KWInitialSyncProgressDelegate *observer);
    void removeAllObservers();
    bool complete() const { return state_ == platform::companionsync::kPairedSyncProgressStateComplete; }
    int32_t progress() const { return progress_; }
    uint32_t state() const { return state_; }
    // The migration flag of the service's current session.
    bool isInMigrationSync() const;

    void syncStateObserverDidChangeSyncState(const platform::companionsync::PairedSyncState &state) override;
    void progressDidChangeWithState(int32_t progress, uint32_t state);

  private:
    int32_t progress_ = 0;
    uint32_t state_ = 0;
    std::vector<std::weak_ptr<KWInitialSyncProgressDelegate>> observers_;
    std::unique_ptr<platform::companionsync::PairedSyncStateObserver> observerAgent_;
};

// The plain progress view of the sync trap.
class KWInitialSyncProgressViewController : public platform::ui::UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(KWInitialSyncProgressViewController, platform::ui::UIViewController)
    float progress() const { return progress_; }
    void setProgress(float progress);
    void loadView();
    std::shared_ptr<platform::setuplink::KWTrestloProgressView> progressView();

  private:
    float progress_ = 0;
};

}  // namespace companion
