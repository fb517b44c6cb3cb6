/*
 * Runs the assistant's reminder commands against the calendar store and turns each outcome into
 * the dictionary form of a response. performWithCompletion goes through performValue, which has
 * _ra_performBlock open a store and ask for access, and then hands that store to the subclass's
 * performWithStore. Turning assistant objects into stored ones is left to the RM functions; the
 * work done here is lookup, validation, saving and the choice of answer. A null Value stands for
 * having nothing to answer. A store is opened for each run, so the commands share no state except
 * the log handle.
 */
#include "assistant/services/reminders/reminders_commands.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <map>

#include "platform/archive/value_objects.h"
#include "platform/base/format.h"
#include "platform/log/log.h"

namespace assistant {

namespace pa = platform::assistant;

namespace {

// The handle is created on first use and never deleted, so code that still logs while the process
// exits doesn't meet a destroyed object.
const platform::log::Handle &commandLog() {
    static const auto *h = new platform::log::Handle("com.ovrin.assistant.reminders", "Commands");
    return *h;
}

// The colon is part of the prefix, so a scheme "abc" doesn't match "abcd:1". The comparison is
// case-sensitive, and a text shorter than the prefix, even an empty one, simply doesn't match.
bool hasScheme(const std::string &url, const char *scheme) {
    const std::string prefix = std::string(scheme) + ":";
    return url.compare(0, prefix.size(), prefix) == 0;
}

// The identifier's resource specifier with every "//" removed.
std::string externalIdentifierOf(const std::string &url) {
    const auto colon = url.find(':');
    std::string specifier = colon == std::string::npos ? url : url.substr(colon + 1);
    for (auto at = specifier.find("//"); at != std::string::npos; at = specifier.find("//")) specifier.erase(at, 2);
    return specifier;
}

Value failed(const std::string &reason) { return VACommandFailed::withReason(reason).dictionary(); }

// A title in lower case, letters past ASCII too, so "ÉTÉ" and "été" group together.
std::string lowerCased(const std::string &title) {
    // The root locale keeps the grouping the same whatever language the device uses: under Turkish
    // rules "I" would become a dotless letter and no longer meet "i".
    std::string lower;
    icu::UnicodeString::fromUTF8(title).toLower(icu::Locale::getRoot()).toUTF8String(lower);
    return lower;
}

}  // namespace

namespace RemindersAssistant {

std::shared_ptr<ek::EKEventStore> _ra_eventStoreWithError(platform::Error *) {
    return ek::EKEventStore::initWithOptions(kStoreOptions);
}

// Calls the block once on each path, with either a store or a failure. When the store can't be
// opened, the block runs at once on the caller's thread; otherwise it runs from the reply to the
// access request, so callers can't count on it having run when this returns.
void _ra_performBlock(std::function<void(std::shared_ptr<ek::EKEventStore>, std::optional<VACommandFailed>)> block) {
    platform::Error openError;
    auto store = ek::EKEventStore::initWithOptions(kStoreOptions, &openError);
    if (!store) {
        auto failure = VACommandFailed::withReason(platform::format("We weren't granted access to %s. %s",
                                                                    ek::kEventStoreFrameworkName,
                                                                    openError.localizedDescription()));
        commandLog().error("%s %s", "_ra_performBlock", failure.reason);
        return block(nullptr, failure);
    }
    // The reply may come after this function has returned, so the lambda holds its own reference
    // to the store and a copy of the block.
    store->requestAccessToEntityTypeCompletion(
        ek::EKEntityTypeReminder, [store, block](bool granted, std::optional<platform::Error> error) {
            if (granted) return block(store, std::nullopt);
            // A refusal may come without an error, in which case the message ends in "(null)".
            auto failure = VACommandFailed::withReason(platform::format(
                "We weren't granted access to %s. %s", ek::kEventStoreFrameworkName,
                error ? error->localizedDescription() : std::string("(null)")));
            commandLog().error("%s %s", "_ra_performBlock", failure.reason);
            block(nullptr, failure);
        });
}

}  // namespace RemindersAssistant

// A property that is absent and one that is present but null look the same to the commands. The
// pointer leads into properties_, so it must not outlive the command.
const Value *RemindersAssistantCommand::field(const char *key) const {
    auto it = properties_.find(key);
    return it == properties_.end() || it->second.isNull() ? nullptr : &it->second;
}

// The lambda owns a reference to the command, because access may be granted after the caller has
// let go of it. Subclasses only answer a Value; the completion is called here, once.
void RemindersAssistantCommand::performValue(std::function<void(Value)> completion) {
    auto self = std::static_pointer_cast<RemindersAssistantCommand>(shared_from_this());
    RemindersAssistant::_ra_performBlock(
        [self, completion](std::shared_ptr<ek::EKEventStore> store, std::optional<VACommandFailed> failure) {
            // Dereferencing the failure relies on _ra_performBlock passing one whenever it passes
            // no store.
            if (!store) return completion(failure->dictionary());
            completion(self->performWithStore(*store));
        });
}

void RemindersAssistantCommand::performWithCompletion(std::function<void(Id)> completion) {
    // A null answer reaches the host as an empty Id and isn't unarchived into an object.
    performValue([completion](Value answer) {
        completion(answer.isNull() ? Id() : platform::archive::objectFromValue(answer));
    });
}

PLATFORM_RUNTIME_REGISTER(RemindersAssistantCommand) {
    c.method<&RemindersAssistantCommand::performWithCompletion>("performWithCompletion:");
}

// Retrieve

Value RemindersAssistantRetrieveReminder::performWithStore(ek::EKEventStore &store) {
    // Identifiers that match nothing, or carry neither scheme, are skipped, so the answer can hold
    // fewer objects than were asked for and is still a completed retrieval. Found objects keep the
    // order of the request.
    Value::Array objects;
    if (const Value *ids = field("identifiers"); ids && ids->isArray()) {
        for (const Value &idValue : *ids->asArray()) {
            const std::string id = idValue.stringValue();
            commandLog().debug("%s Object identifier being retrieved: %s", "RemindersAssistantRetrieveReminder", id);
            if (hasScheme(id, ek::EKReminderURLScheme)) {
                auto found = store.reminderWithExternalURI(id);
                if (!found) {
                    // A reminder that its URI doesn't find is looked up again by the bare external
                    // identifier. That lookup can give several items, of which the first is used.
                    auto items = store.calendarItemsWithExternalIdentifier(externalIdentifierOf(id));
                    if (!items.empty()) found = items.front();
                }
                if (found) objects.push_back(RMSAReminderFromEKReminder(*found, store));
            } else if (hasScheme(id, ek::EKCalendarURLScheme)) {
                // Lists have no such second lookup: the URI finds them or they are left out.
                if (auto list = store.calendarWithExternalURI(id))
                    objects.push_back(RMSAReminderListObject(list->externalURI(), list->title));
            }
        }
    }
    return pa::VADaxForm("DomainObjectRetrieveCompleted", {{"objects", Value(std::move(objects))}}, pa::kVASystemGroup);
}

// Search

ek::EKReminderPredicate RemindersAssistantSearchPredicate(const Value::Dictionary &p) {
    // Reads a property as the commands' field() does, with null counting as absent, but from a
    // plain dictionary so that a predicate can be built without a command.
    auto get = [&](const char *key) -> const Value * {
        auto it = p.find(key);
        return it == p.end() || it->second.isNull() ? nullptr : &it->second;
    };
    ek::EKReminderPredicate predicate;
    const Value *status = get("completionStatus");
    // Presence decides here, not the value: a completionStatus of false must still limit the
    // search, to incomplete reminders. With no status both kinds are searched, and since completed
    // is then false they are sorted by due date.
    predicate.limitToCompletedOrIncomplete = status != nullptr;
    predicate.completed = status && status->boolValue();
    predicate.sortOrder = predicate.completed ? ek::EKReminderSortOrderCompletionDateDescending
                                              : ek::EKReminderSortOrderDueDateAscending;
    // A subject or list name that isn't text leaves its field unset, so it doesn't narrow the
    // search.
    if (const Value *v = get("subject"); v && v->isString()) predicate.title = v->stringValue();
    if (const Value *v = get("listName"); v && v->isString()) predicate.listTitle = v->stringValue();
    if (const Value *v = get("dueAfter")) predicate.dueAfter = v->asDate();
    if (const Value *v = get("dueBefore")) predicate.dueBefore = v->asDate();
    // The same limit is set for each search, whatever the properties ask for.
    predicate.maxResults = 26;
    return predicate;
}

Value RemindersAssistantSearch::performWithStore(ek::EKEventStore &store) {
    const char *fn = "RemindersAssistantSearch";
    commandLog().info("%s In [RemindersAssistantSearch performWithCompletion:]", fn);
    const ek::EKReminderPredicate predicate = RemindersAssistantSearchPredicate(properties_);
    commandLog().info("%s Sort order %u", fn, predicate.sortOrder);
    commandLog().debug("%s Looking for reminders matching predicate: %s", fn, predicate.description());
    const std::vector<ek::EKReminder> matches = store.remindersMatchingPredicate(predicate);
    commandLog().debug("%s matching reminders: %d", fn, static_cast<int>(matches.size()));
    Value::Array results;
    results.reserve(matches.size());
    for (const ek::EKReminder &r : matches) results.push_back(RMSAReminderFromEKReminder(r, store));
    return pa::VADaxForm("ReminderSearchCompleted", {{"results", Value(std::move(results))}}, pa::kVAReminderGroup);
}

// List search

Value RemindersAssistantListSearch::performWithStore(ek::EKEventStore &store) {
    const char *fn = "RemindersAssistantListSearch";
    commandLog().info("%s In [RemindersAssistantListSearch performWithCompletion:]", fn);
    std::optional<ek::EKSearchStringMatcher> matcher;
    // Without a name the matcher stays empty and each writable list passes.
    if (const Value *name = field("name"); name && name->isString()) matcher.emplace(name->stringValue(), true);
    std::map<std::string, std::vector<ek::EKCalendar>> byName;
    for (ek::EKCalendar &list : store.writableReminderCalendars()) {
        if (matcher && !matcher->matchesString(list.title)) continue;
        // The map sorts the groups by lower-cased title, while lists whose titles differ only in
        // case keep the store's order within their group. "work", "Home", "HOME" come out as
        // "Home", "HOME", "work".
        byName[lowerCased(list.title)].push_back(std::move(list));
    }
    Value::Array results;
    for (const auto &group : byName)
        for (const ek::EKCalendar &list : group.second)
            results.push_back(RMSAReminderListObject(list.externalURI(), list.title));
    commandLog().debug("%s results: %d", fn, static_cast<int>(results.size()));
    return pa::VADaxForm("ReminderListSearchCompleted", {{"results", Value(std::move(results))}},
                         pa::kVAReminderGroup);
}

// Create: validates only.

Value RemindersAssistantCreateReminder::performWithStore(ek::EKEventStore &store) {
    // A null answer means that there was no object, that its class isn't handled here, or that the
    // conversion raised no failure. What the conversions build is dropped; only the failure
    // counts.
    const Value *object = field("object");
    if (!object) return Value();
    Failure failure;
    const std::string cls = pa::VAClassOf(*object);
    if (cls == pa::kVAReminderObjectClass)
        RMEKReminderFromVAReminder(*object, store, &failure);
    else if (cls == pa::kVAReminderListObjectClass)
        RMEKCalendarFromVAReminderList(*object, store, &failure);
    store.reset();  // nothing built here is kept
    return failure ? failure->dictionary() : Value();
}

// Commit

Value RemindersAssistantCommitReminder::performWithStore(ek::EKEventStore &store) {
    const char *fn = "RemindersAssistantCommitReminder";
    // Despite its key, this property holds the whole object to be saved, with its class and
    // properties, and not just an identifier.
    const Value *object = field("identifier");
    if (!object) return Value();
    const std::string cls = pa::VAClassOf(*object);
    Failure failure;
    platform::Error error;
    if (cls == pa::kVAReminderObjectClass) {
        // Checked before the conversion, so an object without a subject is refused even if it
        // names a stored reminder.
        if (pa::VAStringProperty(*object, "subject").empty()) return failed("Reminders should at least have a subject");
        // Passing the failure makes the conversion stop at a problem. With a null argument it
        // would go on, for instance by putting a reminder with an unknown list into the default
        // one.
        auto reminder = RMEKReminderFromVAReminder(*object, store, &failure);
        // The failure is looked at before the result because it carries the reason; the general
        // message below is left for an empty result that came without one.
        if (failure) {
            commandLog().info("%s Failed with failure: %s", fn, failure->reason);
            return failure->dictionary();
        }
        if (!reminder) return failed("Could not commit reminder due to an unknown error.");
        if (!RMSaveEKReminderToStore(*reminder, store, &error))
            return failed(platform::format("Failed to commit reminder: %s", error.localizedDescription()));
        return pa::VADaxForm("DomainObjectCommitCompleted", {{"identifier", Value(reminder->externalURI())}},
                             pa::kVASystemGroup);
    }
    // Lists take the same steps as reminders: title check, conversion, failure, save, and then the
    // URI as the answer.
    if (cls == pa::kVAReminderListObjectClass) {
        if (pa::VAStringProperty(*object, "name").empty()) return failed("Lists should at least have a title");
        auto list = RMEKCalendarFromVAReminderList(*object, store, &failure);
        if (failure) {
            commandLog().info("%s Failed with failure: %s", fn, failure->reason);
            return failure->dictionary();
        }
        if (!list) return failed("Could not commit list due to an unknown error.");
        if (!RMSaveEKCalendarToStore(*list, store, &error))
            return failed(platform::format("Failed to commit list: %s", error.localizedDescription()));
        return pa::VADaxForm("DomainObjectCommitCompleted", {{"identifier", Value(list->externalURI())}},
                             pa::kVASystemGroup);
    }
    // An object of another class is neither saved nor refused; the answer is null.
    return Value();
}

// Delete

Value RemindersAssistantDeleteReminder::performWithStore(ek::EKEventStore &store) {
    const Value *object = field("identifier");
    if (!object) return failed("No such object to delete");
    const std::string cls = pa::VAClassOf(*object), id = pa::VAIdentifierOf(*object);
    platform::Error error;
    // Class and scheme must agree. A reminder object with a list's URI falls through to the
    // failure at the end, as does an identifier that finds nothing.
    if (cls == pa::kVAReminderObjectClass && hasScheme(id, ek::EKReminderURLScheme)) {
        if (auto found = store.reminderWithExternalURI(id)) {
            // The object is found by its external URI but removed by the store's own identifier.
            // The true commits at once, so no separate commit follows.
            if (!store.removeReminderCommit(found->calendarItemIdentifier, true, &error))
                return failed(platform::format("Unable to delete reminder: %s", error.localizedDescription()));
            return pa::VADaxForm("DomainObjectDeleteCompleted", {}, pa::kVASystemGroup);
        }
    } else if (cls == pa::kVAReminderListObjectClass && hasScheme(id, ek::EKCalendarURLScheme)) {
        if (auto found = store.calendarWithExternalURI(id)) {
            if (!store.removeCalendarCommit(found->calendarIdentifier, true, &error))
                return failed(platform::format("Unable to delete list: %s", error.localizedDescription()));
            return pa::VADaxForm("DomainObjectDeleteCompleted", {}, pa::kVASystemGroup);
        }
    }
    return failed("No such object to delete");
}

// Update: the changes reach the store with the next commit.

Value RemindersAssistantUpdate::performWithStore(ek::EKEventStore &) {
    const Value *object = field("identifier");
    // The identifier may come as plain text or as an object that carries one. It is echoed back,
    // or an empty text if the property is missing; the store isn't touched.
    const std::string id = object ? (object->isString() ? object->stringValue() : pa::VAIdentifierOf(*object)) : "";
    return pa::VADaxForm("DomainObjectUpdateCompleted", {{"identifier", Value(id)}}, pa::kVASystemGroup);
}

// Snooze

double RemindersAssistantSnoozeInterval(const Value *offset) {
    ek::EKDateComponents c;
    if (offset) c = RMDateComponentsFromOffset(*offset);
    // No offset, or one whose unit isn't known, gives empty components and so the default of five
    // minutes, 300 seconds.
    if (c.empty()) c.minute = 5;
    // The first field that is set decides alone, from the smallest unit up; nothing is added
    // together. Lengths are fixed and ignore the calendar: a month counts as 30 days (2592000
    // seconds) and a year as 365 (31536000).
    if (c.second) return static_cast<double>(*c.second);
    if (c.minute) return static_cast<double>(*c.minute) * 60;
    if (c.hour) return static_cast<double>(*c.hour) * 3600;
    if (c.day) return static_cast<double>(*c.day) * 86400;
    if (c.month) return static_cast<double>(*c.month) * 2592000;
    if (c.year) return static_cast<double>(*c.year) * 31536000;
    return 0;
}

Value RemindersAssistantSnooze::performWithStore(ek::EKEventStore &store) {
    const double interval = RemindersAssistantSnoozeInterval(field("offset"));
    // The two flags are kept apart because a batch can be mixed: reminders that were saved are
    // still committed when another one failed, and the answer is then a failure.
    bool saved = false, failedSave = false;
    if (const Value *ids = field("reminderIdentifierList"); ids && ids->isArray()) {
        for (const Value &idValue : *ids->asArray()) {
            auto items = store.calendarItemsWithExternalIdentifier(externalIdentifierOf(idValue.stringValue()));
            // Unknown identifiers are passed over without a failure, so a request that matches
            // nothing still succeeds.
            if (items.empty()) continue;
            ek::EKReminder reminder = std::move(items.front());
            reminder.snoozeAlarmFromNow(interval);
            platform::Error error;
            // The false holds the commit back, so that the whole batch goes out with the single
            // commit after the loop.
            if (store.saveReminderCommit(reminder, false, &error))
                saved = true;
            else
                failedSave = true;
        }
    }
    platform::Error error;
    // Nothing is committed if nothing was saved. A failed commit is reported ahead of a failed
    // save, as it concerns the reminders that had been saved.
    if (saved && !store.commit(&error)) {
        commandLog().error("%s snooze not committed: %s", "RemindersAssistantSnooze", error.description());
        return failed(platform::format("Failed to snooze reminders: %s", error.localizedDescription()));
    }
    if (failedSave) return failed("Failed to snooze reminders");
    return pa::VACommandSucceededForm();
}

// The commands register no selectors of their own: performWithCompletion: is registered on the
// base class, and the virtual performWithStore picks the work.
PLATFORM_RUNTIME_REGISTER(RemindersAssistantRetrieveReminder) {}
PLATFORM_RUNTIME_REGISTER(RemindersAssistantSearch) {}
PLATFORM_RUNTIME_REGISTER(RemindersAssistantListSearch) {}
PLATFORM_RUNTIME_REGISTER(RemindersAssistantCreateReminder) {}
PLATFORM_RUNTIME_REGISTER(RemindersAssistantCommitReminder) {}
PLATFORM_RUNTIME_REGISTER(RemindersAssistantDeleteReminder) {}
PLATFORM_RUNTIME_REGISTER(RemindersAssistantUpdate) {}
PLATFORM_RUNTIME_REGISTER(RemindersAssistantSnooze) {}

}  // namespace assistant
