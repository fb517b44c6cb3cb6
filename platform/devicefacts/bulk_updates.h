#pragma once
// Bulk updates of device facts: a registration names questions (fact keys)
// and is called back, on its queue, with those whose answers changed. A
// change is told by the named notification kFactsChangedNotification,
// which setAnswer posts after it rewrote the facts file (and anyone who
// writes the file may post); each registration then compares the answers
// of its questions with the last it saw. Registrations live in this
// process until cancelled.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::devicefacts {

inline constexpr const char *kFactsChangedNotification = "com.ovrin.devicefacts.changed";

// changedQuestions: an array of the questions whose answers changed;
// additionalInfo: null here (the service gives none).
using BulkUpdateCallback = std::function<void(const Value &changedQuestions, const Value &additionalInfo)>;

// The registration's handle, or -1 when there is no question, no queue or
// callback, or the change notification cannot be watched. options: none
// are known; null is fine.
int64_t registerForBulkUpdates(const std::vector<std::string> &questions, const Value &options,
                               std::shared_ptr<dispatch::Queue> queue, BulkUpdateCallback callback);
// Ends it; an unknown handle does nothing.
void cancelBulkUpdates(int64_t handle);

// Sets (or, with none, removes) one answer in the facts file, written whole
// and atomically, and posts kFactsChangedNotification.
bool setAnswer(std::string_view key, std::optional<Value> answer, Error *error = nullptr);

}  // namespace platform::devicefacts
