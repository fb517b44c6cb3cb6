/*
 * Shows the contact list, the favourites list and a contact's card as table views. A list that is
 * about to appear subscribes to the store's change notification and reads its rows into a vector;
 * the table callbacks answer from that vector and not from the store. Disappearing or being
 * destroyed ends the subscription. Selecting a contact is passed to a weakly held delegate, while
 * selecting a favourite dials its number. The card keeps the contact it was given and does not
 * follow the store.
 */
#include "platform/contacts/contacts_ui.h"

#include "platform/dispatch/queue.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/telephony/call_center.h"

namespace platform::contacts {

using namespace platform::ui;
using namespace platform::runtime::literals;
using platform::runtime::cast;
using platform::runtime::Id;
using platform::runtime::sendSuper;

namespace {

// The handle is allocated once and never freed, so it can still be used by code that runs while
// the process exits.
const log::Handle &uiLog() {
    static const auto *handle = new log::Handle("com.ovrin.contacts", "ui");
    return *handle;
}

// A row's index, when the path names one of count rows.
std::optional<size_t> rowIn(const Id &indexPath, size_t count) {
    // An object that is not an index path gives nothing, like a row out of range. With a count of
    // 3, rows 0 to 2 pass, while -1 and 3 do not. The section is not looked at.
    auto path = cast<QFIndexPath>(indexPath);
    if (!path || path->row() < 0 || size_t(path->row()) >= count) return std::nullopt;
    return size_t(path->row());
}

// A two-line cell: the text and, under it, the detail.
std::shared_ptr<UITableViewCell> subtitleCell(const Id &tableView, const char *identifier) {
    auto table = cast<UITableView>(tableView);
    if (!table) return nullptr;
    // A reused cell may still hold another row's text, so callers must set the labels they use
    // each time.
    if (auto reused = cast<UITableViewCell>(table->dequeueReusableCellWithIdentifier(identifier))) return reused;
    return make<UITableViewCell>(KUICTableViewCell::runtimeClass(), "initWithStyle:reuseIdentifier:"_sel, int64_t{3},
                                 std::string(identifier));
}

// Keys named by several descriptors appear once in the result, and an empty list gives an empty
// set.
CNKeyDescriptor unionOf(const std::vector<CNKeyDescriptor> &keys) {
    CNKeyDescriptor all;
    for (const auto &k : keys) all.insert(k.begin(), k.end());
    return all;
}

}  // namespace

// ---- the data source ----

PLATFORM_RUNTIME_REGISTER(TCABContactStoreDataSource) {}

// A null store is replaced by a new one, so store_ is never null after construction and the
// fetches need no check.
TCABContactStoreDataSource::TCABContactStoreDataSource(std::shared_ptr<CNContactStore> store)
    : store_(store ? std::move(store) : std::make_shared<CNContactStore>()) {}

// One fetch covers the keys of all the descriptors set on the data source. Contacts answer just
// those keys, so a client that needs another one must add its descriptor before this call.
std::vector<std::shared_ptr<CNContact>> TCABContactStoreDataSource::contacts(Error *error) {
    return store_->unifiedContactsWithKeys(unionOf(keysToFetch_), error);
}

// Reads the contact again by its identifier, so the result has the keys asked for here and not
// those the passed contact came with. A contact from the list carries names and numbers; asking
// with the card's descriptor adds the messaging destination. The bool is ignored.
std::shared_ptr<CNContact> TCABContactStoreDataSource::completeContactFromContactFromMainStoreOnlyKeysToFetch(
    const std::shared_ptr<CNContact> &contact, bool, const std::vector<CNKeyDescriptor> &keys) {
    if (!contact) return nullptr;
    return store_->unifiedContactWithIdentifierKeysToFetch(contact->identifier(), unionOf(keys));
}

namespace {

// While a list shows, each change saved to the store (by any process)
// reads it again.
template <class List>
void followStoreChanges(List *list, int &token) {
    // A token other than 0 means the list is already subscribed. This keeps a second appearance
    // without a disappearance between from registering twice and losing the first token.
    if (token) return;
    // The callback holds the list weakly: a strong pointer would keep the list alive for as long
    // as it is subscribed, and the destructor that cancels would not run. A callback that comes
    // after the list is gone finds nothing to lock and does nothing. The list must already be
    // owned by a shared_ptr, as shared_from_this() requires.
    std::weak_ptr<List> weak = std::static_pointer_cast<List>(list->shared_from_this());
    // Delivery is on the main queue because reload() touches the table view.
    if (notify::registerDispatch(kContactStoreDidChangeNotification, &token, dispatch::Queue::main(), [weak](int) {
            if (auto self = weak.lock()) self->reload();
        }) != notify::kStatusOK) {
        uiLog().error("changes to the contacts will show only when the list appears again");
        // Back to 0, so that the next appearance tries to register again.
        token = 0;
    }
}

// Can be called repeatedly: the token is cleared after the cancel, so the destructor does nothing
// more when viewDidDisappear has already run.
void stopFollowingStoreChanges(int &token) {
    if (token) notify::cancel(token);
    token = 0;
}

}  // namespace

// ---- the contact list ----

PLATFORM_RUNTIME_REGISTER(TCABContactListViewController) {
    using C = TCABContactListViewController;
    // The table view and the view controller machinery reach these methods by selector, so a new
    // callback has to be registered here as well as declared. reload() is called directly from C++
    // and needs no entry.
    c.method<&C::init>("init");
    c.method<&C::initWithDataSource>("initWithDataSource:");
    c.method<&C::viewWillAppear>("viewWillAppear:");
    c.method<&C::viewDidDisappear>("viewDidDisappear:");
    c.method<&C::tableViewNumberOfRowsInSection>("tableView:numberOfRowsInSection:");
    c.method<&C::tableViewCellForRowAtIndexPath>("tableView:cellForRowAtIndexPath:");
    c.method<&C::tableViewDidSelectRowAtIndexPath>("tableView:didSelectRowAtIndexPath:");
}

CNKeyDescriptor TCABContactListViewController::descriptorForRequiredKeys() {
    // A contact without a name shows its number.
    return {CNContactGivenNameKey, CNContactFamilyNameKey, CNContactPhoneNumbersKey};
}

Id TCABContactListViewController::init() {
    auto source = std::make_shared<TCABContactStoreDataSource>();
    source->setKeysToFetch({descriptorForRequiredKeys()});
    return initWithDataSource(source);
}

Id TCABContactListViewController::initWithDataSource(const std::shared_ptr<TCABContactStoreDataSource> &dataSource) {
    // The superclass initialiser runs before the members are set, and what it returns is what this
    // method returns.
    Id self = sendSuper<Id(int64_t)>(KUICTableViewController::runtimeClass(), this, "initWithStyle:"_sel, int64_t{0});
    dataSource_ = dataSource ? dataSource : std::make_shared<TCABContactStoreDataSource>();
    // Keys the caller has chosen are left alone, so a data source that comes with its own keys
    // must include those the rows need. One without keys is given the list's, which changes the
    // caller's object and not a copy.
    if (dataSource_->keysToFetch().empty()) dataSource_->setKeysToFetch({descriptorForRequiredKeys()});
    return self;
}

TCABContactListViewController::~TCABContactListViewController() { stopFollowingStoreChanges(changes_); }

void TCABContactListViewController::viewWillAppear(bool animated) {
    sendSuper<void(bool)>(KUICTableViewController::runtimeClass(), this, "viewWillAppear:"_sel, animated);
    // Subscribing comes before reading. In the other order, a change saved between the two would
    // be missed until the next one; this way the worst case is reading twice.
    followStoreChanges(this, changes_);
    reload();
}

void TCABContactListViewController::viewDidDisappear(bool animated) {
    sendSuper<void(bool)>(KUICTableViewController::runtimeClass(), this, "viewDidDisappear:"_sel, animated);
    stopFollowingStoreChanges(changes_);
}

void TCABContactListViewController::reload() {
    Error error;
    // The vector is replaced before reloadData(), because the table then asks this object for its
    // row count and cells.
    contacts_ = dataSource_->contacts(&error);
    // The error starts out empty and a successful read leaves it so; a domain is the sign of
    // failure.
    if (!error.domain().empty()) uiLog().error("contacts not read: %s", error.localizedDescription());
    // Asking for the table view of a controller whose view is not loaded would load it, so the
    // table is left alone until then.
    if (isViewLoaded()) tableView()->reloadData();
}

int64_t TCABContactListViewController::tableViewNumberOfRowsInSection(const Id &, int64_t) {
    return int64_t(contacts_.size());
}

Id TCABContactListViewController::tableViewCellForRowAtIndexPath(const Id &tableView, const Id &indexPath) {
    // The path is checked against the current vector, so a row left over from a longer list gives
    // no cell instead of an access past the end.
    const auto row = rowIn(indexPath, contacts_.size());
    auto cell = row ? subtitleCell(tableView, kCellIdentifier) : nullptr;
    if (!cell) return nullptr;
    cell->textLabel()->setText(contacts_[*row]->displayName());
    return cell;
}

void TCABContactListViewController::tableViewDidSelectRowAtIndexPath(const Id &tableView, const Id &indexPath) {
    // The highlight is cleared first, so the row does not stay selected when there is no delegate
    // or the row is no longer valid.
    if (auto table = cast<UITableView>(tableView)) table->deselectRowAtIndexPathAnimated(indexPath, true);
    const auto row = rowIn(indexPath, contacts_.size());
    auto delegate = delegate_.lock();
    if (!row || !delegate) return;
    // A copy of the shared pointer keeps the contact alive through the call, even if the delegate
    // causes a reload that replaces contacts_.
    auto contact = contacts_[*row];
    delegate->contactListViewControllerDidSelectContact(
        std::static_pointer_cast<TCABContactListViewController>(shared_from_this()), contact);
}

// ---- the favourites list ----

PLATFORM_RUNTIME_REGISTER(TCABFavoritesListViewController) {
    using C = TCABFavoritesListViewController;
    c.method<&C::init>("init");
    c.method<&C::initWithContactStore>("initWithContactStore:");
    c.method<&C::viewWillAppear>("viewWillAppear:");
    c.method<&C::viewDidDisappear>("viewDidDisappear:");
    c.method<&C::tableViewNumberOfRowsInSection>("tableView:numberOfRowsInSection:");
    c.method<&C::tableViewCellForRowAtIndexPath>("tableView:cellForRowAtIndexPath:");
    c.method<&C::tableViewDidSelectRowAtIndexPath>("tableView:didSelectRowAtIndexPath:");
}

// Passing null makes initWithContactStore() create a store of its own.
Id TCABFavoritesListViewController::init() { return initWithContactStore(nullptr); }

Id TCABFavoritesListViewController::initWithContactStore(const std::shared_ptr<CNContactStore> &store) {
    Id self = sendSuper<Id(int64_t)>(KUICTableViewController::runtimeClass(), this, "initWithStyle:"_sel, int64_t{0});
    store_ = store ? store : std::make_shared<CNContactStore>();
    return self;
}

// Covers a list destroyed without having disappeared, whose subscription would otherwise stay
// registered.
TCABFavoritesListViewController::~TCABFavoritesListViewController() { stopFollowingStoreChanges(changes_); }

void TCABFavoritesListViewController::viewWillAppear(bool animated) {
    sendSuper<void(bool)>(KUICTableViewController::runtimeClass(), this, "viewWillAppear:"_sel, animated);
    // Before reload(), for the same reason as in the contact list: a change saved in between must
    // not go unseen.
    followStoreChanges(this, changes_);
    reload();
}

void TCABFavoritesListViewController::viewDidDisappear(bool animated) {
    sendSuper<void(bool)>(KUICTableViewController::runtimeClass(), this, "viewDidDisappear:"_sel, animated);
    stopFollowingStoreChanges(changes_);
}

void TCABFavoritesListViewController::reload() {
    Error error;
    favorites_ = store_->favorites(&error);
    if (!error.domain().empty()) uiLog().error("favourites not read: %s", error.localizedDescription());
    if (isViewLoaded()) tableView()->reloadData();
}

int64_t TCABFavoritesListViewController::tableViewNumberOfRowsInSection(const Id &, int64_t) {
    return int64_t(favorites_.size());
}

Id TCABFavoritesListViewController::tableViewCellForRowAtIndexPath(const Id &tableView, const Id &indexPath) {
    const auto row = rowIn(indexPath, favorites_.size());
    auto cell = row ? subtitleCell(tableView, kCellIdentifier) : nullptr;
    if (!cell) return nullptr;
    const auto &entry = favorites_[*row];
    cell->textLabel()->setText(entry.name);
    // Set even when the label is empty, which clears the label a reused cell may have kept from
    // another favourite.
    cell->detailTextLabel()->setText(entry.number.label);
    return cell;
}

void TCABFavoritesListViewController::tableViewDidSelectRowAtIndexPath(const Id &tableView, const Id &indexPath) {
    if (auto table = cast<UITableView>(tableView)) table->deselectRowAtIndexPathAnimated(indexPath, true);
    const auto row = rowIn(indexPath, favorites_.size());
    if (!row) return;
    telephony::TUDialRequest request;
    // The number goes to the dialler as the favourite holds it, with no clean-up here.
    request.handle = telephony::TUHandle{2, favorites_[*row].number.value};
    Error error;
    // A failed call is just logged; the list itself shows the user nothing.
    if (!telephony::TUCallCenter::sharedInstance()->dial(request, &error))
        uiLog().error("the favourite was not called: %s", error.localizedDescription());
}

// ---- the card ----

PLATFORM_RUNTIME_REGISTER(TCABContactDetailViewController) {
    using C = TCABContactDetailViewController;
    // With no selection callback of its own registered, the card adds no action for a tapped
    // number.
    c.method<&C::tableViewNumberOfRowsInSection>("tableView:numberOfRowsInSection:");
    c.method<&C::tableViewCellForRowAtIndexPath>("tableView:cellForRowAtIndexPath:");
}

// A contact meant for the card should be fetched with these keys, since it answers just the ones
// it was fetched with. Compared with the contact list's descriptor, this adds the messaging
// destination.
CNKeyDescriptor TCABContactDetailViewController::descriptorForRequiredKeys() {
    return {CNContactGivenNameKey, CNContactFamilyNameKey, CNContactPhoneNumbersKey, CNContactMessagingDestinationKey};
}

// The contact is set after the initialiser, so nothing that runs during it can rely on contact_. A
// null contact still gives a card, with no title set and no rows. Showing later changes takes a
// new card made from a newly fetched contact.
std::shared_ptr<TCABContactDetailViewController> TCABContactDetailViewController::viewControllerForContact(
    const std::shared_ptr<CNContact> &contact) {
    auto card = make<TCABContactDetailViewController>(runtimeClass(), "initWithStyle:"_sel, int64_t{0});
    if (!card) return nullptr;
    card->contact_ = contact;
    if (contact) card->setTitle(contact->displayName());
    return card;
}

int64_t TCABContactDetailViewController::tableViewNumberOfRowsInSection(const Id &, int64_t) {
    return contact_ ? int64_t(contact_->phoneNumbers().size()) : 0;
}

Id TCABContactDetailViewController::tableViewCellForRowAtIndexPath(const Id &tableView, const Id &indexPath) {
    // The null test comes first because the row count is read from the contact; without a contact
    // no row is valid and no cell is returned.
    const auto row = contact_ ? rowIn(indexPath, contact_->phoneNumbers().size()) : std::nullopt;
    auto cell = row ? subtitleCell(tableView, kCellIdentifier) : nullptr;
    if (!cell) return nullptr;
    const auto &number = contact_->phoneNumbers()[*row];
    cell->textLabel()->setText(number.value);
    cell->detailTextLabel()->setText(number.label);
    return cell;
}

}  // namespace platform::contacts
