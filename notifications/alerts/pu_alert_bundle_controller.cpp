#include "notifications/alerts/pu_alert_bundle_controller.h"

#include "platform/ipc/error_event.h"
#include "platform/log/log.h"
#include "platform/ui/passcode_entry.h"

namespace notifications {

using namespace platform::runtime::literals;
using platform::runtime::send;
namespace shell = platform::shell;
namespace ui = platform::ui;

namespace {

const platform::log::Handle &logger() {
    static const auto *h = new platform::log::Handle("com.ovrin.twinunlock", "passcode-alert");
    return *h;
}

// The entry mode of actions 1 to 7 (action 2, the change, uses none).
constexpr int64_t kModes[] = {1, 2, 3, 0, 0, 0, 0};

platform::Error error(int64_t code) {
    const char *what = code == kPUErrorNoPasscodeScreen ? "No passcode screen was made"
                       : code == kPUErrorAlertRefused   ? "The shell did not show the passcode screen"
                                                        : "The passcode entry was cancelled";
    return platform::Error::make(kPUErrorDomain, code, what);
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(PUAlertBundleController) {
    c.method<&PUAlertBundleController::init>("init");
    c.property<&PUAlertBundleController::alertProviderDelegate, &PUAlertBundleController::setAlertProviderDelegate>(
        "alertProviderDelegate");
}

std::shared_ptr<PUAlertBundleController> PUAlertBundleController::self() {
    return std::static_pointer_cast<PUAlertBundleController>(shared_from_this());
}

Id PUAlertBundleController::init() {
    Id me = platform::runtime::sendSuper<Id(std::string)>(shell::WUISAlertViewController::runtimeClass(), this,
                                                          "initWithServiceName:"_sel, std::string(kPUPasscodeActionsService));
    platform::Error e;
    listener_ = platform::launch::ServiceListener::create(kPUPasscodeActionsService, queue_, &e);
    if (!listener_) {
        logger().error("Cannot serve %s: %@", kPUPasscodeActionsService, e);
        return me;
    }
    std::weak_ptr<PUAlertBundleController> weak = self();
    listener_->setEventHandler([weak](const platform::ipc::ListenerEvent &event) {
        auto me = weak.lock();
        const auto peer = event.peer;
        if (!me || !peer) return;
        std::weak_ptr<platform::ipc::Connection> weakPeer = peer;
        peer->setEventHandler([weak, weakPeer](const Value &message) {
            auto me = weak.lock();
            auto peer = weakPeer.lock();
            if (!me || !peer) return;
            if (platform::ipc::isErrorEvent(message)) {
                // The peer went away: forget it.
                std::lock_guard lock(me->connectionsMutex_);
                me->connections_.erase(peer);
                return;
            }
            me->handle(peer, message);
        });
        {
            std::lock_guard lock(me->connectionsMutex_);
            me->connections_.insert(peer);
        }
        peer->activate();
    });
    listener_->activate();
    return me;
}

PUAlertBundleController::~PUAlertBundleController() {
    if (listener_) listener_->cancel();
    std::set<std::shared_ptr<platform::ipc::Connection>> peers;
    {
        std::lock_guard lock(connectionsMutex_);
        peers.swap(connections_);
    }
    for (const auto &p : peers) p->cancel();
}

void PUAlertBundleController::handle(const std::shared_ptr<platform::ipc::Connection> &peer, const Value &message) {
    Value reply = platform::ipc::createReply(message);
    auto answer = [peer, reply](bool success, const std::optional<platform::Error> &e) mutable {
        if (reply.isNull()) return;
        reply.set("success", success);
        if (e) {
            Value err = Value::dictionary();
            err.set("domain", e->domain());
            err.set("code", e->code());
            reply.set("error", err);
        }
        peer->send(reply);
    };
    // Whoever reaches this could raise the passcode screen and pair the phone
    // for unlocking with what is typed.
    if (!peer->hasEntitlement(kPUPasscodeActionsClientEntitlement)) {
        if (peer->mayLogRefusal())
            logger().error("Refused a passcode action from a peer without %s: %@", kPUPasscodeActionsClientEntitlement, *peer);
        Value refused = platform::ipc::createReply(message);
        if (!refused.isNull()) {
            refused.set("success", false);
            refused.set("reason", std::string("missing entitlement ") + kPUPasscodeActionsClientEntitlement);
            peer->send(refused);
        }
        return;
    }
    auto request = PUPasscodeActionRequest::decode(message);
    if (!request) {
        Value bad = platform::ipc::createReply(message);
        if (!bad.isNull()) {
            bad.set("success", false);
            bad.set("reason", std::string("malformed passcode action"));
            peer->send(bad);
        }
        return;
    }
    requestRemoteActionTypeExistingPasscodeCompletion(request->action, request->type, request->existingPasscode, answer);
}

std::optional<PUPasscodeActionRequest> PUPasscodeActionRequest::decode(const Value &message) {
    const Value *action = message.get("action"), *type = message.get("type"), *existing = message.get("existingPasscode");
    if (!action || !action->asInt() || (type && !type->asInt()) || (existing && !existing->asData())) return std::nullopt;
    const int64_t a = *action->asInt(), t = type ? *type->asInt() : 0;
    if (a < INT32_MIN || a > INT32_MAX || t < INT32_MIN || t > INT32_MAX) return std::nullopt;
    if (existing && existing->asData()->size() > platform::ui::kMaxPasscodeLength) return std::nullopt;
    PUPasscodeActionRequest r;
    r.action = static_cast<int32_t>(a);
    r.type = static_cast<int32_t>(t);
    if (existing) r.existingPasscode = platform::crypto::SecretBytes(platform::crypto::ByteView(*existing->asData()));
    return r;
}

bool PUPasscodeActionRequest::hasEntry() const {
    return action >= 0 && action <= 7 && (action != 2 || (existingPasscode && !existingPasscode->empty()));
}

void PUAlertBundleController::requestRemoteActionTypeExistingPasscodeCompletion(
    int32_t action, int32_t type, const std::optional<platform::crypto::SecretBytes> &existing, Completion completion) {
    logger().notice("got a passcode action request (%i, %i)", action, type);
    // Actions past the table have no entry mode, and a change needs the
    // passcode it starts from: answered at once, nothing shown.
    if (!PUPasscodeActionRequest{action, type, existing}.hasEntry()) {
        if (completion) completion(false, error(kPUErrorNoPasscodeScreen));
        return;
    }
    pendingAction_ = action;
    const int64_t mode = action >= 1 ? kModes[action - 1] : 0;
    std::weak_ptr<PUAlertBundleController> weak = self();
    platform::dispatch::Queue::main()->async([weak, action, type, existing, mode, completion] {
        if (auto me = weak.lock()) me->show(action, type, existing, mode, completion);
    });
}

void PUAlertBundleController::show(int32_t action, int32_t type, const std::optional<platform::crypto::SecretBytes> &existing,
                                   int64_t mode, Completion completion) {
    if (action == 0) {
        if (completion_) completion_(false, std::nullopt);
        completion_ = std::move(completion);
        _finishWithSuccessError(true, std::nullopt);
        return;
    }
    pendingAction_ = action;
    shownAction_ = action;
    if (alert_) _didFinish();
    // A request replaced by this one is not answered: neither by a pairing
    // it started, whose result is not this request's.
    if (unlockConnection_) {
        unlockConnection_->setDelegate(nullptr);
        unlockConnection_.reset();
    }
    completion_ = std::move(completion);
    if (passcode_ && passcode_->isViewLoaded()) {
        passcode_->view()->removeFromSuperview();
        passcode_->setPasscodeDelegate(nullptr);
    }
    auto cls = shell::WUISPasscodeViewController::runtimeClass();
    if (action == 2) {
        passcode_ = std::make_shared<shell::WUISPasscodeViewController>();
        passcode_->initForChangeWithCurrentPasscodeNewPasscodeType(*existing, type);
    } else {
        passcode_ = ui::make<shell::WUISPasscodeViewController>(cls, type == 2 ? "initComplexWithMode:"_sel : "initWithMode:"_sel, mode);
    }
    if (!passcode_) return _finishWithSuccessError(false, error(kPUErrorNoPasscodeScreen));
    passcode_->setShouldShowCancel(true);
    passcode_->setPasscodeDelegate(self());
    passcode_->setShouldShowSpinnerOnEntry(true);
    passcode_->setShouldUseLockScreenAnimation(false);
    if (action == 7) passcode_->setShouldShowReentryPrompt(true);
    alert_ = ui::make<shell::WUISPasscodeAlertViewController>(shell::WUISPasscodeAlertViewController::runtimeClass(), "init"_sel);
    if (alert_) {
        alert_->setDelegate(self());
        alert_->contentView()->addSubview(passcode_->view());
    }
    Id host = alertProviderDelegate();
    if (alert_ && host && platform::runtime::respondsToSelector(host, "alertProvider:requestActivate:animated:"_sel))
        send<void(Id, Id, bool)>(host, "alertProvider:requestActivate:animated:"_sel, shared_from_this(), Id(alert_), true);
    if (!alert_ || !alert_->activated()) {
        alert_.reset();
        _finishWithSuccessError(false, error(kPUErrorAlertRefused));
    }
    std::weak_ptr<PUAlertBundleController> weak = self();
    backlightAssertion_ = std::make_shared<shell::WHLSBacklightAssertion>();
    backlightAssertion_->initWithReasonForDisplayWillPreventScreenOffWillPreventGesturesTimeoutSecondsTimeoutBlock(
        "remote passcode action", shell::kWHLSMainDisplayBacklight, true, false, kPUBacklightTimeout, [weak] {
            if (auto me = weak.lock()) me->backlightAssertion_.reset();
        });
}

void PUAlertBundleController::_finishWithSuccessError(bool success, const std::optional<platform::Error> &e) {
    logger().notice("Action finished. Success:%s Error:%@", success ? "YES" : "NO",
                    e ? e->description() : std::string("(null)"));
    pendingAction_ = 0;
    shownAction_ = 0;
    if (auto c = std::move(completion_)) {
        completion_ = nullptr;
        c(success, e);
    }
    // The finished request's alert, not one a request shown meanwhile put up.
    std::weak_ptr<PUAlertBundleController> weak = self();
    std::weak_ptr<shell::WUISPasscodeAlertViewController> finished = alert_;
    platform::dispatch::Queue::main()->async([weak, finished] {
        auto me = weak.lock();
        if (me && me->alert_ && me->alert_ == finished.lock()) me->_didFinish();
    });
}

void PUAlertBundleController::_didFinish() {
    if (auto alert = std::move(alert_)) {
        alert_.reset();
        alert->setDelegate(nullptr);
        Id host = alertProviderDelegate();
        if (host && platform::runtime::respondsToSelector(host, "alertProvider:requestDeactivate:animated:"_sel))
            send<void(Id, Id, bool)>(host, "alertProvider:requestDeactivate:animated:"_sel, shared_from_this(), Id(alert), true);
    }
    if (backlightAssertion_) backlightAssertion_->invalidate();
    backlightAssertion_.reset();
}

void PUAlertBundleController::unlockConnectionDidPairForUnlockError(const std::shared_ptr<platform::pairing::PUConnection> &,
                                                                    bool success, const std::optional<platform::Error> &e) {
    _finishWithSuccessError(success, e);
    unlockConnection_.reset();
}

void PUAlertBundleController::passcodeViewControllerDidVerifyPasscode(
    const std::shared_ptr<shell::WUISPasscodeViewController> &vc, const platform::crypto::SecretBytes &passcode) {
    if (!unlockConnection_) unlockConnection_ = std::make_shared<platform::pairing::PUConnection>();
    unlockConnection_->setDelegate(self());
    if (shownAction_ == 4) {
        unlockConnection_->pairForUnlockWithPasscode(passcode);
        if (vc && vc->isViewLoaded()) vc->view()->setUserInteractionEnabled(false);
        return;
    }
    _finishWithSuccessError(true, std::nullopt);
}

void PUAlertBundleController::passcodeViewControllerDidComplete(const std::shared_ptr<shell::WUISPasscodeViewController> &,
                                                                bool success) {
    if (success) _finishWithSuccessError(true, std::nullopt);
    else _finishWithSuccessError(false, error(kPUErrorCancelled));
}

void PUAlertBundleController::alertViewControllerDidCancel(const std::shared_ptr<shell::WUISPasscodeAlertViewController> &) {
    // The cancelled alert leaves the screen with the request.
    _didFinish();
    _finishWithSuccessError(false, error(kPUErrorCancelled));
}

}  // namespace notifications
