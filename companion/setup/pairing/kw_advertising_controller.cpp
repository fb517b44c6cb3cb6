#include "companion/setup/pairing/kw_advertising_controller.h"

#include "companion/setup/app/setup_log.h"
#include "platform/crypto/random.h"
#include "platform/dispatch/queue.h"
#include "platform/kdebug/kdebug.h"
#include "platform/notify/named.h"
#include "platform/setuplink/setup_link_functions.h"

namespace companion {

using namespace platform;
using namespace platform::pairing;

namespace {

const char *yesNo(bool b) { return b ? "YES" : "NO"; }

const char *compatibilityName(int64_t c) {
    switch (c) {
        case 0: return "TRCompatibilityStateInvalid";
        case 1: return "TRCompatibilityStateCheck";
        case 2: return "TRCompatibilityStateUpdate";
        case 3: return "TRCompatibilityStateConfigure";
        case 4: return "TRCompatibilityStateNormal";
        default: return "TRCompatibilityState UNKNOWN";
    }
}

}  // namespace

std::shared_ptr<KWAdvertisingController> KWAdvertisingController::sharedController() {
    // Never destroyed, like the flow that holds it (its end talks to the
    // notification library while the process exits).
    static const auto *shared = new std::shared_ptr<KWAdvertisingController>(
        createWithRegistry(KWPairingRegistry::system(), KWOutOfBandKeyManager::sharedManager()));
    return *shared;
}

std::shared_ptr<KWAdvertisingController> KWAdvertisingController::createWithRegistry(
    std::shared_ptr<KWPairingRegistry> registry, std::shared_ptr<KWOutOfBandKeyManager> keys) {
    std::shared_ptr<KWAdvertisingController> c(new KWAdvertisingController(std::move(registry), std::move(keys)));
    c->start();
    return c;
}

KWAdvertisingController::KWAdvertisingController(std::shared_ptr<KWPairingRegistry> registry,
                                                 std::shared_ptr<KWOutOfBandKeyManager> keys)
    : registry_(std::move(registry)), keys_(std::move(keys)) {}

KWAdvertisingController::~KWAdvertisingController() {
    notify::Center::defaultCenter().removeObservers(this);
    if (pairingStartedNotificationToken_ != -1) notify::cancel(pairingStartedNotificationToken_);
}

void KWAdvertisingController::start() {
    auto &center = notify::Center::defaultCenter();
    std::weak_ptr<KWAdvertisingController> weak = weak_from_this();
    auto on = [&](const char *name, void (KWAdvertisingController::*handler)(const notify::Notification &)) {
        center.addObserver(std::string(name), nullptr, nullptr,
                           [weak, handler](const notify::Notification &n) {
                               if (auto self = weak.lock()) ((*self).*handler)(n);
                           },
                           this);
    };
    on(TRPairedDeviceRegistryStatusDidChangeNotification, &KWAdvertisingController::_tikoRegistryStatusChanged);
    on(TRPairedDeviceRegistryDeviceDidEnterCompatibilityStateNotification,
       &KWAdvertisingController::_tikoRegistryStatusChanged);
    on(TRPairedDeviceRegistryDeviceDidReceivePairingRequestNotification,
       &KWAdvertisingController::_pairingRequestAttempted);
    on(TRPairedDeviceRegistryDeviceNeedsPasscodeNotification,
       &KWAdvertisingController::_passcodePairingRequestAttempted);
    on(TRPairedDeviceRegistryDeviceDidFailToPairNotification, &KWAdvertisingController::_pairingFailed);
    pairingStartedNotificationToken_ = registerNotifyTokenWithNameWithQueueWithBlock(
        TRPairedDeviceRegistryIsBeginningToPairNotification, dispatch::Queue::main(), [weak] {
            if (auto self = weak.lock()) self->_pairingStarted();
        });
    if (registry_->status() == TRStatusUnpairing) {
        {
            std::lock_guard lock(mutex_);
            disabledUntilTikoRegistryReset_ = true;
        }
        setUnpairingInProgress(true);
    }
}

int KWAdvertisingController::registerNotifyTokenWithNameWithQueueWithBlock(const std::string &name,
                                                                          std::shared_ptr<dispatch::Queue> queue,
                                                                          std::function<void()> block) {
    int token = -1;
    uint32_t status = block ? notify::registerDispatch(name, &token, std::move(queue), [block](int) { block(); })
                            : notify::registerCheck(name, &token);
    if (status != notify::kStatusOK) {
        KWSetupLog("Failed to register block and get notify token for %s", name);
        return -1;
    }
    return token;
}

void KWAdvertisingController::setResetHandler(std::function<void()> reset) {
    std::lock_guard lock(mutex_);
    reset_ = std::move(reset);
}

void KWAdvertisingController::postOnMain(const char *name, Value userInfo) {
    std::weak_ptr<KWAdvertisingController> weak = weak_from_this();
    dispatch::Queue::main()->async([weak, name, userInfo] {
        auto self = weak.lock();
        notify::Center::defaultCenter().post(name, self, userInfo);
    });
}

void KWAdvertisingController::setSecurePairingEnabled(bool enabled) {
    KWSetupLog("KWAdvertisingController setSecurePairingEnabled:%s", yesNo(enabled));
    bool disabled;
    {
        std::lock_guard lock(mutex_);
        securePairingEnabled_ = enabled;
        disabled = disabledUntilTikoRegistryReset_;
    }
    if (!disabled) beginAdvertising();
}

void KWAdvertisingController::beginAdvertising() {
    KWSetupLog("KWAdvertisingController beginAdvertising");
    {
        std::lock_guard lock(mutex_);
        shouldBeAdvertising_ = true;
    }
    _forceTRPairingMode();
}

void KWAdvertisingController::endAdvertising() {
    KWSetupLog("KWAdvertisingController endAdvertising");
    {
        std::lock_guard lock(mutex_);
        shouldBeAdvertising_ = false;
    }
    _forceTRPairingMode();
}

void KWAdvertisingController::abortPairingWithReason(const std::string &reason) {
    registry_->abortPairingWithReason(reason);
    std::lock_guard lock(mutex_);
    if (disabledUntilTikoRegistryReset_) pairingAborted_ = true;
}

void KWAdvertisingController::_forceTRPairingMode() {
    enum class Act { None, Begin, End } act = Act::None;
    enum class Unpairing { Keep, Clear, ClearKeyAndSet } unpairing = Unpairing::Keep;
    {
        std::lock_guard lock(mutex_);
        const int64_t s = registry_->status(), c = registry_->compatibilityState();
        KWSetupLog("%s", description());
        const bool disabled = disabledUntilTikoRegistryReset_, pending = pendingAdvertisingStateChange_;
        if (s == TRStatusUnpairing) {
            unpairing = disabled ? Unpairing::ClearKeyAndSet : Unpairing::Clear;
        } else if (s == TRStatusIdle && c == TRCompatibilityStateInvalid) {
            if (shouldBeAdvertising_ && !disabled && !pending) act = Act::Begin;
            unpairing = Unpairing::Clear;
        } else if (s == TRStatusPairing && c == TRCompatibilityStateCheck) {
            if (shouldBeAdvertising_) {
                if (lastSecurePairingEnabledState_ != securePairingEnabled_ && !disabled && !pending) act = Act::Begin;
            } else if (!disabled && !pending) {
                act = Act::End;
            }
        } else {
            unpairing = Unpairing::Clear;
        }
    }
    // The registry is called with no lock held: its answers come on other threads.
    if (act == Act::Begin) _beginAdvertising();
    if (act == Act::End) _endAdvertising();
    if (unpairing == Unpairing::ClearKeyAndSet) {
        keys_->clear();
        setUnpairingInProgress(true);
    } else if (unpairing == Unpairing::Clear) {
        setUnpairingInProgress(false);
    }
}

std::string KWAdvertisingController::_generateRandomStringOfLength(size_t n) {
    std::string name;
    while (name.size() < n) {
        uint8_t b = 0;
        if (!crypto::randomBytes(std::span<uint8_t>(&b, 1))) return {};
        if (b >= 250) continue;  // uniform over the ten digits
        name += "1234567890"[b % 10];
    }
    auto attributes = setuplink::KWTrestloZidizAttributeController::sharedController();
    const std::string version = setuplink::KWStringRepresentationFromInteger(setuplink::KWVersionNumber());
    const std::string material = setuplink::KWStringRepresentationFromInteger(attributes->material());
    const std::string size = setuplink::KWStringRepresentationFromInteger(attributes->internalSize());
    if (version.size() != 1 || material.size() != 1 || size.size() != 1) {
        KWSetupLog("Tried to generate invalid advertising name - %s%s%s", version, material, size);
        return {};
    }
    return name + version + material + size;
}

void KWAdvertisingController::_beginAdvertising() {
    bool passcode;
    std::string name;
    {
        std::lock_guard lock(mutex_);
        // An empty name (a code that could not be formed) is made again.
        if (advertisingName_.empty()) {
            advertisingName_ = _generateRandomStringOfLength(5);
            postOnMain(KWAdvertisingControllerGeneratedName, {});
        }
        KWSetupLog("Quib AdvertiseAndPairWithName");
        pendingAdvertisingStateChange_ = true;
        kdebug::kdebug_trace(0x2BBA0014, 1, 0, 0, 0);
        passcode = securePairingEnabled_;
        name = advertisingName_;
    }
    std::weak_ptr<KWAdvertisingController> weak = weak_from_this();
    auto done = [weak, passcode](const std::optional<Error> &error) {
        auto self = weak.lock();
        if (!self) return;
        std::function<void()> reset;
        {
            std::lock_guard lock(self->mutex_);
            if (error) {
                KWSetupLog(passcode ? "UHP advertising error %@" : "OOB advertising error %@", error->description());
                reset = self->reset_;
            } else {
                self->lastSecurePairingEnabledState_ = passcode;
                KWSetupLog(passcode ? "beginUHP" : "beginOOBAdvertising");
                kdebug::kdebug_trace(0x2BBA0018, 0, 0, 0, 0);
            }
            self->pendingAdvertisingStateChange_ = false;
        }
        if (reset) dispatch::Queue::main()->async(reset);
        dispatch::Queue::main()->after(std::chrono::seconds(1), [weak] {
            auto again = weak.lock();
            if (again && !again->disabledUntilTikoRegistryReset()) again->_forceTRPairingMode();
        });
    };
    if (passcode)
        registry_->beginPasscodePairingWithNameCompletion(name, done);
    else
        registry_->beginOutOfBandPairingWithNameCompletion(name, done);
}

void KWAdvertisingController::_endAdvertising() {
    KWSetupLog("Ended Advertising");
    kdebug::kdebug_trace(0x2BBA001C, 0, 0, 0, 0);
    registry_->abortPairingWithReason(TRPairingAbortReasonUserRequest);
}

void KWAdvertisingController::_pairingStarted() {
    bool post = false;
    {
        std::lock_guard lock(mutex_);
        disabledUntilTikoRegistryReset_ = true;
        if (!pairingStartedNotificationSent_) post = pairingStartedNotificationSent_ = true;
    }
    if (post) postOnMain(KWAdvertisingControllerPairingStarted, {});
}

void KWAdvertisingController::_pairingRequestAttempted(const notify::Notification &notification) {
    KWSetupLog("TR Started Pairing");
    auto device = registry_->deviceFromNotification(notification);
    std::lock_guard lock(mutex_);
    pairingDevice_ = device;
    disabledUntilTikoRegistryReset_ = true;
}

void KWAdvertisingController::_passcodePairingRequestAttempted(const notify::Notification &notification) {
    KWSetupLog("TR Started Passcode Pairing");
    auto device = registry_->deviceFromNotification(notification);
    std::lock_guard lock(mutex_);
    pairingDevice_ = device;
    securePairingEnabled_ = true;
    disabledUntilTikoRegistryReset_ = true;
}

void KWAdvertisingController::_pairingFailed(const notify::Notification &notification) {
    {
        std::lock_guard lock(mutex_);
        unpairingInProgress_ = disabledUntilTikoRegistryReset_ = pairingFailed_ = true;
        pairingStartedNotificationSent_ = false;
    }
    postOnMain(KWAdvertisingControllerPairingFailed, notification.userInfo);
}

void KWAdvertisingController::_tikoRegistryStatusChanged(const notify::Notification &) {
    KWSetupLog("TR Status Changed notification");
    _forceTRPairingMode();
}

void KWAdvertisingController::setUnpairingInProgress(bool inProgress) {
    Value info = Value::dictionary();
    {
        std::lock_guard lock(mutex_);
        if (inProgress == unpairingInProgress_) return;
        unpairingInProgress_ = inProgress;
        if (pairingDevice_) info.set(TRPairedDeviceRegistryDeviceKey, pairingDevice_->identifier());
        if (!inProgress) {
            pairingFailed_ = pairingAborted_ = disabledUntilTikoRegistryReset_ = pairingStartedNotificationSent_ = false;
            pairingDevice_.reset();
        }
    }
    dispatch::Queue::main()->async([inProgress] {
        if (inProgress && setuplink::KWAutomationUtilManager::isAutomationTesting())
            setuplink::KWAutomationUtilManager::sharedManager()->setReadyForPairingProcess(false);
    });
    postOnMain(inProgress ? KWAdvertisingControllerUnpairingStarted : KWAdvertisingControllerUnpairingFinished,
               std::move(info));
}

std::string KWAdvertisingController::advertisingName() const {
    std::lock_guard lock(mutex_);
    return advertisingName_;
}
bool KWAdvertisingController::securePairingEnabled() const {
    std::lock_guard lock(mutex_);
    return securePairingEnabled_;
}
bool KWAdvertisingController::shouldBeAdvertising() const {
    std::lock_guard lock(mutex_);
    return shouldBeAdvertising_;
}
bool KWAdvertisingController::disabledUntilTikoRegistryReset() const {
    std::lock_guard lock(mutex_);
    return disabledUntilTikoRegistryReset_;
}
bool KWAdvertisingController::unpairingInProgress() const {
    std::lock_guard lock(mutex_);
    return unpairingInProgress_;
}
bool KWAdvertisingController::pairingFailed() const {
    std::lock_guard lock(mutex_);
    return pairingFailed_;
}
bool KWAdvertisingController::pairingAborted() const {
    std::lock_guard lock(mutex_);
    return pairingAborted_;
}
bool KWAdvertisingController::pendingAdvertisingStateChange() const {
    std::lock_guard lock(mutex_);
    return pendingAdvertisingStateChange_;
}
std::shared_ptr<TRDevice> KWAdvertisingController::pairingDevice() const {
    std::lock_guard lock(mutex_);
    return pairingDevice_;
}

std::string KWAdvertisingController::description() const {
    std::lock_guard lock(mutex_);
    return platform::format(
        "KWAdvertisingController = { name=(%s) enabled=(%s) oob=(%s) TR status=(%s) compatibilityState=(%s) }",
        advertisingName_, yesNo(shouldBeAdvertising_), yesNo(!securePairingEnabled_),
        registry_->stringForStatus(registry_->status()), compatibilityName(registry_->compatibilityState()));
}

}  // namespace companion
