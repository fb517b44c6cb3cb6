#pragma once
// HSMApplicationTerminationAssertion: the shell ends an app and holds its
// launches off while homesilod changes something the app must not see
// half-done. Creating it blocks until the shell has answered (at most the
// "TerminationAssertionTimeout" setting); invalidate releases it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/shell/app_states.h"

namespace software {

// homesilod's settings domain and the acquisition bound (seconds).
inline constexpr const char *kHSMPreferencesDomain = "com.ovrin.homesilod";
inline constexpr const char *kHSMTerminationAssertionTimeoutKey = "TerminationAssertionTimeout";
inline constexpr int64_t kHSMDefaultTerminationAssertionTimeoutSeconds = 30;

class HSMApplicationTerminationAssertion {
  public:
    // The assertion once the shell has acquired it; null when it refused,
    // could not be asked, or did not answer in time. Reasons 0
    // (installation), 1 (cache deletion) and 255 (critical); any other stops
    // the daemon.
    static std::unique_ptr<HSMApplicationTerminationAssertion> initWithBundleIdentifierReason(
        const std::string &bundleIdentifier, uint32_t reason);
    // Releasing a held assertion without invalidate stops the daemon.
    ~HSMApplicationTerminationAssertion();
    void invalidate();
    bool isHeld() const { return termAssertion_ != nullptr; }

    explicit HSMApplicationTerminationAssertion(std::shared_ptr<platform::shell::TerminationAssertion> assertion)
        : termAssertion_(std::move(assertion)) {}

  private:
    std::shared_ptr<platform::shell::TerminationAssertion> termAssertion_;
};

// The bound on the acquisition, from the setting.
std::chrono::seconds HSMTerminationAssertionTimeout();

}  // namespace software
