#include "media/playbackrelayd/tmr_platform.h"

#include <mutex>

#include "platform/analytics/analytics.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/keystore/key_bag.h"
#include "platform/keystore/keystore.h"
#include "platform/notify/named.h"
#include "platform/shell/snapshot_service.h"

namespace media {
namespace {

namespace ml = platform::medialib;

class SystemPlatform : public TMRPlatform {
  public:
    void registerCustomOrigin(uint32_t identifier, const std::string &displayName, Queue queue,
                              MROriginCompletion completion) override {
        ml::MRZerodEzevuzRegisterCustomOrigin(identifier, displayName, std::move(queue), std::move(completion));
    }
    void setCommandHandlerCallbackForOrigin(const MROriginRef &origin, ml::MRCommandHandlerCallback handler,
                                            Queue queue, MRCompletion completion) override {
        ml::MRZerodEzevuzSetCommandHandlerCallbackForOrigin(origin, std::move(handler), std::move(queue),
                                                           std::move(completion));
    }
    void setNowPlayingPlaybackQueueRequestCallback(const MROriginRef &origin,
                                                   ml::MRPlaybackQueueRequestCallback callback, Queue queue,
                                                   MRCompletion completion) override {
        ml::MRZerodEzevuzSetNowPlayingPlaybackQueueRequestCallback(origin, std::move(callback), std::move(queue),
                                                                  std::move(completion));
    }
    void setSupportedCommandsForClient(const platform::Value &commands, const MRNowPlayingClientRef &client,
                                       const MROriginRef &origin, Queue queue, MRCompletion completion) override {
        ml::MRZerodEzevuzSetSupportedCommandsForClient(commands, client, origin, std::move(queue),
                                                       std::move(completion));
    }
    void setPlaybackStateForClient(uint32_t state, const MRNowPlayingClientRef &client, const MROriginRef &origin,
                                   Queue queue, MRCompletion completion) override {
        ml::MRZerodEzevuzSetPlaybackStateForClient(state, client, origin, std::move(queue), std::move(completion));
    }
    void setDisplayNameForClient(const std::string &name, const MRNowPlayingClientRef &client,
                                 const MROriginRef &origin, Queue queue, MRCompletion completion) override {
        ml::MRZerodEzevuzSetDisplayNameForClient(name, client, origin, std::move(queue), std::move(completion));
    }
    void setNowPlayingClientForOrigin(const MRNowPlayingClientRef &client, const MROriginRef &origin, Queue queue,
                                      MRCompletion completion) override {
        ml::MRZerodEzevuzSetNowPlayingClientForOrigin(client, origin, std::move(queue), std::move(completion));
    }
    void removeClientForOrigin(const MRNowPlayingClientRef &client, const MROriginRef &origin, Queue queue,
                               MRCompletion completion) override {
        ml::MRZerodEzevuzRemoveClientForOrigin(client, origin, std::move(queue), std::move(completion));
    }
    void setPlaybackQueue(const platform::Value &queue, const MRNowPlayingPlayerPathRef &path, Queue completionQueue,
                          MRCompletion completion) override {
        ml::MRZerodEzevuzSetPlaybackQueue(queue, path, std::move(completionQueue), std::move(completion));
    }
    void playbackQueueContentItemsChanged(const platform::Value &items, const MROriginRef &origin) override {
        ml::MRZerodEzevuzNowPlayingPlaybackQueueContentItemsChanged(items, origin);
    }
    void observeNowPlayingServiceReset(Queue queue, std::function<void()> handler) override {
        ml::observeNowPlayingServiceReset(std::move(queue), std::move(handler));
    }
    std::optional<MRCachedIcon> copyCachedIcon(const std::string &bundleIdentifier, int64_t type) override {
        return ml::MRCopyCachedIcon(bundleIdentifier, type);
    }
    bool setCachedIcon(const MRCachedIcon &icon, int64_t type) override { return ml::MRSetCachedIcon(icon, type); }
    int64_t availabilityForTrackPID(uint64_t persistentID) override {
        return ml::MRTrackAssetAvailabilityForTrackPID(persistentID);
    }
    std::optional<ml::Item> libraryItemWithSyncID(uint64_t syncID) override {
        std::lock_guard lock(mutex_);
        if (!openLibrary()) return std::nullopt;
        return library_->itemWithSyncID(deviceLibrary_, syncID);
    }
    std::optional<ml::Item> libraryItemWithPersistentID(uint64_t persistentID) override {
        std::lock_guard lock(mutex_);
        if (!openLibrary()) return std::nullopt;
        return library_->item(deviceLibrary_, persistentID);
    }
    std::string originalArtworkDirectory() override { return ml::originalArtworkDirectory(); }
    std::shared_ptr<ml::TMRNowPlayingController> nowPlayingControllerWithOptions(uint32_t options) override {
        return ml::TMRNowPlayingController::createWithOptions(options);
    }
    std::optional<MROriginRef> activeOrigin() override { return ml::TMROriginManager::sharedManager().activeOrigin(); }
    void setActiveOrigin(const MROriginRef &origin, Queue queue, MRCompletion completion) override {
        ml::MRZerodEzevuzSetActiveOrigin(origin, std::move(queue), std::move(completion));
    }
    void setInvalidSnapshotContextForBundleID(const std::string &bundleID) override {
        platform::shell::WHLSSnapshotService::sharedInstance().setSnapshotContextForBundleID(
            platform::shell::WHLSSnapshotContext::invalidSnapshotContext(), bundleID);
    }
    void registerPrivilegedBackgroundClient(const std::string &bundleID, int64_t priority, double leeway,
                                            bool usesBudget, MRCompletion completion) override {
        platform::shell::WHLSSnapshotService::sharedInstance()
            .registerPrivilegedBackgroundClientWithPriorityLeewayUsesBudgetCompletion(bundleID, priority, leeway,
                                                                                      usesBudget, std::move(completion));
    }
    std::string productType() override {
        return platform::devicefacts::stringAnswer("ProductType").value_or("");
    }
    void postNotification(const std::string &name) override { platform::notify::post(name); }
    void addValueForScalarKey(const std::string &key, int64_t value) override {
        platform::analytics::addValueForScalarKey(key, value);
    }
    bool deviceHasBeenUnlockedSinceBoot() override { return platform::keystore::deviceHasBeenUnlockedSinceBoot(); }
    bool observeLockStatus(Queue queue, std::function<void()> handler) override {
        std::lock_guard lock(mutex_);
        if (token_ >= 0) return true;
        int token = -1;
        const uint32_t status = platform::notify::registerDispatch(
            platform::keystore::kLockStatusNotification, &token, std::move(queue),
            [handler = std::move(handler)](int) { handler(); });
        if (status != platform::notify::kStatusOK) return false;
        token_ = token;
        return true;
    }
    void stopObservingLockStatus() override {
        std::lock_guard lock(mutex_);
        if (token_ >= 0) platform::notify::cancel(token_);
        token_ = -1;
    }

  private:
    // The media service and its device library, asked once they answer.
    bool openLibrary() {
        if (!library_) library_ = ml::Store::open();
        if (library_ && deviceLibrary_.empty())
            if (auto device = library_->deviceLibrary()) deviceLibrary_ = device->uniqueIdentifier;
        return library_ && !deviceLibrary_.empty();
    }

    std::mutex mutex_;
    int token_ = -1;
    std::unique_ptr<ml::Store> library_;
    std::string deviceLibrary_;
};

}  // namespace

std::shared_ptr<TMRPlatform> TMRSystemPlatform() { return std::make_shared<SystemPlatform>(); }

}  // namespace media
