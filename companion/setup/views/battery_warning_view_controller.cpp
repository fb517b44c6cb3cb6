/*
 * Shows a centred text that asks for power and tells its delegate when the battery warning state
 * changes. The flow controller decides whether the screen is needed; the screen itself never reads
 * the battery. The texts are built once, when the view loads, in the language picked on the
 * delegate's language screen if there is one. The notification is observed only between appearing
 * and disappearing, and it leads through connectedToPower to the delegate, which has to move the
 * flow on.
 */
#include "companion/setup/views/battery_warning_view_controller.h"

#include <cmath>

#include "companion/setup/app/setup_log.h"
#include "companion/setup/flow/setup_controller.h"
#include "companion/setup/views/shared_views.h"
#include "platform/bundle/bundle.h"
#include "platform/notify/center.h"

namespace companion {

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;
using runtime::respondsToSelector;
using runtime::send;

namespace {

// The key is also passed as the default value, and it is returned as it is when the bundle can't
// be opened, so a missing text shows up as its key. An empty language means none was picked and
// takes the lookup without a language.
std::string localized(const std::string &key, const std::string &language) {
    auto bundle = bundle::Bundle::bundleWithPath(mainBundlePath());
    if (!bundle) return key;
    if (language.empty()) return bundle->localizedStringForKeyValueTable(key, key, "Localizable");
    return bundle->localizedStringForKeyValueTableLocalization(key, key, "Localizable", language);
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(KWBatteryLevelWarningViewController) {
    c.conformsTo("WelkoController");
    c.classMethod<&KWBatteryLevelWarningViewController::controllerNeedsToRun>("controllerNeedsToRun");
    c.method<&KWBatteryLevelWarningViewController::controllerAllowsNavigatingBack>("controllerAllowsNavigatingBack");
    c.method<&KWBatteryLevelWarningViewController::setDelegate>("setDelegate:");
    c.method<&KWBatteryLevelWarningViewController::viewDidLoad>("viewDidLoad");
    c.method<&KWBatteryLevelWarningViewController::updateLayout>("updateLayout");
    c.method<&KWBatteryLevelWarningViewController::viewWillAppear>("viewWillAppear:");
    c.method<&KWBatteryLevelWarningViewController::viewDidDisappear>("viewDidDisappear:");
    c.method<&KWBatteryLevelWarningViewController::connectedToPower>("connectedToPower");
    c.method<&KWBatteryLevelWarningViewController::removeFromNavHierarchyOf>("removeFromNavHierarchyOf:");
}

bool KWBatteryLevelWarningViewController::controllerNeedsToRun() {
    auto flow = SetupController::currentSetupController();
    // With no setup controller there is nothing to hold back, so the answer is false.
    return flow && flow->needsToBlockForBatteryLevel();
}

void KWBatteryLevelWarningViewController::viewDidLoad() {
    std::string language;
    // The delegate has to be set before the view loads for the picked language to count. Each step
    // is checked by selector, so a delegate without a language screen just leaves the language
    // empty.
    if (delegate_ && respondsToSelector(delegate_, "languageController"_sel)) {
        Id screen = send<Id>(delegate_, "languageController"_sel);
        if (screen && respondsToSelector(screen, "selectedLanguage"_sel)) language = send<std::string>(screen, "selectedLanguage"_sel);
    }
    titleLabel_ = newKWCenteredTextLabelWithTitleText(localized("SETUP_CONNECT_TO_POWER_TITLE", language),
                                                      localized("SETUP_CONNECT_TO_POWER_MESSAGE", language));
    // The label is null when either text is empty, hence the checks here and in updateLayout.
    if (titleLabel_) view()->addSubview(titleLabel_);
    updateLayout();
}

void KWBatteryLevelWarningViewController::updateLayout() {
    if (!titleLabel_) return;
    const CGRect screen = UIScreen::mainScreen()->bounds();
    // Measured at the full screen width, then centred by height and rounded down to a whole point:
    // on a screen 224 high, a text 101 high starts at 61, not 61.5.
    const CGFloat h = titleLabel_->sizeThatFits(CGSizeMake(screen.size.width, 0)).height;
    titleLabel_->setFrame(CGRectMake(0, std::floor((screen.size.height - h) / 2), screen.size.width, h));
}

void KWBatteryLevelWarningViewController::viewWillAppear(bool) {
    KWSetupLog("Add Observer for KWSetupControllerBatteryWarningStateChanged!");
    // A second appearance without a disappearance between them must not add a second observer, or
    // one change would report done twice.
    if (token_) return;
    // The observer's closure holds the controller weakly, so a registration doesn't keep the
    // screen alive.
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    token_ = notify::Center::defaultCenter().addObserver(std::string(KWSetupControllerBatteryWarningStateChanged), nullptr, nullptr,
                                                         [weak](const notify::Notification &) {
                                                             if (auto self = weak.lock())
                                                                 send<void>(self, "connectedToPower"_sel);
                                                         });
}

void KWBatteryLevelWarningViewController::viewDidDisappear(bool) {
    KWSetupLog("Remove Observer for KWSetupControllerBatteryWarningStateChanged!");
    if (token_) notify::Center::defaultCenter().removeObserver(token_);
    // Zero means not observing, so the next appearance registers again.
    token_ = 0;
}

void KWBatteryLevelWarningViewController::connectedToPower() {
    if (delegate_ && respondsToSelector(delegate_, "welkoControllerDone:"_sel))
        send<void(Id)>(delegate_, "welkoControllerDone:"_sel, shared_from_this());
}

void KWBatteryLevelWarningViewController::removeFromNavHierarchyOf(const Id &navigationController) {
    auto nav = runtime::cast<UINavigationController>(navigationController);
    if (!nav) return;
    // Rebuilds the stack without this screen and keeps the others in order. It works wherever the
    // screen sits, not only at the top, and runs without animation.
    std::vector<Id> kept;
    for (auto &vc : nav->stack())
        if (vc.get() != this) kept.push_back(vc);
    nav->setViewControllersAnimated(arrayOf(kept), false);
}

}  // namespace companion
