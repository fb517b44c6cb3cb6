#pragma once
// The pages other parts of the app fill in; until then each is an empty
// page of its class, which the menu and the URLs find by name.

#include "platform/ui/ui.h"

namespace apps {

using namespace platform::ui;

class TPHFavoritesListViewController : public UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(TPHFavoritesListViewController, UIViewController)
    void viewDidAppear(bool animated);
};

class TPHContactListViewController : public UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(TPHContactListViewController, UIViewController)
    void viewDidAppear(bool animated);
};

}  // namespace apps
