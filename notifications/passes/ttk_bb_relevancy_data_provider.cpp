/*
 * Turns the library's relevancy tuples into bulletins through one serial queue. The library's
 * notifications lead to an update on that queue, which compares the incoming tuples with
 * displayed_, stores the difference and invalidates the provider; the server's pull then builds
 * bulletins from displayed_. The backlight callback and the test triggers feed the same loop from
 * the side, by switching the library's relevancy work or by adding faked IDs that the next update
 * merges in. init must run before the rest, because it creates the queue that the other methods
 * post to.
 */
#include "notifications/passes/ttk_bb_relevancy_data_provider.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "platform/base/format.h"
#include "platform/bundle/bundle.h"
#include "platform/locale/locale.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/runtime/calendar.h"
#include "platform/shell/shell.h"
#include "platform/timezone/timezone.h"

namespace notifications {
namespace {

namespace bb = platform::bulletin;
namespace passes = platform::passes;
using platform::Value;

// Both the main queue and the provider queue log through this handle. It is built on first use,
// and the language guarantees that a local static is initialised once even when threads race for
// it.
const platform::log::Handle &logger() {
    static const platform::log::Handle h("com.ovrin.passes", "general");
    return h;
}

constexpr int64_t kPassToneAlertType = 20;
// The notification list: the only destination this section fills.
constexpr uint64_t kDestinationList = 2;
constexpr const char *kSignificantTimeChangeNotification = "SignificantTimeChangeNotification";

// Only the exact value 1 switches the hooks on; an unset variable or a value such as "true" leaves
// them off. The environment is read again on each call, so nothing is cached between triggers.
bool testHooksEnabled() {
    const char *v = std::getenv("CORVEL_UI_TEST_HOOKS");
    return v && std::string(v) == "1";
}

// The same locale picks the pattern and formats with it, so field order and month names agree.
// When the locale gives no pattern the result is an empty string.
std::string formatDate(Value::Date date, int64_t dateStyle, int64_t timeStyle) {
    const std::string locale = platform::locale::currentLocaleIdentifier();
    const std::string pattern = platform::locale::datePatternForStyles(dateStyle, timeStyle, locale);
    if (pattern.empty()) return {};
    return platform::locale::formatDateWithPattern(date.secondsSinceReference, pattern, locale,
                                                   platform::timezone::systemTimeZoneName().value_or(""));
}

// For log lines: a and b give "(a, b)", and an empty list gives "()".
std::string joined(const std::vector<std::string> &ids) {
    std::string out;
    for (const auto &id : ids) out += (out.empty() ? "" : ", ") + id;
    return "(" + out + ")";
}

// Wraps the map as a single Value, keyed by unique ID, for the log lines and for the payload of
// the notification posted after each update.
Value displayedValue(const std::map<std::string, Value> &displayed) {
    Value::Dictionary d;
    for (const auto &[id, tuple] : displayed) d[id] = tuple;
    return d;
}

// A linear search that skips null entries and returns the first match. Callers fetch the list once
// and search it repeatedly, so one update or one pull works from a single snapshot of the library.
std::shared_ptr<passes::TTKPassDescription> findDescription(
    const std::vector<std::shared_ptr<passes::TTKPassDescription>> &all, const std::string &uniqueID) {
    for (const auto &d : all)
        if (d && d->uniqueID() == uniqueID) return d;
    return nullptr;
}

}  // namespace

// A bundle given through setBundle wins over the one the class was loaded from. With no bundle at
// all the text is empty rather than an error.
std::string TTKBBRelevancyDataProvider::localized(const std::string &key, const char *table) {
    auto bundle = bundle_ ? bundle_ : platform::bundle::Bundle::bundleForClass(objectClass());
    return bundle ? bundle->localizedStringForKeyValueTable(key, "", table) : std::string();
}

// Filled on first use, so a library set beforehand is kept and the shared one is never asked for.
// It returns a reference to the member, not a copy.
const std::shared_ptr<passes::TTKLibrary> &TTKBBRelevancyDataProvider::library() {
    if (!library_) library_ = passes::TTKLibrary::sharedInstance();
    return library_;
}

// The queue and the library are set up at once on the caller's thread; the rest waits for the main
// queue, and the library observers wait further for the first library load. The object must
// already be owned by a shared_ptr, since shared_from_this is used here.
platform::runtime::Id TTKBBRelevancyDataProvider::init() {
    logger().notice("Notice: Initializing TTKBBRelevancyDataProvider");
    _providerQueue = platform::dispatch::Queue::createSerial("TTKBBRelevancyDataProvider");
    // Called for its side effect: library_ is filled before a block on another queue can reach it,
    // so later calls merely read the member.
    library();
    // The blocks and observers below hold this weak pointer, so being registered does not keep the
    // provider alive. Each one locks it first and does nothing once the provider is gone.
    std::weak_ptr<TTKBBRelevancyDataProvider> weak =
        std::static_pointer_cast<TTKBBRelevancyDataProvider>(shared_from_this());
    // The backlight state belongs to the main queue, so the observer is added and the first level
    // is taken in there, whichever thread called init.
    platform::dispatch::Queue::main()->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        auto registration = platform::shell::WHLSUITriggerRegistration::sharedInstance();
        registration->addUIProviderForUITriggerNameEnglishUsage(self, kRelevancyTrigger,
                                                                std::string(kRelevancyTriggerUsage));
        registration->addUIProviderForUITriggerNameEnglishUsage(self, kDismissRelevancyTrigger,
                                                                std::string(kDismissRelevancyTriggerUsage));
        auto backlight = platform::shell::WHLSBacklight::sharedBacklight();
        backlight->addObserver(self);
        // The backlight tells only of changes: a screen already lit counts
        // as one from off, or relevance would wait for the next wrist raise.
        self->backlightDidChangeFromTo(backlight, platform::shell::kBacklightOff, backlight->backlightLevel());

        auto library = self->library();
        // The observers go in before the current tuples are read at the end of this block. In the
        // opposite order, a change arriving between the two steps would be missed.
        library->performWorkAfterFirstLibraryLoad([weak] {
            auto self = weak.lock();
            if (!self) return;
            logger().notice("Notice: Library loaded, completing initialization of TTKBBRelevancyDataProvider");
            auto &center = platform::notify::Center::defaultCenter();
            const void *sender = self->library().get();
            // The library is passed as the sender, so the object returned by library() must stay
            // the same from here on. The last argument is the pointer that the destructor hands to
            // removeObservers.
            center.addObserver(
                std::string(passes::TTKLibraryRelevantPassIDsReceivedNotification), sender, nullptr,
                [weak](const platform::notify::Notification &n) {
                    if (auto s = weak.lock()) s->_handleRelevantPassIDsReceived(n);
                },
                self.get());
            center.addObserver(
                std::string(passes::TTKLibraryPassesChangedNotification), sender, nullptr,
                [weak](const platform::notify::Notification &n) {
                    if (auto s = weak.lock()) s->_handlePassesChanged(n);
                },
                self.get());
            // The handler is delivered on the provider queue, and the token is stored for the
            // destructor, which takes zero to mean that nothing was registered.
            platform::notify::registerDispatch(kSignificantTimeChangeNotification, &self->timeChangeToken_,
                                               self->_providerQueue, [weak](int) {
                                                   if (auto s = weak.lock()) s->_handleSignificantTimeChange();
                                               });
            // Relevance known before the observers existed enters through the ordinary update
            // path. An absent or empty list is skipped, as displayed_ starts out empty too.
            if (auto tuples = self->library()->relevantPassTuples(); tuples && !tuples->empty())
                self->_updateStateWithRelevantPassTuples(*tuples);
        });
    });
    return shared_from_this();
}

