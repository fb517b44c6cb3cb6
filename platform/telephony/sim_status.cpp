/*
 * Keeps the SIM status as an index in the state of a cross-process notify name, and uses two
 * parallel tables to turn short names and indexes into status constants. Setting a status stores
 * the index and then posts the name; a follower's handler reads the state back and passes it on as
 * user info.
 */
#include "platform/telephony/sim_status.h"

#include "platform/notify/named.h"
#include "platform/telephony/notification_center.h"
#include "platform/value/value.h"

namespace platform::telephony {

namespace {

// The name's state: the index of the status (0 ready, the state of a name
// never set).
constexpr const char *kStatuses[] = {kCTSIMSupportSIMStatusReady, kCTSIMSupportSIMStatusNotInserted,
                                     kCTSIMSupportSIMStatusPINLocked, kCTSIMSupportSIMStatusPUKLocked};
// Same order as kStatuses: "pin-locked" at index 2 gives kCTSIMSupportSIMStatusPINLocked.
constexpr std::string_view kNames[] = {"ready", "absent", "pin-locked", "puk-locked"};

struct CheckToken {
    int token = -1;
    CheckToken() {
        if (notify::registerCheck(kSIMStatusName, &token) != notify::kStatusOK) token = -1;
    }
    ~CheckToken() {
        if (token >= 0) notify::cancel(token);
    }
};

}  // namespace

std::string CTSIMSupportGetSIMStatus() {
    CheckToken check;
    uint64_t state = 0;
    // A failed registration, a failed read and an index of 4 or more all fall back to 0, which
    // keeps the array access below in range.
    if (check.token < 0 || notify::getState(check.token, &state) != notify::kStatusOK || state >= std::size(kStatuses))
        state = 0;
    return kStatuses[state];
}

bool CTSIMSupportSetSIMStatus(std::string_view status) {
    for (uint64_t i = 0; i < std::size(kStatuses); ++i) {
        if (status != kStatuses[i]) continue;
        CheckToken check;
        // The index goes in before the post, because followers read it when the post arrives.
        return check.token >= 0 && notify::setState(check.token, i) == notify::kStatusOK &&
               notify::post(kSIMStatusName) == notify::kStatusOK;
    }
    return false;
}

std::string_view simStatusFromName(std::string_view name) {
    for (size_t i = 0; i < std::size(kNames); ++i)
        if (kNames[i] == name) return kStatuses[i];
    return {};
}

bool CTPostNewCarrier() { return notify::post(kCTNewCarrierNotification) == notify::kStatusOK; }

bool followSIMNotifications() {
    static const bool following = [] {
        auto queue = dispatch::Queue::createSerial("com.ovrin.telephony.sim-notifications");
        int token = -1;
        // The status is read when the handler runs, not when it was set: after two quick changes
        // both notifications may carry the second status.
        return notify::registerDispatch(kSIMStatusName, &token, queue, [](int) {
                   NotificationCenter::defaultCenter().post(
                       kCTSIMSupportSIMStatusChangeNotification, nullptr,
                       Value::Dictionary{{kCTSIMSupportSIMStatus, Value(CTSIMSupportGetSIMStatus())}});
               }) == notify::kStatusOK;
    }();
    return following;
}

}  // namespace platform::telephony
