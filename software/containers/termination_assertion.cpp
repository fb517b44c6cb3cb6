#include "software/containers/termination_assertion.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/base/assert.h"
#include "platform/dispatch/clock.h"
#include "platform/prefs/prefs.h"
#include "software/containers/support.h"

namespace software {

namespace {

uint32_t _FDSApplicationTerminationReasonStringForReason(uint32_t reason) {
    switch (reason) {
        case 0: return platform::shell::kTerminationReasonInstallation;
        case 1: return platform::shell::kTerminationReasonCacheDeletion;
        case 255: return platform::shell::kTerminationReasonCritical;
        default:
            HSMLog(3, "_FDSApplicationTerminationReasonStringForReason", "Unknown reason: %d", int(reason));
            std::abort();
    }
}

// The acquisition handler's answer, awaited by the initialiser.
struct Completion {
    std::mutex mutex;
    std::condition_variable signalled;
    bool done = false;
    bool failed = false;
};

}  // namespace

std::chrono::seconds HSMTerminationAssertionTimeout() {
    const Value v = platform::prefs::copyValue(kHSMPreferencesDomain, kHSMTerminationAssertionTimeoutKey);
    int64_t seconds = v.intValue(kHSMDefaultTerminationAssertionTimeoutSeconds);
    if (seconds < 0) seconds = kHSMDefaultTerminationAssertionTimeoutSeconds;
    // Held to the farthest wait: a setting of ages would overflow the
    // deadline and wait not at all.
    return std::chrono::duration_cast<std::chrono::seconds>(
        platform::dispatch::waitOfSeconds(static_cast<double>(seconds)));
}

std::unique_ptr<HSMApplicationTerminationAssertion> HSMApplicationTerminationAssertion::initWithBundleIdentifierReason(
    const std::string &bundleIdentifier, uint32_t reason) {
    auto completion = std::make_shared<Completion>();
    const uint32_t platformReason = _FDSApplicationTerminationReasonStringForReason(reason);
    auto assertion = platform::shell::TerminationAssertion::acquire(
        bundleIdentifier, platformReason, [completion, bundleIdentifier](const Error &error) {
            std::lock_guard lock(completion->mutex);
            if (!error.domain().empty()) {
                HSMLog(3, "initWithBundleIdentifier:reason:", "Failed to acquire termination assertion for %@ : %@",
                       bundleIdentifier, error.description());
                completion->failed = true;
            }
            completion->done = true;
            completion->signalled.notify_all();
        });
    if (!assertion) {
        HSMLog(3, "initWithBundleIdentifier:reason:", "Failed to get FDSApplicationTerminationAssertion");
        return nullptr;
    }
    bool acquired = false;
    {
        // Bounded: a shell that never answers must not hold the change up
        // for ever.
        std::unique_lock lock(completion->mutex);
        const bool answered =
            completion->signalled.wait_for(lock, HSMTerminationAssertionTimeout(), [&] { return completion->done; });
        if (!answered)
            HSMLog(3, "initWithBundleIdentifier:reason:", "Timed out acquiring termination assertion for %@",
                   bundleIdentifier);
        acquired = answered && !completion->failed;
    }
    if (!acquired) {
        assertion->invalidate();
        return nullptr;
    }
    return std::make_unique<HSMApplicationTerminationAssertion>(std::move(assertion));
}

HSMApplicationTerminationAssertion::~HSMApplicationTerminationAssertion() {
    if (termAssertion_) platform::assertionFailed(__func__, __FILE__, __LINE__, "nil == _termAssertion");
}

void HSMApplicationTerminationAssertion::invalidate() {
    if (termAssertion_) termAssertion_->invalidate();
    termAssertion_.reset();
}

}  // namespace software