// Observers registered under this pointer must go before the memory does. The token is still zero
// if the library never finished loading, and then there is nothing to cancel.
TTKBBRelevancyDataProvider::~TTKBBRelevancyDataProvider() {
    platform::notify::Center::defaultCenter().removeObservers(this);
    if (timeChangeToken_) platform::notify::cancel(timeChangeToken_);
    // The backlight and the trigger registry hold their observers weakly and
    // drop them once gone.
}

bb::BBSectionParameters TTKBBRelevancyDataProvider::sectionParameters() { return {}; }

std::string TTKBBRelevancyDataProvider::sectionDisplayName() {
    return localized("STUBFOLD", "TTKBBDataProvider");
}

// The answer is built from displayed_ alone; the library is asked only for the descriptions that
// go with the IDs. The last-cleared value is ignored.
std::vector<bb::BBBulletinRequest> TTKBBRelevancyDataProvider::bulletinsWithRequestParametersLastCleared(
    const bb::BBDataProviderRequestParameters &parameters, const std::optional<Value> &) {
    std::vector<bb::BBBulletinRequest> result;
    // Reads displayed_, so it has to run on the provider queue. Capturing by reference works
    // because both ways of running it below finish before this method returns.
    auto collect = [&] {
        // Destinations are bits, so this tests for one among several: 3 contains bit 2 and is
        // answered, while 4 does not and gets an empty list.
        if (!(parameters.publisherDestination & kDestinationList)) return;
        const auto all = library()->passDescriptions();
        // The map is ordered by unique ID, so repeated pulls of the same set list the bulletins in
        // the same order.
        for (const auto &[id, tuple] : displayed_) {
            auto description = findDescription(all, id);
            // The library may have dropped a pass since the last update. Such an ID stays in
            // displayed_ until the next update removes it, and is passed over here.
            if (!description) continue;
            result.push_back(
                _bulletinForRelevantPassDescriptionRelevantText(*description, passes::ttkRelevancyRelevantText(tuple)));
            if (static_cast<int64_t>(result.size()) >= parameters.maximumCount) {
                logger().notice("Notice: We exceeded the number of bulletins requested, truncating at %lu",
                                static_cast<unsigned long>(std::max<int64_t>(parameters.maximumCount, 0)));
                break;
            }
        }
    };
    // The server pulls at once when the provider invalidates from its queue.
    if (_providerQueue->isCurrent()) collect();
    else _providerQueue->sync(collect);
    std::string listed;
    for (const auto &b : result) listed += (listed.empty() ? "" : ", ") + b.publisherBulletinID();
    logger().notice("Notice: Bulletins with request parameters: %@ result: %@",
                    platform::format("<destination %llu, maximum %lld>",
                                     static_cast<unsigned long long>(parameters.publisherDestination),
                                     static_cast<long long>(parameters.maximumCount)),
                    "(" + listed + ")");
    return result;
}

