/*
 * Turns a change type's number into a word; a number outside 1 to 4 gives "Unknown" and does not
 * fail.
 */
#include "platform/accounts/account_notification_plugin.h"

namespace platform::accounts {

const char *accountChangeTypeName(int changeType) {
    switch (changeType) {
        case kAccountChangeTypeAdded: return "Added";
        case kAccountChangeTypeModified: return "Modified";
        case kAccountChangeTypeDeleted: return "Deleted";
        case kAccountChangeTypeSaveFailed: return "Save failed";
        default: return "Unknown";
    }
}

}  // namespace platform::accounts
