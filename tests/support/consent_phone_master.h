#pragma once
// The phone's side of consentd's mirroring, for tests: the master writes
// update and override changes as consentd reads them, and reads back what
// the wrist sent, on a simulated phone's sync peer.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/phonesim/sync_peer.h"
#include "system/consent/sync_actions.h"

namespace corvel::testing {

// An update change of a client's access, as the phone's master sends it.
platform::phonesim::RawChange consentUpdateChange(const std::string &service, const std::string &masterClient,
                                                  const std::string &slaveClient, int32_t clientType, uint32_t status,
                                                  int64_t changeType = platform::companionsync::SYChangeTypeUpdate);
// An override change of a service.
platform::phonesim::RawChange consentOverrideChange(const std::string &service,
                                                    int64_t changeType = platform::companionsync::SYChangeTypeAdd);
// The change a stored raw change holds, or null.
std::shared_ptr<sys::CNSDSyncAccessAction> consentChangeOf(const platform::phonesim::RawChange &change);

}  // namespace corvel::testing