// Acts only when lit turns to unlit or back, judged against screenOn_ and not against the level it
// came from. Going from 2 to 3 changes nothing, so the library is not told twice. As screenOn_
// starts false, the call made from init reaches the library only if the screen is lit at that
// moment.
void TTKBBRelevancyDataProvider::backlightDidChangeFromTo(const platform::runtime::Id &, int64_t, int64_t to) {
    // Level 2 (dim) and 3 (on) both count as lit.
    const bool on = to == 2 || to == 3;
    if (on == screenOn_) return;
    screenOn_ = on;
    logger().notice("Notice: Screen on changed to %d", on ? 1 : 0);
    library()->setNeedsRelevancyInformation(on);
}

// Refusals found at once are answered on the caller's thread, while the outcomes that depend on
// the faked list are answered from the provider queue. A caller must therefore accept its
// completion either before or after this method returns.
void TTKBBRelevancyDataProvider::requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
    const std::shared_ptr<void> &, const std::string &name, const Value &parameters, int64_t reason,
    const std::function<void(bool, const std::string &)> &completion) {
    logger().notice("Notice: Request UI trigger with name: %@ dictionary: %@ reason: %ld", name, parameters,
                    static_cast<long>(reason));
    // Calling an empty std::function throws, so this wrapper lets the paths below answer without
    // testing for a completion each time.
    auto complete = [completion](bool ok, const std::string &text) {
        if (completion) completion(ok, text);
    };
    if (!testHooksEnabled()) return complete(false, "UI triggers are answered only while the test hooks are on");
    // A missing, non-string or empty ID all count as no ID. That means the first listed pass for
    // the relevancy trigger and the whole faked list for the dismissal trigger.
    std::optional<std::string> uniqueID;
    if (const Value *v = parameters.get("UniqueID"); v && v->asString() && !v->asString()->empty())
        uniqueID = *v->asString();
    // A strong pointer, unlike the weak ones in init: the pending request keeps the provider alive
    // until it has been answered.
    auto self = std::static_pointer_cast<TTKBBRelevancyDataProvider>(shared_from_this());
    auto library = this->library();
    // Asks the library for a fresh report, which the next update takes in.
    auto refresh = [library] {
        library->setNeedsRelevancyInformation(false);
        library->setNeedsRelevancyInformation(true);
    };

    if (name == kRelevancyTrigger) {
        if (!uniqueID) {
            auto all = library->passDescriptions();
            if (!all.empty()) uniqueID = all.front()->uniqueID();
        }
        if (!uniqueID) {
            logger().error("Error: TTKBBRelevancyDataProvider: no passes found on device; you'll need to sync some over");
            return complete(false, "No passes found on device; you'll need to sync some over");
        }
        const std::string id = *uniqueID;
        // The pass is looked up before it is faked, so an unknown ID is reported to the caller and
        // never enters the faked list.
        library->getPassWithIDReply(id, [self, id, refresh, complete](std::shared_ptr<passes::TTKPass> pass) {
            if (!pass) {
                logger().error("Error: Unable to find pass with ID %@", id);
                return complete(false, platform::format("Unable to find pass with ID %@", id));
            }
            // The faked list is the provider queue's, like the displayed set.
            self->_providerQueue->async([self, id, refresh, complete] {
                // The ID must be in the list before refresh runs, because the update that follows
                // reads faked_. An ID requested twice is held twice, and a dismissal by name takes
                // out one entry.
                if (!self->faked_) self->faked_.emplace();
                self->faked_->push_back(id);
                refresh();
                complete(true, {});
            });
        });
        return;
    }
    if (name == kDismissRelevancyTrigger) {
        _providerQueue->async([self, uniqueID, refresh, complete] {
            // Dropping the whole list needs no search and succeeds even when nothing was faked.
            if (!uniqueID) {
                self->faked_.reset();
                refresh();
                return complete(true, {});
            }
            if (self->faked_) {
                auto at = std::find(self->faked_->begin(), self->faked_->end(), *uniqueID);
                if (at != self->faked_->end()) {
                    self->faked_->erase(at);
                    return complete(true, {});
                }
            }
            logger().error("Error: No relevant pass with unique ID %@ currently having relevancy status faked",
                           *uniqueID);
            complete(false, platform::format(
                                "No relevant pass with unique ID %@ currently having relevancy status faked", *uniqueID));
        });
        return;
    }
    logger().error("Error: TTKBBRelevancyDataProvider: sent a UI trigger name I didn't understand: %@", name);
    complete(false, platform::format("Didn't understand UI trigger with name: %@", name));
}

