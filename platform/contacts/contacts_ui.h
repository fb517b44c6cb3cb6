#pragma once
// The contacts UI framework, drawn on the headless toolkit: the data source
// over a contacts store, the contact list (a row per contact; choosing one
// tells the delegate), the favourites list (a row per favourite with its
// number's label; choosing one calls that number on the paired phone) and
// the contact card (name and numbers). Lists read the store again each
// time they appear, and while they show at each change the store saved
// (kContactStoreDidChangeNotification), whichever process saved it.

#include <memory>
#include <string>
#include <vector>

#include "platform/contacts/contact_store.h"
#include "platform/ui/ui.h"

namespace platform::contacts {

class TCABContactStoreDataSource : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TCABContactStoreDataSource, runtime::QFObject)
    explicit TCABContactStoreDataSource(std::shared_ptr<CNContactStore> store = nullptr);
    const std::shared_ptr<CNContactStore> &store() const { return store_; }
    const std::vector<CNKeyDescriptor> &keysToFetch() const { return keysToFetch_; }
    void setKeysToFetch(std::vector<CNKeyDescriptor> keys) { keysToFetch_ = std::move(keys); }
    // Every contact with the keys to fetch.
    std::vector<std::shared_ptr<CNContact>> contacts(Error *error = nullptr);
    // The contact read again with the keys given (a store of one: main or not
    // is the same); null when it has gone.
    std::shared_ptr<CNContact> completeContactFromContactFromMainStoreOnlyKeysToFetch(
        const std::shared_ptr<CNContact> &contact, bool mainStoreOnly, const std::vector<CNKeyDescriptor> &keys);

  private:
    std::shared_ptr<CNContactStore> store_;
    std::vector<CNKeyDescriptor> keysToFetch_;
};

class TCABContactListViewController;

class TCABContactListViewControllerDelegate {
  public:
    virtual ~TCABContactListViewControllerDelegate() = default;
    // Optional: without it choosing a contact does nothing.
    virtual void contactListViewControllerDidSelectContact(const std::shared_ptr<TCABContactListViewController> &,
                                                           const std::shared_ptr<CNContact> &) {}
};

class TCABContactListViewController : public ui::KUICTableViewController {
  public:
    PLATFORM_RUNTIME_CLASS(TCABContactListViewController, ui::KUICTableViewController)
    static constexpr const char *kCellIdentifier = "TCABContactCell";
    // What a row shows: the names, or the first number.
    static CNKeyDescriptor descriptorForRequiredKeys();

    // A data source over a store of its own.
    runtime::Id init();
    runtime::Id initWithDataSource(const std::shared_ptr<TCABContactStoreDataSource> &dataSource);
    ~TCABContactListViewController() override;
    void viewWillAppear(bool animated);
    void viewDidDisappear(bool animated);

    const std::shared_ptr<TCABContactStoreDataSource> &dataSource() const { return dataSource_; }
    std::shared_ptr<TCABContactListViewControllerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::shared_ptr<TCABContactListViewControllerDelegate> delegate) { delegate_ = delegate; }
    const std::vector<std::shared_ptr<CNContact>> &contacts() const { return contacts_; }
    void reload();

    int64_t tableViewNumberOfRowsInSection(const runtime::Id &tableView, int64_t section);
    runtime::Id tableViewCellForRowAtIndexPath(const runtime::Id &tableView, const runtime::Id &indexPath);
    void tableViewDidSelectRowAtIndexPath(const runtime::Id &tableView, const runtime::Id &indexPath);

  private:
    std::shared_ptr<TCABContactStoreDataSource> dataSource_;
    std::weak_ptr<TCABContactListViewControllerDelegate> delegate_;
    std::vector<std::shared_ptr<CNContact>> contacts_;
    int changes_ = 0;  // the store's change registration while shown
};

class TCABFavoritesListViewController : public ui::KUICTableViewController {
  public:
    PLATFORM_RUNTIME_CLASS(TCABFavoritesListViewController, ui::KUICTableViewController)
    static constexpr const char *kCellIdentifier = "TCABFavoriteCell";

    // A store of its own.
    runtime::Id init();
    runtime::Id initWithContactStore(const std::shared_ptr<CNContactStore> &store);
    ~TCABFavoritesListViewController() override;
    void viewWillAppear(bool animated);
    void viewDidDisappear(bool animated);

    const std::shared_ptr<CNContactStore> &contactStore() const { return store_; }
    const std::vector<CNFavoritesEntry> &favorites() const { return favorites_; }
    void reload();

    int64_t tableViewNumberOfRowsInSection(const runtime::Id &tableView, int64_t section);
    runtime::Id tableViewCellForRowAtIndexPath(const runtime::Id &tableView, const runtime::Id &indexPath);
    // Calls the favourite's number on the paired phone.
    void tableViewDidSelectRowAtIndexPath(const runtime::Id &tableView, const runtime::Id &indexPath);

  private:
    std::shared_ptr<CNContactStore> store_;
    std::vector<CNFavoritesEntry> favorites_;
    int changes_ = 0;
};

// The contact card: the name as its title and a row per number.
class TCABContactDetailViewController : public ui::KUICTableViewController {
  public:
    PLATFORM_RUNTIME_CLASS(TCABContactDetailViewController, ui::KUICTableViewController)
    static constexpr const char *kCellIdentifier = "TCABContactNumberCell";
    // Everything the card shows.
    static CNKeyDescriptor descriptorForRequiredKeys();
    static std::shared_ptr<TCABContactDetailViewController> viewControllerForContact(
        const std::shared_ptr<CNContact> &contact);

    const std::shared_ptr<CNContact> &contact() const { return contact_; }
    int64_t tableViewNumberOfRowsInSection(const runtime::Id &tableView, int64_t section);
    runtime::Id tableViewCellForRowAtIndexPath(const runtime::Id &tableView, const runtime::Id &indexPath);

  private:
    std::shared_ptr<CNContact> contact_;
};

}  // namespace platform::contacts
