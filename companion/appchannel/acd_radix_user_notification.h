#pragma once
// Offers the user, at most once per system build for a problem, to file a
// problem report about the daemon. The alert blocks its thread until
// answered or until its time-out, after which it counts as dismissed.

#include <chrono>
#include <functional>
#include <string>

#include "platform/alert/alert.h"

namespace companion {

class ACDRadixUserNotification {
  public:
    static void showTapToRadixAlertWithMessageForRadixIdentifierOncePerBuild(const std::string &message,
                                                                            const std::string &identifier,
                                                                            bool oncePerBuild);
    // YES when the alert could be shown; the completion gets the response.
    static bool showUserNotificationWithTitleMessageDefaultButtonTitleCancelButtonTitleWithCompletionBlock(
        const std::string &title, const std::string &message, const std::string &defaultButton,
        const std::string &cancelButton, const std::function<void(platform::alert::Response)> &completion);

    // How long the prompt waits for an answer (default two minutes).
    static void setResponseTimeout(std::chrono::milliseconds timeout);
    // Where a chosen report goes (the report URL); by default it is logged.
    static void setReportOpener(std::function<void(const std::string &url)> opener);
    // The report URL for a problem identifier.
    static std::string reportURLForRadixIdentifier(const std::string &identifier);
};

}  // namespace companion
