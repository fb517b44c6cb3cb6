#include "companion/setup/app/setup_utilities.h"

#include <mutex>

#include "companion/setup/app/setup_defaults.h"
#include "companion/setup/app/setup_log.h"
#include "platform/prefs/prefs.h"
#include "platform/setuplink/setup_link_functions.h"

namespace companion {

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;

WelkoPreferencesController &WelkoPreferencesController::welkoPreferences() {
    static WelkoPreferencesController shared;  // main thread only
    return shared;
}

Value WelkoPreferencesController::objectForKey(std::string_view key) const {
    auto it = preferences_.find(std::string(key));
    return it != preferences_.end() ? it->second : KWUserDefaultValue(key);
}

bool WelkoPreferencesController::boolForKey(std::string_view key) const {
    Value v = objectForKey(key);
    if (v.isBool()) return v.boolValue();
    if (v.isNumber()) return v.intValue() != 0;
    return false;
}

Value WelkoPreferencesController::dictionaryForKey(std::string_view key) const {
    Value v = objectForKey(key);
    return v.isDictionary() ? v : Value();
}

void WelkoPreferencesController::setObjectForKey(Value value, std::string_view key) { preferences_[std::string(key)] = std::move(value); }
void WelkoPreferencesController::setBoolForKey(bool value, std::string_view key) { preferences_[std::string(key)] = Value(int64_t(value)); }
void WelkoPreferencesController::removeObjectForKey(std::string_view key) { preferences_.erase(std::string(key)); }
void WelkoPreferencesController::reset() { preferences_.clear(); }

void WelkoPreferencesController::persist() const {
    for (const auto &[key, value] : preferences_) KWSetUserDefault(key, value);
}

Value _welko_dictionaryForKey(const Value &d, std::string_view key) {
    const Value *v = d.isDictionary() ? d.get(key) : nullptr;
    return v && v->isDictionary() ? *v : Value();
}
Value _welko_arrayForKey(const Value &d, std::string_view key) {
    const Value *v = d.isDictionary() ? d.get(key) : nullptr;
    return v && v->isArray() ? *v : Value();
}
Value _welko_stringForKey(const Value &d, std::string_view key) {
    const Value *v = d.isDictionary() ? d.get(key) : nullptr;
    return v && v->isString() ? *v : Value();
}

PLATFORM_RUNTIME_REGISTER(WelkoNavigationController) {
    c.method<&WelkoNavigationController::popViewControllerAnimated>("popViewControllerAnimated:");
    c.method<&WelkoNavigationController::supportedInterfaceOrientations>("supportedInterfaceOrientations");
}

Id WelkoNavigationController::popViewControllerAnimated(bool animated) {
    Id popped = runtime::sendSuper<Id(bool)>(UINavigationController::runtimeClass(), this, "popViewControllerAnimated:"_sel,
                                            animated);
    if (auto d = welkoNavDelegate(); d && runtime::respondsToSelector(d, "popViewController:"_sel))
        runtime::send<void(Id)>(d, "popViewController:"_sel, popped);
    return popped;
}

bool KWInternalUIEnabled() {
    const bool set = KWUserDefaultBool("KWEnableInternalUI");
    KWSetupLog("KWEnableInternalUI: %s", set ? "YES" : "NO");
    return setuplink::KWIsInternalInstall() && set;
}

std::shared_ptr<UIFont> KWBoldSystemFont() { return UIFont::boldSystemFontOfSize(KWVariant(16.5f, 15)); }
std::shared_ptr<UIFont> KWFontForLanguage(const std::string &, CGFloat size) { return UIFont::systemFontOfSize(size); }
std::shared_ptr<UIColor> KWClearColor() { return UIColor::clearColor(); }
std::shared_ptr<UIColor> KWWhiteColor() { return UIColor::whiteColor(); }

std::shared_ptr<UIImage> KWImageWithColor(const std::shared_ptr<UIColor> &color) {
    UIGraphicsBeginImageContextWithOptions(CGSizeMake(1, 1), false, 0);
    color->setFill();
    UIRectFill(CGRectMake(0, 0, 1, 1));
    auto image = UIGraphicsGetImageFromCurrentImageContext();
    UIGraphicsEndImageContext();
    return image;
}

std::shared_ptr<UIImage> KWNavigationBarBackgroundImage() { return KWImageWithColor(UIColor::colorWithWhiteAlpha(1, 0)); }

std::shared_ptr<UIColor> KWMaterialKeyColor() {
    // One key colour per enclosure material.
    switch (setuplink::KWTrestloZidizAttributeController::sharedController()->material()) {
        case 2: return UIColor::colorWithRedGreenBlueAlpha(0.82f, 0.71f, 0.55f, 1);
        case 3: return UIColor::colorWithRedGreenBlueAlpha(0.91f, 0.78f, 0.42f, 1);
        default: return UIColor::colorWithRedGreenBlueAlpha(0.35f, 0.78f, 0.98f, 1);
    }
}

namespace {
bool editionThree() { return setuplink::KWTrestloZidizAttributeController::sharedController()->edition() == 3; }
}  // namespace

std::shared_ptr<UIColor> KWEditionOrangeColor() { return editionThree() ? KWMaterialKeyColor() : UIColor::systemOrangeColor(); }
std::shared_ptr<UIColor> KWEditionWhiteColor() { return editionThree() ? KWMaterialKeyColor() : UIColor::whiteColor(); }
std::shared_ptr<UIColor> KWEditionButtonColor() { return editionThree() ? UIColor::whiteColor() : KWEditionOrangeColor(); }
std::shared_ptr<UIColor> KWEditionGrayColor() { return editionThree() ? UIColor::systemGrayColor() : KWMaterialKeyColor(); }

int64_t KWDeviceVariant() {
    static const int64_t variant = deviceVariant();
    return variant;
}

bool KWShouldSkipSyncTrap() {
    static const bool skip = KWUserDefaultBool("SkipSyncTrap");
    KWSetupLog(skip ? "Skip SyncTrap" : "SyncTrap Mode");
    return skip;
}

bool KWShouldTestGuidedTour() {
    static const bool test = KWUserDefaultBool("TestGuidedTour");
    return test;
}

}  // namespace companion