// A notification without a tuple array counts as an empty report. The update then removes the
// displayed passes, apart from faked ones the library still describes.
void TTKBBRelevancyDataProvider::_handleRelevantPassIDsReceived(const platform::notify::Notification &notification) {
    logger().notice("Notice: Relevant passes changed notification %@", notification);
    Value::Array tuples;
    if (const Value *v = notification.userInfo.get(passes::TTKLibraryRelevantPassTuplesKey); v && v->asArray())
        tuples = *v->asArray();
    _updateStateWithRelevantPassTuples(tuples);
}

// Forces an invalidation because the update compares relevancy texts only. A new title, logo text
// or manifest hash would otherwise leave the old bulletin standing. The tuples are read inside the
// block, so they are as fresh as the update itself.
void TTKBBRelevancyDataProvider::_handlePassesChanged(const platform::notify::Notification &) {
    logger().notice("Notice: Passes changed, updating relevant pass bulletins");
    auto self = std::static_pointer_cast<TTKBBRelevancyDataProvider>(shared_from_this());
    _providerQueue->async([self] {
        self->_updateStateWithRelevantPassTuplesOnQueueForceInvalidate(
            self->library()->relevantPassTuples().value_or(Value::Array{}), true);
    });
}

// The block takes its own copy of the tuples, as it runs after the caller has moved on. The queue
// is serial, so reports are applied in the order in which they were posted.
void TTKBBRelevancyDataProvider::_updateStateWithRelevantPassTuples(const Value::Array &tuples) {
    logger().notice("Notice: Update state with relevant pass tuples: %@", Value(tuples));
    auto self = std::static_pointer_cast<TTKBBRelevancyDataProvider>(shared_from_this());
    _providerQueue->async([self, tuples] { self->_updateStateWithRelevantPassTuplesOnQueueForceInvalidate(tuples, false); });
}

