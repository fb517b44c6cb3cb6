#pragma once
// The paths cellsidecar may touch for the telephony daemon: the mobile
// user's carrier and operator preference files, the links to the active
// carrier bundles, the carrier bundle trees and downloaded ".ipcc" packages
// in the temporary folder. Paths are device paths (mapped under the data
// root); "inside" is decided on canonical paths, so neither ".." nor a link
// in an existing folder leads out of a tree.

#include <string>
#include <vector>

namespace telephony {

inline constexpr const char *kCarrierBundleId = "com.ovrin.carrier";
inline constexpr const char *kOperatorBundleId = "com.ovrin.operator";
inline constexpr const char *kBootstrapBundleId = "com.ovrin.carrier.bootstrap";
inline constexpr const char *kDefaultBundleId = "com.ovrin.carrier.default";
inline constexpr const char *kPlistExtension = ".plist";
inline constexpr const char *kUserCBDir = "/Library/Carrier Bundles/";
// Strings of the link routines' requests.
inline constexpr size_t kCarrierPathMax = 1024;

// The 20 paths that may be replaced by a link: ten under the mobile home,
// then the same ten under "/private/var/mobile" (mapped under the root).
// Built at each use: the homes move with the data root.
std::vector<std::string> AllowedLinkPaths();
// The two carrier bundle trees, as given (not canonical).
std::vector<std::string> CarrierRoots();

// The absolute path with links of its existing folders followed (not a
// link that is the last component) and "."
// and ".." removed; the components that do not exist yet are kept as text.
std::string CanonicalCarrierPath(const std::string &path);
// The same with a link at the end followed too: where a folder really is.
std::string CanonicalFolderPath(const std::string &path);
// Whether the canonical path lies strictly inside the canonical root.
bool IsPathInside(const std::string &path, const std::string &root);

bool IsAllowedLinkPath(const std::string &path);
bool IsAllowedCarrierPath(const std::string &path);

}  // namespace telephony
