/*
 * Feeds the user's writable reminder lists to the assistant one at a time, and only when a hash of
 * their titles differs from the anchor the assistant holds. A begin call stores the new
 * fingerprint, one form per list and the anchors to hand out; each getChange call then finds its
 * place from the anchor passed in, so no cursor is kept. syncDidEnd drops this state, and begin
 * calls it first so that a sync never builds on an older one. For two lists the anchors run "",
 * "0", fingerprint.
 */
#include "assistant/services/reminders/reminders_sync_handler.h"

#include <algorithm>

#include "assistant/services/reminders/reminder_conversions.h"
#include "assistant/services/reminders/reminders_commands.h"
#include "platform/assistant/provider_service.h"
#include "platform/log/log.h"

namespace assistant {

using namespace platform::runtime::literals;
using platform::runtime::send;
namespace pa = platform::assistant;

namespace {
const platform::log::Handle &syncLog() {
    static const auto *h = new platform::log::Handle("com.ovrin.assistant.reminders", "Sync");
    return *h;
}
}  // namespace

RemindersAssistantSyncHandler::RemindersAssistantSyncHandler()
    : eventStore_(RemindersAssistant::_ra_eventStoreWithError(nullptr)) {}

RemindersAssistantSyncHandler::~RemindersAssistantSyncHandler() { syncDidEnd(); }

std::string RemindersAssistantSyncHandler::calculateFinalAnchor(const std::vector<ek::EKCalendar> &lists) {
    // The count and titles are hashed in the order given, so callers must pass a stable order. A
    // list titled "Home" followed by an untitled one gives "2:Home-".
    std::string text = std::to_string(lists.size()) + ":";
    for (const ek::EKCalendar &list : lists) text += list.title.empty() ? "-" : list.title;
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return std::to_string(hash);
}

std::string RemindersAssistantSyncHandler::identifierForCalendar(const ek::EKCalendar &list) {
    // A list without an identifier gets an empty text rather than a bare scheme.
    if (list.calendarIdentifier.empty()) return {};
    return "x-ovrin-reminder-list://" + list.calendarIdentifier;
}

std::vector<ek::EKCalendar> RemindersAssistantSyncHandler::_sortedArrayOfReminderLists() const {
    if (!eventStore_) return {};
    std::vector<ek::EKCalendar> lists = eventStore_->writableReminderCalendars();
    // Sorting by identifier keeps the fingerprint from changing just because the store returned
    // the same lists in another order.
    std::sort(lists.begin(), lists.end(), [](const ek::EKCalendar &a, const ek::EKCalendar &b) {
        return a.calendarIdentifier < b.calendarIdentifier;
    });
    return lists;
}

void RemindersAssistantSyncHandler::beginSyncWithAnchorValidityForKeyBeginInfo(std::string anchor, std::string,
                                                                               std::string key, Id beginInfo) {
    // A begin for another key returns before the clearing, so it leaves a running sync alone.
    if (key != kReminderListSyncKey) return;
    syncDidEnd();
    const std::vector<ek::EKCalendar> lists = _sortedArrayOfReminderLists();
    const std::string fingerprint = calculateFinalAnchor(lists);
    // With no lists the assistant still learns that the ones it had are gone.
    if (lists.empty() && anchor.empty()) return;
    // Set before the comparison, so that an unchanged sync has the final anchor but no post
    // anchors, and getChange then reports no change.
    finalAnchor_ = fingerprint;
    if (fingerprint == anchor) {
        syncLog().info("reminder lists unchanged");
        return;
    }
    if (beginInfo) send<void(std::string)>(beginInfo, "resetWithValidity:"_sel, fingerprint);
    for (size_t n = 0; n < lists.size(); ++n) {
        domainObjects_.push_back(pa::VADomainForm(pa::kVAReminderListObjectClass, identifierForCalendar(lists[n]),
                                                  {{"name", platform::Value(lists[n].title)}}, pa::kVAReminderGroup));
        // Each list's anchor is its position, which getChange turns back into an index; the
        // fingerprint follows as the extra last entry.
        postAnchors_.push_back(std::to_string(n));
    }
    postAnchors_.push_back(fingerprint);
    syncLog().info("reminder lists changed: %d to send", static_cast<int>(lists.size()));
}

void RemindersAssistantSyncHandler::getChangeAfterAnchorChangeInfo(std::string anchor, Id changeInfo) {
    if (!changeInfo) return;
    auto noChange = [&] {
        // An empty object with the caller's own anchor handed back tells the assistant that there
        // is nothing further.
        send<void(Id)>(changeInfo, "setObject:"_sel, Id());
        send<void(std::string)>(changeInfo, "setPostAnchor:"_sel, anchor);
    };
    if (postAnchors_.empty() || anchor == finalAnchor_) return noChange();
    size_t index = 0;
    if (!anchor.empty()) {
        auto it = std::find(postAnchors_.begin(), postAnchors_.end(), anchor);
        if (it == postAnchors_.end()) return noChange();
        // The anchor names the last list received, so the next one is a step on: "0" leads to
        // index 1. An empty anchor starts at index 0, and one not handed out in this sync gets no
        // change.
        index = static_cast<size_t>(it - postAnchors_.begin()) + 1;
    }
    if (domainObjects_.empty() && index == 0) {
        // The empty set: only its fingerprint goes out.
        send<void(Id)>(changeInfo, "setObject:"_sel, Id());
        send<void(std::string)>(changeInfo, "setPostAnchor:"_sel, finalAnchor_);
        return;
    }
    if (index >= domainObjects_.size()) return noChange();
    const platform::Value &form = domainObjects_[index];
    send<void(Id)>(changeInfo, "setObject:"_sel,
                   Id(std::make_shared<pa::VADomainObject>(pa::kVAReminderListObjectClass, pa::VAIdentifierOf(form),
                                                          pa::VAPropertiesOf(form))));
    // The last list carries the fingerprint, so the assistant ends up holding it.
    const bool last = index + 1 == domainObjects_.size();
    send<void(std::string)>(changeInfo, "setPostAnchor:"_sel, last ? finalAnchor_ : postAnchors_[index]);
}

void RemindersAssistantSyncHandler::syncDidEnd() {
    finalAnchor_.clear();
    postAnchors_.clear();
    domainObjects_.clear();
}

PLATFORM_RUNTIME_REGISTER(RemindersAssistantSyncHandler) {
    c.method<&RemindersAssistantSyncHandler::beginSyncWithAnchorValidityForKeyBeginInfo>(
        "beginSyncWithAnchor:validity:forKey:beginInfo:");
    c.method<&RemindersAssistantSyncHandler::getChangeAfterAnchorChangeInfo>("getChangeAfterAnchor:changeInfo:");
    c.method<&RemindersAssistantSyncHandler::syncDidEnd>("syncDidEnd");
}

}  // namespace assistant
