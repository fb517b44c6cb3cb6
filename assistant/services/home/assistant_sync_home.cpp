/*
 * Feeds the home's entities to an assistant sync as a list of changes, each reached through an
 * anchor. Beginning a sync asks dwellod for all the data and blocks until it arrives or the wait
 * times out; the caller then steps through the result by passing back the anchor it was last
 * given. The anchor list is one longer than the entity list, its last entry being the final anchor
 * that closes the walk. The fetched lists are not locked, so these calls must not overlap; the
 * lock in Fetch covers just the handoff from the reply.
 */
#include "assistant/services/home/assistant_sync_home.h"

#include <algorithm>

#include "platform/assistant/provider_service.h"
#include "platform/assistant/reminder_objects.h"
#include "platform/base/format.h"
#include "platform/home/home.h"
#include "platform/log/log.h"

namespace assistant {

using namespace platform::runtime::literals;
using platform::Value;
using platform::runtime::send;
namespace pa = platform::assistant;
namespace home = platform::home;

namespace {

const platform::log::Handle &homeLog() {
    // Allocated once and never freed, so it can still be used while the process exits.
    static const auto *h = new platform::log::Handle("com.ovrin.home", "assistant");
    return *h;
}
const char *kLogIdentifier = "[DKAssistantSyncHome] ";

}  // namespace

DKAssistantSyncHome::DKAssistantSyncHome()
    : queue_(platform::dispatch::Queue::createSerial(home::DKDispatchQueueName("DKAssistantSyncHome", "DKAssistant"))) {}

DKAssistantSyncHome::~DKAssistantSyncHome() { syncDidEnd(); }

void DKAssistantSyncHome::beginSyncWithAnchorValidityCountForKeyBeginInfo(std::string anchor, std::string validity,
                                                                          int32_t count, std::string key,
                                                                          Id beginInfo) {
    if (key != kHomeSyncKey) {
        homeLog().info("%s%s", kLogIdentifier,
                       platform::format("Incoming key '%s' does not match plug-in key '%s'", key, kHomeSyncKey));
        return;
    }
    // From here on the previous run's data is gone, so a later early return, failure or timeout
    // leaves getChangeAfterAnchor reporting no change.
    syncDidEnd();
    const std::string snapshot = home::getAssistantConfigurationSnapshot();
    if (!home::DKClientConnection::areAnyAccessoriesConfigured()) {
        // With no accessories there is nothing to send, but a caller whose validity differs from
        // the snapshot is told to reset under the current one. When the two already match, nothing
        // is sent.
        if (validity != snapshot) {
            homeLog().info("%slastSyncValidity '%s' different from assistantConfigurationSnapshot %s - reset all data "
                           "so that full sync attempted next time",
                           kLogIdentifier, validity, snapshot);
            if (beginInfo) send<void(std::string)>(beginInfo, "resetWithValidity:"_sel, snapshot);
        }
        homeLog().info("%sNo accessories configured - skipping sync request from Veyra client...", kLogIdentifier);
        return;
    }
    if (anchor == snapshot) {
        homeLog().info("%slastSyncedSnapshot %s at same as assistantConfigurationSnapshot %s - skipping sync...",
                       kLogIdentifier, anchor, snapshot);
        return;
    }
    const std::string version = home::getAssistantConfigurationVersion();
    homeLog().info("%slastSyncedVersion %s  beginAnchor is %s  validity %s  key %s  count %d", kLogIdentifier,
                   home::getLastSyncedAssistantConfigurationVersion(), anchor, validity, key, count);

    // Shared by this waiting call and the reply. The callback holds it weakly, so a reply that
    // comes after this call has returned finds nothing and stops.
    auto fetch = std::make_shared<Fetch>();
    std::weak_ptr<Fetch> weak = fetch;
    // Captured by the callback along with the version, in place of this object, so a late reply
    // does not touch a provider that may have been destroyed.
    auto queue = queue_;
    connection_ = home::DKClientConnection::initWithNoValidation();
    connection_->requestVeyraSyncDataWithValidityCompletion(
        validity, [weak, queue, version](std::optional<platform::Error> error, Value data) {
            auto target = weak.lock();
            if (!target) return;
            queue->async([target, version, error, data = std::move(data)] {
                std::vector<Value> entities;
                std::vector<std::string> anchors;
                std::string finalAnchor;
                if (!error) {
                    const Value *list = data.get(home::kVeyraSyncDataEntitiesKey);
                    if (!list || !list->isArray() || list->asArray()->empty()) {
                        homeLog().notice("%sNo sync entities from dwellod", kLogIdentifier);
                    } else {
                        // Numbers count the entities that convert, not the entries received, so
                        // anchors[i] always belongs to entities[i]. With version "7" and three
                        // entries of which the second is skipped, the anchors are 7:1 and 7:2, and
                        // the final one is 7:3.
                        size_t counter = 1;
                        for (const Value &d : *list->asArray()) {
                            auto entity = pa::VAHAEntityInitWithDictionary(d);
                            if (!entity) continue;
                            entities.push_back(std::move(*entity));
                            anchors.push_back(version + ":" + std::to_string(counter++));
                        }
                        finalAnchor = version + ":" + std::to_string(counter);
                        homeLog().info("%sfinalAnchor is %s", kLogIdentifier, finalAnchor);
                        anchors.push_back(finalAnchor);
                    }
                } else {
                    homeLog().notice("%sFailed to retrieve Veyra sync data - error %s", kLogIdentifier,
                                     error->description());
                }
                // Conversion is finished by now, so the lock covers just the handoff to the
                // waiting thread.
                std::lock_guard lock(target->mutex);
                // Data after the wait has ended is dropped: the run may be reading.
                if (target->done) return;
                target->entities = std::move(entities);
                target->anchors = std::move(anchors);
                target->finalAnchor = std::move(finalAnchor);
                // A missing or empty list leaves the final anchor empty, so it counts as not
                // received, just as an error does.
                target->received = !error && !target->finalAnchor.empty();
                target->done = true;
                target->cv.notify_all();
            });
        });

    std::unique_lock lock(fetch->mutex);
    // The wait gives up the lock while blocked, which lets the queue fill in the result. The
    // predicate covers a reply that lands before the wait starts and wakeups without cause.
    if (!fetch->cv.wait_for(lock, waitTimeout_, [&] { return fetch->done; })) {
        homeLog().info("%sTimed out waiting for dwellod", kLogIdentifier);
        homeLog().info("%sdwellod did not respond", kLogIdentifier);
        // Set with the lock held again, so a block already on the queue sees it and drops its
        // data.
        fetch->done = true;
    }
    if (fetch->received) {
        entities_ = std::move(fetch->entities);
        anchors_ = std::move(fetch->anchors);
        finalAnchor_ = std::move(fetch->finalAnchor);
        // A full fetch replaces the assistant's home data under a validity naming it.
        if (beginInfo) send<void(std::string)>(beginInfo, "resetWithValidity:"_sel, finalAnchor_);
    }
}

// Finds the entry after the given anchor. With two entities and anchors 7:1, 7:2 and 7:3, an empty
// anchor yields the first entity and 7:1, then 7:1 yields the second and 7:2, then 7:2 yields no
// object and 7:3. Passing 7:3 changes nothing, which ends the walk.
void DKAssistantSyncHome::getChangeAfterAnchorChangeInfo(std::string anchor, Id changeInfo) {
    if (!changeInfo) return;
    // Hands the caller's own anchor back with a null object, so its position does not move.
    auto noChange = [&] {
        send<void(Id)>(changeInfo, "setObject:"_sel, Id());
        send<void(std::string)>(changeInfo, "setPostAnchor:"_sel, anchor);
    };
    if (entities_.empty() || anchor == finalAnchor_) return noChange();
    size_t p = 0;
    if (!anchor.empty()) {
        auto it = std::find(anchors_.begin(), anchors_.end(), anchor);
        // An anchor that is not in this run's list, such as one made under another configuration
        // version, cannot be placed, so it is answered as no change and the walk does not restart.
        if (it == anchors_.end()) return noChange();
        p = static_cast<size_t>(it - anchors_.begin()) + 1;
    }
    if (p >= anchors_.size()) return noChange();
    send<void(std::string)>(changeInfo, "setPostAnchor:"_sel, anchors_[p]);
    // False on the closing step, where the position equals the entity count: the anchor advances
    // to the final one without an object.
    if (p < entities_.size()) {
        const Value &form = entities_[p];
        send<void(Id)>(changeInfo, "setObject:"_sel,
                       Id(std::make_shared<pa::VADomainObject>(pa::kVAHAEntityClass, pa::VAIdentifierOf(form),
                                                              pa::VAPropertiesOf(form))));
    } else {
        send<void(Id)>(changeInfo, "setObject:"_sel, Id());
    }
}

// Also run at the start of a sync and on destruction, so it has to work when there is nothing to
// clear.
void DKAssistantSyncHome::syncDidEnd() {
    finalAnchor_.clear();
    anchors_.clear();
    entities_.clear();
}

// Reads the configuration snapshot afresh at each call, so it reflects the present setup and not
// the data last fetched.
Id DKAssistantSyncHome::currentSyncSnapshot() {
    return std::make_shared<pa::VFSyncSnapshot>(kHomeSyncKey, home::getAssistantConfigurationSnapshot(), "", 0);
}

// Makes the same comparison that lets beginSync skip its fetch, so an anchor refused here would be
// skipped there too.
bool DKAssistantSyncHome::shouldSyncForAnchor(std::string anchor) {
    return anchor != home::getAssistantConfigurationSnapshot();
}

// Callers reach these methods by selector text, so the strings must match what is sent, with one
// colon for each argument: five for beginSync, none for syncDidEnd.
PLATFORM_RUNTIME_REGISTER(DKAssistantSyncHome) {
    c.method<&DKAssistantSyncHome::beginSyncWithAnchorValidityCountForKeyBeginInfo>(
        "beginSyncWithAnchor:validity:count:forKey:beginInfo:");
    c.method<&DKAssistantSyncHome::getChangeAfterAnchorChangeInfo>("getChangeAfterAnchor:changeInfo:");
    c.method<&DKAssistantSyncHome::syncDidEnd>("syncDidEnd");
    c.method<&DKAssistantSyncHome::currentSyncSnapshot>("currentSyncSnapshot");
    c.method<&DKAssistantSyncHome::shouldSyncForAnchor>("shouldSyncForAnchor:");
}

}  // namespace assistant
