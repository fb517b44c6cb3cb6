#include "accounts/plugins/account_proof_constants.h"

namespace accounts {

const char *const kOvrinIDNimbraBundleID = "com.ovrin.cumbrel";
const char *const kOvrinIDDevspotBundleID = "com.ovrin.cumbrel.devspot";
const char *const kOvrinIDPlayhallBundleID = "com.ovrin.playhall";
const char *const kOvrinIDRelayMeshBundleID = "com.ovrin.private.rly";
const char *const kOvrinIDQVID = "qvid";
const char *const kOvrinIDPlayerID = "playerID";
const char *const kOvrinIDProfileID = "profileID";
const char *const kOvrinIDSelfHandle = "selfHandle";
const char *const kOvrinIDDelegateEnvironments = "delegateEnvironments";
const char *const kOvrinIDDelegateHintsKey = "delegate-hints";

const int32_t authRetries = 3;
std::atomic<int32_t> authAttempts{0};

}  // namespace accounts
