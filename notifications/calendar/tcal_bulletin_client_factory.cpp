/*
 * Turns calendar bulletins into the pages, menu actions and hand-off activity that the host's long
 * look asks for. The factory picks one of two controllers by the number of bulletins, and answers
 * later host calls by passing them to that controller. Both controllers share a base that reads
 * the event representation out of the bulletin's context, chooses the icons and listens for time,
 * locale and backlight changes. Views, action items and the host's info dictionary are built on
 * first use and then cached, so the init methods have to run before anything else is called. Menu
 * actions flow back out either as a composed mail or as a response to the bulletin's publisher.
 */
#include "notifications/calendar/tcal_bulletin_client_factory.h"

#include <cmath>
#include <cstdlib>

#include "platform/bulletin/bulletin_server.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/log/log.h"
#include "platform/shell/shell.h"
#include "platform/ui/screen_sizes.h"
#include "platform/usagecontext/usage_context.h"

namespace notifications {

namespace ui = platform::ui;
namespace bb = platform::bulletin;
namespace cal = platform::calendar;
namespace shell = platform::shell;
using platform::Value;
using platform::runtime::Id;
using namespace platform::runtime::literals;

namespace {

const platform::log::Handle &logger() {
    // The handle is allocated once and never freed, so destructors that run late during process
    // exit can still log through it.
    static const auto *h = new platform::log::Handle("com.ovrin.AgendaAlertView", "default");
    return *h;
}

constexpr const char *kSuppressedActions[] = {"CALNBulletinReportProblemAction", "CALNNotificationReportJunkEventAction",
                                              "CALNNotificationReportJunkCalendarAction",
                                              "CALNNotificationConferenceCallAction"};
// Bounds the work a bulletin's context can cause, since the list comes from whoever published the
// bulletin.
constexpr size_t kMaxActions = 16;

// Matches the whole identifier, case included; a longer identifier that merely begins with a
// listed one still gets through.
bool isSuppressed(const std::string &identifier) {
    for (const char *s : kSuppressedActions)
        if (identifier == s) return true;
    return false;
}

// Developer hooks (the automatic response) run only where the test hooks are on.
bool testHooksEnabled() {
    // The null check has to come first, because building a std::string from a null pointer is
    // undefined. Only the exact value "1" switches the hooks on; "true" or "01" leaves them off.
    const char *v = std::getenv("CORVEL_UI_TEST_HOOKS");
    return v && std::string(v) == "1";
}

// An absent entry and one that is not a string both give an empty address, which
// _actionItemWithBBAction takes as a reason to leave out the mail action.
std::string organizerAddress(const cal::TCUIKEventNotificationRepresentation &r) {
    auto it = r.organizerContact.find("emailAddress");
    return it != r.organizerContact.end() && it->second.asString() ? *it->second.asString() : std::string();
}

// The host receives the image's description rather than the image; a missing image becomes a null
// Value, so the key is still present in the dictionary.
Value imageValue(const std::shared_ptr<ui::UIImage> &image) { return image ? Value(image->description()) : Value(); }

}  // namespace

bool isRemoteBulletin(const bb::BBBulletinRequest &bulletin) {
    const std::string &s = bulletin.sectionID();
    const std::string suffix = kTCALMirroredSectionSuffix;
    // The length test must stay in front: the subtraction is unsigned, and for a section shorter
    // than the suffix it would wrap and make compare throw. "com.ovrin.TikoCalendar.mirrored"
    // matches, "com.ovrin.TikoCalendar" does not.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<TCALBulletinAction> supplementaryActionsOfBulletin(const bb::BBBulletinRequest &bulletin) {
    std::vector<TCALBulletinAction> out;
    auto it = bulletin.context().find(kTCALSupplementaryActionsContextKey);
    if (it == bulletin.context().end() || !it->second.asArray()) return out;
    for (const Value &a : *it->second.asArray()) {
        // The limit counts accepted entries, not entries looked at: with 20 entries of which the
        // first 3 have no identifier, entries 4 to 19 are returned.
        if (out.size() == kMaxActions) break;
        const Value *id = a.get("identifier"), *title = a.get("title");
        if (!id || !id->asString() || id->asString()->empty()) continue;
        // A missing title is tolerated and becomes empty, whereas a missing identifier drops the
        // entry, because the identifier is what a response is sent with.
        out.push_back({*id->asString(), title && title->asString() ? *title->asString() : std::string()});
    }
    return out;
}

// ---- the base controller ----

PLATFORM_RUNTIME_REGISTER(TCALBulletinClientViewController) {
    c.method<&TCALBulletinClientViewController::init>("init");
}

// Registers through shared_from_this, so the object must already be owned by a shared_ptr; that is
// why this is a separate step and not a constructor. The init methods of both derived controllers
// call it first.
Id TCALBulletinClientViewController::init() {
    // The observer blocks hold the controller weakly. A strong reference would keep it alive for
    // as long as it is registered, and the destructor that removes the registrations would then
    // never run.
    std::weak_ptr<QFObject> weak = shared_from_this();
    auto center = ui::QFNotificationCenter::defaultCenter();
    auto observe = [&](const char *name, void (TCALBulletinClientViewController::*handler)()) {
        timeAndLocaleTokens_.push_back(center->addObserverForNameObjectQueueUsingBlock(
            name, nullptr, nullptr, [weak, handler](const auto &) {
                // The lock fails once the controller is gone, which turns a late notification into
                // a no-op. While the handler runs, self keeps the controller alive.
                if (auto self = std::dynamic_pointer_cast<TCALBulletinClientViewController>(weak.lock()))
                    ((*self).*handler)();
            }));
    };
    observe(ui::UIApplicationSignificantTimeChangeNotification, &TCALBulletinClientViewController::_significantTimeChanged);
    observe(ui::QFCurrentLocaleDidChangeNotification, &TCALBulletinClientViewController::_localeChanged);
    return shared_from_this();
}

TCALBulletinClientViewController::~TCALBulletinClientViewController() {
    auto center = ui::QFNotificationCenter::defaultCenter();
    for (const auto &token : timeAndLocaleTokens_) center->removeObserver(token);
    // The backlight token is still set here if the controller goes away without viewDidDisappear
    // having been called.
    if (backlightToken_) center->removeObserver(backlightToken_);
}

void TCALBulletinClientViewController::viewDidAppear() {
    logger().debug("TCALBulletinClientViewController: View did appear. Starting to observe backlight...");
    _startObservingBacklightIfObserving();
}

void TCALBulletinClientViewController::viewDidDisappear() { _stopObservingBacklightIfObserving(); }

void TCALBulletinClientViewController::_startObservingBacklightIfObserving() {
    // The flag makes repeated viewDidAppear calls harmless: a second registration would overwrite
    // backlightToken_ and leave the first one with no token to remove it by.
    if (observingBacklight_) return;
    observingBacklight_ = true;
    std::weak_ptr<QFObject> weak = shared_from_this();
    backlightToken_ = ui::QFNotificationCenter::defaultCenter()->addObserverForNameObjectQueueUsingBlock(
        shell::WHLPIBacklightWillTurnOn, nullptr, nullptr, [weak](const auto &) {
            if (auto self = std::dynamic_pointer_cast<TCALBulletinClientViewController>(weak.lock()))
                self->backlightWillTurnOn();
        });
}

void TCALBulletinClientViewController::_stopObservingBacklightIfObserving() {
    if (!observingBacklight_) return;
    observingBacklight_ = false;
    ui::QFNotificationCenter::defaultCenter()->removeObserver(backlightToken_);
    // Clearing the token keeps the destructor from removing the same observer a second time.
    backlightToken_.reset();
}

void TCALBulletinClientViewController::_significantTimeChanged() { _invalidateCustomInfo(); }

void TCALBulletinClientViewController::_localeChanged() {
    // The cache is dropped before the subclass hook runs, so a customInfo call made from the hook
    // or after it is built with strings of the new locale.
    _invalidateCustomInfo();
    localeDidChange();
}

std::shared_ptr<ui::UIImage> TCALBulletinClientViewController::_newIconImageForBulletinQuickLook(
    const bb::BBBulletinRequest &bulletin, bool quickLook) {
    const bool large = cal::isLargeDevice();
    // Icon types 1 and 2 serve the long look and 3 and 4 the quick look, the higher of each pair
    // on large devices. A quick look on a small device therefore asks for type 3.
    const int64_t type = quickLook ? (large ? 4 : 3) : (large ? 2 : 1);
    // The icon shows the bulletin's own date when it has one; otherwise the current time stands
    // in, so the result then depends on when the icon is made.
    const double date = bulletin.date() ? bulletin.date()->secondsSinceReference
                                        : platform::dispatch::currentDateSinceReferenceDate();
    return cal::calendarIconImage(type, date);
}

// Prefers the full event representation carried in the context. If the entry is missing, is not a
// dictionary or cannot be turned into a representation, a plain one is made from the title and
// message, so callers always get a non-null pointer.
std::shared_ptr<cal::TCUIKEventNotificationRepresentation>
TCALBulletinClientViewController::_notificationRepresentationsForBulletin(const bb::BBBulletinRequest &bulletin) {
    auto it = bulletin.context().find(cal::kTCUIKNotificationRepresentationContextKey);
    if (it != bulletin.context().end() && it->second.isDictionary())
        if (auto r = cal::TCUIKEventNotificationRepresentation::representationWithDictionary(it->second)) return r;
    auto r = std::make_shared<cal::TCUIKEventNotificationRepresentation>();
    r->titleItem.text = bulletin.title();
    r->titleItem.header = tcalLocalizedString("EVENT_TITLE");
    r->subtitleItem.text = bulletin.message();
    r->subtitleItem.header = "";
    return r;
}

// ---- one notification ----

PLATFORM_RUNTIME_REGISTER(TCALSingleBulletinClientViewController) {
    c.method<&TCALSingleBulletinClientViewController::loadView>("loadView");
}

// Has to run before the other methods: customInfo and actionItems dereference bulletin_, and the
// view is built from representation_, without checking that they are set.
Id TCALSingleBulletinClientViewController::initWithBulletin(const bb::BBBulletinRequest &bulletin) {
    init();
    bulletin_ = bulletin;
    representation_ = _notificationRepresentationsForBulletin(bulletin);
    return shared_from_this();
}

// Created on first request and reused, so loadView and the locale and backlight handlers all work
// on the same view. Those handlers can also be what creates it, if they run before loadView.
std::shared_ptr<TCALBulletinClientView> TCALSingleBulletinClientViewController::bulletinClientView() {
    if (!view_)
        view_ = ui::make<TCALBulletinClientView>(TCALBulletinClientView::runtimeClass(),
                                                 "initWithNotificationRepresentation:displaySupplementaryItems:"_sel,
                                                 representation_, true);
    return view_;
}

void TCALSingleBulletinClientViewController::loadView() { setView(bulletinClientView()); }

// Rebuilt only after _invalidateCustomInfo has emptied the cache. The caller gets a copy, so
// changing it does not affect later calls.
std::optional<Value::Dictionary> TCALSingleBulletinClientViewController::customInfo() {
    if (!customInfo_) {
        Value::Dictionary info;
        info[shell::kWUISLongLookPlatterColorKey] = "#ff3b30ff";
        info[shell::kWUISQuickLookIconKey] = imageValue(_newIconImageForBulletinQuickLook(*bulletin_, true));
        info[shell::kWUISLongLookIconKey] = imageValue(_newIconImageForBulletinQuickLook(*bulletin_, false));
        if (bulletin_->subtitle()) info[shell::kWUISQuickLookSubtitleKey] = *bulletin_->subtitle();
        customInfo_ = std::move(info);
    }
    return customInfo_;
}

void TCALSingleBulletinClientViewController::_invalidateCustomInfo() {
    // The icons show the date they were made with: a new day or locale needs new ones.
    customInfo_.reset();
}

// Appends a mail entry unless the bulletin already lists one, which keeps it from appearing twice.
// The entry is only a candidate: _actionItemWithBBAction still drops it when mail cannot be sent
// or the organizer has no address.
std::vector<TCALBulletinAction> TCALSingleBulletinClientViewController::addEmailSenderBBActionIfNeeded(
    std::vector<TCALBulletinAction> actions) {
    for (const auto &a : actions)
        if (a.identifier == kTCALEmailActionIdentifier) return actions;
    actions.push_back({kTCALEmailActionIdentifier, tcalLocalizedString("EMAIL_SENDER")});
    return actions;
}

// Gives nothing for an action that must not be offered. Otherwise the item carries a closure that
// composes a mail for the mail identifier and answers the bulletin for every other identifier.
std::optional<TCALActionItem> TCALSingleBulletinClientViewController::_actionItemWithBBAction(const TCALBulletinAction &action) {
    bool suppressed = isSuppressed(action.identifier);
    if (action.identifier == kTCALEmailActionIdentifier) {
        const bool canSend = cal::organizerComposerCanSendMail();
        const std::string address = organizerAddress(*representation_);
        if (canSend && !address.empty()) {
            logger().info("TCALBulletinClientViewController: Including mail option");
        } else {
            // Logs the address's length and not its text; a length of 0 tells a missing address
            // apart from a device that cannot send.
            logger().info("TCALBulletinClientViewController: Omitting mail option (canSend:%d rawLen:%ld)", canSend ? 1 : 0,
                          static_cast<long>(address.size()));
            suppressed = true;
        }
    }
    if (suppressed) {
        logger().notice("TCALBulletinClientViewController: Suppressing action (Action Identifier = %@).", action.identifier);
        return std::nullopt;
    }
    // The finished item is stored in this controller's own actionItems_, so a strong capture would
    // form a cycle and the controller would never be destroyed.
    std::weak_ptr<QFObject> weak = shared_from_this();
    const std::string identifier = action.identifier;
    TCALActionItem item{identifier, action.title, [weak, identifier] {
                            auto self = std::dynamic_pointer_cast<TCALSingleBulletinClientViewController>(weak.lock());
                            if (!self) return;
                            logger().debug("TCALBulletinClientViewController: Executing action (Action Identifier = %@).",
                                           identifier);
                            if (identifier == kTCALEmailActionIdentifier) {
                                cal::organizerComposerCompose({{organizerAddress(*self->representation_)},
                                                               self->bulletin_->title()});
                                // The mail path ends here: nothing is added to sentResponses_ and
                                // the publisher gets no response.
                                return;
                            }
                            // Recorded before the call, so the list also holds responses whose
                            // sending then fails; a failure is only logged.
                            self->sentResponses_.push_back(identifier);
                            platform::Error error;
                            if (!bb::respondToBulletin(self->bulletin_->publisherBulletinID(), identifier, &error))
                                logger().error("The response %@ could not be sent: %@", identifier, error);
                        }};
    return item;
}

// Builds the list once. The outer optional says whether it has been built, the inner one whether
// there is anything to offer, so an empty result is remembered too and not worked out again on
// each call. The reference points into the controller and is valid only as long as it lives.
const std::optional<std::vector<TCALActionItem>> &TCALSingleBulletinClientViewController::actionItems() {
    if (actionItems_) return *actionItems_;
    std::vector<TCALActionItem> items;
    for (const auto &action : addEmailSenderBBActionIfNeeded(supplementaryActionsOfBulletin(*bulletin_))) {
        auto item = _actionItemWithBBAction(action);
        if (!item) continue;
        // A developer's automatic response, honoured only with the test hooks.
        if (testHooksEnabled()) {
            const Value wanted = cal::calendarPreference(kTCALAutoResponseActionIdentifierKey);
            if (wanted.asString() && !wanted.asString()->empty() && *wanted.asString() == item->identifier) {
                const Value match = cal::calendarPreference(kTCALAutoResponseActionTitleMatchStringKey);
                // Without a match string every title qualifies. Otherwise it must occur in the
                // title with the same case: "Lunch" matches "Lunch with the team", "lunch" does
                // not.
                const bool matches = !match.asString() || match.asString()->empty() ||
                                     bulletin_->title().find(*match.asString()) != std::string::npos;
                logger().info("TCALBulletinClientViewController: _pptTriggerAction: responseActionIdentifier [%@]; "
                              "eventMatches [%d]",
                              *wanted.asString(), matches ? 1 : 0);
                // Copied here because the item is moved into the list just below; after that move
                // its identifier and closure could no longer be relied on.
                if (matches) pptTriggerAction_ = *item;
            }
        }
        items.push_back(std::move(*item));
    }
    // Both branches yield an inner optional, so the assignment always fills the outer one, even
    // when the inner one is empty. The dereference in the return relies on that.
    actionItems_ = items.empty() ? std::optional<std::vector<TCALActionItem>>() : std::move(items);
    return *actionItems_;
}

Value::Dictionary TCALSingleBulletinClientViewController::userActivityUserInfo() const {
    // Without a representation the hand-off carries an empty dictionary.
    return representation_ ? representation_->userActivityUserInfo : Value::Dictionary{};
}

void TCALSingleBulletinClientViewController::localeDidChange() {
    auto view = bulletinClientView();
    view->handleLocaleChange();
    view->updateRelativeDateLabel();
}

void TCALSingleBulletinClientViewController::backlightWillTurnOn() { bulletinClientView()->updateRelativeDateLabel(); }

void TCALSingleBulletinClientViewController::viewDidAppear() {
    TCALBulletinClientViewController::viewDidAppear();
    // Called for its side effect: building the list is what sets pptTriggerAction_, which the next
    // line tests.
    actionItems();
    if (!pptTriggerAction_ || !pptTriggerAction_->action) return;
    logger().info("TCALBulletinClientViewController: _pptTriggerAction: dispatching");
    auto action = pptTriggerAction_->action;
    // Queued rather than called directly, so the action does not run inside the host's request for
    // the page. The block copies only the closure, which holds the controller weakly and does
    // nothing if it has gone by then.
    platform::dispatch::Queue::main()->async([action] {
        logger().info("TCALBulletinClientViewController: _pptTriggerAction: firing");
        action();
    });
}

// ---- several notifications ----

PLATFORM_RUNTIME_REGISTER(TCALCoalescedBulletinsClientViewController) {
    c.method<&TCALCoalescedBulletinsClientViewController::loadView>("loadView");
}

// Builds the views at once, one per bulletin and without supplementary items, but leaves placing
// them to loadView. An empty list is accepted and leaves no views and no icons.
Id TCALCoalescedBulletinsClientViewController::initWithBulletinList(const std::vector<bb::BBBulletinRequest> &bulletins) {
    init();
    for (size_t i = 0; i < bulletins.size(); ++i) {
        auto representation = _notificationRepresentationsForBulletin(bulletins[i]);
        views_.push_back(ui::make<TCALBulletinClientView>(TCALBulletinClientView::runtimeClass(),
                                                          "initWithNotificationRepresentation:displaySupplementaryItems:"_sel,
                                                          representation, false));
        icons_.push_back(_newIconImageForBulletinQuickLook(bulletins[i], false));
        if (i == 0) {
            // The quick look has room for one icon, so only the first bulletin provides it.
            quickLookIcon_ = _newIconImageForBulletinQuickLook(bulletins[i], true);
            first_ = bulletins[i];
        }
    }
    return shared_from_this();
}

std::string TCALCoalescedBulletinsClientViewController::titleForHeaderView() const {
    return tcalLocalizedString("COALESCED_BULLETINS_HEADER");
}

void TCALCoalescedBulletinsClientViewController::loadView() {
    const ui::CGRect screen = ui::UIScreen::mainScreen()->bounds();
    root_ = ui::make<TCALSizeDelegatingView>(TCALSizeDelegatingView::runtimeClass(), "initWithFrame:"_sel, screen);
    // The root view keeps only a weak reference to this controller, which itself owns the view, so
    // the two do not keep each other alive.
    root_->setSizingDelegate(std::dynamic_pointer_cast<TCALCoalescedBulletinsClientViewController>(shared_from_this()));
    auto attributes = shell::WUISBulletinLongLookLayoutAttributes::sharedInstance();
    const ui::UIEdgeInsets insets = attributes->contentInsets();
    const ui::CGFloat scale = ui::mainScreenScale() > 0 ? ui::mainScreenScale() : 2;
    // Rounds a length to whole device pixels so that the running offset stays on the pixel grid:
    // at scale 2, 10.3 becomes round(20.6) / 2 = 10.5. The scale falls back to 2 because a scale
    // of 0 would divide by zero.
    auto px = [scale](ui::CGFloat v) { return std::round(v * scale) / scale; };
    ui::CGFloat y = 0;
    for (size_t i = 0; i < views_.size(); ++i) {
        // The gap and header go in front of every view but the first, so three notifications get
        // two headers, tagged 1 and 2 after the view that follows them.
        if (i > 0) {
            y += px(insets.bottom);
            const ui::CGFloat h = std::floor(2 * attributes->headerPlatterHeight() - insets.top);
            auto header = ui::make<ui::UILabel>(ui::UILabel::runtimeClass(), "initWithFrame:"_sel,
                                                ui::CGRectMake(screen.origin.x, y, screen.size.width, h));
            header->setText(titleForHeaderView());
            header->setTextColor(ui::UIColor::whiteColor());
            header->setTag(static_cast<int64_t>(i));
            root_->addSubview(header);
            y += px(h);
        }
        // The height offered is practically unlimited, so each view reports the height its content
        // needs at the screen's width.
        const ui::CGSize measured = views_[i]->sizeThatFits(ui::CGSizeMake(screen.size.width, 1e6));
        views_[i]->setFrame(ui::CGRectMake(screen.origin.x, y, screen.size.width, measured.height));
        root_->addSubview(views_[i]);
        y += px(measured.height);
    }
    // The height is known only now, after y has passed over every view and header; the frame given
    // at creation was just the screen's.
    root_->setFrame(ui::CGRectMake(screen.origin.x, screen.origin.y, screen.size.width, y));
    setView(root_);
}

ui::CGSize TCALCoalescedBulletinsClientViewController::clientViewSizeThatFits(const Id &, ui::CGSize size) {
    // front() and back() are undefined on an empty vector, so no views has to be answered
    // separately with zero height.
    if (views_.empty()) return ui::CGSizeMake(size.width, 0);
    const ui::CGRect first = views_.front()->frame(), last = views_.back()->frame();
    // Reads the frames that loadView assigned, so it is meaningful only after it. With the first
    // view at y 0 and the last at y 150 with height 80, the result is 230, headers and gaps
    // included.
    return ui::CGSizeMake(size.width, last.origin.y + last.size.height - first.origin.y);
}

PLATFORM_RUNTIME_REGISTER(TCALSizeDelegatingView) {
    c.method<&TCALSizeDelegatingView::sizeThatFits>("sizeThatFits:");
}

ui::CGSize TCALSizeDelegatingView::sizeThatFits(ui::CGSize size) {
    // The lock gives a shared pointer that keeps the delegate alive for the length of the call.
    if (auto d = sizingDelegate()) return d->clientViewSizeThatFits(shared_from_this(), size);
    return bounds().size;
}

std::optional<Value::Dictionary> TCALCoalescedBulletinsClientViewController::customInfo() {
    if (!customInfo_) {
        Value::Dictionary info;
        info[shell::kWUISLongLookPlatterColorKey] = "#ff3b30ff";
        // With no bulletins there are no icons, and the keys are left out instead of being set to
        // null.
        if (!icons_.empty()) info[shell::kWUISLongLookIconKey] = imageValue(icons_.front());
        if (quickLookIcon_) info[shell::kWUISQuickLookIconKey] = imageValue(quickLookIcon_);
        // This text is localized when the dictionary is built, so a locale change has to drop the
        // cache for it to be looked up again.
        info[shell::kWUISQuickLookCoalescedSubtitleFormatKey] = tcalLocalizedString("COALESCED_BULLETINS");
        customInfo_ = std::move(info);
    }
    return customInfo_;
}

void TCALCoalescedBulletinsClientViewController::_invalidateCustomInfo() { customInfo_.reset(); }

void TCALCoalescedBulletinsClientViewController::localeDidChange() {
    for (const auto &v : views_) {
        v->handleLocaleChange();
        v->updateRelativeDateLabel();
    }
}

void TCALCoalescedBulletinsClientViewController::backlightWillTurnOn() {
    for (const auto &v : views_) v->updateRelativeDateLabel();
}

// ---- the factory ----

PLATFORM_RUNTIME_REGISTER(TCALBulletinClientFactory) {}

// Claims both the local section and the same name with the mirrored suffix; the second form is the
// one isRemoteBulletin recognises.
std::vector<std::string> TCALBulletinClientFactory::sectionIDsSupported() {
    return {kTCALCalendarBundleIdentifier, std::string(kTCALCalendarBundleIdentifier) + kTCALMirroredSectionSuffix};
}

Id TCALBulletinClientFactory::initWithBulletins(const std::vector<bb::BBBulletinRequest> &bulletins) {
    WUISBulletinClientFactory::initWithBulletins(bulletins);
    // Anything but exactly one bulletin takes the coalesced path, including none at all. That is
    // what makes front() valid in the branch below.
    showCoalescedSummary_ = bulletins.size() != 1;
    if (!showCoalescedSummary_) {
        showingMirroredBulletin_ = isRemoteBulletin(bulletins.front());
        cal::recordNotificationRenderedUsingLocalContent(!showingMirroredBulletin_);
        single_ = std::make_shared<TCALSingleBulletinClientViewController>();
        single_->initWithBulletin(bulletins.front());
    } else {
        // One mirrored bulletin among several is enough to mark the whole page as mirrored, so the
        // search stops at the first.
        for (const auto &b : bulletins)
            if (isRemoteBulletin(b)) {
                showingMirroredBulletin_ = true;
                break;
            }
        coalesced_ = std::make_shared<TCALCoalescedBulletinsClientViewController>();
        coalesced_->initWithBulletinList(bulletins);
    }
    // Has to follow the branches above, since the call does nothing until showingMirroredBulletin_
    // has been set.
    _ungateCalendarTraffic();
    logger().debug("TCALBulletinClientFactory: Factory created for bulletins: %lu coalesced: %d mirrored: %d",
                   static_cast<unsigned long>(bulletins.size()), showCoalescedSummary_ ? 1 : 0,
                   showingMirroredBulletin_ ? 1 : 0);
    return shared_from_this();
}

// Undoes the ungating done in initWithBulletins; the mirrored flag is not cleared in between, so a
// factory that ungated also gates again.
TCALBulletinClientFactory::~TCALBulletinClientFactory() { _gateCalendarTraffic(); }

// Ungating hands the service a list with the calendar's bundle identifier, gating hands it an
// empty one. Factories showing only local bulletins leave the service untouched. A failure is
// logged and otherwise ignored, so the page is shown either way.
void TCALBulletinClientFactory::_setCorePairenGated(bool gated) {
    if (!showingMirroredBulletin_) return;
    auto handle = platform::usagecontext::USCClientHandle::sharedHandleForClient(
        platform::usagecontext::kUSCClientNotificationContent);
    platform::Error error;
    std::vector<std::string> ids;
    if (!gated) ids.push_back(kTCALCalendarBundleIdentifier);
    if (!handle->setNonAppBundleIdentifiers(ids, &error))
        platform::log::syslog(platform::log::kPriorityError, "Could not %s calendar traffic: %s",
                              gated ? "gate" : "ungate", error.localizedDescription());
}

std::shared_ptr<shell::WUISPrimaryPagePresentation> TCALBulletinClientFactory::primaryPagePresentation() {
    // No bulletin at all: the host's own look rather than a page without views.
    if (_bulletins.empty()) return shell::WUISDefaultPrimaryPagePresentation(bb::BBBulletinRequest{});
    auto page = std::make_shared<shell::WUISPrimaryPagePresentation>();
    page->kind = showCoalescedSummary_ ? "coalesced" : "single";
    page->title = _bulletins.front().title();
    page->message = _bulletins.front().message();
    if (single_) {
        page->contentViewController = single_;
        page->customInfo = single_->customInfo().value_or(Value::Dictionary{});
        // Appearing starts the backlight observation and may queue the automatic response, so it
        // comes after the page has its controller and info.
        single_->viewDidAppear();
    } else {
        page->contentViewController = coalesced_;
        page->customInfo = coalesced_->customInfo().value_or(Value::Dictionary{});
    }
    return page;
}

// Only a single notification offers actions; a coalesced page gives an empty menu. The identifiers
// returned are what performActionMenuItem expects back.
std::vector<std::string> TCALBulletinClientFactory::actionMenuPresentation() {
    std::vector<std::string> out;
    if (!single_) return out;
    if (const auto &items = single_->actionItems())
        for (const auto &item : *items) out.push_back(item.identifier);
    return out;
}

void TCALBulletinClientFactory::performActionMenuItem(const std::string &identifier) {
    if (!single_) return;
    // Uses the same cached list the menu was made from, so an identifier that was suppressed there
    // finds no item here and nothing happens.
    if (const auto &items = single_->actionItems())
        for (const auto &item : *items)
            if (item.identifier == identifier && item.action) item.action();
}

std::optional<Value> TCALBulletinClientFactory::userActivity() {
    if (!single_) return std::nullopt;
    if (!userActivity_) {
        userActivity_ = Value::dictionary();
        userActivity_->set("activityType", kTCALHandoffActivityType);
    }
    // The activity's type is set once, but the user info is written again on every call from the
    // controller's representation.
    userActivity_->set("userInfo", Value(single_->userActivityUserInfo()));
    return userActivity_;
}

}  // namespace notifications
