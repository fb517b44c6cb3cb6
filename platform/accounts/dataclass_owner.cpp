#include "platform/accounts/dataclass_owner.h"

#include <algorithm>

#include "platform/accounts/account_types.h"

namespace platform::accounts {

std::vector<std::string> supportedDataclassesForAccountType(const std::string &type) {
    const std::string calendars = kAccountDataclassCalendars, reminders = kAccountDataclassReminders,
                      contacts = kAccountDataclassContacts;
    // The cloud account syncs through its children (CalDAV, CardDAV).
    if (type == kAccountTypeIdentifierExchange || type == kAccountTypeIdentifierHotmail ||
        type == kAccountTypeIdentifierYahoo)
        return {calendars, reminders, contacts};
    if (type == kAccountTypeIdentifierCalDAV) return {calendars, reminders};
    if (type == kAccountTypeIdentifierGmail) return {calendars, contacts};
    if (type == kAccountTypeIdentifierCardDAV || type == kAccountTypeIdentifierLDAP) return {contacts};
    if (type == kAccountTypeIdentifierSubscribedCalendar || type == kAccountTypeIdentifierHolidayCalendar)
        return {calendars};
    return {};
}

bool accountTypeSupportsDataclass(const std::string &type, const std::string &dataclass) {
    const auto supported = supportedDataclassesForAccountType(type);
    return std::find(supported.begin(), supported.end(), dataclass) != supported.end();
}

}  // namespace platform::accounts
