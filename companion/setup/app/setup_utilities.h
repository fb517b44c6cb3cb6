#pragma once
// What the setup app's screens and flow share: pending setup preferences,
// typed dictionary lookups, the flow's navigation controller, and plain
// functions for switches, fonts, colours and the screen variant.

#include <memory>
#include <string>
#include <string_view>

#include "platform/ui/ui.h"
#include "platform/value/value.h"

namespace companion {

using platform::runtime::Id;

// Pending preferences, written to the app's user defaults only by persist.
class WelkoPreferencesController {
  public:
    static WelkoPreferencesController &welkoPreferences();
    // The pending value, else the stored user default.
    platform::Value objectForKey(std::string_view key) const;
    bool boolForKey(std::string_view key) const;
    platform::Value dictionaryForKey(std::string_view key) const;
    void setObjectForKey(platform::Value value, std::string_view key);
    void setBoolForKey(bool value, std::string_view key);
    void removeObjectForKey(std::string_view key);
    void reset();
    // Writes every pending value; keeps them and does not synchronise.
    void persist() const;

  private:
    platform::Value::Dictionary preferences_;
};

// The value for the key only when it has the kind asked for, else null.
platform::Value _welko_dictionaryForKey(const platform::Value &dictionary, std::string_view key);
platform::Value _welko_arrayForKey(const platform::Value &dictionary, std::string_view key);
platform::Value _welko_stringForKey(const platform::Value &dictionary, std::string_view key);

// The flow's navigation controller: a pop tells welkoNavDelegate
// (popViewController:) with what was popped.
class WelkoNavigationController : public platform::ui::UINavigationController {
  public:
    PLATFORM_RUNTIME_CLASS(WelkoNavigationController, platform::ui::UINavigationController)
    uint64_t supportedInterfaceOrientations() const { return 2; }
    bool _usesTransitionController() const { return false; }
    Id popViewControllerAnimated(bool animated);
    Id welkoNavDelegate() const { return welkoNavDelegate_.lock(); }
    void setWelkoNavDelegate(const Id &d) { welkoNavDelegate_ = d; }

  private:
    std::weak_ptr<platform::runtime::QFObject> welkoNavDelegate_;
};

bool KWInternalUIEnabled();
std::shared_ptr<platform::ui::UIFont> KWBoldSystemFont();
// The font for the language at the size; the system font here for every language.
std::shared_ptr<platform::ui::UIFont> KWFontForLanguage(const std::string &language, platform::ui::CGFloat size);
std::shared_ptr<platform::ui::UIColor> KWClearColor();
std::shared_ptr<platform::ui::UIColor> KWWhiteColor();
std::shared_ptr<platform::ui::UIImage> KWImageWithColor(const std::shared_ptr<platform::ui::UIColor> &color);
std::shared_ptr<platform::ui::UIImage> KWNavigationBarBackgroundImage();
std::shared_ptr<platform::ui::UIColor> KWMaterialKeyColor();
std::shared_ptr<platform::ui::UIColor> KWEditionOrangeColor();
std::shared_ptr<platform::ui::UIColor> KWEditionWhiteColor();
std::shared_ptr<platform::ui::UIColor> KWEditionButtonColor();
std::shared_ptr<platform::ui::UIColor> KWEditionGrayColor();
int64_t KWDeviceVariant();
bool KWShouldSkipSyncTrap();
bool KWShouldTestGuidedTour();
// Picks a value by the screen variant: large, else the other.
inline platform::ui::CGFloat KWVariant(platform::ui::CGFloat large, platform::ui::CGFloat other) {
    return KWDeviceVariant() ? large : other;
}

}  // namespace companion
