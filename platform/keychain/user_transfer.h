#pragma once
// Moving keychain state between the users of a multi-user device. One
// keychain serves the whole device here, so these calls only log and
// record what was asked (tests read the record); each succeeds (0).

#include <cstdint>
#include <string>
#include <vector>

namespace platform::keychain {

// The system keychain handed to the login window's user.
int _SecSystemKeychainTransfer(int flags);
// A removed user's views dropped.
int _SecSyncDeleteUserViews(uint32_t uid, int flags);
// The named sync services' items copied into a user's sync bubble.
int _SecSyncBubbleTransfer(const std::vector<std::string> &services, uint32_t uid, int flags);

struct UserTransferCall {
    std::string name;  // the function's name
    uint32_t uid = 0;
    int flags = 0;
    std::vector<std::string> services;
};
std::vector<UserTransferCall> recordedUserTransfers();

}  // namespace platform::keychain