// Brings displayed_ in line with the tuples. Say A ("Nearby") and B are displayed, and A
// ("Nearby") and C arrive: A is struck off the stale set and left alone, C is added and marked
// changed, and B remains stale and is removed. One invalidation then covers both changes.
void TTKBBRelevancyDataProvider::_updateStateWithRelevantPassTuplesOnQueueForceInvalidate(Value::Array tuples,
                                                                                        bool force) {
    logger().notice("Notice: Begin updating relevant pass ID bulletins, current bulletins displayed = %@ force "
                    "invalidate %d",
                    displayedValue(displayed_), force ? 1 : 0);
    // Faked passes join the real ones after them and carry no text, so theirs is worked out below.
    // The array is this method's own copy, so the additions do not reach the caller.
    if (faked_ && !faked_->empty()) {
        logger().notice("Notice: Adding faked relevant passes %@", joined(*faked_));
        for (const auto &id : *faked_) tuples.push_back(passes::ttkRelevancyTupleWithUniqueIDRelevantText(id, std::nullopt));
    }
    // Starts as the full displayed set; IDs found in the report are struck off, and what is left
    // over has stopped being relevant.
    std::set<std::string> stale, changed;
    for (const auto &[id, tuple] : displayed_) stale.insert(id);
    const auto all = library()->passDescriptions();
    for (const Value &incoming : tuples) {
        // Outside data: a tuple without an ID is no tuple.
        auto id = passes::ttkRelevancyUniqueID(incoming);
        if (!id) continue;
        auto description = findDescription(all, *id);
        if (!description) {
            logger().notice("Warning: No pass description for unique ID %@", *id);
            continue;
        }
        // Comes after the description check on purpose of order: an ID the library cannot describe
        // stays in the stale set, so its displayed entry is taken away below.
        stale.erase(*id);
        // A text from the report wins; otherwise one is derived from the description. Storing the
        // derived text lets the next update notice when it changes, for instance from the wording
        // for tomorrow to the one for today.
        auto text = passes::ttkRelevancyRelevantText(incoming);
        Value tuple = text ? passes::ttkRelevancyTupleWithUniqueIDRelevantText(*id, text)
                           : passes::ttkRelevancyTupleWithUniqueIDRelevantText(
                                 *id, _relevantTextForPassDescription(*description));
        auto shown = displayed_.find(*id);
        if (shown != displayed_.end() && passes::TTKEqualObjects(passes::ttkRelevancyRelevantText(shown->second),
                                                                 passes::ttkRelevancyRelevantText(tuple))) {
            logger().notice("Notice: Pass tuple already added with correct relevancy text: %@", tuple);
            continue;
        }
        displayed_[*id] = tuple;
        changed.insert(*id);
    }
    // Runs after all tuples have been seen, since only then is it known which IDs were not
    // reported.
    for (const auto &id : stale) {
        displayed_.erase(id);
        logger().notice("Notice: Removing tuple for pass ID %@, now displayed passes = %@", id,
                        displayedValue(displayed_));
    }
    // Asks for the full passes ahead of their use; the reply only logs. The ID is copied because
    // the reply may run after this loop and its map entry are gone.
    for (const auto &[id, tuple] : displayed_) {
        const std::string shownID = id;
        library()->getPassWithIDReply(shownID, [shownID](std::shared_ptr<passes::TTKPass> pass) {
            logger().notice("Notice: Pre-fetched pass with unique ID %@ (%p)", shownID,
                            static_cast<const void *>(pass.get()));
        });
    }
    // An update that changed nothing stays silent unless forced. The invalidation must follow the
    // last change to displayed_, because the server may pull straight away on this queue and read
    // it.
    if (force || !stale.empty() || !changed.empty()) {
        logger().notice("Notice: We added, updated, or removed tuples, so invalidating provider");
        bb::BBDataProviderInvalidateBulletins(this);
    }
    // Posted after each update, even one that changed nothing. The payload carries the whole
    // displayed set, so a receiver need not ask for it.
    platform::notify::Center::defaultCenter().post(passes::TTKLibraryDisplayedRelevantPassesDidChangeNotification,
                                                   nullptr, displayedValue(displayed_));
}

// Leaves displayed_ as the last update made it and only invalidates, which makes the server pull
// again.
void TTKBBRelevancyDataProvider::_handleSignificantTimeChange() {
    auto self = std::static_pointer_cast<TTKBBRelevancyDataProvider>(shared_from_this());
    _providerQueue->async([self] {
        logger().notice("Notice: Handling significant time change by invalidating bulletins");
        bb::BBDataProviderInvalidateBulletins(self.get());
    });
}

