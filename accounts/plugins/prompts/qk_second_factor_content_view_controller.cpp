#include "accounts/plugins/prompts/qk_second_factor_content_view_controller.h"

#include <cmath>

#include "accounts/plugins/prompts/qk_prompt_root_view.h"
#include "accounts/plugins/prompts/qk_second_factor_code_entry_content_view_controller.h"
#include "platform/authkit/ui_library.h"
#include "platform/base/format.h"
#include "platform/extensions/extension_context.h"
#include "platform/log/log.h"
#include "platform/ui/application.h"
#include "platform/ui/graphics.h"

namespace accounts {

using namespace platform::runtime::literals;
using platform::runtime::Id;
using platform::runtime::send;
using platform::runtime::sendSuper;
using pui::CGFloat;
using RemoteBase = platform::shell::WHLSRemoteAlertContentViewController;

namespace {

const platform::log::Handle &logger() {
    static const auto *h = new platform::log::Handle("com.ovrin.accounts", "prompts");
    return *h;
}

constexpr CGFloat kCodeBaselineBelowHeader = 50;
constexpr CGFloat kCodeBaselineAboveBottom = -32;
constexpr CGFloat kMapTopBelowHeaderBaseline = 24;
// The header's last baseline sits this far above its bottom (its own layout).
constexpr CGFloat kHeaderLastBaselineAboveBottom = 24;

std::shared_ptr<pui::UILayoutConstraint> pin(const Id &item1, int64_t attribute1, const Id &item2, int64_t attribute2,
                                            CGFloat constant) {
    return pui::UILayoutConstraint::constraintWithItemAttributeRelatedByToItemAttributeMultiplierConstant(
        item1, attribute1, 0, item2, attribute2, 1, constant);
}

// The header's last baseline, as an offset from its bottom.
CGFloat headerLastBaselineFromBottom() {
    return -pui::roundToMainScreenPixels(
        pui::UIFontMetrics::metricsForTextStyle(pui::UIFontTextStyleBody).scaledValueForValue(kHeaderLastBaselineAboveBottom));
}

std::shared_ptr<platform::authkit::AKSecondFactorPromptContext> requestContext() {
    auto request = platform::extensions::currentExtensionContext();
    if (!request || request->inputItems().empty()) return nullptr;
    return platform::authkit::AKPromptContextFromExtensionItem(request->inputItems().front());
}

std::shared_ptr<pui::UIView> newRootView() {
    return pui::make<QKPromptRootView>(QKPromptRootView::runtimeClass(), "initWithFrame:"_sel, pui::CGRectZero);
}

pui::CGSize fitting(const std::shared_ptr<pui::UIView> &view, pui::CGSize target) {
    return send<pui::CGSize(pui::CGSize)>(Id(view), "systemLayoutSizeFittingSize:"_sel, target);
}

}  // namespace

platform::runtime::Class *loginHeaderControllerClass() {
    static platform::runtime::Class *const cls = [] {
        platform::runtime::Class *found = platform::authkit::AKUILibraryClassNamed("QKBasicLoginContentViewController");
        return found ? found : QKBasicLoginContentViewController::runtimeClass();
    }();
    return cls;
}

std::shared_ptr<QKBasicLoginContentViewController> makeLoginHeaderController() {
    // Never a send to nothing: a class that is not the header's kind gives way to the linked one.
    if (auto header = platform::runtime::cast<QKBasicLoginContentViewController>(
            Id(pui::make<pui::UIViewController>(loginHeaderControllerClass(), "init"_sel))))
        return header;
    return pui::make<QKBasicLoginContentViewController>(QKBasicLoginContentViewController::runtimeClass(), "init"_sel);
}

// ---- code display ----

PLATFORM_RUNTIME_REGISTER(QKSecondFactorContentViewController) {
    c.classMethod<&QKSecondFactorContentViewController::initialize>("initialize");
    c.method<&QKSecondFactorContentViewController::loadView>("loadView");
    c.method<&QKSecondFactorContentViewController::_configureTitleHeaderView>("_configureTitleHeaderView");
    c.method<&QKSecondFactorContentViewController::_configureCodeGenView>("_configureCodeGenView");
}

void QKSecondFactorContentViewController::initialize() {
    platform::authkit::AKLoadUILibrary();
    platform::authkit::AKUILibraryClassNamed(platform::authkit::kAKInAppContextClassName);
}

void QKSecondFactorContentViewController::loadView() {
    initialize();
    context_ = requestContext();
    setView(newRootView());
    send<void>(selfOf(this), "_configureTitleHeaderView"_sel);
    send<void>(selfOf(this), "_configureCodeGenView"_sel);
    const pui::CGSize fits = fitting(view(), pui::UILayoutFittingExpandedSize);
    setPreferredContentSize({kPromptWidth, fits.height});
}

void QKSecondFactorContentViewController::_configureTitleHeaderView() {
    header_ = makeLoginHeaderController();
    auto container = header_->contentContainerView();
    container->setTitleText(context_ ? context_->message().value_or("") : "");
    container->setMessageText(context_ ? context_->interpolatedReason().value_or("") : "");
    addChildViewController(header_);
    container->setTranslatesAutoresizingMaskIntoConstraints(false);
    view()->addSubview(container);
    Id root = view();
    pui::UILayoutConstraint::activateConstraints(Id(std::make_shared<platform::runtime::QFArray>(std::vector<Id>{
        pin(container, pui::UILayoutAttributeWidth, root, pui::UILayoutAttributeWidth, 0),
        pin(container, pui::UILayoutAttributeTop, root, pui::UILayoutAttributeTop, 0)})));
}

void QKSecondFactorContentViewController::_configureCodeGenView() {
    const std::string code = context_ && context_->generatedCode() ? *context_->generatedCode() : kNoGeneratedCode;
    codeView_ = pui::make<QKCodeGenerationView>(QKCodeGenerationView::runtimeClass(), "initWithGeneratedCode:"_sel, code);
    view()->addSubview(codeView_);
    auto font = QKCodeGenerationView::_generatorLabelFont();
    auto digitScaled = [&](CGFloat v) { return pui::roundToMainScreenPixels(v * font->pointSize() / 24); };
    Id root = view();
    auto container = header_->contentContainerView();
    // Digits' first baseline R(50) below the header's last one, their last R(32) above the bottom.
    const CGFloat ascent = font->ascender(), descent = font->descender();
    pui::UILayoutConstraint::activateConstraints(Id(std::make_shared<platform::runtime::QFArray>(std::vector<Id>{
        pin(codeView_, pui::UILayoutAttributeCenterX, root, pui::UILayoutAttributeCenterX, 0),
        pin(codeView_, pui::UILayoutAttributeTop, container, pui::UILayoutAttributeBottom,
            headerLastBaselineFromBottom() + digitScaled(kCodeBaselineBelowHeader) - ascent),
        pin(codeView_, pui::UILayoutAttributeBottom, root, pui::UILayoutAttributeBottom,
            digitScaled(kCodeBaselineAboveBottom) - descent)})));
}

// ---- sign-in location ----

PLATFORM_RUNTIME_REGISTER(QKLocationSignInContentViewController) {
    c.classMethod<&QKLocationSignInContentViewController::initialize>("initialize");
    c.method<&QKLocationSignInContentViewController::loadView>("loadView");
    c.method<&QKLocationSignInContentViewController::viewDidDisappear>("viewDidDisappear:");
    c.method<&QKLocationSignInContentViewController::_hasLocationInformation>("_hasLocationInformation");
    c.method<&QKLocationSignInContentViewController::_configureTitleHeaderView>("_configureTitleHeaderView");
    c.method<&QKLocationSignInContentViewController::_configureMapView>("_configureMapView");
    c.method<&QKLocationSignInContentViewController::_snapshotMapLocation>("_snapshotMapLocation");
}

void QKLocationSignInContentViewController::initialize() { QKSecondFactorContentViewController::initialize(); }

bool QKLocationSignInContentViewController::_hasLocationInformation() const {
    return context_ && (context_->latitude() || context_->longitude());
}

std::pair<double, double> QKLocationSignInContentViewController::_deviceLocation() const {
    if (!context_) return {0, 0};
    return {context_->latitude().value_or(0), context_->longitude().value_or(0)};
}

void QKLocationSignInContentViewController::loadView() {
    initialize();
    context_ = requestContext();
    setView(newRootView());
    send<void>(selfOf(this), "_configureTitleHeaderView"_sel);
    if (_hasLocationInformation()) send<void>(selfOf(this), "_configureMapView"_sel);
    const pui::CGSize fits = fitting(view(), pui::UILayoutFittingCompressedSize);
    setPreferredContentSize({kPromptWidth, fits.height});
}

void QKLocationSignInContentViewController::_configureTitleHeaderView() {
    header_ = makeLoginHeaderController();
    auto container = header_->contentContainerView();
    const std::string message = context_ ? context_->message().value_or("") : "";
    const std::string name = context_ ? platform::authkit::AKUsernameFormatter::formattedUsernameFromUsername(
                                            context_->username().value_or(""))
                                      : "";
    container->setTitleText(platform::format("%@\n%@", message, name));
    container->setMessageText(context_ ? context_->interpolatedReason().value_or("") : "");
    addChildViewController(header_);
    container->setTranslatesAutoresizingMaskIntoConstraints(false);
    view()->addSubview(container);
    Id root = view();
    std::vector<Id> constraints{pin(container, pui::UILayoutAttributeWidth, root, pui::UILayoutAttributeWidth, 0),
                                pin(container, pui::UILayoutAttributeTop, root, pui::UILayoutAttributeTop, 0)};
    // Without a picture the prompt is the header: the root ends at its bottom
    // or below, which the compressed fitting height takes exactly.
    if (!_hasLocationInformation())
        constraints.push_back(pui::UILayoutConstraint::constraintWithItemAttributeRelatedByToItemAttributeMultiplierConstant(
            container, pui::UILayoutAttributeBottom, -1, root, pui::UILayoutAttributeBottom, 1, 0));
    pui::UILayoutConstraint::activateConstraints(Id(std::make_shared<platform::runtime::QFArray>(constraints)));
}

void QKLocationSignInContentViewController::_configureMapView() {
    mapView_ = pui::make<pui::UIImageView>(pui::UIImageView::runtimeClass(), "initWithFrame:"_sel, pui::CGRectZero);
    mapView_->setAlpha(0);
    mapView_->setTranslatesAutoresizingMaskIntoConstraints(false);
    view()->addSubview(mapView_);
    spinner_ = pui::make<pui::UIActivityIndicatorView>(pui::UIActivityIndicatorView::runtimeClass(),
                                                       "initWithActivityIndicatorStyle:"_sel, int64_t{0});
    spinner_->setColor(pui::UIColor::colorWithWhiteAlpha(0.5, 1));
    spinner_->setTranslatesAutoresizingMaskIntoConstraints(false);
    view()->addSubview(spinner_);
    Id root = view();
    auto container = header_->contentContainerView();
    const std::map<std::string, std::shared_ptr<pui::UIView>> views{{"_mapView", mapView_}, {"_spinnerView", spinner_}};
    std::vector<Id> constraints;
    for (const char *format : {"|[_mapView]|", "|[_spinnerView]|"})
        for (auto &c : pui::constraintsWithVisualFormat(format, {}, views)) constraints.push_back(c);
    const CGFloat headerBaseline = headerLastBaselineFromBottom();
    constraints.push_back(pin(mapView_, pui::UILayoutAttributeTop, container, pui::UILayoutAttributeBottom,
                              headerBaseline + kMapTopBelowHeaderBaseline));
    constraints.push_back(pin(mapView_, pui::UILayoutAttributeBottom, root, pui::UILayoutAttributeBottom, 0));
    constraints.push_back(pin(mapView_, pui::UILayoutAttributeHeight, nullptr, 0, kMapPictureHeight));
    constraints.push_back(pin(spinner_, pui::UILayoutAttributeTop, container, pui::UILayoutAttributeBottom, headerBaseline));
    constraints.push_back(pin(spinner_, pui::UILayoutAttributeBottom, root, pui::UILayoutAttributeBottom, 0));
    pui::UILayoutConstraint::activateConstraints(Id(std::make_shared<platform::runtime::QFArray>(constraints)));
    spinner_->startAnimating();
    send<void>(selfOf(this), "_snapshotMapLocation"_sel);
}

void QKLocationSignInContentViewController::_snapshotMapLocation() {
    platform::maps::MapSnapshotOptions options;
    options.width = kPromptWidth;
    options.height = kMapPictureHeight;
    options.scale = pui::UIScreen::mainScreen()->scale();
    options.mapType = platform::maps::kMapTypeStandard;
    const auto [latitude, longitude] = _deviceLocation();
    options.region = {latitude, longitude, kMapRegionSpan, kMapRegionSpan};
    snapshotter_ = platform::maps::MapSnapshotter::createWithOptions(options);
    std::weak_ptr<QKLocationSignInContentViewController> weak =
        std::static_pointer_cast<QKLocationSignInContentViewController>(selfOf(this));
    snapshotter_->startWithCompletionHandler([weak](std::shared_ptr<platform::maps::MapSnapshot> snapshot,
                                                    std::optional<platform::Error> error) {
        auto self = weak.lock();
        if (!self) return;
        self->snapshotter_.reset();
        if (!snapshot) {
            logger().error("Unable to snapshot location, error: \"%@\"",
                           error ? error->localizedDescription() : std::string("unknown"));
            return;
        }
        self->mapView_->setImage(pui::UIImage::imageWithSurface(snapshot->surface(), snapshot->scale(), "map"));
        pui::UIView::animateWithDurationAnimationsCompletion(
            0.3,
            [weak] {
                if (auto s = weak.lock()) {
                    s->mapView_->setAlpha(1);
                    if (s->spinner_) s->spinner_->setAlpha(0);
                }
            },
            [weak](bool) {
                auto s = weak.lock();
                if (!s || !s->spinner_) return;
                s->spinner_->stopAnimating();
                s->spinner_->removeFromSuperview();
                s->spinner_.reset();
            });
    });
}

void QKLocationSignInContentViewController::viewDidDisappear(bool animated) {
    sendSuper<void(bool)>(RemoteBase::runtimeClass(), this, "viewDidDisappear:"_sel, animated);
    if (snapshotter_) snapshotter_->cancel();
    snapshotter_.reset();
}

}  // namespace accounts
