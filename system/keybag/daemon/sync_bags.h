#pragma once
// Sync bags: per user, a bag in the key store that opens the user's session
// bag without the passcode, so a sync bubble reads the user's data while the
// user is not in the foreground. Their serialised bytes are kept in
// "/private/var//keybags/usersyncbag.kb", a binary property list dictionary
// from the uid as decimal text to the bag's bytes; an empty dictionary is
// never written, the file is deleted and every sync bag invalidated instead.
// On the coordinator queue.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/value/value.h"
#include "system/keybag/daemon/user_session_table.h"

namespace sys {

inline constexpr const char *kUserSyncBagFile = "/private/var//keybags/usersyncbag.kb";

// The file's dictionary from its bytes; none when it is not a dictionary.
std::optional<Value> decodeUserSyncBags(const uint8_t *bytes, size_t length);
// The uid's entry: none without it, an empty optional's pointer when it is
// not data (*present then tells the two apart).
const platform::Bytes *userSyncBagEntry(const Value &bags, int32_t uid, bool *present = nullptr);
// The file read; none when missing or unreadable.
std::optional<Value> loadUserSyncBags();

int createSyncBagForSyncBubble(const UserSession &session, int32_t uid);
// 0 when the sync bag was loaded into the uid's session bag.
int loadSyncBagForSyncBubble(const UserSession &session, int32_t uid);
int unloadSyncBagForSyncBubble(const UserSession &session, int32_t uid);
int removeSyncBagForSyncBubble(const UserSession &session, int32_t uid, int unload);
void attemptSyncBagRemoval();
// True when the file holds an entry for the uid.
bool userHasSyncBagEntry(int32_t uid);

}  // namespace sys
