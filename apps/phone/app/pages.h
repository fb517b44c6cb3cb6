#pragma once
// The Favorites and Contacts pages: the contacts UI's lists with the app's
// titles, the phone activity's tab type on each appearance and, for
// Contacts, a chosen contact's card pushed and made the current activity.

#include "platform/contacts/contacts_ui.h"
#include "platform/ui/ui.h"

namespace apps {

using namespace platform::ui;

class TPHFavoritesListViewController : public platform::contacts::TCABFavoritesListViewController {
  public:
    PLATFORM_RUNTIME_CLASS(TPHFavoritesListViewController, platform::contacts::TCABFavoritesListViewController)
    Id initWithContactStore(const std::shared_ptr<platform::contacts::CNContactStore> &store);
    void viewDidAppear(bool animated);
};

class TPHContactListViewController : public platform::contacts::TCABContactListViewController,
                                     public platform::contacts::TCABContactListViewControllerDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(TPHContactListViewController, platform::contacts::TCABContactListViewController)
    Id initWithDataSource(const std::shared_ptr<platform::contacts::TCABContactStoreDataSource> &dataSource);
    ~TPHContactListViewController() override;
    void viewDidAppear(bool animated);
    void contactListViewControllerDidSelectContact(
        const std::shared_ptr<platform::contacts::TCABContactListViewController> &list,
        const std::shared_ptr<platform::contacts::CNContact> &contact) override;
};

}  // namespace apps
