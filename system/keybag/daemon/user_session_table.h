#pragma once
// The user-session table of a multi-user device: one session dictionary per
// local user, in order of addition, and the device-wide values kept beside
// them (sync-bubble list, least-recently-used list, the OPNS counter, the
// data volume's type, the user count and size, the background-network
// value). Kept in memory by the coordinator queue
// "com.ovrin.mobile.protclassd.usermanagerd" (single-threaded in early
// boot) and in "/private/var//keybags/usersession.kb":
//
//   {"NUMENT": Int, "BLOB": bplist of the session array, "OPNSID": Int,
//    "VOLUMETYPE"?, "MAXUSER"? + "MAXUSERSIZE", "DEVICENETWORKBG"?,
//    "SYNCENT"? + "SYNCBLOB", "LRUENT"? + "LRUBLOB"}
//
// Sessions, sync-bubble and LRU entries of uid 501 or less are never read
// back. Paths are device paths, resolved under the data root.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/value.h"

namespace sys {

using platform::Value;

// Session dictionary keys.
inline constexpr const char *kMKBUserSessionIDKey = "MKBUserSessionID";
inline constexpr const char *kMKBUserSessionGroupIDKey = "MKBUserSessionGroupID";
inline constexpr const char *kMKBUserSessionTypeKey = "MKBUserSessionType";
inline constexpr const char *kMKBUserSessionNameKey = "MKBUserSessionName";
inline constexpr const char *kMKBUserSessionShortNameKey = "MKBUserSessionShortName";
inline constexpr const char *kMKBUserSessionFirstNameKey = "MKBUserSessionFirstName";
inline constexpr const char *kMKBUserSessionLastNameKey = "MKBUserSessionLastName";
inline constexpr const char *kMKBUserSessionDisplayNameKey = "MKBUserSessionDisplayName";
inline constexpr const char *kMKBUserSessionHomeDirKey = "MKBUserSessionHomeDir";
inline constexpr const char *kMKBUserSessionLibinfoHomeDirKey = "MKBUserSessionLibinfoHomeDir";
inline constexpr const char *kMKBUserSessionForegroundKey = "MKBUserSessionForeground";
inline constexpr const char *kMKBUserSessionDirtyKey = "MKBUserSessionDirty";
inline constexpr const char *kMKBUserSessionDisabledKey = "MKBUserSessionDisabled";
inline constexpr const char *kMKBUserSessionQuotaUsedKey = "MKBUserSessionQuotaUsed";
inline constexpr const char *kMKBUserSessionQuotaSoftLimitKey = "MKBUserSessionQuotaSoftLimit";
inline constexpr const char *kMKBUserSessionQuotaLimitKey = "MKBUserSessionQuotaLimit";
inline constexpr const char *kMKBUserSessionUUIDKey = "MKBUserSessionUUID";
inline constexpr const char *kMKBUserSessionAlternateUUIDKey = "MKBUserSessionAlternateUUID";
inline constexpr const char *kMKBUserSessionOpaqueDataKey = "MKBUserSessionOpaque";
inline constexpr const char *kMKBUserSessionFileInfoKey = "MKBUserSessionFileInfo";
inline constexpr const char *kMKBUserSessionLoginTimeStampKey = "MKBUserSessionLoginTimeStamp";
inline constexpr const char *kMKBUserSessionCreateTimeStampKey = "MKBUserSessionCreateTimeStamp";
inline constexpr const char *kMKBUserSessionOPNSIDKey = "MKBUserSessionOPNSID";
inline constexpr const char *kMKBUserSessionAuditorKey = "MKBUserSessionAuditor";
inline constexpr const char *kMKBUserSessionLoginUserKey = "MKBUserSessionLoginUser";
inline constexpr const char *kMKBUserSessionCloudLoginTimeStampKey = "MKBUserSessionCloudLoginTimeStamp";
inline constexpr const char *kMKBUserSessionRequiresPasscodeKey = "MKBUserSessionRequiresPasscode";
inline constexpr const char *kMKBUserSessionFirstLoginStartTimeKey = "MKBUserSessionFirstLoginStartTime";
inline constexpr const char *kMKBUserSessionFirstLoginEndTimeKey = "MKBUserSessionFirstLoginEndTime";
inline constexpr const char *kMKBUserSessionUserVolumeTypeKey = "MKBUserSessionVolumeFSType";
inline constexpr const char *kMKBUserSessionVolumeDeviceNodeKey = "MKBUserSessionVolumeDeviceNode";
inline constexpr const char *kMKBUserSessionVolumeUUIDKey = "MKBUserSessionVolumeUUID";
inline constexpr const char *kMKBUserSessionVolumeMountedKey = "MKBUserSessionVolumeMounted";
inline constexpr const char *kUserSessionNeedsMountKey = "MKBUserSessionNeedsMount";
inline constexpr const char *kUserSessionHasSyncBagKey = "MKBUserSessionHasSyncBag";
inline constexpr const char *kUserSessionFileSystemSetKey = "MKBUserSessionFileSystemSet";
inline constexpr const char *kUserSessionSyncMachServicesKey = "MKBUserSessionSyncMachServices";
inline constexpr const char *kUserSessionSyncTasksKey = "MKBUserSessionSyncTasks";
inline constexpr const char *kUserSwitchTaskOpaqueDataKey = "UserSwitchTaskOpqueData";

inline constexpr const char *kMKBUserSessionManagedDevice = "UserSessionManagedDevice";
inline constexpr const char *kMKBUserSessionOther = "UserSessionOther";

// Volume types.
inline constexpr const char *kMKBUserSessionOVFSNativeVolume = "UserVolumeOVFSNative";
inline constexpr const char *kMKBUserSessionOVFSConvertedVolume = "UserVolumeOVFSConverted";
inline constexpr const char *kMKBUserSessionOLFSPlusVolume = "UserVolumeOLFSPlus";

// Further names the daemon's clients use.
inline constexpr const char *kMKBDeviceModeKey = "MKBDeviceModeKey";
inline constexpr const char *kMKBDeviceModeSingleUser = "MKBDeviceModeSingleUser";
inline constexpr const char *kMKBDeviceModeMultiUser = "MKBDeviceModeMultiUser";
inline constexpr const char *kMKBUserTypeKey = "MKBUserTypeKey";
inline constexpr const char *kMKBUserTypePermanent = "MKBUserTypePermanent";
inline constexpr const char *kMKBUserTypeEphemeral = "MKBUserTypeEphimeral";
inline constexpr const char *kMKBUserSessionDeviceNetworkBGKey = "DeviceNetworkBG";
inline constexpr const char *kMKBUserSwitchTaskMachServiceNameKey = "UserSwitchTaskMachService";
inline constexpr const char *kMKBUserSwitchTaskNameKey = "UserSwitchTaskName";
inline constexpr const char *kMKBUserSwitchTaskReasonKey = "UserSwitchTaskReason";
inline constexpr const char *kMKBUserSwitchTaskBundleIDKey = "UserSwitchTaskBundleID";
inline constexpr const char *kMKBUserSwitchTaskUUIDKey = "UserSwitchTaskUUID";
inline constexpr const char *kMKBUserSwitchTaskPIDKey = "UserSwitchTaskPID";

inline constexpr int32_t kMobileUID = 501;
inline constexpr int32_t kLoginWindowUID = 502;
inline constexpr const char *kUserSessionFile = "/private/var//keybags/usersession.kb";

// One session dictionary, shared by the table and whoever looked it up.
using UserSession = std::shared_ptr<Value>;

struct UserSessionTable {
    bool exists = false;  // made at the first addition
    std::vector<UserSession> sessions;
    int32_t count = 0;
    std::vector<int32_t> syncBubbles;  // oldest first
    std::vector<int32_t> lru;          // least recently used first
    int64_t opnsCounter = 1000;
    std::optional<std::string> volumeType;
    int32_t maxUsers = -1;
    int64_t userVolumeSize = 0;  // MB
    int32_t backgroundNetwork = 0;
    int32_t currentSyncBubbleUID = -1;
};

// Owned by the coordinator queue.
extern UserSessionTable gUserSessionTable;
extern bool gIsOVFS;
extern bool gNativeOVFS;
// Back to the state of a fresh process (tests).
void resetUserSessionTable();

// Dictionary files: class D, written to a temporary file, flushed and
// renamed over the old one, so a failed write keeps the previous table.
int store_binary_dict(const Value &dictionary, const std::string &path, unsigned mode = 0644);
std::optional<Value> load_binary_dict(const std::string &path);
std::optional<Value> convertBinaryToObject(const uint8_t *bytes, size_t length);

int diskSaveUserSessions();
int diskLoadUserSessions(int addEntries);

// Lookups; none when nothing matches.
UserSession findUsersessionByUID(int32_t uid);
UserSession findUsersessionByUUID(const std::string &uuid);
UserSession findUsersessionByName(const std::string &name);
UserSession findUsersessionByForeground();
UserSession _copyUserSessionWithOptions(const Value &options);
int32_t findCurrentForegroundID();
// On the coordinator queue, from outside it.
std::optional<std::vector<int32_t>> findAllUserSessionIDs();

// Changes. addEntry 1 also enters the user in the query service's database.
void addUserSessionToTable(const UserSession &session, int addEntry);
void AppendSyncBubbleSession(int32_t uid);
void RemoveSyncBubbleSession(int32_t uid);
void AppendLRUSession(int32_t uid);
void RemoveLRUSession(int32_t uid);
int32_t leastRecentlyUsedUID();
void clearSyncBubbleContent(const UserSession &session, int32_t uid);
int _setUserSessionAttributeOfType(Value &target, const Value &source, const std::string &key, Value::Type type);

// Typed readers of a session dictionary.
int32_t UserSessionInt(const Value &session, const char *key);    // -1 when absent
int64_t UserSessionInt64(const Value &session, const char *key);  // -1 when absent
bool UserSessionBool(const Value &session, const char *key);      // false when absent
std::optional<std::string> UserSessionString(const Value &session, const char *key);
const platform::Bytes *UserSessionData(const Value &session, const char *key);
// Into buffer (size bytes with the terminator); false when absent, not a
// string or too long.
bool UserSessionCString(const Value &session, const char *key, char *buffer, size_t size);

// On the coordinator queue, from outside it: -1 queries; the limit can
// only be lowered.
int32_t limitNumberofUserSession(int32_t count);

// The kernel's multi-user word.
bool readMultiUserConfig(uint32_t *word);
bool writeMultiUserConfig(uint32_t word);
bool isMultiUserMode();
int32_t kernelForegroundUID();

}  // namespace sys
