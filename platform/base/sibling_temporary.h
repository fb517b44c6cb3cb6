#pragma once
// The temporary file a whole-file writer fills beside its target (".name.XXXXXX")
// before renaming it over the target, and the removal of those a writer
// killed in the middle left behind.

#include <string>

namespace platform {

// Creates ".<name>.XXXXXX" beside path, open for writing and locked for as
// long as the descriptor stays open; *temporary gets its path. -1 with
// errno when it cannot be made.
int createSiblingTemporary(const std::string &path, std::string *temporary);

// Removes the temporaries of path whose writer is gone: not locked and not
// written for a while (a live writer has its file locked, or has just
// written it). Links and anything else than a regular file are left alone.
void removeAbandonedSiblingTemporaries(const std::string &path);

// Whether the entry of the folder open at folderFd is a temporary of path
// (its name alone is looked at: path's folder is the caller's to match)
// that a writer is at work on: locked, just made (empty and new), or gone
// since it was listed. One written of late but held by no writer is not.
bool isSiblingTemporaryAtWork(int folderFd, const std::string &entry, const std::string &path);

}  // namespace platform
