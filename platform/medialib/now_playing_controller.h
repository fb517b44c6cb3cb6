#pragma once
// Now-playing controllers: what every now-playing origin plays (its state:
// title, album, artist, the app and its radio fields), told to observer
// delegates as it changes, and which origin is active. The service-backed
// controller follows the media service's origins (now_playing_origins.h),
// which it reads again on each kNowPlayingOriginsChangedNotification; the
// origin manager sets and reads the active origin.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/medialib/now_playing_origins.h"
#include "platform/value/value.h"

namespace platform::medialib {

// Posted (cross-process, named) after a custom origin, its clients, queue or
// the active origin changed.
inline constexpr const char *kNowPlayingOriginsChangedNotification = "com.ovrin.medialibrary.nowPlayingOriginsChanged";

// Options of a controller: every origin (1), or the media apps' view of them (6).
enum : uint32_t {
    kTMRNowPlayingControllerOptionGeneral = 1,
    kTMRNowPlayingControllerOptionTikoMedia = 6,
};

// An origin as the controllers name it; local is this device's own player.
struct TMRNowPlayingOrigin {
    MROriginRef origin;
    std::string uniqueIdentifier;  // empty: none
    bool isLocal = false;
    bool operator==(const TMRNowPlayingOrigin &o) const {
        return origin.identifier == o.origin.identifier && uniqueIdentifier == o.uniqueIdentifier &&
               isLocal == o.isLocal;
    }
    std::string description() const;
};

struct TMRNowPlayingState {
    std::string title, album, artist;
    std::string applicationBundleIdentifier;
    uint64_t radioStationIdentifier = 0;
    std::string radioStationHash, radioStationName;
    bool isAdvertisement = false;
    bool operator==(const TMRNowPlayingState &) const = default;
    // From an origin's now-playing info (its queue's first item) and client.
    static TMRNowPlayingState fromInfo(const Value &info, const std::string &bundleIdentifier);
};

class TMRNowPlayingController;

class TMRNowPlayingControllerObserverDelegate {
  public:
    virtual ~TMRNowPlayingControllerObserverDelegate() = default;
    virtual void originObserverDidUpdateNowPlayingInfoForOrigin(TMRNowPlayingController &, const TMRNowPlayingOrigin &) {}
};
class TMRNowPlayingControllerDelegate {
  public:
    virtual ~TMRNowPlayingControllerDelegate() = default;
    virtual void activeNowPlayingOriginDidUpdateForController(TMRNowPlayingController &) {}
};

class TMRNowPlayingController {
  public:
    virtual ~TMRNowPlayingController() = default;
    uint32_t options() const { return options_; }
    // Delegates are called on the queue given to beginObservingOrigins.
    void addObserverDelegate(std::weak_ptr<TMRNowPlayingControllerObserverDelegate> delegate);
    void setDelegate(std::weak_ptr<TMRNowPlayingControllerDelegate> delegate);
    virtual void beginObservingOrigins(std::shared_ptr<dispatch::Queue> queue) = 0;
    virtual void endObservingOrigins() = 0;
    virtual std::optional<TMRNowPlayingState> nowPlayingStateForOrigin(const TMRNowPlayingOrigin &origin) = 0;
    // The service's active origin or, while it has none, the first origin
    // with a now-playing app.
    virtual std::optional<TMRNowPlayingOrigin> activeNowPlayingOrigin() = 0;

    // One controller over the media service's origins.
    static std::shared_ptr<TMRNowPlayingController> createWithOptions(uint32_t options);

  protected:
    explicit TMRNowPlayingController(uint32_t options) : options_(options) {}
    // What a subclass calls when it learnt of a change.
    void tellObserversOrigin(const TMRNowPlayingOrigin &origin);
    void tellDelegateActiveOrigin();

  private:
    uint32_t options_;
    std::mutex mutex_;
    std::vector<std::weak_ptr<TMRNowPlayingControllerObserverDelegate>> observers_;
    std::weak_ptr<TMRNowPlayingControllerDelegate> delegate_;
};

// The platform's active origin.
class TMROriginManager {
  public:
    static TMROriginManager &sharedManager();
    // Asked of the media service, chosen as the controllers choose it;
    // nothing when there is none or the service cannot be asked.
    std::optional<MROriginRef> activeOrigin();
};

}  // namespace platform::medialib
