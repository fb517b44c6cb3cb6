/*
 * Turns a user notification, with the request and content nested in it, into keyed archive bytes
 * and back. Encoding starts at the notification and goes down one object at a time, as an
 * encodeWithCoder hands its member object to the coder. Decoding follows the same chain, naming
 * the class expected at each step. The key strings of an encoder and its initWithCoder must stay
 * the same pair, and archives already stored depend on them too.
 */
#include "platform/bulletin/user_notification.h"

#include "platform/archive/value_objects.h"

namespace platform::bulletin {

PLATFORM_RUNTIME_REGISTER(UNNotificationContent) { c.conformsTo(archive::kSecureCodingProtocol); }
PLATFORM_RUNTIME_REGISTER(UNNotificationRequest) { c.conformsTo(archive::kSecureCodingProtocol); }
PLATFORM_RUNTIME_REGISTER(UNNotification) { c.conformsTo(archive::kSecureCodingProtocol); }

void UNNotificationContent::encodeWithCoder(archive::QFKeyedArchiver &coder) const {
    coder.encodeStringForKey(title, "title");
    coder.encodeStringForKey(body, "body");
    coder.encodeStringForKey(categoryIdentifier, "categoryIdentifier");
    coder.encodeStringForKey(threadIdentifier, "threadIdentifier");
}

// A missing string becomes an empty one and does not fail the decode; only an error held by the
// coder does.
bool UNNotificationContent::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    title = coder.decodeStringForKey("title").value_or("");
    body = coder.decodeStringForKey("body").value_or("");
    categoryIdentifier = coder.decodeStringForKey("categoryIdentifier").value_or("");
    threadIdentifier = coder.decodeStringForKey("threadIdentifier").value_or("");
    return !coder.error();
}

void UNNotificationRequest::encodeWithCoder(archive::QFKeyedArchiver &coder) const {
    coder.encodeStringForKey(identifier, "identifier");
    coder.encodeObjectForKey(content, "content");
}

bool UNNotificationRequest::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    identifier = coder.decodeStringForKey("identifier").value_or("");
    // The result is stored unchecked, so a true return does not promise content: test the pointer
    // before use.
    content = coder.decodeObjectOfClassForKey<UNNotificationContent>("content");
    return !coder.error();
}

void UNNotification::encodeWithCoder(archive::QFKeyedArchiver &coder) const {
    coder.encodeObjectForKey(request, "request");
}

bool UNNotification::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    request = coder.decodeObjectOfClassForKey<UNNotificationRequest>("request");
    return !coder.error();
}

std::optional<Bytes> archiveUserNotification(const std::shared_ptr<UNNotification> &notification) {
    return archive::QFKeyedArchiver::archivedDataWithRootObject(notification);
}

std::shared_ptr<UNNotification> unarchiveUserNotification(const Value *entry) {
    if (!entry) return nullptr;
    // An entry that holds something other than data stops here, before an unarchiver sees it.
    const Bytes *data = entry->asData();
    if (!data) return nullptr;
    return archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<UNNotification>(*data);
}

}  // namespace platform::bulletin
