#pragma once
// The folders a process loads code from, and plug-in directories.
//
// A host names the folders its plug-ins may come from; a bundle loads only
// when its folder, with every symbolic link and ".." resolved, lies inside
// one of them component by component (so "/plugins-evil" is not inside
// "/plugins"), and its shared object lies inside the bundle the same way.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bundle/bundle.h"
#include "platform/log/log.h"
#include "platform/value/error.h"

namespace platform::bundle {

// Replaces, or adds to, the process's allowed folders. Folders that do not
// exist allow nothing.
void setAllowedDirectories(std::vector<std::string> directories);
void addAllowedDirectory(std::string directory);
std::vector<std::string> allowedDirectories();
// The path exists and, resolved, lies inside an allowed folder.
bool isPathAllowed(const std::string &path);
// Both exist and child, resolved, is parent or lies inside it.
bool isPathInside(const std::string &child, const std::string &parent);

// Opens the bundle at path (a file-system path) and loads its code. Null,
// with the error, when it is no bundle or its code does not load; that goes
// to the host's log as "Cannot load <name>: <error>", name being the path
// as the host knows it (a device path, say).
std::shared_ptr<Bundle> loadBundleAtPath(const std::string &path, const std::string &name, const log::Handle &log,
                                         Error *error = nullptr);

// The bundles of a plug-in directory whose names end in "." + extension
// (case-sensitive), sorted by name. Other entries, and folders that are not
// bundles, are skipped and logged. A directory that cannot be listed gives
// none and the error.
std::vector<std::shared_ptr<Bundle>> bundlesInDirectory(const std::string &directory, std::string_view extension,
                                                        Error *error = nullptr);

// The "*.bundle" plug-ins of a device folder (resolved under the data root,
// and allowed first) whose code loads, in name order; one that does not
// load is logged to the host's log and skipped.
std::vector<std::shared_ptr<Bundle>> loadBundlesInDeviceFolder(const std::string &folder, const log::Handle &log);

}  // namespace platform::bundle
