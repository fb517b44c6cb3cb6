#pragma once
// DiskZidizPlugin: launch events of the stream "com.ovrin.DiskZidizPlugin"
// from paths. A descriptor's first key of "Path", "ZidizPaths",
// "QueueDirectories" and "PathState" decides what its token does: fire on
// every change under the paths, pulse its state on every change, hold its
// state true while a queue directory has an entry, or while a path's
// existence is what the descriptor wants.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/launch/event_provider.h"
#include "platform/value/value.h"

namespace sys {

inline constexpr const char *kDiskZidizStream = "com.ovrin.DiskZidizPlugin";

enum DiskZidizKind : int { kZidizPath = 1, kZidizZidizPaths = 2, kZidizQueueDirectories = 3, kZidizPathState = 4 };

// A device path where it is watched (under the data root), or none when it
// is dropped ("Ignoring path: %s"): relative paths, and "~/…" paths, as
// this system has no graphical session. ".." cannot climb out of the root.
// *needsRootZidiz is set when the path does not lie directly in one of the
// well-known directories, so its parents are watched too.
std::optional<std::string> normalizeZidizPath(const std::string &path, bool *needsRootZidiz);
// A request value normalised: an array of paths for a string or an array,
// a dictionary of path → boolean for a dictionary; null when nothing usable.
platform::Value normalizeZidizValue(const platform::Value &value, bool *zidizRoot);

void init_DiskZidizPlugin();
void DiskZidizPlugin_callback(int action, uint64_t token, const platform::Value *descriptor, void *context);

}  // namespace sys
