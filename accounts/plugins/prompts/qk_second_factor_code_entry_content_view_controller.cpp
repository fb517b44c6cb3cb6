#include "accounts/plugins/prompts/qk_second_factor_code_entry_content_view_controller.h"

#include <cmath>
#include <mutex>

#include "accounts/plugins/prompts/qk_prompt_root_view.h"
#include "platform/authkit/login_code.h"
#include "platform/bundle/bundle.h"
#include "platform/extensions/extension_context.h"
#include "platform/log/log.h"
#include "platform/runtime/boxes.h"
#include "platform/runtime/protocol_registration.h"
#include "platform/shell/remote_alert.h"
#include "platform/ui/graphics.h"
#include "platform/ui/layer.h"

namespace accounts {

using namespace platform::runtime::literals;
using platform::runtime::Id;
using platform::runtime::Requirement;
using platform::runtime::send;
using platform::runtime::sendSuper;
using pui::CGFloat;

namespace {

const platform::log::Handle &logger() {
    static const auto *h = new platform::log::Handle("com.ovrin.accounts", "prompts");
    return *h;
}

constexpr CGFloat kCodeBaselineBelowHeader = 50;
constexpr CGFloat kCodeBottomBelowBaseline = -32;
// The header's last baseline sits this far above its bottom (its own layout).
constexpr CGFloat kHeaderLastBaselineAboveBottom = 24;

CGFloat body(CGFloat points) {
    return pui::UIFontMetrics::metricsForTextStyle(pui::UIFontTextStyleBody).scaledValueForValue(points);
}

std::shared_ptr<pui::UILayoutConstraint> pin(const Id &item1, int64_t attribute1, const Id &item2, int64_t attribute2,
                                            CGFloat constant) {
    return pui::UILayoutConstraint::constraintWithItemAttributeRelatedByToItemAttributeMultiplierConstant(
        item1, attribute1, 0, item2, attribute2, 1, constant);
}

struct ServiceName {
    std::mutex mutex;
    std::string name = platform::authkit::kAKLoginCodeServiceName;
};
ServiceName &serviceName() {
    static auto *s = new ServiceName();
    return *s;
}

}  // namespace

std::string promptLocalizedString(const platform::runtime::Class *cls, const std::string &key) {
    auto bundle = platform::bundle::Bundle::bundleForClass(cls);
    if (!bundle && !pui::mainBundlePath().empty()) bundle = platform::bundle::Bundle::bundleWithPath(pui::mainBundlePath());
    return bundle ? bundle->localizedStringForKeyValueTable(key, "", "Localizable") : std::string();
}

PLATFORM_RUNTIME_PROTOCOL(kQKSecondFactorCodeEntryProtocol) {
    p.instanceMethod("jiggleAView", Requirement::Required);
    p.instanceMethod("clearSecondFactorEntry", Requirement::Required);
    p.instanceMethod("setPasscodeFieldDisabled:", Requirement::Required);
}

PLATFORM_RUNTIME_REGISTER(QKSecondFactorCodeEntryContentViewController) {
    c.conformsTo(kQKSecondFactorCodeEntryProtocol);
    c.method<&QKSecondFactorCodeEntryContentViewController::loadView>("loadView");
    c.method<&QKSecondFactorCodeEntryContentViewController::viewDidAppear>("viewDidAppear:");
    c.method<&QKSecondFactorCodeEntryContentViewController::updateViewConstraints>("updateViewConstraints");
    c.method<&QKSecondFactorCodeEntryContentViewController::_updateFontContstraints>("_updateFontContstraints:");
    c.method<&QKSecondFactorCodeEntryContentViewController::_configureTitleHeaderView>("_configureTitleHeaderView");
    c.method<&QKSecondFactorCodeEntryContentViewController::_configureCodeGenView>("_configureCodeGenView");
    c.property<&QKSecondFactorCodeEntryContentViewController::reason,
               &QKSecondFactorCodeEntryContentViewController::setReason>("reason");
    c.property<&QKSecondFactorCodeEntryContentViewController::generatedCode>("generatedCode");
    c.method<&QKSecondFactorCodeEntryContentViewController::jiggleAView>("jiggleAView");
    c.method<&QKSecondFactorCodeEntryContentViewController::clearSecondFactorEntry>("clearSecondFactorEntry");
    c.method<&QKSecondFactorCodeEntryContentViewController::setPasscodeFieldDisabled>("setPasscodeFieldDisabled:");
}

QKSecondFactorCodeEntryContentViewController::~QKSecondFactorCodeEntryContentViewController() {
    pui::QFNotificationCenter::defaultCenter()->removeObserverOwner(this);
}

void QKSecondFactorCodeEntryContentViewController::loadView() {
    // The root lays its views out from the constraints made below.
    setView(pui::make<QKPromptRootView>(QKPromptRootView::runtimeClass(), "initWithFrame:"_sel, pui::CGRectZero));
    if (auto request = platform::extensions::currentExtensionContext(); request && !request->inputItems().empty())
        context_ = platform::authkit::AKPromptContextFromExtensionItem(request->inputItems().front());
    view()->setTranslatesAutoresizingMaskIntoConstraints(false);
    send<void>(selfOf(this), "_configureTitleHeaderView"_sel);
    send<void>(selfOf(this), "_configureCodeGenView"_sel);
    pui::QFNotificationCenter::defaultCenter()->addObserverSelectorNameObject(
        selfOf(this), "_updateFontContstraints:", pui::UIContentSizeCategoryDidChangeNotification, nullptr);
    const pui::CGSize fits = send<pui::CGSize(pui::CGSize)>(Id(view()), "systemLayoutSizeFittingSize:"_sel,
                                                            pui::UILayoutFittingExpandedSize);
    setPreferredContentSize({kPromptWidth, fits.height});
}

void QKSecondFactorCodeEntryContentViewController::_configureTitleHeaderView() {
    header_ = pui::make<QKBasicLoginContentViewController>(QKBasicLoginContentViewController::runtimeClass(), "init"_sel);
    auto container = header_->contentContainerView();
    const auto *cls = QKSecondFactorCodeEntryContentViewController::runtimeClass();
    container->setTitleText(promptLocalizedString(cls, "VERIFICATION_HEADER"));
    container->setMessageText(context_ && context_->message() ? *context_->message()
                                                              : promptLocalizedString(cls, "ENTER_VERIFICATION_CODE"));
    addChildViewController(header_);
    container->setTranslatesAutoresizingMaskIntoConstraints(false);
    view()->addSubview(container);
}

void QKSecondFactorCodeEntryContentViewController::_configureCodeGenView() {
    codeView_ = pui::make<QKCodeEntryView>(QKCodeEntryView::runtimeClass(), "initWithFrame:"_sel, pui::CGRectZero);
    view()->addSubview(codeView_);
}

void QKSecondFactorCodeEntryContentViewController::viewDidAppear(bool animated) {
    sendSuper<void(bool)>(pui::UIViewController::runtimeClass(), this, "viewDidAppear:"_sel, animated);
    if (codeView_) send<bool>(Id(codeView_), "becomeFirstResponder"_sel);
}

void QKSecondFactorCodeEntryContentViewController::markConstraintsForUpdate() {
    if (auto root = platform::runtime::cast<QKPromptRootView>(Id(view()))) root->setNeedsUpdateConstraints();
}

void QKSecondFactorCodeEntryContentViewController::updateViewConstraints() {
    if (!header_ || !codeView_) {
        for (auto &c : active_) c->setActive(false);
        active_.clear();
        codeTop_ = codeBottom_ = nullptr;
        return;
    }
    const auto digitFont = QKCodeEntryView::generatorFieldFont();
    // The first line of the message measured with the digit font: its
    // baseline lies an ascender below its top.
    const CGFloat baselineOffset = digitFont->ascender();
    const CGFloat headerLastBaseline = -pui::roundToMainScreenPixels(body(kHeaderLastBaselineAboveBottom));
    const CGFloat top = headerLastBaseline + std::ceil(body(kCodeBaselineBelowHeader) - baselineOffset);
    const CGFloat bottom = std::ceil(body(kCodeBottomBelowBaseline) - digitFont->descender());
    // The header and the field stay: only their distances follow the text size.
    if (codeTop_ && codeBottom_) {
        if (codeTop_->constant() != top) codeTop_->setConstant(top);
        if (codeBottom_->constant() != bottom) codeBottom_->setConstant(bottom);
        return;
    }
    Id root = view();
    auto header = header_->contentContainerView();
    codeTop_ = pin(codeView_, pui::UILayoutAttributeTop, header, pui::UILayoutAttributeBottom, top);
    codeBottom_ = pin(codeView_, pui::UILayoutAttributeBottom, root, pui::UILayoutAttributeBottom, bottom);
    active_ = {pin(header, pui::UILayoutAttributeCenterX, root, pui::UILayoutAttributeCenterX, 0),
               pin(header, pui::UILayoutAttributeTop, root, pui::UILayoutAttributeTop, 0),
               pin(codeView_, pui::UILayoutAttributeCenterX, root, pui::UILayoutAttributeCenterX, 0), codeTop_, codeBottom_};
    for (auto &c : active_) c->setActive(true);
}

void QKSecondFactorCodeEntryContentViewController::_updateFontContstraints(const Id &) { markConstraintsForUpdate(); }

std::string QKSecondFactorCodeEntryContentViewController::reason() {
    return header_ ? header_->contentContainerView()->messageText() : std::string();
}

void QKSecondFactorCodeEntryContentViewController::setReason(const std::string &reason) {
    if (!header_) return;
    header_->contentContainerView()->setMessageText(reason);
    markConstraintsForUpdate();
}

void QKSecondFactorCodeEntryContentViewController::jiggleAView() {
    if (!codeView_) return;
    auto shake = pui::CASpringAnimation::animationWithKeyPath("transform");
    shake->setValueFunction(pui::kCAValueFunctionTranslateX);
    shake->setFromValue(std::make_shared<platform::runtime::QFNumber>(30.0));
    shake->setToValue(std::make_shared<platform::runtime::QFNumber>(0.0));
    shake->setMass(1.2);
    shake->setStiffness(1200);
    shake->setDamping(12);
    shake->setInitialVelocity(0);
    shake->setDuration(1.4);
    shake->setFillMode(pui::kCAFillModeBackwards);
    shake->setTimingFunctionWithControlPoints(0.0498f, 0.002f, 0.6638f, 1.0f);
    shake->setDelegate(selfOf(this));
    codeView_->layer()->addAnimationForKey(shake, kShakeAnimationKey);
}

void QKSecondFactorCodeEntryContentViewController::clearSecondFactorEntry() {
    logger().notice("Clearing Second Factor Entry Field");
    if (codeView_) codeView_->setStringValue("");
}

void QKSecondFactorCodeEntryContentViewController::setPasscodeFieldDisabled(bool disabled) {
    if (!codeView_) return;
    codeView_->setPasscodeFieldDisabled(disabled);
    if (disabled) send<bool>(Id(codeView_), "resignFirstResponder"_sel);
    else send<bool>(Id(codeView_), "becomeFirstResponder"_sel);
}

// ---- the remote alert's controller ----

PLATFORM_RUNTIME_REGISTER(QKRemoteSecondFactorEntryContentViewController) {
    c.conformsTo(platform::shell::kWHLSRemoteAlertContentServiceProtocol);
    c.classMethod<&QKRemoteSecondFactorEntryContentViewController::_remoteViewControllerInterface>(
        "_remoteViewControllerInterface");
    c.classMethod<&QKRemoteSecondFactorEntryContentViewController::_exportedInterface>("_exportedInterface");
    c.method<&QKRemoteSecondFactorEntryContentViewController::getPreferredContentSizeWithReplyBlock>(
        "getPreferredContentSizeWithReplyBlock:");
    c.method<&QKRemoteSecondFactorEntryContentViewController::loadView>("loadView");
    c.method<&QKRemoteSecondFactorEntryContentViewController::viewDidLoad>("viewDidLoad");
    c.method<&QKRemoteSecondFactorEntryContentViewController::viewDidLayoutSubviews>("viewDidLayoutSubviews");
    c.method<&QKRemoteSecondFactorEntryContentViewController::_invalidatePreferredContentSize>(
        "_invalidatePreferredContentSize");
    c.method<&QKRemoteSecondFactorEntryContentViewController::_didEnterNewCode>("_didEnterNewCode:");
}

QKRemoteSecondFactorEntryContentViewController::~QKRemoteSecondFactorEntryContentViewController() {
    pui::QFNotificationCenter::defaultCenter()->removeObserverOwner(this);
}

std::string QKRemoteSecondFactorEntryContentViewController::_remoteViewControllerInterface() {
    return platform::shell::kWHLSRemoteAlertContentHostProtocol;
}

std::string QKRemoteSecondFactorEntryContentViewController::_exportedInterface() {
    return platform::shell::kWHLSRemoteAlertContentServiceProtocol;
}

void QKRemoteSecondFactorEntryContentViewController::getPreferredContentSizeWithReplyBlock(
    std::function<void(double, double)> reply) {
    platform::shell::replyWithPreferredContentSize(*this, std::move(reply));
}

void QKRemoteSecondFactorEntryContentViewController::loadView() {
    sendSuper<void()>(QKSecondFactorCodeEntryContentViewController::runtimeClass(), this, "loadView"_sel);
    view()->setTranslatesAutoresizingMaskIntoConstraints(true);
    const pui::CGSize fits = send<pui::CGSize(pui::CGSize)>(Id(view()), "systemLayoutSizeFittingSize:"_sel,
                                                            pui::UILayoutFittingExpandedSize);
    setPreferredContentSize({kPromptWidth, fits.height});
    pui::QFNotificationCenter::defaultCenter()->addObserverSelectorNameObject(selfOf(this), "_didEnterNewCode:",
                                                                             kDidEnterCodeNotification, nullptr);
}

void QKRemoteSecondFactorEntryContentViewController::viewDidLoad() {
    sendSuper<void()>(QKSecondFactorCodeEntryContentViewController::runtimeClass(), this, "viewDidLoad"_sel);
    send<void>(selfOf(this), "_invalidatePreferredContentSize"_sel);
}

void QKRemoteSecondFactorEntryContentViewController::viewDidLayoutSubviews() {
    sendSuper<void()>(QKSecondFactorCodeEntryContentViewController::runtimeClass(), this, "viewDidLayoutSubviews"_sel);
    send<void>(selfOf(this), "_invalidatePreferredContentSize"_sel);
}

void QKRemoteSecondFactorEntryContentViewController::_invalidatePreferredContentSize() {
    platform::shell::sendPreferredContentSizeToHost(*this);
}

void QKRemoteSecondFactorEntryContentViewController::_didEnterNewCode(const Id &) {
    // The code itself never goes to the log.
    logger().notice("A login code was entered; passing it on");
    const std::string code = generatedCode();
    if (!code.empty()) {
        platform::Error error;
        if (!platform::authkit::AKSetLoginCode(code, &error, loginCodeServiceName()))
            logger().error("Could not hand the login code over: %@", error);
    }
    platform::authkit::AKPostLoginCodeEntered();
}

void QKRemoteSecondFactorEntryContentViewController::setLoginCodeServiceName(std::string name) {
    std::lock_guard lock(serviceName().mutex);
    serviceName().name = std::move(name);
}

std::string QKRemoteSecondFactorEntryContentViewController::loginCodeServiceName() {
    std::lock_guard lock(serviceName().mutex);
    return serviceName().name;
}

}  // namespace accounts
