#pragma once
// User notifications as the notification server keeps them in a bulletin's
// context: a keyed archive of a notification, holding its request, whose
// content names the category. The archive is outside data; it decodes only
// into these classes (and strings).

#include <memory>
#include <optional>
#include <string>

#include "platform/archive/keyed_archive.h"
#include "platform/runtime/runtime.h"
#include "platform/value/value.h"

namespace platform::bulletin {

class UNNotificationContent : public runtime::QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(UNNotificationContent, runtime::QFObject)
    std::string title, body, categoryIdentifier, threadIdentifier;
    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;
};

class UNNotificationRequest : public runtime::QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(UNNotificationRequest, runtime::QFObject)
    std::string identifier;
    std::shared_ptr<UNNotificationContent> content;
    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;
};

class UNNotification : public runtime::QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(UNNotification, runtime::QFObject)
    std::shared_ptr<UNNotificationRequest> request;
    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;
};

// The context entry the server keeps the archive under.
inline constexpr const char *kBulletinContextUserNotificationKey = "userNotification";

// The archive's bytes, or none when the notification cannot be archived.
std::optional<Bytes> archiveUserNotification(const std::shared_ptr<UNNotification> &notification);
// The notification in a context entry (data), or null when it is missing or
// does not decode.
std::shared_ptr<UNNotification> unarchiveUserNotification(const Value *entry);

}  // namespace platform::bulletin
