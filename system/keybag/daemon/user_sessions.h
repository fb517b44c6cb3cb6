#pragma once
// A user session between its creation and its removal: loading a user (its
// session, home, bag and volume made the first time), removing one,
// preparing a switch, reading and setting attributes with quota figures,
// the login and logout stamps and the internal-build test switch. All run
// on the coordinator queue "com.ovrin.mobile.protclassd.usermanagerd".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/value/value.h"
#include "system/keybag/daemon/user_session_table.h"

namespace sys {

inline constexpr int kKBErrorNoRoom = -4;  // disabled, or no room for a new user
inline constexpr const char *kDeletedHomesFolder = "/private/var/DELETED";
inline constexpr const char *kConfigStateKey = "ConfigState";
inline constexpr int64_t kConfigStateName = 4;
inline constexpr int64_t kConfigStateUUID = 2;
inline constexpr int32_t kDefaultGracePeriod = 60;
inline constexpr const char *kMKBUserSessionCachedLoginStartTimeKey = "MKBUserSessionCachedLoginStartTime";
inline constexpr const char *kMKBUserSessionCachedLoginEndTimeKey = "MKBUserSessionCachedLoginEndTime";
inline constexpr const char *kMKBUserSessionLogoutStartTimeKey = "MKBUserSessionLogoutStartTime";
inline constexpr const char *kMKBUserSessionLogoutEndTimeKey = "MKBUserSessionLogoutEndTime";
inline constexpr const char *kMKBUserSessionPreviousLoggedinIDKey = "MKBUserSessionPreviousLoggedinID";

// What the lifecycle asks of the sync bubbles, and of the switch
// coordinator in place of the shared one (tests); unset members do nothing
// (a sync bag check then finds none).
struct UserSessionHooks {
    std::function<void(const UserSession &)> switchToUser;
    std::function<void(int32_t uid)> unloadSyncDomain;   // without notification
    std::function<bool(int32_t uid)> hasSyncBag;          // an entry and its file
    std::function<bool(const UserSession &)> createSyncBag;
    std::function<int(int32_t uid)> removeSyncBag;        // unloading it too; 0 or an error
    std::function<void()> startAutoLoadSyncBubbleSessions;
    std::function<void()> attemptSyncBagRemoval;
};
UserSessionHooks &userSessionHooks();

// The new or existing session, or none with *outError set (-4 disabled or
// no room; a key bag code). A bag that cannot be made gives none and
// leaves *outError alone.
UserSession loadUserSession(const Value &options, const uint8_t *secret, size_t secretLength, int *outError);
bool removeUserSession(const Value &options);
int removeUserSessionInternal(const UserSession &session);
int32_t findNewUserSessionUID();
bool makeSlotForNewUser();

int switchUserSession(const Value &options, const platform::Bytes *switchData);
int switchToUserSessionNoUID(const UserSession &session, const platform::Bytes *switchData);
int switchToLoginWindowSession();
// Synchronously on the coordinator queue: 0, or -1 without a login window.
int userSessionSwitchToLoginWindow();

UserSession getUserSessionAttributes(const Value &options);
UserSession setUserSessionAttributes(const Value &options);
void updateUserSessionQuota(Value &session);
void updateNativeUserSessionStats(Value &session);

void noteLoginComplete();
void noteLogoutStart();

// 1 on an internal build (set up or cleared), 0 otherwise.
int setupInternalEduModeTest(bool enable);

void postUserChanged();

}  // namespace sys
