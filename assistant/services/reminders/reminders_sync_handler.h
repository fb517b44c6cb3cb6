#pragma once
// The reminder-list sync handler: the assistant learns the names of the
// user's reminder lists. A change of the set of lists is seen by a
// fingerprint of their titles; the assistant then drops its copy and takes
// every list again.

#include <memory>
#include <string>
#include <vector>

#include "platform/eventstore/event_store.h"
#include "platform/runtime/runtime.h"
#include "platform/value/value.h"

namespace assistant {

using platform::runtime::Id;
namespace ek = platform::eventstore;

inline constexpr const char *kReminderListSyncKey = "com.ovrin.reminder.list.name";

class RemindersAssistantSyncHandler : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(RemindersAssistantSyncHandler, platform::runtime::QFObject)
    RemindersAssistantSyncHandler();
    ~RemindersAssistantSyncHandler() override;

    void beginSyncWithAnchorValidityForKeyBeginInfo(std::string anchor, std::string validity, std::string key,
                                                    Id beginInfo);
    void getChangeAfterAnchorChangeInfo(std::string anchor, Id changeInfo);
    void syncDidEnd();

    // "%ld:" and the titles ("-" for an empty one), hashed with FNV-1a 64,
    // which every launch computes alike.
    static std::string calculateFinalAnchor(const std::vector<ek::EKCalendar> &lists);
    static std::string identifierForCalendar(const ek::EKCalendar &list);
    std::vector<ek::EKCalendar> _sortedArrayOfReminderLists() const;

    const std::shared_ptr<ek::EKEventStore> &eventStore() const { return eventStore_; }
    const std::string &finalAnchor() const { return finalAnchor_; }
    const std::vector<std::string> &postAnchors() const { return postAnchors_; }
    const std::vector<platform::Value> &domainObjects() const { return domainObjects_; }

  private:
    std::shared_ptr<ek::EKEventStore> eventStore_;
    std::string finalAnchor_;
    std::vector<std::string> postAnchors_;
    std::vector<platform::Value> domainObjects_;
};

}  // namespace assistant
