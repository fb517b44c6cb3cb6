/*
 * Builds the app's top menu and brings the in-call page in and out as calls on the paired phone
 * come and go. Both init and the state manager's callback feed setCallConfiguration, which settles
 * the call that is handing off, picks one of two item lists, starts or stops the text refresh and
 * changes the navigation stack. The table methods read whichever list is current and know the
 * in-call row by its item pointer. Pages are built when a row is chosen or a call appears, not
 * with the menu. The menu cell takes its font, constraints and height from one set of metrics,
 * which keeps them in step.
 */
#include "apps/phone/app/root_menu.h"

#include "apps/phone/app/carrier_info.h"
#include "apps/phone/app/phone_app.h"
#include "apps/phone/calls/general_log.h"
#include "platform/phoneui/services.h"
#include "platform/phoneui/theme.h"
#include "platform/ui/auto_layout.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::phoneui::TPHDeviceSizeDouble;
using platform::runtime::cast;
using platform::runtime::sendSuper;

// Two pages need a contact store or data source in their initialiser, so they have makers of their
// own; the others are created by class name with a plain init. A page that needs arguments must
// get a branch here, or it would be made without them.
std::shared_ptr<UIViewController> TPHMakePage(const std::string &className) {
    if (className == "TPHFavoritesListViewController") return TPHRootMenuViewController::makeFavoritesPage();
    if (className == "TPHContactListViewController") return TPHRootMenuViewController::makeContactsPage();
    return make<UIViewController>(platform::runtime::classFromString(className), "init"_sel);
}

// Made on the first call and shared from then on. The pointer on the heap is never deleted, so the
// reference stays valid until the process ends, whatever the order of destruction at exit.
const std::shared_ptr<platform::contacts::CNContactStore> &TPHRootMenuViewController::contactStore() {
    static const auto *store = new std::shared_ptr<platform::contacts::CNContactStore>(
        std::make_shared<platform::contacts::CNContactStore>());
    return *store;
}

const std::shared_ptr<platform::contacts::TCABContactStoreDataSource> &
TPHRootMenuViewController::contactStoreDataSource() {
    // The lambda runs once and sets the keys before the source is stored, so no caller can get a
    // source that does not know which contact fields to fetch. It reads from the same store as the
    // favourites page.
    static const auto *source = [] {
        auto s = std::make_shared<platform::contacts::TCABContactStoreDataSource>(contactStore());
        s->setKeysToFetch({platform::contacts::TCABContactListViewController::descriptorForRequiredKeys()});
        return new std::shared_ptr<platform::contacts::TCABContactStoreDataSource>(std::move(s));
    }();
    return *source;
}

std::shared_ptr<UIViewController> TPHRootMenuViewController::makeFavoritesPage() {
    return make<UIViewController>(platform::runtime::classFromString("TPHFavoritesListViewController"),
                                  "initWithContactStore:"_sel, contactStore());
}

std::shared_ptr<UIViewController> TPHRootMenuViewController::makeContactsPage() {
    return make<UIViewController>(platform::runtime::classFromString("TPHContactListViewController"),
                                  "initWithDataSource:"_sel, contactStoreDataSource());
}

// The creator is only stored here. Running it is left to the selection of the row, so an item
// costs no page until then.
std::shared_ptr<TPHMenuItem> TPHMenuItem::itemWithTitleImageViewControllerCreator(std::string title,
                                                                                 std::shared_ptr<UIImage> image,
                                                                                 Creator creator) {
    auto item = std::make_shared<TPHMenuItem>();
    item->title_ = std::move(title);
    item->image_ = std::move(image);
    item->creator_ = std::move(creator);
    return item;
}

// ---- the menu cell ----