// Prefers the relevant date; without one it chooses between the en-route text and the nearby text.
std::string TTKBBRelevancyDataProvider::_relevantTextForPassDescription(const passes::TTKPassDescription &description) {
    if (const auto &date = description.relevantDate()) {
        const double seconds = date->secondsSinceReference;
        const double now = Value::Date::now().secondsSinceReference;
        const double day = platform::runtime::QFCalendar::startOfDay(seconds);
        std::string key;
        // Compares calendar days, not spans of 24 hours. At 23:50, a pass for 00:10 is twenty
        // minutes away but already takes the wording for tomorrow.
        if (day == platform::runtime::QFCalendar::startOfDay(now)) key = "TODAY_AT_TIME";
        else if (day == platform::runtime::QFCalendar::startOfDayByAddingDays(-1, now)) key = "YESTERDAY_AT_TIME";
        else if (day == platform::runtime::QFCalendar::startOfDayByAddingDays(1, now)) key = "TOMORROW_AT_TIME";
        // Dates further than one day off in either direction have no worded form and are given as
        // the formatted date alone.
        if (key.empty()) return formatDate(*date, 3, 0);
        // Some languages word "at" differently by hour, so the key gets a second part. A date
        // today whose hour takes the singular form looks up TODAY_AT_TIME_SINGULAR, and the
        // formatted time is then put into that text.
        key += passes::TTKHourTakesSingularForm(*date) ? "_SINGULAR" : "_PLURAL";
        const std::string format = localized(key, "TTKBBDataProvider-AT_TIME");
        return platform::format(format, formatDate(*date, 0, 1));
    }
    return localized(description.isEnroute() ? "TRANSIT_EN_ROUTE" : "NEARBY", "TTKBBDataProvider");
}

// Builds a fresh bulletin for each pull; nothing of it is kept here. The text is normally the one
// stored by the update, and is worked out on the spot only when the tuple has none.
bb::BBBulletinRequest TTKBBRelevancyDataProvider::_bulletinForRelevantPassDescriptionRelevantText(
    const passes::TTKPassDescription &description, const std::optional<std::string> &relevantText) {
    bb::BBBulletinRequest bulletin = createNewBulletinWithCommonInitialization();
    // The record ID is the bare unique ID, by which the notification page finds the pass again.
    // The publisher's ID has a prefix: pass X1 becomes "relevant:X1".
    bulletin.setRecordID(description.uniqueID());
    bulletin.setPublisherBulletinID(platform::format("relevant:%@", description.uniqueID()));
    bulletin.setTitle(description.localizedDescription());
    bulletin.setSubtitle(description.logoText());
    bulletin.setMessage(relevantText ? *relevantText : _relevantTextForPassDescription(description));
    bulletin.setDate(Value::Date::now());
    // Must equal kSubtypeRelevant in the notification page's factory, which builds its own page
    // for this subtype only.
    bulletin.setSectionSubtype(1);
    bulletin.setDefaultAction(
        bb::BBAction::actionWithLaunchURLCallblock(platform::format("ticketfolderapp://pass/%@", description.uniqueID())));
    bulletin.setClearable(false);
    bulletin.setContextValueForKey(std::string(kPassesAppIdentifier), kBBLocalAppIdentifierKey);
    bulletin.setContextValueForKey(description.manifestHash(), "manifestHash");
    bulletin.setSound(bb::BBSound{kPassToneAlertType, kToneAlertTopicPassGeofence});
    return bulletin;
}

// Waits for the provider queue and has no isCurrent test, unlike the bulletin pull, so it must be
// called from off that queue.
std::map<std::string, Value> TTKBBRelevancyDataProvider::displayedRelevantPasses() {
    std::map<std::string, Value> out;
    _providerQueue->sync([&] { out = displayed_; });
    return out;
}

// Gives an empty list both when nothing was ever faked and when the list was reset. Like
// displayedRelevantPasses, it is for callers off the provider queue.
std::vector<std::string> TTKBBRelevancyDataProvider::fakedRelevantPasses() {
    std::vector<std::string> out;
    _providerQueue->sync([&] { out = faked_.value_or(std::vector<std::string>{}); });
    return out;
}

// These strings are the names under which the runtime finds the methods. Renaming a C++ method
// does not change its selector, so the two must be kept in step by hand.
PLATFORM_RUNTIME_REGISTER(TTKBBRelevancyDataProvider) {
    c.method<&TTKBBRelevancyDataProvider::init>("init");
    c.method<&TTKBBRelevancyDataProvider::backlightDidChangeFromTo>("backlightDidChange:from:to:");
    c.conformsTo("WHLSBacklightObserver");
    c.conformsTo("WHLSUIProvider");
}

}  // namespace notifications
