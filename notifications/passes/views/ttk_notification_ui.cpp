/*
 * Supplies the pages and menu choices shown for pass bulletins. The factory looks at the bulletins
 * it holds, picks a transit or a standard page controller for a single relevant-pass bulletin, and
 * leaves the others to the host's plain page. A controller receives its bulletin first and builds
 * its view later in loadView, from the pass description found in the library; the standard page
 * then fills in the full pass when it arrives. Much of this goes through runtime selectors, so the
 * registered names matter as much as the C++ methods.
 */
#include "notifications/passes/views/ttk_notification_ui.h"

#include <cctype>
#include <mutex>
#include <set>

#include "platform/bundle/bundle.h"
#include "platform/log/log.h"
#include "platform/shell/app_states.h"

namespace notifications {
namespace {

namespace bb = platform::bulletin;
namespace passes = platform::passes;
namespace shell = platform::shell;
namespace ui = platform::ui;
using platform::Value;
using platform::runtime::Id;
using platform::runtime::send;
using platform::runtime::sendSuper;
using namespace platform::runtime::literals;

// Allocated once and never destroyed, so logging still works while other static objects are being
// torn down at exit.
const platform::log::Handle &uiLog() {
    static const platform::log::Handle *h = new platform::log::Handle("com.ovrin.passes", "ui");
    return *h;
}

// One slot for the whole process, shared by all factories. It is empty until _setBundle fills it,
// and localized then falls back to the bundle of the class.
std::shared_ptr<platform::bundle::Bundle> &bundleOverride() {
    static auto *b = new std::shared_ptr<platform::bundle::Bundle>();
    return *b;
}

// The first description of the library whose unique ID is this one.
std::shared_ptr<passes::TTKPassDescription> lookUp(const std::string &uniqueID) {
    // Skips null entries and asks the library anew on each call, so a pass added or removed in
    // between is noticed. Null means that the library does not list the ID.
    for (const auto &d : passes::TTKLibrary::sharedInstance()->passDescriptions())
        if (d && d->uniqueID() == uniqueID) return d;
    return nullptr;
}

// One path component: outside bytes other than the unreserved ones are
// escaped, so an ID cannot add components, a query or a fragment.
std::string pathComponent(const std::string &text) {
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    // The bytes must be unsigned: std::isalnum is undefined for negative values, and the shift and
    // mask below would pick wrong digits.
    for (unsigned char ch : text) {
        if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
            out += static_cast<char>(ch);
        } else {
            // Writes the high half of the byte, then the low half. A slash, 0x2F, becomes %2F and
            // a space, 0x20, becomes %20. A multi-byte UTF-8 character is escaped byte by byte.
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    return out;
}

// Made by the runtime, so replacements a bundle installs are what runs.
template <class T>
std::shared_ptr<T> newController(const bb::BBBulletinRequest &bulletin) {
    // The cast gives null if the runtime creates something that is not a T. initWithBulletin has
    // to come before the view is loaded, because loadView reads the stored bulletin.
    auto made = std::dynamic_pointer_cast<T>(T::runtimeClass()->createInstance());
    if (!made) return nullptr;
    made->initWithBulletin(bulletin);
    return made;
}

// These match the section subtype that the bulletin's provider sets; the relevancy provider uses
// 1. The subtype decides between the view action and the dismiss text, and whether the factory
// makes a page.
constexpr int64_t kSubtypePass = 0;
constexpr int64_t kSubtypeRelevant = 1;
// The host's flexible-width autoresizing.
constexpr uint64_t kFlexibleWidth = 2;
// The platter's bottom corners.
constexpr uint64_t kBottomCorners = 12;

}  // namespace

// ---- the common controller ----

PLATFORM_RUNTIME_REGISTER(TTKPassNotificationUIViewController) {
    c.method<&TTKPassNotificationUIViewController::viewWillAppear>("viewWillAppear:");
    c.method<&TTKPassNotificationUIViewController::viewDidDisappear>("viewDidDisappear:");
}

// The superclass chain is initialised through the runtime first, and the bulletin is stored
// afterwards. It stays a plain copy, so later changes to the caller's bulletin do not reach the
// page.
Id TTKPassNotificationUIViewController::initWithBulletin(const bb::BBBulletinRequest &bulletin) {
    Id self = send<Id>(shared_from_this(), "init"_sel);
    bulletin_ = bulletin;
    return self;
}

// The last chance to end the assertion. The standard page relies on it, since its own
// viewDidDisappear does not release the assertion.
TTKPassNotificationUIViewController::~TTKPassNotificationUIViewController() {
    if (assertion_) assertion_->invalidate();
}

// Never returns null: for a pass the library does not list, it makes a description holding nothing
// but the ID. The pages can therefore build their views without a special case.
std::shared_ptr<passes::TTKPassDescription> TTKPassNotificationUIViewController::passDescription() const {
    if (auto found = lookUp(passUniqueID())) return found;
    auto empty = std::make_shared<passes::TTKPassDescription>();
    empty->setUniqueID(passUniqueID());
    return empty;
}

// The assertion is taken once and kept if the page appears again without having released it. The
// superclass runs first, as an overriding view controller method is expected to do.
void TTKPassNotificationUIViewController::viewWillAppear(bool animated) {
    sendSuper<void(bool)>(shell::WUISBulletinClientViewController::runtimeClass(), this, "viewWillAppear:"_sel,
                          animated);
    if (!assertion_) assertion_ = std::make_shared<passes::TTKTransientPassAssertion>(passUniqueID());
}

// Resetting after the invalidation lets the next viewWillAppear take a new assertion; a spent one
// left in place would block that.
void TTKPassNotificationUIViewController::viewDidDisappear(bool animated) {
    sendSuper<void(bool)>(shell::WUISBulletinClientViewController::runtimeClass(), this, "viewDidDisappear:"_sel,
                          animated);
    if (assertion_) assertion_->invalidate();
    assertion_.reset();
}

// ---- the standard page ----

PLATFORM_RUNTIME_REGISTER(TTKStandardPassNotificationUIViewController) {
    // The host and the gesture recognizer reach these methods by name. "_handleTap:" must stay
    // equal to the string given to the recognizer in loadView.
    c.method<&TTKStandardPassNotificationUIViewController::loadView>("loadView");
    c.method<&TTKStandardPassNotificationUIViewController::viewDidDisappear>("viewDidDisappear:");
    c.method<&TTKStandardPassNotificationUIViewController::contentOffsetDidChange>("contentOffsetDidChange:");
    c.method<&TTKStandardPassNotificationUIViewController::contentOffsetForProposedContentOffset>(
        "contentOffsetForProposedContentOffset:");
    c.method<&TTKStandardPassNotificationUIViewController::willBeginDragging>("willBeginDragging");
    c.method<&TTKStandardPassNotificationUIViewController::didFinishScrollingAnimationsWithContentOffset>(
        "didFinishScrollingAnimationsWithContentOffset:");
    c.method<&TTKStandardPassNotificationUIViewController::_handleTap>("_handleTap:");
    c.conformsTo("TTKPassViewDelegate");
}

Id TTKStandardPassNotificationUIViewController::initWithBulletin(const bb::BBBulletinRequest &bulletin) {
    // Once per process, when the class is first used: drawn passes are not kept.
    static std::once_flag initialized;
    // The setting is static on the pass view class, so it affects the whole process and not just
    // this page.
    std::call_once(initialized, [] { passes::TTKPassView::setCaching(false); });
    return TTKPassNotificationUIViewController::initWithBulletin(bulletin);
}

// Fits the pass view to the screen's width and lets it choose its own height. It runs once at load
// and again whenever the pass view reports a new height.
void TTKStandardPassNotificationUIViewController::sizePassView() {
    auto view = std::dynamic_pointer_cast<ui::UIView>(this->view());
    if (!view) return;
    const ui::CGRect screen = ui::UIScreen::mainScreen()->bounds();
    // Sent by selector, so the override of the actual pass view class answers. The height of 0 is
    // only the proposal; the frame takes the height that comes back.
    const ui::CGSize fitted = send<ui::CGSize(ui::CGSize)>(view, "sizeThatFits:"_sel, ui::CGSize{screen.size.width, 0});
    view->setFrame({screen.origin, {fitted.width, fitted.height}});
}

// Shows the page in two steps: at once from the description, then in full when the library
// delivers the pass. The page is thus usable before the reply and stays as it is if the reply
// brings no pass.
void TTKStandardPassNotificationUIViewController::loadView() {
    auto passView = passes::TTKPassView::viewForPassDescriptionWithFrame(passDescription(), ui::CGRect{});
    passView->setShowFullPass(true);
    // The nub and the bottom buffer exist only on the standard kind of view; other kinds are shown
    // without them.
    if (auto standard = std::dynamic_pointer_cast<passes::TTKStandardPassView>(passView)) {
        standard->setShowNotificationNub(true);
        standard->setAddBufferAtBottomOfPass(true);
    }
    auto tap = ui::make<ui::UITapGestureRecognizer>(ui::UITapGestureRecognizer::runtimeClass(),
                                                    "initWithTarget:action:"_sel, Id(shared_from_this()),
                                                    std::string("_handleTap:"));
    passView->addGestureRecognizer(tap);
    passView->setDelegate(std::dynamic_pointer_cast<passes::TTKPassViewDelegate>(shared_from_this()));
    // Must come before sizePassView, which finds the pass view through view().
    setView(passView);
    sizePassView();
    if (bulletin_.recordID().empty()) return;
    // The reply can arrive after the page has gone. A weak pointer lets the view be freed
    // meanwhile, and the lock in the reply then gives null.
    std::weak_ptr<ui::UIView> weakView = passView;
    // The reply is asked for on the main queue because it changes views.
    passes::TTKLibrary::sharedInstance()->getPassWithIDReplyQueue(
        bulletin_.recordID(),
        [weakView](std::shared_ptr<passes::TTKPass> pass) {
            if (!pass) return;
            if (auto v = std::dynamic_pointer_cast<passes::TTKPassView>(weakView.lock())) {
                v->setPass(pass);
                v->updateUIIfNeeded();
            }
            // Stands outside the view check, so the library is told about a pass with locations or
            // beacons even if the page has already closed.
            if (!pass->embeddedLocations().empty() || !pass->embeddedBeacons().empty())
                passes::TTKLibrary::sharedInstance()->markAsHavingReceivedLocation();
        },
        platform::dispatch::Queue::main());
}

// Does not call the common controller's version, which would end the assertion. The check keeps
// view() from being asked for on a page whose view was never loaded.
void TTKStandardPassNotificationUIViewController::viewDidDisappear(bool) {
    // The page keeps its transient assertion until it goes.
    if (!isViewLoaded()) return;
    if (auto standard = std::dynamic_pointer_cast<passes::TTKStandardPassView>(view())) standard->invalidateAssertions();
}

// The frame is corrected before the host is told, so that the host measures the new height.
void TTKStandardPassNotificationUIViewController::passViewDidUpdateHeight(const Id &, ui::CGFloat) {
    sizePassView();
    if (auto d = delegate()) d->clientViewControllerNeedsResizeViews(shared_from_this());
}

void TTKStandardPassNotificationUIViewController::contentOffsetDidChange(ui::CGPoint offset) {
    uiLog().notice("Notice:  ");
    if (auto v = std::dynamic_pointer_cast<passes::TTKPassView>(view())) v->passContentScrollingAnimationEndedWithOffset(offset);
}

void TTKStandardPassNotificationUIViewController::didFinishScrollingAnimationsWithContentOffset(ui::CGPoint offset) {
    uiLog().notice("Notice:  ");
    if (auto v = std::dynamic_pointer_cast<passes::TTKPassView>(view())) v->passContentScrollingAnimationEndedWithOffset(offset);
}

// The pass view receives a pointer to a copy and may move the offset to a place it prefers.
// Without a pass view the proposal comes back unchanged.
ui::CGPoint TTKStandardPassNotificationUIViewController::contentOffsetForProposedContentOffset(ui::CGPoint proposed) {
    uiLog().notice("Notice:  ");
    ui::CGPoint adjusted = proposed;
    if (auto v = std::dynamic_pointer_cast<passes::TTKPassView>(view())) v->passContentScrolledToOffsetAnimated(&adjusted, true);
    return adjusted;
}

void TTKStandardPassNotificationUIViewController::willBeginDragging() {
    uiLog().notice("Notice:  ");
    if (auto v = std::dynamic_pointer_cast<passes::TTKPassView>(view())) v->passContentScrollingBegan();
}

// Scrolls to the barcode, so it does nothing until the full pass has arrived and turns out to have
// one.
void TTKStandardPassNotificationUIViewController::_handleTap(const Id &) {
    uiLog().notice("Notice:  ");
    auto standard = std::dynamic_pointer_cast<passes::TTKStandardPassView>(view());
    if (!standard || !standard->pass() || !standard->pass()->ttkHasBarcode()) return;
    // The barcode's offset is relative to the pass view, while the host scrolls in the coordinates
    // around it, so the view's own origin is added: a barcode at 250 in a view that starts at 40
    // gives 290.
    if (auto d = delegate())
        d->clientViewControllerScrollToContentOffsetAnimated(
            shared_from_this(), standard->barcodeYOffset() + standard->frame().origin.y, true);
}

// ---- the transit page ----

PLATFORM_RUNTIME_REGISTER(TTKTransitPassNotificationUIView) {
    // The view is made and measured through these selectors: ui::make sends "initWithFrame:" and
    // layout reaches the other two by name.
    c.method<&TTKTransitPassNotificationUIView::initWithFrame>("initWithFrame:");
    c.method<&TTKTransitPassNotificationUIView::sizeThatFits>("sizeThatFits:");
    c.method<&TTKTransitPassNotificationUIView::layoutSubviews>("layoutSubviews");
}

// The platter is added here, before a table can be set, so the table is added later and lies on
// top of it.
Id TTKTransitPassNotificationUIView::initWithFrame(ui::CGRect frame) {
    Id self = sendSuper<Id(ui::CGRect)>(ui::UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    platter_ = ui::make<shell::WUISAlertPlatterView>(shell::WUISAlertPlatterView::runtimeClass(),
                                                     "initWithFrame:roundedCorners:color:"_sel, ui::CGRect{},
                                                     kBottomCorners, std::shared_ptr<ui::UIColor>());
    platter_->setAutoresizingMask(kFlexibleWidth);
    addSubview(platter_);
    return self;
}

// Setting the same table again does nothing. Otherwise the old one leaves the view before the new
// one enters, and null simply removes it. The layout request is needed because the new table still
// has its old frame.
void TTKTransitPassNotificationUIView::setTableView(const std::shared_ptr<ui::UITableView> &table) {
    if (table == table_) return;
    if (table_) table_->removeFromSuperview();
    table_ = table;
    if (table_) addSubview(table_);
    setNeedsLayout();
}

// The table is measured 2 points narrower, leaving a margin of 1 on each side, and the top inset
// is added to its height. With width 200, a table height of 120 and an inset of 40, the result is
// 198 by 160. Without a table the proposed size is returned.
ui::CGSize TTKTransitPassNotificationUIView::sizeThatFits(ui::CGSize size) const {
    if (!table_) return size;
    const auto layout = shell::WUISBulletinLongLookLayoutAttributes::sharedInstance();
    const ui::CGSize table = send<ui::CGSize(ui::CGSize)>(table_, "sizeThatFits:"_sel,
                                                          ui::CGSize{size.width - 2, size.height});
    return {size.width - 2, table.height + layout->contentInsets().top};
}

// Platter and table start at different heights but both end at the bottom edge. In bounds of 200
// by 300 with a header of 30 and an inset of 40, the platter is 198 by 270 at (1, 30) and the
// table 198 by 260 at (1, 40).
void TTKTransitPassNotificationUIView::layoutSubviews() {
    sendSuper<void>(ui::UIView::runtimeClass(), this, "layoutSubviews"_sel);
    const auto layout = shell::WUISBulletinLongLookLayoutAttributes::sharedInstance();
    const ui::CGFloat header = layout->headerPlatterHeight(), top = layout->contentInsets().top;
    const ui::CGSize b = bounds().size;
    platter_->setFrame({{1, header}, {b.width - 2, b.height - header}});
    if (table_) table_->setFrame({{1, top}, {b.width - 2, b.height - top}});
}

PLATFORM_RUNTIME_REGISTER(TTKTransitPassNotificationUIViewController) {
    c.method<&TTKTransitPassNotificationUIViewController::loadView>("loadView");
}

// The page shows the table of a detail controller rather than the pass itself. The description is
// fetched once and given to both the pass view and the detail controller, so the two cannot
// differ.
void TTKTransitPassNotificationUIViewController::loadView() {
    auto description = passDescription();
    auto passView = passes::TTKPassView::viewForPassDescriptionWithFrame(description, ui::CGRect{});
    // Held in a member because the page's view takes only the table; the controller behind that
    // table has to live as long as the page.
    detail_ = ui::make<passes::TTKTransitDetailTableViewController>(
        passes::TTKTransitDetailTableViewController::runtimeClass(), "initForNotificationCenterStyle:"_sel, true);
    detail_->setPassDescription(description);
    detail_->setPassView(passView);
    auto transit = ui::make<TTKTransitPassNotificationUIView>(TTKTransitPassNotificationUIView::runtimeClass(),
                                                              "initWithFrame:"_sel, ui::CGRect{});
    transit->setTableView(detail_->tableView());
    // Sent by hand, since the detail controller is not added as a child here and would not
    // otherwise hear of its parent from this code. The table is already in place at this point.
    send<void(const Id &)>(detail_, "didMoveToParentViewController:"_sel, shared_from_this());
    setView(transit);
}

// ---- the factory ----

PLATFORM_RUNTIME_REGISTER(TTKNotificationUIViewControllerFactory) {
    c.method<&TTKNotificationUIViewControllerFactory::_viewPass>("_viewPass");
    c.conformsTo("WUISBulletinClientFactoryExtension");
}

// Applies to all factories in the process, including those that exist already, as localized reads
// the slot on each call. Null restores the class's own bundle.
void TTKNotificationUIViewControllerFactory::_setBundle(std::shared_ptr<platform::bundle::Bundle> bundle) {
    bundleOverride() = std::move(bundle);
}

std::string TTKNotificationUIViewControllerFactory::localized(const std::string &key) const {
    auto bundle = bundleOverride() ? bundleOverride() : platform::bundle::Bundle::bundleForClass(objectClass());
    return bundle ? bundle->localizedStringForKeyValueTable(key, "", "General") : std::string();
}

// The relevancy section is listed even when the library is empty. The set merges passes of the
// same type into one ID and returns the IDs sorted. The literal must equal
// kRelevancySectionIdentifier, which the relevancy provider reports as its section.
std::vector<std::string> TTKNotificationUIViewControllerFactory::sectionIDsSupported() {
    std::set<std::string> ids{"com.ovrin.TicketFolderApp.Relevancy"};
    for (const auto &d : passes::TTKLibrary::sharedInstance()->passDescriptions())
        if (d && !d->passTypeIdentifier().empty()) ids.insert(d->passTypeIdentifier());
    return {ids.begin(), ids.end()};
}

// Returns null unless there is exactly one bulletin and it has the relevant subtype; the
// completion variant then turns to the host's page.
std::shared_ptr<shell::WUISPrimaryPagePresentation> TTKNotificationUIViewControllerFactory::primaryPagePresentation() {
    if (_bulletins.size() != 1) return nullptr;
    const bb::BBBulletinRequest &bulletin = _bulletins.front();
    auto description = lookUp(bulletin.recordID());
    if (bulletin.sectionSubtype() != kSubtypeRelevant) return nullptr;
    auto page = std::make_shared<shell::WUISPrimaryPagePresentation>();
    page->title = bulletin.title();
    page->message = bulletin.message();
    std::shared_ptr<TTKPassNotificationUIViewController> controller;
    // A pass the library does not list has no style to test, so it takes the standard page, which
    // can work from a description holding only the ID.
    if (description && description->style() == passes::kTTKPassStyleTransit) {
        page->kind = "transit";
        controller = newController<TTKTransitPassNotificationUIViewController>(bulletin);
    } else {
        page->kind = "pass";
        controller = newController<TTKStandardPassNotificationUIViewController>(bulletin);
        // These entries restyle the host's frame for the standard page only; the transit page
        // draws its own platter. The title colour is set only when the description names a
        // foreground colour, and otherwise the host keeps its own.
        page->customInfo[shell::kWUISLongLookHeaderRoundedCornersKey] = false;
        page->customInfo[shell::kWUISLongLookPlatterColorKey] = ui::UIColor::clearColor()->hexString();
        if (description && description->foregroundColor()) {
            const auto &c = *description->foregroundColor();
            page->customInfo[shell::kWUISLongLookTitleColorKey] =
                ui::UIColor::colorWithRedGreenBlueAlpha(c.red, c.green, c.blue, c.alpha)->hexString();
        }
    }
    // Kept in a member so that the activity outlives this call.
    currentUserActivity_ =
        passes::TTKContinuityCoordinator::sharedContinuityCoordinator().userActivityForPassWithUniqueID(
            controller->passUniqueID());
    page->contentViewController = controller;
    return page;
}

// The completion is called before this method returns. With no bulletins there is nothing to build
// even a plain page from, so it receives null.
void TTKNotificationUIViewControllerFactory::primaryPagePresentationWithCompletion(
    shell::WUISPrimaryPageCompletion completion) {
    if (!completion) return;
    auto page = primaryPagePresentation();
    // No page of its own: the host's plain one, without waiting.
    if (!page && !_bulletins.empty()) page = shell::WUISDefaultPrimaryPagePresentation(_bulletins.front());
    completion(page);
}

// Gives an ID only if all bulletins carry the same one. Two bulletins for A give A; A and B, a
// bulletin without the key, or no bulletins at all give no value.
std::optional<std::string> TTKNotificationUIViewControllerFactory::_passUniqueID() const {
    std::optional<std::string> shared;
    for (const auto &b : _bulletins) {
        auto it = b.context().find(kTTKPassBulletinPassUniqueIdentifierKey);
        if (it == b.context().end() || !it->second.asString()) return std::nullopt;
        if (shared && *shared != *it->second.asString()) return std::nullopt;
        shared = *it->second.asString();
    }
    return shared;
}

// A single bulletin needs no ID in its context, but several are treated as one only when they
// share a pass. The first one's subtype then speaks for the group.
std::vector<std::string> TTKNotificationUIViewControllerFactory::actionMenuPresentation() {
    if (_bulletins.size() != 1 && !_passUniqueID()) return {};
    if (_bulletins.empty()) return {};
    if (_bulletins.front().sectionSubtype() == kSubtypePass) return {kViewPassAction};
    return {};
}

// The counterpart of actionMenuPresentation: the same grouping rule, but for the relevant subtype.
// A group therefore gets the view action or a dismiss text, not both.
std::optional<std::string> TTKNotificationUIViewControllerFactory::actionMenuDismissText() {
    if (_bulletins.size() != 1 && !_passUniqueID()) return std::nullopt;
    if (_bulletins.empty() || _bulletins.front().sectionSubtype() != kSubtypeRelevant) return std::nullopt;
    return localized("CLOSE");
}

// The action's identifier doubles as its key in the string table, so changing the constant also
// changes which text is looked up.
std::string TTKNotificationUIViewControllerFactory::_viewPassTitle() const { return localized(kViewPassAction); }

// The menu is worked out again, so an action that the present bulletins do not offer is ignored.
// Sending by selector lets a replacement of _viewPass take effect.
void TTKNotificationUIViewControllerFactory::performActionMenuItem(const std::string &identifier) {
    if (identifier == kViewPassAction && !actionMenuPresentation().empty()) send<void>(shared_from_this(), "_viewPass"_sel);
}

std::string TTKNotificationUIViewControllerFactory::_viewPassURL() const {
    std::string url = "ticketfolderapp://bulletin/";
    if (auto id = _passUniqueID()) url += pathComponent(*id);
    return url;
}

void TTKNotificationUIViewControllerFactory::_viewPass() {
    const std::string url = _viewPassURL();
    // The address is captured by value because the callback may run after this method has
    // returned. An error with an empty domain counts as success and is not logged.
    shell::openSensitiveURL(url, [url](const platform::Error &error) {
        if (!error.domain().empty())
            uiLog().error("Error: Could not open %@: %@", url, error.localizedDescription());
    });
}

}  // namespace notifications
