/*
 * Appends account in-use marks and cloud-notification requests to two lists in memory, both under
 * one mutex, and hands out copies of them. Entries stay in call order, repeats included, until a
 * reset clears its own list and leaves the other alone.
 */
#include "platform/authkit/account_services.h"

#include <mutex>

namespace platform::authkit {

namespace {

struct Records {
    std::mutex mutex;
    std::vector<AuthenticationController::InUseMark> marks;
    std::vector<CloudNotificationHelperConnection::Request> requests;
};

Records &records() {
    // Allocated once and never freed, so a call made late in process exit still finds a live mutex
    // and lists.
    static auto *r = new Records;
    return *r;
}

}  // namespace

void AuthenticationController::setAccountInUseForServiceWithAltDSID(bool inUse, int service,
                                                                   const std::string &altDSID) {
    std::lock_guard lock(records().mutex);
    records().marks.push_back({altDSID, service, inUse});
}

std::vector<AuthenticationController::InUseMark> AuthenticationController::recordedMarks() {
    std::lock_guard lock(records().mutex);
    return records().marks;
}

void AuthenticationController::resetRecordedMarks() {
    std::lock_guard lock(records().mutex);
    records().marks.clear();
}

void CloudNotificationHelperConnection::registerAccountWithReason(const std::string &accountIdentifier, int reason) {
    std::lock_guard lock(records().mutex);
    records().requests.push_back({accountIdentifier, true, reason});
}

void CloudNotificationHelperConnection::unregisterAccount(const std::string &accountIdentifier) {
    std::lock_guard lock(records().mutex);
    // Reason 0 is neither kCloudNotificationReasonAdded (1) nor kCloudNotificationReasonChanged
    // (2); it goes with registered = false.
    records().requests.push_back({accountIdentifier, false, 0});
}

std::vector<CloudNotificationHelperConnection::Request> CloudNotificationHelperConnection::recordedRequests() {
    std::lock_guard lock(records().mutex);
    return records().requests;
}

void CloudNotificationHelperConnection::resetRecordedRequests() {
    std::lock_guard lock(records().mutex);
    records().requests.clear();
}

}  // namespace platform::authkit
