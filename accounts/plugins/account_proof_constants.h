#pragma once
// The constants AccountProofBundle exports to the other modules the accounts
// service loads, and the login attempt counters.

#include <atomic>
#include <cstdint>

namespace accounts {

extern const char *const kOvrinIDNimbraBundleID;      // "com.ovrin.cumbrel"
extern const char *const kOvrinIDDevspotBundleID;     // "com.ovrin.cumbrel.devspot"
extern const char *const kOvrinIDPlayhallBundleID;    // "com.ovrin.playhall"
extern const char *const kOvrinIDRelayMeshBundleID;   // "com.ovrin.private.rly"
extern const char *const kOvrinIDQVID;                // "qvid"
extern const char *const kOvrinIDPlayerID;            // "playerID"
extern const char *const kOvrinIDProfileID;           // "profileID"
extern const char *const kOvrinIDSelfHandle;          // "selfHandle"
extern const char *const kOvrinIDDelegateEnvironments;  // "delegateEnvironments"
extern const char *const kOvrinIDDelegateHintsKey;    // "delegate-hints"

extern const int32_t authRetries;  // 3
// Set to 0 whenever a plug-in instance is made.
extern std::atomic<int32_t> authAttempts;

}  // namespace accounts
