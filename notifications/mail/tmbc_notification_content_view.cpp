#include "notifications/mail/tmbc_notification_content_view.h"

#include "platform/mailkit/mail_kit.h"

namespace notifications {

PLATFORM_RUNTIME_REGISTER(TMBCNotificationContentView) {}

std::string TMBCNotificationContentView::_messageFromToDisplay() const {
    // Contact names are not resolved here: the address is shown.
    if (messageFrom_) return *messageFrom_;
    return platform::mailkit::localizedString("NO_FROM");
}

}  // namespace notifications
