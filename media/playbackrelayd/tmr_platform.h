#pragma once
// What the now-playing relay server asks of the platform: the now-playing
// service's origin calls (now_playing_origins.h), the icon cache, the
// track-asset manager, lightweight notifications and the key bag's lock
// state. TMRSystemPlatform is the platform itself; tests give their own.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/medialib/media_library.h"
#include "platform/medialib/now_playing_controller.h"
#include "platform/medialib/now_playing_origins.h"
#include "platform/value/value.h"

namespace media {

using platform::medialib::MRCachedIcon;
using platform::medialib::MRCompletion;
using platform::medialib::MRNowPlayingClientRef;
using platform::medialib::MRNowPlayingPlayerPathRef;
using platform::medialib::MROriginCompletion;
using platform::medialib::MROriginRef;
using Queue = std::shared_ptr<platform::dispatch::Queue>;

class TMRPlatform {
  public:
    virtual ~TMRPlatform() = default;

    virtual void registerCustomOrigin(uint32_t identifier, const std::string &displayName, Queue queue,
                                      MROriginCompletion completion) = 0;
    // The now-playing service's commands for the origin reach handler.
    virtual void setCommandHandlerCallbackForOrigin(const MROriginRef &origin,
                                                    platform::medialib::MRCommandHandlerCallback handler, Queue queue,
                                                    MRCompletion completion) = 0;
    virtual void setNowPlayingPlaybackQueueRequestCallback(
        const MROriginRef &origin, platform::medialib::MRPlaybackQueueRequestCallback callback, Queue queue,
        MRCompletion completion) = 0;
    virtual void setSupportedCommandsForClient(const platform::Value &commands, const MRNowPlayingClientRef &client,
                                               const MROriginRef &origin, Queue queue, MRCompletion completion) = 0;
    virtual void setPlaybackStateForClient(uint32_t state, const MRNowPlayingClientRef &client,
                                           const MROriginRef &origin, Queue queue, MRCompletion completion) = 0;
    virtual void setDisplayNameForClient(const std::string &name, const MRNowPlayingClientRef &client,
                                         const MROriginRef &origin, Queue queue, MRCompletion completion) = 0;
    virtual void setNowPlayingClientForOrigin(const MRNowPlayingClientRef &client, const MROriginRef &origin,
                                              Queue queue, MRCompletion completion) = 0;
    virtual void removeClientForOrigin(const MRNowPlayingClientRef &client, const MROriginRef &origin, Queue queue,
                                       MRCompletion completion) = 0;
    virtual void setPlaybackQueue(const platform::Value &queue, const MRNowPlayingPlayerPathRef &path,
                                  Queue completionQueue, MRCompletion completion) = 0;
    virtual void playbackQueueContentItemsChanged(const platform::Value &items, const MROriginRef &origin) = 0;
    // handler runs on queue each time the now-playing service ended, taking
    // the registered origin with it.
    virtual void observeNowPlayingServiceReset(Queue, std::function<void()>) {}

    virtual std::optional<MRCachedIcon> copyCachedIcon(const std::string &bundleIdentifier, int64_t type) = 0;
    virtual bool setCachedIcon(const MRCachedIcon &icon, int64_t type) = 0;
    virtual int64_t availabilityForTrackPID(uint64_t persistentID) = 0;

    // The wrist's own library: the item whose sync identifier is the phone's
    // identifier, an item by persistent identifier, and the folder its
    // artwork tokens' files are in (media_library.h).
    virtual std::optional<platform::medialib::Item> libraryItemWithSyncID(uint64_t syncID) = 0;
    virtual std::optional<platform::medialib::Item> libraryItemWithPersistentID(uint64_t persistentID) = 0;
    virtual std::string originalArtworkDirectory() = 0;

    // The now-playing controllers and the active origin.
    virtual std::shared_ptr<platform::medialib::TMRNowPlayingController> nowPlayingControllerWithOptions(
        uint32_t options) = 0;
    virtual std::optional<MROriginRef> activeOrigin() = 0;
    virtual void setActiveOrigin(const MROriginRef &origin, Queue queue, MRCompletion completion) = 0;
    // The shell's snapshot service.
    virtual void setInvalidSnapshotContextForBundleID(const std::string &bundleID) = 0;
    virtual void registerPrivilegedBackgroundClient(const std::string &bundleID, int64_t priority, double leeway,
                                                    bool usesBudget, MRCompletion completion) = 0;
    // The device's product type, from the device facts.
    virtual std::string productType() = 0;

    virtual void postNotification(const std::string &name) = 0;
    // Adds to an aggregate statistic.
    virtual void addValueForScalarKey(const std::string &key, int64_t value) = 0;
    virtual bool deviceHasBeenUnlockedSinceBoot() = 0;
    // Calls handler on queue after each lock-state notification until
    // stopObservingLockStatus; false when it cannot be watched.
    virtual bool observeLockStatus(Queue queue, std::function<void()> handler) = 0;
    virtual void stopObservingLockStatus() = 0;
};

// The platform's own services.
std::shared_ptr<TMRPlatform> TMRSystemPlatform();

}  // namespace media
