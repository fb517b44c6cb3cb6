#pragma once
// The baseband's postponement-ticket lock, which an update holds while it is
// staged and releases once it is cleaned up. There is no baseband here:
// each release is counted in kPostponementTicketRecord, and a test can make
// the next releases fail with an error of its choice.

#include <cstdint>

#include "platform/telephony/carrier_bundle.h"

namespace platform::telephony {

inline constexpr const char *kPostponementTicketRecord = "/var/wireless/postponement-ticket.plist";

// A domain of 0 is success.
CTError _CTServerConnectionReleasePostponementTicketLock(const CTServerConnectionRef &connection);
// How many releases succeeded so far.
int64_t postponementTicketReleases();
// Releases answer this error until it is cleared (domain 0).
bool setPostponementTicketReleaseFailure(CTError error);

}  // namespace platform::telephony
