#pragma once
// The user database behind the query service "com.ovrin.system.libinfo.muser":
// one entry per session added with its entry ({"MKBUserSessionID",
// "MKBUserSessionGroupID", "MKBUserSessionLibinfoHomeDir",
// "MKBUserSessionShortName"}), owned by the service's serial queue; and the
// group "systemusers" (299) of every entry.
//
// Queries are {"reqtype": String, "query": value}; replies carry the user
// fields ("pw_uid", "pw_gid", "pw_dir", "pw_name", "pw_shell", "pw_passwd")
// or the group fields ("gr_gid", "gr_name", "gr_members"), "grouplist" or
// "available", and are empty for anything unknown. No password hash ever
// leaves the daemon: "pw_passwd" is always "*".

#include <cstdint>
#include <memory>

#include "platform/value/value.h"

namespace sys {

using platform::Value;

inline constexpr const char *kLibinfoServiceName = "com.ovrin.system.libinfo.muser";
inline constexpr int32_t kSystemUsersGID = 299;
inline constexpr const char *kSystemUsersGroupName = "systemusers";

// Synchronously on the service's queue. The session gets
// "MKBUserSessionLibinfoHomeDir" "/var/euser<uid - 501>" when it has none.
void addpasswd_entry(Value &session);
void removepasswd_entry(int32_t uid);
// The database to empty (tests).
void resetUserDirectory();

// The answer to one query (on the service's queue).
Value handleLibinfoQuery(const Value &query);

// Listens on kLibinfoServiceName; false when the service cannot be held.
bool startLibinfoUserService();
void stopLibinfoUserService();

}  // namespace sys
