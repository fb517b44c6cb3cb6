#include "apps/phone/app/pages.h"

#include "apps/phone/app/phone_app.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::runtime::sendSuper;

namespace {

void syncActivity(UIViewController *page) {
    if (auto app = TPHApplication::sharedApp())
        app->syncActivityForViewControllerContactUserActivity(page->shared_from_this(), platform::Value());
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(TPHFavoritesListViewController) {
    c.method<&TPHFavoritesListViewController::viewDidAppear>("viewDidAppear:");
}

void TPHFavoritesListViewController::viewDidAppear(bool animated) {
    sendSuper<void(bool)>(UIViewController::runtimeClass(), this, "viewDidAppear:"_sel, animated);
    syncActivity(this);
}

PLATFORM_RUNTIME_REGISTER(TPHContactListViewController) {
    c.method<&TPHContactListViewController::viewDidAppear>("viewDidAppear:");
}

void TPHContactListViewController::viewDidAppear(bool animated) {
    sendSuper<void(bool)>(UIViewController::runtimeClass(), this, "viewDidAppear:"_sel, animated);
    syncActivity(this);
}

}  // namespace apps
