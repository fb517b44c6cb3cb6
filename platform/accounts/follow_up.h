#pragma once
// Follow-ups: items the system asks the user to act on (finish setting up
// an account, start using a service), kept by identifier in one property
// list under the root until dismissed. postFollowUp is the control side.

#include <functional>
#include <string>
#include <vector>

#include "platform/value/error.h"

namespace platform::accounts {

inline constexpr const char *kFollowUpStorePath = "/var/mobile/Library/FollowUp/pending.plist";
inline constexpr const char *kFollowUpStartUsingIdentifier = "com.ovrin.followup.startusing";

class FollowUpController {
  public:
    using Completion = std::function<void(bool success, const Error &error)>;
    // Dismisses the follow-up on the controller's queue; the completion runs
    // there (success also when there was none).
    void dismissFollowUpWithIdentifierCompletion(const std::string &identifier, Completion completion);

    static std::vector<std::string> pendingFollowUps();
    static bool postFollowUp(const std::string &identifier);
};

}  // namespace platform::accounts
