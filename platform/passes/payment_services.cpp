/*
 * Keeps one process-wide list of request names, guarded by a mutex: device registration and
 * peer-payment calls append to it, and two free functions copy it out or empty it. Registration
 * records its name on the caller's thread before it queues the completion, so the record already
 * holds the request when the completion runs. The region query stands apart and reads a device
 * fact.
 */
#include "platform/passes/payment_services.h"

#include <mutex>

#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/queue.h"

namespace platform::passes {

namespace {

struct Record {
    std::mutex mutex;
    std::vector<std::string> requests;
};

Record &record() {
    // Allocated once and never deleted, so a call made during static destruction still finds a
    // live mutex and vector.
    static auto *r = new Record;
    return *r;
}

void add(const char *request) {
    std::lock_guard lock(record().mutex);
    record().requests.emplace_back(request);
}

}  // namespace

const std::shared_ptr<TTKPaymentDeviceRegistrationService> &TTKPaymentDeviceRegistrationService::sharedInstance() {
    static const auto *shared = new std::shared_ptr<TTKPaymentDeviceRegistrationService>(
        std::make_shared<TTKPaymentDeviceRegistrationService>());
    return *shared;
}

void TTKPaymentDeviceRegistrationService::performDeviceRegistrationWithCompletion(
    std::function<void(unsigned long)> completion) {
    add("device-registration");
    static const auto *queue =
        new std::shared_ptr<dispatch::Queue>(dispatch::Queue::createSerial("com.ovrin.passes.device-registration"));
    (*queue)->async([completion = std::move(completion)] {
        // Calling an empty std::function throws, so without a completion the request is just
        // recorded.
        if (completion) completion(kTTKDeviceRegistrationResultSuccess);
    });
}

void TTKPeerPaymentService::handleAccountDeleted() { add("peer-payment-account-deleted"); }

const std::shared_ptr<TTKPeerPaymentWebService> &TTKPeerPaymentWebService::sharedService() {
    static const auto *shared =
        new std::shared_ptr<TTKPeerPaymentWebService>(std::make_shared<TTKPeerPaymentWebService>());
    return *shared;
}

std::vector<std::string> recordedPaymentRequests() {
    std::lock_guard lock(record().mutex);
    return record().requests;
}

void resetRecordedPaymentRequests() {
    std::lock_guard lock(record().mutex);
    record().requests.clear();
}

int64_t TTKPaymentSetupSupportForRegion() {
    const auto answer = devicefacts::intAnswer("PaymentSetupRegionSupport");
    // No answer, or a number other than 2, counts as supported.
    return answer && *answer == kTTKPaymentSetupRegionUnsupported ? kTTKPaymentSetupRegionUnsupported
                                                                 : kTTKPaymentSetupRegionSupported;
}

}  // namespace platform::passes
