#pragma once
// The sharing store's one way in, shared by the files of this folder.

#include "platform/sqlite/store.h"
#include "platform/value/error.h"

namespace platform::activitysharing::detail {

bool openStore(sqlite::Db &handle, Error *error);
bool storeFailed(Error *error, const std::string &what, sqlite3 *db);
// Tells every process the store changed.
void postStoreChanged();

}  // namespace platform::activitysharing::detail
