#pragma once
// TaskListVoicePlugin's reminder commands. Each is built by the host from
// the command's dictionary form and answers, exactly once, the dictionary
// form of an assistant response. Every command first asks for access to
// reminders, so it finishes on the store's reply queue.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "assistant/services/reminders/reminder_conversions.h"
#include "platform/assistant/provider_service.h"

namespace assistant {

using platform::runtime::Id;

// EKEventStore(RemindersAssistant)
namespace RemindersAssistant {
inline constexpr int kStoreOptions = 4;
std::shared_ptr<ek::EKEventStore> _ra_eventStoreWithError(platform::Error *error);
// block(store, nothing) when access is granted, (nothing, failure) when refused.
void _ra_performBlock(std::function<void(std::shared_ptr<ek::EKEventStore>, std::optional<VACommandFailed>)> block);
}  // namespace RemindersAssistant

// The base of the eight commands: the fields come from the command's
// properties; perform answers a form (or null for "nothing").
class RemindersAssistantCommand : public platform::assistant::VFServiceCommand {
  public:
    PLATFORM_RUNTIME_CLASS(RemindersAssistantCommand, platform::assistant::VFServiceCommand)
    void performWithCompletion(std::function<void(Id)> completion);
    // The answer in its form; null for none. Runs on the store's queue.
    virtual Value performWithStore(ek::EKEventStore &) { return Value(); }
    // Runs the command and hands its answer as a value (tests, benchmark).
    void performValue(std::function<void(Value)> completion);

  protected:
    const Value *field(const char *key) const;
};

#define REMINDERS_COMMAND(Name)                                              \
    class Name : public RemindersAssistantCommand {                          \
      public:                                                                \
        PLATFORM_RUNTIME_CLASS(Name, RemindersAssistantCommand)              \
        Value performWithStore(ek::EKEventStore &store) override;            \
    };

REMINDERS_COMMAND(RemindersAssistantRetrieveReminder)
REMINDERS_COMMAND(RemindersAssistantSearch)
REMINDERS_COMMAND(RemindersAssistantListSearch)
REMINDERS_COMMAND(RemindersAssistantCreateReminder)
REMINDERS_COMMAND(RemindersAssistantCommitReminder)
REMINDERS_COMMAND(RemindersAssistantDeleteReminder)
REMINDERS_COMMAND(RemindersAssistantUpdate)
REMINDERS_COMMAND(RemindersAssistantSnooze)
#undef REMINDERS_COMMAND

// The predicate a search command asks for, as the search builds it.
ek::EKReminderPredicate RemindersAssistantSearchPredicate(const Value::Dictionary &properties);
// The snooze length in seconds of an offset (null: none).
double RemindersAssistantSnoozeInterval(const Value *offset);

}  // namespace assistant
