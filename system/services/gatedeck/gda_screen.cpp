#include "system/services/gatedeck/gda_screen.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "platform/bundle/bundle.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/keystore/key_bag.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/ui/wrist.h"

namespace sys {

using namespace platform::runtime::literals;
using platform::Value;
using platform::runtime::send;
using platform::ui::make;
using platform::ui::selfOf;
namespace ui = platform::ui;
namespace shell = platform::shell;
using platform::pairing::TRDevice;

namespace {

const platform::log::Handle &logger() {
    static const platform::log::Handle h("com.ovrin.Gatedeck", "default");
    return h;
}

std::chrono::nanoseconds seconds(double s) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

}  // namespace

int GDADeviceLockState() {
    auto connection = platform::ipc::Connection::createForService("com.ovrin.mobile.protclassd.nbx", nullptr);
    if (!connection) return platform::keystore::kDeviceLockStateLocked;
    connection->setEventHandler([](const Value &) {});
    connection->activate();
    Value call = Value::dictionary();
    call.set("selector", Value("getDeviceLockState:needsExtended:withReply:"));
    call.set("arguments", Value(Value::Array{Value(int64_t{-1}), Value(false)}));
    Value reply = connection->sendWithReplySync(call, std::chrono::seconds(30));
    connection->cancel();
    // protclassd answers 0 with an error when it cannot read the key store:
    // that is no unlock.
    const Value *results = reply.get("results");
    if (platform::ipc::isErrorEvent(reply) || reply.get("error") || !results || !results->at(0))
        return platform::keystore::kDeviceLockStateLocked;
    return platform::keystore::deviceLockStateOfWord(static_cast<uint32_t>(results->at(0)->uintValue()));
}

GDAPairedDeviceRegistry &GDAPairedDeviceRegistry::shared() {
    static auto *r = [] {
        auto *registry = new GDAPairedDeviceRegistry();
        registry->_reset();
        return registry;
    }();
    return *r;
}

void GDAPairedDeviceRegistry::_reset() {
    getActivePairedDevice = [] { return platform::pairing::TRPairedDeviceRegistry::sharedInstance()->getActivePairedDevice(); };
    unpairWithDeviceShouldObliterateOperationHasBegun = [](const std::shared_ptr<TRDevice> &device, bool obliterate,
                                                           platform::pairing::TRCompletion begun) {
        platform::pairing::TRPairedDeviceRegistry::sharedInstance()->unpairWithDeviceShouldObliterateOperationHasBegun(
            device, obliterate, std::move(begun));
    };
    deviceLockState = GDADeviceLockState;
    exitProcess = [](int status) {
        std::fflush(nullptr);
        _exit(status);
    };
}

std::string GDALocalizedString(const std::string &key) {
    std::string path = ui::mainBundlePath();
    auto bundle = path.empty() ? nullptr : platform::bundle::Bundle::bundleWithPath(path);
    if (!bundle) return "";
    return bundle->localizedStringForKeyValueTable(key, "", "Gatedeck");
}

// ---- the logo ----

PLATFORM_RUNTIME_REGISTER(GDAPasscodeViewController) {}

PLATFORM_RUNTIME_REGISTER(GDALogoManager) {
    c.classMethod<&GDALogoManager::sharedInstance>("sharedInstance");
    c.method<&GDALogoManager::showLogo>("showLogo");
    c.method<&GDALogoManager::hideLogo>("hideLogo");
}

namespace {
std::shared_ptr<GDALogoManager> &sharedLogo() {
    static auto *s = new std::shared_ptr<GDALogoManager>();
    return *s;
}
}  // namespace

std::shared_ptr<GDALogoManager> GDALogoManager::sharedInstance() {
    auto &s = sharedLogo();
    if (!s) s = std::make_shared<GDALogoManager>();
    return s;
}

void GDALogoManager::_resetShared() { sharedLogo().reset(); }

void GDALogoManager::showLogo() {
    if (logo_) return;
    logo_ = make<shell::BootProgressWindow>(shell::BootProgressWindow::runtimeClass(), "initWithProgressBarVisibility:"_sel,
                                            false);
    if (!logo_) return;
    logo_->setWindowLevel(ui::UIWindowLevelAlert + 1000);
    logo_->setHidden(false);
    // On screen at once, before whatever comes next.
    ui::CATransaction::begin();
    logo_->layoutIfNeeded();
    ui::CATransaction::commit();
}

void GDALogoManager::hideLogo() {
    if (!logo_) return;
    logo_->setHidden(true);
    logo_.reset();
}

// ---- the root screen ----

PLATFORM_RUNTIME_REGISTER(GDARootViewController) {
    c.method<&GDARootViewController::viewDidLoad>("viewDidLoad");
    c.method<&GDARootViewController::viewDidAppear>("viewDidAppear:");
    c.method<&GDARootViewController::viewWillDisappear>("viewWillDisappear:");
    c.method<&GDARootViewController::canProvideActionController>("canProvideActionController");
    c.method<&GDARootViewController::actionController>("actionController");
    c.method<&GDARootViewController::passcodeViewControllerDidComplete>("passcodeViewController:didComplete:");
    c.method<&GDARootViewController::actionControllerWillSelectActionItem>("actionController:willSelectActionItem:");
    c.method<&GDARootViewController::_resetCancel>("_resetCancel:");
    c.method<&GDARootViewController::_resetConfirm>("_resetConfirm:");
}

GDARootViewController::~GDARootViewController() {
    if (lockToken_ >= 0) platform::notify::cancel(lockToken_);
}

void GDARootViewController::viewDidLoad() {
    isCompact_ = ui::UIDevice::currentDevice()->kuic_deviceVariant() == 0;
    auto v = view();
    v->setBackgroundColor(ui::UIColor::blackColor());
    v->setFrame(ui::UIScreen::mainScreen()->bounds());
    contentView_ = make<ui::UIView>(ui::UIView::runtimeClass(), "initWithFrame:"_sel, v->bounds());
    contentView_->setClipsToBounds(true);
    v->addSubview(contentView_);
    _createAndShowPasscodeControllerIfNecessary();
}

// The firm press is the toolkit's own gesture here, always on while shown.
void GDARootViewController::viewDidAppear(bool) {}
void GDARootViewController::viewWillDisappear(bool) {}

void GDARootViewController::_createAndShowPasscodeControllerIfNecessary() {
    auto self = selfOf(this);
    if (!passcodeController_)
        passcodeController_ = make<GDAPasscodeViewController>(GDAPasscodeViewController::runtimeClass(),
                                                              "initWithMode:delegate:showLockScreenAnimation:"_sel,
                                                              int64_t{0}, Id(self), false);
    passcodeController_->reset();
    addChildViewController(passcodeController_);
    contentView_->addSubview(passcodeController_->view());
    if (lockToken_ < 0) {
        std::weak_ptr<GDARootViewController> weak = self;
        int token = -1;
        if (platform::notify::registerDispatch(kGDALockStatusNotification, &token, platform::dispatch::Queue::main(),
                                               [weak](int) {
                                                   if (auto s = weak.lock()) s->_lockStateChanged();
                                               }) == 0)
            lockToken_ = token;
    }
}

void GDARootViewController::_removePasscodeController() {
    if (passcodeController_) {
        passcodeController_->view()->removeFromSuperview();
        passcodeController_->removeFromParentViewController();
        passcodeController_.reset();
    }
    if (lockToken_ >= 0) {
        platform::notify::cancel(lockToken_);
        lockToken_ = -1;
    }
}

void GDARootViewController::_lockStateChanged() {
    int state = GDAPairedDeviceRegistry::shared().deviceLockState();
    logger().notice("Received keybag lock state change event - new lock state:%d", state);
    if (state == platform::keystore::kDeviceLockStateUnlocked || state == platform::keystore::kDeviceLockStateNoPasscode)
        handleUnlockEvent();
}

void GDARootViewController::handleUnlockEvent() {
    if (passcodeController_) finishDeviceUnlock();
}

void GDARootViewController::passcodeViewControllerDidComplete(const Id &controller, bool) {
    if (passcodeController_ && controller == Id(passcodeController_)) finishDeviceUnlock();
}

void GDARootViewController::finishDeviceUnlock() {
    _removePasscodeController();
    GDALogoManager::sharedInstance()->showLogo();
    platform::dispatch::Queue::global()->async([] {
        logger().info("unlocked, exiting...");
        GDAPairedDeviceRegistry::shared().exitProcess(0);
    });
}

Id GDARootViewController::actionController() {
    auto self = selfOf(this);
    auto image = [&](const char *compact, const char *regular) {
        return ui::UIImage::imageNamed(isCompact_ ? compact : regular);
    };
    auto reset = ui::KUICActionItem::actionItemWithImageTitleTargetAction(
        image("pressel-reset-compact", "pressel-reset-regular"), GDALocalizedString("RESET_OKAY"), self, "_resetConfirm:");
    reset->setTag(kGDAResetItemTag);
    reset->setItemType(2);
    auto cancel = ui::KUICActionItem::actionItemWithImageTitleTargetAction(
        image("pressel-cancel-compact", "pressel-cancel-regular"), GDALocalizedString("RESET_CANCEL"), self, "_resetCancel:");
    cancel->setTag(kGDACancelItemTag);
    cancel->setItemType(1);
    auto group = ui::KUICActionGroup::actionGroupWithActionItemsActionStyle(ui::arrayOf({Id(reset), Id(cancel)}), 2);

    const ui::CGFloat width = view()->bounds().size.width;
    auto header = make<ui::UIView>(ui::UIView::runtimeClass(), "initWithFrame:"_sel, ui::CGRectZero);
    header->setBackgroundColor(ui::UIColor::clearColor());
    auto label = [&](const std::string &text, std::shared_ptr<ui::UIFont> font) {
        auto l = make<ui::UILabel>(ui::UILabel::runtimeClass(), "initWithFrame:"_sel, ui::CGRectZero);
        l->setText(text);
        if (font) l->setFont(std::move(font));
        l->setTextAlignment(ui::QFTextAlignmentCenter);
        l->setTextColor(ui::UIColor::whiteColor());
        l->setBackgroundColor(ui::UIColor::clearColor());
        l->setNumberOfLines(0);
        ui::CGSize size = l->sizeThatFits({width - 8, 1e9});
        l->setFrame({{(width - size.width) / 2, 0}, size});
        header->addSubview(l);
        return l;
    };
    auto title = label(GDALocalizedString("RESET_TITLE"), nullptr);
    auto message = label(GDALocalizedString("RESET_MESSAGE"), ui::UIFont::preferredFontForTextStyle(ui::UIFontTextStyleCaption2));
    ui::CGRect m = message->frame();
    m.origin.y = title->frame().origin.y + title->frame().size.height;
    message->setFrame(m);
    header->setFrame({{0, 0}, {m.origin.x + m.size.width, m.origin.y + m.size.height}});
    group->setHeaderView(header);

    auto controller = make<ui::KUICActionController>(ui::KUICActionController::runtimeClass(), "initWithActionGroup:"_sel, group);
    if (controller) controller->setDelegate(self);
    return controller;
}

void GDARootViewController::actionControllerWillSelectActionItem(const Id &, const Id &item) {
    auto chosen = platform::runtime::cast<ui::KUICActionItem>(item);
    if (!chosen) return;
    if (chosen->tag() == kGDAResetItemTag) {
        _removePasscodeController();
        GDALogoManager::sharedInstance()->showLogo();
    }
    chosen->perform();
}

void GDARootViewController::_resetCancel(const Id &) {
    if (passcodeController_) passcodeController_->reset();
}

void GDARootViewController::_resetConfirm(const Id &) {
    resetPending_ = true;
    _unpairDevice(GDAPairedDeviceRegistry::shared().getActivePairedDevice());
}

void GDARootViewController::_unpairDevice(const std::shared_ptr<TRDevice> &device) {
    const uint64_t attempt = ++attempt_;
    std::weak_ptr<GDARootViewController> weak = selfOf(this);
    GDAPairedDeviceRegistry::shared().unpairWithDeviceShouldObliterateOperationHasBegun(
        device, true, [weak, device, attempt](const std::optional<platform::Error> &error) {
            platform::dispatch::Queue::main()->async([weak, device, attempt, error] {
                if (auto self = weak.lock()) self->begun(device, attempt, error);
            });
        });
    // The registry may never call back; the reset must not hang under the logo.
    platform::dispatch::Queue::main()->after(seconds(kGDAResetBegunTimeoutSeconds), [weak, device, attempt] {
        if (auto self = weak.lock())
            self->begun(device, attempt,
                        platform::Error::make("com.ovrin.Gatedeck", 60, "the unpair did not begin in time"));
    });
}

void GDARootViewController::begun(const std::shared_ptr<TRDevice> &device, uint64_t attempt,
                                  const std::optional<platform::Error> &error) {
    // Only the first answer of the current attempt counts.
    if (attempt != attempt_ || !resetPending_) return;
    ++attempt_;
    if (!error) {
        logger().info("~~~~~~ Unpairing/obliteration has begun");
        return;
    }
    if (device) {
        logger().error("~~~~~~ '%@' while unpairing/obliterating with device, retrying without device", error->description());
        _unpairDevice(nullptr);
        return;
    }
    logger().error("~~~~~~ '%@' while obliterating without device", error->description());
    _showResetFailureMessage();
}

void GDARootViewController::_showResetFailureMessage() {
    resetPending_ = false;
    GDALogoManager::sharedInstance()->hideLogo();
    failureLabel_ = make<ui::UILabel>(ui::UILabel::runtimeClass(), "initWithFrame:"_sel, contentView_->frame());
    failureLabel_->setText(GDALocalizedString("RESET_FAILED_MESSAGE"));
    failureLabel_->setTextAlignment(ui::QFTextAlignmentCenter);
    failureLabel_->setNumberOfLines(0);
    failureLabel_->setTextColor(ui::UIColor::systemOrangeColor());
    contentView_->addSubview(failureLabel_);
    std::weak_ptr<GDARootViewController> weak = selfOf(this);
    auto label = failureLabel_;
    ui::UIView::animateWithDurationDelayOptionsAnimationsCompletion(
        kGDAResetFailureFadeSeconds, kGDAResetFailureLabelSeconds, 0, [label] { label->setAlpha(0); },
        [weak, label](bool) {
            label->removeFromSuperview();
            auto self = weak.lock();
            if (!self) return;
            if (self->failureLabel_ == label) self->failureLabel_.reset();
            self->_createAndShowPasscodeControllerIfNecessary();
        });
}

}  // namespace sys
