/*
 * Listens for call notifications, builds a fresh snapshot from the call centre's current calls and
 * passes it to the delegate. A notification arrives on its poster's thread, handleStateChanged()
 * moves the work to the main queue and deliver() reads the calls there, so the snapshot shows the
 * state at delivery, not at posting. The static functions manage the app's own call centre, whose
 * registration is itself one of the watched notifications; a manager made before the centre gets
 * its first snapshot that way.
 */
#include "apps/phone/calls/state_manager.h"

#include <mutex>

#include "apps/phone/calls/general_log.h"
#include "platform/phoneui/services.h"
#include "platform/telephony/notification_center.h"

namespace apps {

using platform::telephony::NotificationCenter;
using platform::telephony::TUCallCenter;

namespace {

// Read and written on the main thread only.
std::shared_ptr<TUCallCenter> &storedCallCenter() {
    // The holder is never freed, so it stays usable while other statics are destroyed at exit.
    static auto *centre = new std::shared_ptr<TUCallCenter>;
    return *centre;
}

const char *const kWatched[] = {
    TPHStateManagerSharedCallCenterRegistered,
    platform::telephony::TUCallCenterCallStatusChangedNotification,
    platform::telephony::TUCallCenterVideoCallStatusChangedNotification,
    platform::telephony::TUCallCenterCallContinuityStateChangedNotification,
    platform::telephony::TUCallCenterCallWantsHoldMusicChangedNotification,
    platform::telephony::TUCallCenterCallerIDChangedNotification,
    platform::telephony::TUCallShouldSuppressRingingChangedNotification,
    platform::telephony::TUCallCapabilitiesVidoraAvailabilityChangedNotification,
    platform::telephony::TUCallCenterCallConnectedNotification,
};

}  // namespace

std::shared_ptr<TPHStateManager> TPHStateManager::initWithDelegate(std::weak_ptr<TPHStateManagerDelegate> delegate) {
    // The constructor is private, so make_shared could not reach it.
    std::shared_ptr<TPHStateManager> manager(new TPHStateManager);
    manager->delegate_ = std::move(delegate);
    // Observers hold the manager weakly; a strong capture would keep it alive, and the destructor
    // that removes them would not run.
    std::weak_ptr<TPHStateManager> weak = manager;
    // Called on the poster's thread; the handler hops to main.
    for (const char *name : kWatched)
        NotificationCenter::defaultCenter().addObserver(
            std::string(name),
            [weak](const platform::notify::Notification &n) {
                if (auto self = weak.lock()) self->handleStateChanged(n);
            },
            manager.get(), nullptr);
    if (auto centre = sharedCallCenter()) {
        centre->registerWithCompletionHandler([manager] {
            manager->deliver(TPHCallConfigurationChangeSource::initWithUTF8String(
                "-[TPHStateManager initWithDelegate:]_block_invoke"));
        });
    }
    return manager;
}

// The observers were added with this pointer as their owner, which is how they are found again
// here.
TPHStateManager::~TPHStateManager() { NotificationCenter::defaultCenter().removeObservers(this); }

void TPHStateManager::deliver(std::shared_ptr<TPHCallConfigurationChangeSource> source) {
    auto configuration = currentCallConfigurationWithSource(std::move(source));
    // A released delegate gives null, and the finished snapshot is dropped.
    if (auto d = delegate()) d->stateManagerCallConfigurationUpdated(*this, configuration);
}

void TPHStateManager::handleStateChanged(const platform::notify::Notification &notification) {
    // The strong reference keeps the manager alive until the queued block has run. It requires a
    // shared_ptr owner, which initWithDelegate() provides.
    auto self = shared_from_this();
    platform::phoneui::tph_ensure_on_main_queue([self, notification] {
        self->deliver(std::make_shared<TPHCallConfigurationChangeSource>(notification));
    });
}

std::shared_ptr<TPHCallConfiguration> TPHStateManager::currentCallConfigurationWithSource(
    std::shared_ptr<TPHCallConfigurationChangeSource> source) {
    auto centre = sharedCallCenter();
    TUCallCenter::Calls mine, paired;
    // Without a centre both lists stay empty, and the caller still gets a snapshot, not null.
    if (centre) {
        mine = centre->currentAudioAndVideoCalls();
        paired = centre->callsOnDefaultPairedDevice();
    }
    return std::make_shared<TPHCallConfiguration>(TPHCall::callsFromTUCalls(mine), TPHCall::callsFromTUCalls(paired),
                                                  std::move(source));
}

std::shared_ptr<TUCallCenter> TPHStateManager::sharedCallCenter() {
    // Inside the app this is null before initializeSharedCallCenter() and after
    // clearSharedCallCenter(), so callers check it.
    if (_isInCallsAppApp()) return storedCallCenter();
    return TUCallCenter::sharedInstance();
}

void TPHStateManager::initializeSharedCallCenter() {
    if (storedCallCenter()) return;
    auto centre = TUCallCenter::initWithQueue(platform::dispatch::Queue::main());
    // Stored before registering, because the handler compares itself with the stored centre and
    // would stay silent if it ran first.
    storedCallCenter() = centre;
    // A strong capture in the centre's own handler could keep the centre alive after it is
    // cleared.
    std::weak_ptr<TUCallCenter> weak = centre;
    centre->registerWithCompletionHandler([weak] {
        // Only the centre still stored announces itself.
        auto registered = weak.lock();
        // If the centre is cleared, or cleared and replaced, before its registration completes,
        // the old one stops here.
        if (!registered || registered != storedCallCenter()) return;
        NotificationCenter::defaultCenter().post(TPHStateManagerSharedCallCenterRegistered, registered);
    });
    tph_general_log().notice("initialized __sharedCallCenter %@", centre->description());
}

void TPHStateManager::clearSharedCallCenter() {
    if (!storedCallCenter()) return;
    tph_general_log().notice("clearing __sharedCallCenter %@", storedCallCenter()->description());
    storedCallCenter().reset();
}

bool TPHStateManager::_isInCallsAppApp() {
    static std::once_flag once;
    static bool inApp = false;
    // The answer is fixed at the first call, so the main bundle must be in place before then.
    std::call_once(once, [] {
        inApp = platform::phoneui::TPHMainBundleIdentifier() == platform::phoneui::TPHCallsAppBundleIdentifier();
    });
    return inApp;
}

}  // namespace apps
