#pragma once
// The in-process keychain for the Wi-Fi manager's tests. The root's
// entitlement policy must give this executable the Wi-Fi access group.

#include "platform/keychain/tests/test_keychain.h"
#include "platform/wifi/wifi.h"

namespace platform::wifi::testing {

using keychain::testing::TestKeychain;

// The entitlements a caller of the Wi-Fi manager holds.
inline Value::Dictionary wifiEntitlements() {
    return {{keychain::kAccessGroupsEntitlement, Value::Array{Value(kKeychainAccessGroup)}}};
}

}  // namespace platform::wifi::testing
