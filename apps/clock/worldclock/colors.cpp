/*
 * Each colour sits behind a heap pointer that is not freed, so it stays valid for code that still
 * runs during static destruction.
 */
#include "apps/clock/worldclock/colors.h"

#include <mutex>

namespace apps {

using namespace platform::ui;

std::shared_ptr<UIColor> worldClockBackgroundColor() {
    static const auto *c = new std::shared_ptr<UIColor>(UIColor::blackColor());
    return *c;
}

std::shared_ptr<UIColor> worldClockPrimaryColor() {
    static std::once_flag once;
    static std::shared_ptr<UIColor> *c;
    std::call_once(once, [] {
        auto app = KUICApplication::sharedKUICApplication();
        // With no shared application at the first call, system orange is taken and kept.
        c = new std::shared_ptr<UIColor>(app ? app->primaryApplicationColor() : UIColor::systemOrangeColor());
    });
    return *c;
}

std::shared_ptr<UIColor> worldClockSecondaryTextColor() {
    static const auto *c = new std::shared_ptr<UIColor>(UIColor::whiteColor());
    return *c;
}

}  // namespace apps
