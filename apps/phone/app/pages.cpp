/*
 * Each page runs the contacts UI's own initialiser and appearance handling through sendSuper, then
 * adds its title and tells the application it has appeared. The Contacts page is also its own
 * list's delegate. Choosing a contact first hands the contact to the application as the current
 * activity, then fetches it again with the keys a card needs and pushes the card.
 */
#include "apps/phone/app/pages.h"

#include "apps/phone/app/phone_app.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::contacts::CNContact;
using platform::contacts::TCABContactDetailViewController;
using platform::contacts::TCABContactListViewController;
using platform::contacts::TCABContactStoreDataSource;
using platform::contacts::TCABFavoritesListViewController;
using platform::runtime::cast;
using platform::runtime::sendSuper;

namespace {

// With the default null contact the application saves the page's tab type; a dictionary makes it
// save that contact instead. Nothing happens when there is no shared TPHApplication.
void syncActivity(const Id &page, const platform::Value &contact = platform::Value()) {
    if (auto app = TPHApplication::sharedApp()) app->syncActivityForViewControllerContactUserActivity(page, contact);
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(TPHFavoritesListViewController) {
    c.method<&TPHFavoritesListViewController::initWithContactStore>("initWithContactStore:");
    c.method<&TPHFavoritesListViewController::viewDidAppear>("viewDidAppear:");
}

Id TPHFavoritesListViewController::initWithContactStore(
    const std::shared_ptr<platform::contacts::CNContactStore> &store) {
    Id self = sendSuper<Id(std::shared_ptr<platform::contacts::CNContactStore>)>(
        TCABFavoritesListViewController::runtimeClass(), this, "initWithContactStore:"_sel, store);
    setTitle(TPHLocalizedString("FAVORITES_NAV_TITLE"));
    return self;
}

void TPHFavoritesListViewController::viewDidAppear(bool animated) {
    sendSuper<void(bool)>(TCABFavoritesListViewController::runtimeClass(), this, "viewDidAppear:"_sel, animated);
    syncActivity(shared_from_this());
}

PLATFORM_RUNTIME_REGISTER(TPHContactListViewController) {
    c.method<&TPHContactListViewController::initWithDataSource>("initWithDataSource:");
    c.method<&TPHContactListViewController::viewDidAppear>("viewDidAppear:");
}

Id TPHContactListViewController::initWithDataSource(const std::shared_ptr<TCABContactStoreDataSource> &dataSource) {
    Id self = sendSuper<Id(std::shared_ptr<TCABContactStoreDataSource>)>(
        TCABContactListViewController::runtimeClass(), this, "initWithDataSource:"_sel, dataSource);
    setTitle(TPHLocalizedString("CONTACTS_NAV_TITLE"));
    auto me = std::static_pointer_cast<TPHContactListViewController>(self);
    // The aliasing shared_ptr shares ownership with the page but points at its delegate base, a
    // separate subobject of the same object.
    setDelegate(std::shared_ptr<TCABContactListViewControllerDelegate>(me, me.get()));
    return self;
}

// The delegate is this same object, so it is cleared while the derived part still exists, before
// the base list's destructor runs.
TPHContactListViewController::~TPHContactListViewController() { setDelegate(nullptr); }

void TPHContactListViewController::viewDidAppear(bool animated) {
    sendSuper<void(bool)>(TCABContactListViewController::runtimeClass(), this, "viewDidAppear:"_sel, animated);
    syncActivity(shared_from_this());
}

void TPHContactListViewController::contactListViewControllerDidSelectContact(
    const std::shared_ptr<TCABContactListViewController> &list, const std::shared_ptr<CNContact> &contact) {
    if (!contact || !list) return;
    const auto &source = list->dataSource();
    // This comes before the fetch, so the contact becomes the current activity even if no card can
    // be shown. The list's class must have a tab type, or the application ignores the contact.
    syncActivity(list, source->store()->userActivityUserInfoForContact(contact));
    auto complete = source->completeContactFromContactFromMainStoreOnlyKeysToFetch(
        contact, true, {TCABContactDetailViewController::descriptorForRequiredKeys()});
    // A contact removed meanwhile has no card to show.
    if (!complete) return;
    auto card = TCABContactDetailViewController::viewControllerForContact(complete);
    if (auto nav = cast<UINavigationController>(navigationController()); nav && card)
        nav->pushViewControllerAnimated(card, true);
}

}  // namespace apps
