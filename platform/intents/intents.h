#pragma once
// The intents service's interaction donations: an interaction (an intent
// with its people, direction, handling status, identifier and dates) is
// donated into the device's store, in SQLite under the data root, and
// deleted again by identifier. Donations and deletions complete on the
// service's own serial queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/error.h"

namespace platform::intents {

inline constexpr const char *kIntentsErrorDomain = "com.ovrin.intents";
inline constexpr const char *kInteractionStorePath = "/var/mobile/Library/Intents/interactions.db";

enum INInteractionDirection : int { INInteractionDirectionUnspecified = 0, INInteractionDirectionOutgoing = 1,
                                    INInteractionDirectionIncoming = 2 };
enum INIntentHandlingStatus : int { INIntentHandlingStatusUnspecified = 0, INIntentHandlingStatusReady = 1,
                                    INIntentHandlingStatusInProgress = 2, INIntentHandlingStatusSuccess = 3,
                                    INIntentHandlingStatusFailure = 4 };
enum INPreferredCallProvider : int { INPreferredCallProviderUnknown = 0, INPreferredCallProviderTelephony = 1,
                                     INPreferredCallProviderVidora = 2 };

struct INPerson {
    std::string handle;
    std::string displayName;
    std::string contactIdentifier;
};

struct INStartAudioCallIntent {
    std::vector<INPerson> contacts;
    int preferredCallProvider = INPreferredCallProviderUnknown;
};

struct INDateInterval {
    double start = 0;  // seconds since 1970
    double duration = 0;
};

using Completion = std::function<void(const std::optional<Error> &)>;

class INInteraction {
  public:
    INInteraction() = default;
    // No response is kept.
    explicit INInteraction(INStartAudioCallIntent intent) : intent_(std::move(intent)) {}

    const INStartAudioCallIntent &intent() const { return intent_; }
    int direction() const { return direction_; }
    void setDirection(int direction) { direction_ = direction; }
    int intentHandlingStatus() const { return status_; }
    void setIntentHandlingStatus(int status) { status_ = status; }
    const std::string &identifier() const { return identifier_; }
    void setIdentifier(std::string identifier) { identifier_ = std::move(identifier); }
    const std::optional<INDateInterval> &dateInterval() const { return dateInterval_; }
    void setDateInterval(std::optional<INDateInterval> interval) { dateInterval_ = interval; }
    std::string description() const;

    // Stores the interaction (replacing one of the same identifier).
    void donateInteractionWithCompletion(Completion completion) const;
    static void deleteInteractionsWithIdentifiersCompletion(const std::vector<std::string> &identifiers,
                                                            Completion completion);
    static void deleteAllInteractionsWithCompletion(Completion completion);
    // Every donated interaction, oldest donation first; none when the store
    // cannot be read.
    static std::optional<std::vector<INInteraction>> donatedInteractions(Error *error = nullptr);

  private:
    INStartAudioCallIntent intent_;
    int direction_ = INInteractionDirectionUnspecified;
    int status_ = INIntentHandlingStatusUnspecified;
    std::string identifier_;
    std::optional<INDateInterval> dateInterval_;
};

}  // namespace platform::intents
