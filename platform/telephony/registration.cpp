/*
 * Keeps the registration status as the state of a cross-process notify name. Reads and writes open
 * a short-lived token on that name, and followers turn its posts, and those of the restart name,
 * into posts on the process's own notification centre. The post carries no status, so an observer
 * asks CTRegistrationGetStatus for it.
 */
#include "platform/telephony/registration.h"

#include <mutex>

#include "platform/notify/named.h"
#include "platform/telephony/notification_center.h"

namespace platform::telephony {

namespace {

// Indexed by the status value, so order and length must match the enumeration: kNames[4] is
// "home".
constexpr std::string_view kNames[] = {"unknown", "none", "searching", "denied", "home", "roaming"};

// A token of the name for one read or write.
struct CheckToken {
    int token = -1;
    CheckToken() {
        if (notify::registerCheck(kRegistrationStatusName, &token) != notify::kStatusOK) token = -1;
    }
    ~CheckToken() {
        if (token >= 0) notify::cancel(token);
    }
};

}  // namespace

CTRegistrationStatus CTRegistrationGetStatus() {
    CheckToken check;
    uint64_t state = 0;
    if (check.token < 0 || notify::getState(check.token, &state) != notify::kStatusOK) return kCTRegistrationStatusUnknown;
    // The state is a plain 64-bit word, so it is checked before the cast: 5 is roaming, 6 reads as
    // unknown.
    return state <= kCTRegistrationStatusRegisteredRoaming ? static_cast<CTRegistrationStatus>(state)
                                                           : kCTRegistrationStatusUnknown;
}

bool CTRegistrationSetStatus(int64_t status) {
    if (status < kCTRegistrationStatusUnknown || status > kCTRegistrationStatusRegisteredRoaming) return false;
    CheckToken check;
    // The state is set before the post, so a listener woken by the post finds the new status. If
    // setting fails, nothing is posted.
    return check.token >= 0 && notify::setState(check.token, static_cast<uint64_t>(status)) == notify::kStatusOK &&
           notify::post(kRegistrationStatusName) == notify::kStatusOK;
}

std::string_view registrationStatusName(int64_t status) {
    if (status < 0 || status > kCTRegistrationStatusRegisteredRoaming) return {};
    return kNames[status];
}

bool registrationStatusFromName(std::string_view name, int64_t *status) {
    for (int64_t i = 0; i <= kCTRegistrationStatusRegisteredRoaming; ++i)
        if (kNames[i] == name) {
            *status = i;
            return true;
        }
    // Without a match *status is left untouched.
    return false;
}

bool followCellularNotifications() {
    static const bool following = [] {
        // Both names share one serial queue, so their handlers run one at a time.
        auto queue = dispatch::Queue::createSerial("com.ovrin.telephony.cellular-notifications");
        int registration = -1, restart = -1;
        if (notify::registerDispatch(kRegistrationStatusName, &registration, queue, [](int) {
                NotificationCenter::defaultCenter().post(kCTRegistrationStatusChangedNotification);
            }) != notify::kStatusOK)
            return false;
        return notify::registerDispatch(kTelephonyRestartedName, &restart, queue, [](int) {
                   NotificationCenter::defaultCenter().post(kCTDaemonRestartedNotification);
               }) == notify::kStatusOK;
    }();
    return following;
}

}  // namespace platform::telephony