namespace {

// Distances in points. titleBaseline counts from the top of the row down to the text, and bottom
// from that baseline to the lower edge.
struct MenuCellMetrics {
    CGFloat font, iconLeft, iconPrimaryLabelPadding, primarySecondaryLabelPadding, secondaryLabelRight, titleBaseline,
        bottom;
};

// The pairs that are divided by 2 are twice the size in points: the font is 34 / 2 = 17 or 39 / 2
// = 19.5. The last two pairs are points already and must not be halved.
MenuCellMetrics menuCellMetrics() {
    auto pair = [](double compact, double regular) { return CGFloat(TPHDeviceSizeDouble(compact, regular)); };
    return {pair(34, 39) / 2, pair(16, 19) / 2, pair(20, 22) / 2, 2, pair(22, 25) / 2, pair(23.5, 25), pair(14, 15)};
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(TPHMenuItemCell) {
    using C = TPHMenuItemCell;
    // The table makes cells from the registered class, so it finds the initialiser and
    // layoutSubviews through these names.
    c.method<&C::initWithStyleReuseIdentifier>("initWithStyle:reuseIdentifier:");
    c.method<&C::layoutSubviews>("layoutSubviews");
    c.property<&C::primaryLabel, &C::setPrimaryLabel>("primaryLabel");
    c.property<&C::iconView, &C::setIconView>("iconView");
    c.property<&C::secondaryLabel, &C::setSecondaryLabel>("secondaryLabel");
    c.ivar<&C::_iconView>("_iconView");
    c.ivar<&C::_primaryLabel>("_primaryLabel");
    c.ivar<&C::_secondaryLabel>("_secondaryLabel");
}

// Gives 23.5 + 14 = 37.5 or 25 + 15 = 40. It is static because the table asks for row heights
// before there is a cell, and it uses the two distances that the constraints use, so text and row
// agree.
CGFloat TPHMenuItemCell::contentHeight() {
    const MenuCellMetrics m = menuCellMetrics();
    return m.titleBaseline + m.bottom;
}

Id TPHMenuItemCell::initWithStyleReuseIdentifier(int64_t style, const std::string &identifier) {
    Id self = sendSuper<Id(int64_t, std::string)>(KUICTableViewCell::runtimeClass(), this,
                                                  "initWithStyle:reuseIdentifier:"_sel, style, identifier);
    using platform::phoneui::TPHTheme;
    const MenuCellMetrics m = menuCellMetrics();
    _primaryLabel = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    _primaryLabel->setFont(TPHTheme::systemFontWithWeightOfSize(UIFontWeightLight, m.font));
    _primaryLabel->setTextColor(UIColor::whiteColor());
    // A long title shrinks to fit its width, down to 70 per cent of its size, before it is cut
    // off.
    _primaryLabel->setMinimumScaleFactor(0.7f);
    _primaryLabel->setAdjustsFontSizeToFitWidth(true);
    contentView()->addSubview(_primaryLabel);
    _secondaryLabel = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    _secondaryLabel->setTextAlignment(2);
    _secondaryLabel->setFont(TPHTheme::systemFontWithWeightOfSize(UIFontWeightRegular, m.font));
    _secondaryLabel->setTextColor(UIColor::colorWithWhiteAlpha(1, 0.5f));
    contentView()->addSubview(_secondaryLabel);
    _iconView = make<UIImageView>(UIImageView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    // The tint colours the icon because the menu's images are made into templates in init.
    _iconView->setTintColor(UIColor::systemGreenColor());
    contentView()->addSubview(_iconView);
    // Comes last, since the constraints tie the three views to one another and to the content
    // view, and views need a common ancestor before such constraints can be activated.
    _installConstraints();
    return self;
}

void TPHMenuItemCell::_installConstraints() {
    const MenuCellMetrics m = menuCellMetrics();
    const Id content = contentView();
    // The names in the format strings below are looked up in these two maps at run time, so a
    // renamed key must change in both places.
    const std::map<std::string, std::shared_ptr<UIView>> views{
        {"_primaryLabel", _primaryLabel}, {"_iconView", _iconView}, {"_secondaryLabel", _secondaryLabel}};
    const std::map<std::string, CGFloat> metrics{{"iconLeft", m.iconLeft},
                                                 {"iconPrimaryLabelPadding", m.iconPrimaryLabelPadding},
                                                 {"primarySecondaryLabelPadding", m.primarySecondaryLabelPadding}};
    std::vector<std::shared_ptr<UILayoutConstraint>> all;
    auto add = [&](std::vector<std::shared_ptr<UILayoutConstraint>> more) {
        all.insert(all.end(), more.begin(), more.end());
    };
    // Reads as a = b + constant: the relation 0 stands for equality and the multiplier is fixed at
    // 1. Unless a lower priority is passed, the constraint is required.
    auto equal = [](const Id &a, int64_t attributeA, const Id &b, int64_t attributeB, CGFloat constant,
                    float priority = UILayoutPriorityRequired) {
        return tph_constraintWithItemAttributeRelatedByToItemAttributeMultiplierConstantPriority(
            a, attributeA, 0, b, attributeB, 1, constant, priority);
    };
    // The icon and the secondary text hold their sizes; the title gives way.
    _iconView->setTranslatesAutoresizingMaskIntoConstraints(false);
    add(constraintsWithVisualFormat("H:|-(iconLeft)-[_iconView]", metrics, views));
    add({equal(_iconView, UILayoutAttributeCenterY, _primaryLabel, UILayoutAttributeCenterY, 0)});
    // Each of the three views turns this off. Otherwise the empty frame it was created with would
    // become constraints too and clash with the ones added here.
    _primaryLabel->setTranslatesAutoresizingMaskIntoConstraints(false);
    add(constraintsWithVisualFormat("H:[_iconView]-(iconPrimaryLabelPadding)-[_primaryLabel]", metrics, views));
    // The title's baseline is fixed from the top, while the distance to the bottom is only nearly
    // required. In a row of contentHeight both hold; in a row of another height the lower one
    // gives way instead of causing a conflict.
    add({equal(_primaryLabel, UILayoutAttributeLastBaseline, content, UILayoutAttributeTop, m.titleBaseline),
         equal(content, UILayoutAttributeBottom, _secondaryLabel, UILayoutAttributeLastBaseline, m.bottom,
               UILayoutPriorityNearlyRequired)});
    _secondaryLabel->setTranslatesAutoresizingMaskIntoConstraints(false);
    add(constraintsWithVisualFormat("H:[_primaryLabel]-(primarySecondaryLabelPadding)-[_secondaryLabel]", metrics,
                                    views));
    // The constant is negative because the text ends inside the row: 11 points before the trailing
    // edge on the compact screen. The last constraint puts both texts on one baseline, which also
    // ties the title to the bottom distance above.
    add({equal(_secondaryLabel, UILayoutAttributeTrailing, content, UILayoutAttributeTrailing, -m.secondaryLabelRight,
               UILayoutPriorityNearlyRequired),
         equal(_primaryLabel, UILayoutAttributeLastBaseline, _secondaryLabel, UILayoutAttributeLastBaseline, 0)});
    // Activated together once the set is complete, so a half-built layout is never solved.
    for (const auto &c : all) c->setActive(true);
}

// The superclass sizes the content view first; only then can the constraints be solved against its
// bounds.
void TPHMenuItemCell::layoutSubviews() {
    sendSuper<void()>(KUICTableViewCell::runtimeClass(), this, "layoutSubviews"_sel);
    layoutSubviewsWithConstraints(*contentView());
}

// ---- the root menu ----

PLATFORM_RUNTIME_REGISTER(TPHRootMenuViewController) {
    using C = TPHRootMenuViewController;
    // "_updateRemoteCallMenuItemCell:" has to be registered because the refresh timer sends it by
    // name, just as the table sends its own selectors to this controller.
    c.method<&C::init>("init");
    c.method<&C::viewDidAppear>("viewDidAppear:");
    c.method<&C::tableViewNumberOfRowsInSection>("tableView:numberOfRowsInSection:");
    c.method<&C::tableViewHeightForRowAtIndexPath>("tableView:heightForRowAtIndexPath:");
    c.method<&C::tableViewCellForRowAtIndexPath>("tableView:cellForRowAtIndexPath:");
    c.method<&C::tableViewDidSelectRowAtIndexPath>("tableView:didSelectRowAtIndexPath:");
    c.method<&C::_updateRemoteCallMenuItemCell>("_updateRemoteCallMenuItemCell:");
    c.property<&C::isShowingRemoteInCallController, &C::setShowingRemoteInCallController>(
        "showingRemoteInCallController");
    c.ivar<&C::_showingRemoteInCallController>("_showingRemoteInCallController");
}

namespace {

constexpr const char *kRootMenuCell = "TPHRootMenuCell";
constexpr const char *kRemoteCallCell = "TPHRemoteCallMenuItemCell";

}  // namespace

// Prepares the cell classes and both item lists before the first configuration is applied, because
// applying it may reload the table at once.
Id TPHRootMenuViewController::init() {
    Id self = sendSuper<Id(int64_t)>(KUICTableViewController::runtimeClass(), this, "initWithStyle:"_sel,
                                     int64_t{1});
    auto me = std::static_pointer_cast<TPHRootMenuViewController>(self);
    _stateManager = TPHStateManager::initWithDelegate(std::shared_ptr<TPHStateManagerDelegate>(me));
    setTitle(TPHLocalizedString("ROOT_NAV_TITLE"));
    auto table = tableView();
    // Used for the in-call row alone, through tableViewHeightForRowAtIndexPath; the other rows
    // take the height of the menu cell.
    table->setRowHeight(TPHDeviceSizeDouble(44, 48));
    // Dequeuing by identifier and index path needs a class registered under that identifier, so
    // both must be known before the table first asks for a cell.
    table->registerClassForCellReuseIdentifier(TPHMenuItemCell::runtimeClass(), kRootMenuCell);
    table->registerClassForCellReuseIdentifier(TPHRemoteCallMenuItemCell::runtimeClass(), kRemoteCallCell);

    // The creator keeps only the pointer to the name, so pass string literals, which live as long
    // as the program. A temporary string's characters would be gone by the time the row is chosen.
    auto page = [](const char *cls) { return [cls] { return TPHMakePage(cls); }; };
    _menuItemsOnCall = std::make_shared<Items>();
    using platform::phoneui::TPHTheme;
    auto add = [&](const char *key, std::shared_ptr<UIImage> image, TPHMenuItem::Creator creator) {
        // Template images take the tint colour.
        _menuItemsOnCall->push_back(TPHMenuItem::itemWithTitleImageViewControllerCreator(
            TPHLocalizedString(key), image ? image->imageWithRenderingMode(2) : nullptr, std::move(creator)));
    };
    // This item must stay first. The list without a call is made by leaving out the first element,
    // and the in-call row is found by comparing with front().
    add("TOP_LEVEL_MENU_ITEM_REMOTE_IN_CALL", TPHTheme::pagePickerRemoteInCallImage(), page("TPHRemoteInCallController"));
    add("TOP_LEVEL_MENU_ITEM_FAVORITES", TPHTheme::pagePickerFavoritesImage(), page("TPHFavoritesListViewController"));
    add("TOP_LEVEL_MENU_ITEM_RECENTS", TPHTheme::pagePickerRecentsImage(), page("TPHRecentViewController"));
    add("TOP_LEVEL_MENU_ITEM_CONTACTS", TPHTheme::pagePickerContactsImage(), page("TPHContactListViewController"));
    add("TOP_LEVEL_MENU_ITEM_KEYPAD", TPHTheme::pagePickerKeypadImage(), page("TPHDialerViewController"));
    // Read once: a later change of the carrier setting shows at the next start.
    if (!TPHCarrierInfoQuibReplication::sharedInstance().shouldHideVoicemailUI())
        add("TOP_LEVEL_MENU_ITEM_VOICEMAIL", TPHTheme::pagePickerVoicemailImage(), page("TPHVoicemailViewController"));
    // Copies the pointers, not the items, so both lists share the same item objects. The in-call
    // item is missing here, which is why no row of this list passes the comparison with front().
    _menuItemsWithoutOnCall = std::make_shared<Items>(_menuItemsOnCall->begin() + 1, _menuItemsOnCall->end());
    // The table methods read this pointer without a check, so it is set before the first
    // configuration can cause a reload.
    _currentMenuItems = _menuItemsWithoutOnCall;
    // Starts from the calls as they are now, so a call already running when the menu is made gets
    // its row without waiting for an update.
    setCallConfiguration(TPHStateManager::currentCallConfigurationWithSource(
        TPHCallConfigurationChangeSource::initWithUTF8String("-[TPHRootMenuViewController init]")));
    return self;
}

// Stopping passes null and never reaches shared_from_this, which would throw in a destructor.
TPHRootMenuViewController::~TPHRootMenuViewController() { setUpdatingDuration(false); }

void TPHRootMenuViewController::viewDidAppear(bool animated) {
    sendSuper<void(bool)>(KUICTableViewController::runtimeClass(), this, "viewDidAppear:"_sel, animated);
    if (auto app = TPHApplication::sharedApp()) app->syncActivityForViewControllerContactUserActivity(nullptr, platform::Value());
}

// Looked up each time, as the controller may not be in a navigation stack yet; callers check for
// null.
std::shared_ptr<UINavigationController> TPHRootMenuViewController::navigation() const {
    return cast<UINavigationController>(navigationController());
}

int64_t TPHRootMenuViewController::tableViewNumberOfRowsInSection(const Id &, int64_t) {
    return static_cast<int64_t>(_currentMenuItems->size());
}

CGFloat TPHRootMenuViewController::tableViewHeightForRowAtIndexPath(const Id &tableView, const Id &indexPath) {
    auto path = cast<QFIndexPath>(indexPath);
    // Compares item pointers, not titles or row numbers: with no call, row 0 is the favourites
    // item and fails the test. An invalid path also fails it and gets the normal height.
    const bool inCall = path && path->row() >= 0 && size_t(path->row()) < _currentMenuItems->size() &&
                        (*_currentMenuItems)[size_t(path->row())] == _menuItemsOnCall->front();
    // On the compact screen the in-call row gets 44 points, which leaves room for its two lines of
    // text, and the others get 37.5.
    if (auto table = cast<UITableView>(tableView); inCall && table) return table->rowHeight();
    return TPHMenuItemCell::contentHeight();
}

Id TPHRootMenuViewController::tableViewCellForRowAtIndexPath(const Id &tableView, const Id &indexPath) {
    auto table = cast<UITableView>(tableView);
    auto path = cast<QFIndexPath>(indexPath);
    // Covers a path that belongs to the other list, which can be one row longer. The sign is
    // tested before the conversion, since a negative row would turn into a huge unsigned number.
    if (!table || !path || path->row() < 0 || size_t(path->row()) >= _currentMenuItems->size()) return nullptr;
    const auto &item = (*_currentMenuItems)[size_t(path->row())];
    if (item == _menuItemsOnCall->front()) {
        auto cell = cast<TPHRemoteCallMenuItemCell>(table->dequeueReusableCellWithIdentifierForIndexPath(kRemoteCallCell, indexPath));
        // Filled at once from the current call, so the row does not appear empty until the timer's
        // next tick.
        _configureRemoteCallCellForCall(cell, _remoteCall());
        return cell;
    }
    auto cell = cast<TPHMenuItemCell>(table->dequeueReusableCellWithIdentifierForIndexPath(kRootMenuCell, indexPath));
    if (!cell) return nullptr;
    cell->primaryLabel()->setText(item->title());
    cell->iconView()->setImage(item->image());
    // A reused cell had another item's title: its constraints are laid out anew.
    cell->setNeedsLayout();
    return cell;
}

void TPHRootMenuViewController::tableViewDidSelectRowAtIndexPath(const Id &tableView, const Id &indexPath) {
    auto table = cast<UITableView>(tableView);
    auto path = cast<QFIndexPath>(indexPath);
    // Comes before the checks, so the highlight goes away even when no page can be opened.
    if (table) table->deselectRowAtIndexPathAnimated(indexPath, true);
    if (!path || path->row() < 0 || size_t(path->row()) >= _currentMenuItems->size()) return;
    const auto &item = (*_currentMenuItems)[size_t(path->row())];
    // The first pair of brackets fetches the creator and the second runs it, so each selection
    // makes a new page. An item without a creator gives null and nothing is pushed.
    auto page = item->viewControllerCreator() ? item->viewControllerCreator()() : nullptr;
    if (auto nav = navigation(); nav && page) nav->pushViewControllerAnimated(page, true);
}

void TPHRootMenuViewController::stateManagerCallConfigurationUpdated(
    TPHStateManager &, std::shared_ptr<TPHCallConfiguration> configuration) {
    const auto &log = tph_general_log();
    log.notice("");
    log.notice("%s", kTPHRemoteInCallSeparator);
    log.notice("TPHRootMenuViewController stateManager:callConfigurationUpdated:");
    // The source may be missing and is checked, but the configuration itself is read here and so
    // must not be null.
    log.notice("\tdue to: %s", configuration->source() ? configuration->source()->description().value_or("(null)")
                                                       : std::string("(null)"));
    log.notice("%s", kTPHRemoteInCallSeparator);
    // The pointer is moved away here, so anything to be logged from the configuration has to come
    // before this line.
    setCallConfiguration(std::move(configuration));
    log.notice("%s", kTPHRemoteInCallSeparator);
}

void TPHRootMenuViewController::setCallConfiguration(std::shared_ptr<TPHCallConfiguration> configuration) {
    // The old configuration is kept for the length of the call, because the search for a
    // handed-off call compares old with new.
    auto previous = std::move(_callConfiguration);
    _callConfiguration = std::move(configuration);
    // An empty configuration takes the place of null, so the code below can use it without checks
    // and finds no call to show.
    if (!_callConfiguration) _callConfiguration = std::make_shared<TPHCallConfiguration>();
    // A call that was on the phone and is now on the wrist is handing off.
    std::shared_ptr<TPHCall> handingOff;
    // Looks for a call that was in the old paired list among the new configuration's calls, by
    // isEqual, since the objects may differ. The new object is kept because it carries the current
    // state. The search ends with the first old call that has a match.
    if (previous) {
        for (const auto &was : previous->callsOnDefaultPairedDevice()) {
            for (const auto &now : _callConfiguration->calls())
                if (now->isEqual(*was)) handingOff = now;
            if (handingOff) break;
        }
    }
    _callConfiguration->setCallHandingOffToQuib(handingOff);
    // Must follow the line above, as the choice falls back on the call handing off. If the paired
    // list goes from one call to none and that call is found in calls(), show stays true, and the
    // row and page stay in place during the move.
    const bool show = TPHRemoteInCallController::canDisplayCallConfiguration(*_callConfiguration);
    tph_general_log().notice("%s: updating shouldShowRemoteCall: %d",
                             "-[TPHRootMenuViewController setCallConfiguration:]", int(show));
    auto wanted = show ? _menuItemsOnCall : _menuItemsWithoutOnCall;
    // The table is reloaded only when the list itself changes. A new caller or status within the
    // same list reaches the row through the refresh timer instead.
    if (wanted != _currentMenuItems) {
        _currentMenuItems = wanted;
        ++reloads_;
        tableView()->reloadData();
    }
    // While a call is shown, each update starts a fresh timer in place of the old one, so the next
    // refresh comes half a second after the latest update.
    setUpdatingDuration(show);
    setShowingRemoteInCallController(show);
}

void TPHRootMenuViewController::setShowingRemoteInCallController(bool showing) {
    // Updates arrive often during a call. Without this return each one would rebuild the stack and
    // bring a user who had gone elsewhere back to the in-call page.
    if (showing == _showingRemoteInCallController) return;
    _showingRemoteInCallController = showing;
    auto nav = navigation();
    const char *method = "-[TPHRootMenuViewController setShowingRemoteInCallController:]";
    if (showing) {
        tph_general_log().notice("%s: showing remote in-call controller", method);
        if (!nav) return;
        // Replaces the whole stack: with the menu and the keypad open, the result is the menu and
        // a new in-call page. Going back from the call therefore leads to the menu.
        nav->setViewControllersAnimated(arrayOf({shared_from_this(), TPHMakePage("TPHRemoteInCallController")}), false);
        return;
    }
    tph_general_log().notice("%s: hiding remote in-call controller", method);
    if (!nav) return;
    std::vector<Id> kept;
    // Drops each in-call page, whether it was set above or pushed from the menu's row, and keeps
    // the others in their order, so a page the user has open stays open.
    for (const Id &vc : objectsOf(nav->viewControllers()))
        if (!platform::runtime::isKindOfClass(vc, TPHRemoteInCallController::runtimeClass())) kept.push_back(vc);
    nav->setViewControllersAnimated(arrayOf(kept), false);
}

// The shared pointer is needed only to start, so this can be turned on only once the controller is
// owned by a shared_ptr.
void TPHRootMenuViewController::setUpdatingDuration(bool updating) {
    setDurationUpdater(updating ? TPHMakeDurationUpdater(shared_from_this(), "_updateRemoteCallMenuItemCell:") : nullptr);
}

// Stops the old timer before letting go of it, so two timers never refresh the same row.
void TPHRootMenuViewController::setDurationUpdater(std::shared_ptr<QFTimer> timer) {
    if (_durationUpdater) _durationUpdater->invalidate();
    _durationUpdater = std::move(timer);
}

// Uses the same choice as the in-call page, so the row and the page name the same call for the
// same configuration.
std::shared_ptr<TPHCall> TPHRootMenuViewController::_remoteCall() const {
    return _callConfiguration ? TPHRemoteInCallController::callToShowForConfiguration(*_callConfiguration) : nullptr;
}

// The in-call item is first in its list, so its row is always 0. The call found here also decides
// which list is shown, so a null call means that row 0 belongs to another item.
std::shared_ptr<QFIndexPath> TPHRootMenuViewController::_indexPathOfRemoteCallMenuItemCell() const {
    return _remoteCall() ? QFIndexPath::indexPathForRowInSection(0, 0) : nullptr;
}

void TPHRootMenuViewController::_updateRemoteCallMenuItemCell(const Id &) {
    auto path = _indexPathOfRemoteCallMenuItemCell();
    // The check for a loaded view comes before tableView() is used, so a tick of the timer does
    // not load the view by itself.
    if (!path || !isViewLoaded()) return;
    // A row scrolled out of sight has no cell. The method called next returns on null, and the row
    // is filled again when the table asks for it.
    auto cell = cast<TPHRemoteCallMenuItemCell>(tableView()->cellForRowAtIndexPath(path));
    _configureRemoteCallCellForCall(cell, _remoteCall());
}

// Both the table and the timer fill the cell through this method, so the two cannot show different
// texts for one call. Without a call both texts are cleared.
void TPHRootMenuViewController::_configureRemoteCallCellForCall(const std::shared_ptr<TPHRemoteCallMenuItemCell> &cell,
                                                               const std::shared_ptr<TPHCall> &call) {
    if (!cell) return;
    cell->setCallerText(call ? call->displayName() : std::string());
    cell->setStatusText(call ? call->statusString() : std::string());
}

}  // namespace apps
