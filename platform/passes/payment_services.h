#pragma once
// The payment framework's device registration and peer-payment services as
// the account plug-ins use them, and the passes framework's account
// notifications. There is no payment server here: requests are recorded in
// this process (tests read the record) and registration answers
// kTTKDeviceRegistrationResultSuccess on a queue of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::passes {

// Posted on the named-notification centre when the primary cloud account
// goes or changes.
inline constexpr const char *TTKAccountDeletedNotification = "com.ovrin.passes.account-deleted";
inline constexpr const char *TTKAccountChangedNotification = "com.ovrin.passes.account-changed";

inline constexpr unsigned long kTTKDeviceRegistrationResultSuccess = 0;

class TTKPaymentDeviceRegistrationService {
  public:
    static const std::shared_ptr<TTKPaymentDeviceRegistrationService> &sharedInstance();
    void performDeviceRegistrationWithCompletion(std::function<void(unsigned long result)> completion);
};

class TTKPeerPaymentService {
  public:
    void handleAccountDeleted();
};

class TTKPeerPaymentWebService {
  public:
    static const std::shared_ptr<TTKPeerPaymentWebService> &sharedService();
    TTKPeerPaymentService &peerPaymentService() { return service_; }

  private:
    TTKPeerPaymentService service_;
};

// The passes framework's region query: whether payment setup is offered in
// the device's region, answered from the device fact "PaymentSetupRegionSupport"
// (kTTKPaymentSetupRegionUnsupported only when the fact says 2).
inline constexpr int64_t kTTKPaymentSetupRegionSupported = 1;
inline constexpr int64_t kTTKPaymentSetupRegionUnsupported = 2;
int64_t TTKPaymentSetupSupportForRegion();

// What was asked, in order: "device-registration", "peer-payment-account-deleted".
std::vector<std::string> recordedPaymentRequests();
void resetRecordedPaymentRequests();

}  // namespace platform::passes
