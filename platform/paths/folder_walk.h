#pragma once
// Folders below a trusted one reached one name at a time, never through a
// link: where an app or a user may change what lies on the way, a link put
// there is refused (ELOOP or ENOTDIR, as for anything else that is no
// folder) instead of steering the opener somewhere else.

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::paths {

struct FolderWalk {
    // When set, a missing folder is made with this mode (less the umask);
    // one already there is kept as it is.
    std::optional<mode_t> makeMode;
    // Descriptors that only locate (O_PATH): no read right on the folders
    // is needed, but they serve only as the base of further opens.
    bool pathOnly = false;
};

// The folder of that one name in `dir`, made first when the walk makes
// folders: a new descriptor, or -1 with errno. "", ".", "..", and a name
// holding '/' or a NUL answer EINVAL.
int openFolderBelow(int dir, std::string_view name, const FolderWalk &how = {});

// The folder reached from `dir` (left open) by each name in turn: a new
// descriptor (a duplicate of `dir` when there are no names), or -1 with
// errno and, when asked, the index of the name that failed in *failedAt.
// The names before a failing one stay made.
int openFolderPathBelow(int dir, const std::vector<std::string> &names, const FolderWalk &how = {},
                        size_t *failedAt = nullptr);

// The names of a relative path text, with empty ones and "." passed over;
// ".." is kept, for the walk to refuse in its turn.
std::vector<std::string> folderNames(std::string_view relative);

// The last name of a walk opened with `flags` (and `mode` when it creates),
// never through a link and without waiting: a pipe or device there does not
// hold the opener until a peer comes. -1 with errno. The name is taken as
// given: only its last component is kept from being a link.
int openFileBelow(int dir, const std::string &name, int flags, mode_t mode = 0);

}  // namespace platform::paths
