#pragma once
// The authentication kit's in-use marking of accounts (by alternate
// directory identifier and service) and the cloud-notification helper's
// registrations of cloud accounts. Both are recorded in this process and
// logged; tests read the records.

#include <string>
#include <vector>

namespace platform::authkit {

class AuthenticationController {
  public:
    void setAccountInUseForServiceWithAltDSID(bool inUse, int service, const std::string &altDSID);

    struct InUseMark {
        std::string altDSID;
        int service = 0;
        bool inUse = false;
    };
    static std::vector<InUseMark> recordedMarks();
    static void resetRecordedMarks();
};

// Registration reasons.
inline constexpr int kCloudNotificationReasonAdded = 1;
inline constexpr int kCloudNotificationReasonChanged = 2;

class CloudNotificationHelperConnection {
  public:
    void registerAccountWithReason(const std::string &accountIdentifier, int reason);
    void unregisterAccount(const std::string &accountIdentifier);

    struct Request {
        std::string accountIdentifier;
        bool registered = false;  // false: unregistered
        int reason = 0;
    };
    static std::vector<Request> recordedRequests();
    static void resetRecordedRequests();
};

}  // namespace platform::authkit
