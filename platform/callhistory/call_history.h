#pragma once
// The call-history framework's names and codes: call types, statuses,
// categories, handle types, the providers, the property keys of updates and
// limits, the change notifications, and the small helpers its users share
// (the first unlock, the mobile user's library folder).

#include <cstdint>
#include <string>

namespace platform::callhistory {

// Call types (bits).
inline constexpr uint32_t kCHCallTypeUnknown = 0;
inline constexpr uint32_t kCHCallTypeTelephony = 1;
inline constexpr uint32_t kCHCallTypeVidoraVideo = 2;
inline constexpr uint32_t kCHCallTypeVidoraAudio = 4;
inline constexpr uint32_t kCHCallTypeVidora = kCHCallTypeVidoraVideo | kCHCallTypeVidoraAudio;

// Call statuses (bits of one call; a call has one of them).
inline constexpr uint32_t kCHCallStatusConnectedIncoming = 0x01;
inline constexpr uint32_t kCHCallStatusConnectedOutgoing = 0x02;
inline constexpr uint32_t kCHCallStatusAnsweredElsewhere = 0x04;
inline constexpr uint32_t kCHCallStatusMissed = 0x08;
inline constexpr uint32_t kCHCallStatusCancelled = 0x10;
inline constexpr uint32_t kCHCallStatusOutgoing = kCHCallStatusConnectedOutgoing | kCHCallStatusCancelled;
inline constexpr uint32_t kCHCallStatusIncoming =
    kCHCallStatusConnectedIncoming | kCHCallStatusAnsweredElsewhere | kCHCallStatusMissed;

// Call categories and media types share their codes.
inline constexpr uint32_t kCHCallCategoryAudio = 1;
inline constexpr uint32_t kCHCallCategoryVideo = 2;
inline constexpr uint32_t kCHMediaTypeAudio = 1;
inline constexpr uint32_t kCHMediaTypeVideo = 2;

// Handle types: the kind of a caller identifier.
inline constexpr uint32_t kCHHandleTypeUnknown = 0;
inline constexpr uint32_t kCHHandleTypeGeneric = 1;
inline constexpr uint32_t kCHHandleTypePhoneNumber = 2;
inline constexpr uint32_t kCHHandleTypeEmailAddress = 3;

// Caller-identifier availability.
inline constexpr uint32_t kCHCallerIdAvailable = 0;
inline constexpr uint32_t kCHCallerIdBlocked = 1;
inline constexpr uint32_t kCHCallerIdUnavailable = 2;

inline constexpr const char *kCHServiceProviderTelephony = "com.ovrin.Telephony";
inline constexpr const char *kCHServiceProviderVidora = "com.ovrin.Vidora";

// Property changes of an update.
inline constexpr const char *kCallUpdatePropertyRead = "kCallUpdatePropertyRead";
inline constexpr const char *kCallUpdatePropertyBytesUsed = "kCallUpdatePropertyBytesUsed";
inline constexpr const char *kCallUpdatePropertyCallStatus = "kCallUpdatePropertyCallStatus";

// Keys of a limiting call kind (CHManager::setLimitingCallKinds).
inline constexpr const char *kCHLimitServiceProviderKey = "kCHLimitServiceProviderKey";
inline constexpr const char *kCHLimitMediaTypeKey = "kCHLimitMediaTypeKey";

// The attribute keys a predicate over call records names.
inline constexpr const char *kCHCallRecordUniqueIdKey = "unique_id";
inline constexpr const char *kCHCallRecordCallerIdKey = "caller_id";
inline constexpr const char *kCHCallRecordServiceProviderKey = "service_provider";
inline constexpr const char *kCHCallRecordCallCategoryKey = "call_category";
inline constexpr const char *kCHCallRecordCallTypeKey = "call_type";
inline constexpr const char *kCHCallRecordCallStatusKey = "call_status";
inline constexpr const char *kCHCallRecordDateKey = "date";
inline constexpr const char *kCHCallRecordReadKey = "read";

// Distributed notifications of the store.
inline constexpr const char *kCallHistoryDatabaseChangedNotification = "kCallHistoryDatabaseChangedNotification";
inline constexpr const char *kCallHistoryCallRecordInsertedNotification =
    "kCallHistoryCallRecordInsertedNotification";
inline constexpr const char *kCallHistoryDatabaseRemoteUpdateReadNotification =
    "kCallHistoryDatabaseRemoteUpdateReadNotification";
// In-process, posted once by GateKeeper at the first unlock it sees.
inline constexpr const char *kCallHistoryDeviceUnlockedNotification = "kCallHistoryDeviceUnlockedNotification";

// The call-history sync daemon's IPC service and its clients' entitlement.
inline constexpr const char *kCallHistorySyncHelperServiceName = "com.ovrin.CallHistorySyncHelper";
inline constexpr const char *kCallHistorySyncEntitlement = "com.ovrin.CallHistory.sync.allow";
// The framework's version, for the daemon's version log line.
inline constexpr const char *kCallHistoryFrameworkVersion = "1.0";

// Schema versions of the store: the current one, and the one a wrist
// device before major version 3 reads.
inline constexpr long kCHDatabaseVersionQuibBefore3 = 1;
inline constexpr long kCHDatabaseVersionQuib3AndLater = 2;
inline constexpr long kCHDatabaseVersionCurrent = kCHDatabaseVersionQuib3AndLater;

// Whether the device has been unlocked since boot. The first call that
// finds it so, and the key store's first-unlock notice when it was not,
// post kCallHistoryDeviceUnlockedNotification in process once.
class GateKeeper {
  public:
    static bool hasDeviceBeenUnlockedSinceBoot();
    // Starts watching for the first unlock (idempotent).
    static void watchForFirstUnlock();
};

// The mobile user's library folder, under the data root.
std::string getMobileUserLibraryDirectoryPath();
// YES when the folder is in place (made with its parents when missing);
// takes a path or a file URL.
bool createDirectoryAtPath(const std::string &pathOrFileURL);

}  // namespace platform::callhistory
