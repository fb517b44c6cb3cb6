/*
 * Answers yes or no on whether a device path may be touched as a carrier file or replaced by a
 * link. The broader check tries three ways in turn: inside one of the two bundle trees, an exact
 * match in the link list, then a package in the temporary folder. Tree tests compare canonical
 * paths worked out from the disk at the moment of the call, so the same text can get another
 * answer later. Nothing is kept between calls except the log handle.
 */
#include "telephony/cellhelpers/carrier_path_policy.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "telephony/cellhelpers/helper_server_utils.h"

namespace telephony {

namespace {

const platform::log::Handle &policyLog() {
    static const platform::log::Handle h("com.ovrin.Telvane", "cellsidecar.paths");
    return h;
}

constexpr const char *kSecondMobileBase = "/private/var/mobile";

// Appends ten entries for one home: five preference files and five bundle links. Both branches
// yield the same file names, for instance kCarrierBundleId + "_2" + kPlistExtension is
// com.ovrin.carrier_2.plist, so a name changed in the header must be changed in the literals too.
void addLinkPaths(std::vector<std::string> &list, const std::string &base, bool fromConstants) {
    const std::string prefs = base + "/Library/Preferences/";
    if (fromConstants) {
        list.push_back(prefs + kCarrierBundleId + kPlistExtension);
        list.push_back(prefs + kCarrierBundleId + "_2" + kPlistExtension);
        list.push_back(prefs + kOperatorBundleId + kPlistExtension);
        list.push_back(prefs + kDefaultBundleId + kPlistExtension);
        list.push_back(prefs + kBootstrapBundleId + kPlistExtension);
    } else {
        list.push_back(prefs + "com.ovrin.carrier.plist");
        list.push_back(prefs + "com.ovrin.carrier_2.plist");
        list.push_back(prefs + "com.ovrin.operator.plist");
        list.push_back(prefs + "com.ovrin.carrier.default.plist");
        list.push_back(prefs + "com.ovrin.carrier.bootstrap.plist");
    }
    list.push_back(base + "/Library/Carrier Bundle.bundle");
    list.push_back(base + "/Library/Carrier2Bundle.bundle");
    list.push_back(base + "/Library/Operator Bundle.bundle");
    list.push_back(base + "/Library/CarrierDefault.bundle");
    list.push_back(base + "/Library/CarrierBootstrap.bundle");
}

// "/a/b" gives "/a" and "/a" gives "/". The root is its own parent, so surplus ".." components
// stop there.
std::string parentOf(const std::string &path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

std::vector<std::string> AllowedLinkPaths() {
    std::vector<std::string> list;
    list.reserve(20);
    addLinkPaths(list, _GetMobileUserDirectory(), true);
    addLinkPaths(list, platform::paths::resolve(kSecondMobileBase), false);
    return list;
}

std::vector<std::string> CarrierRoots() {
    return {_GetMobileUserDirectory() + kUserCBDir, platform::paths::resolve("/private/var/mobile/Library/Carrier Bundles")};
}

namespace {

std::string canonical(const std::string &path, bool followLast) {
    std::string absolute = path;
    if (absolute.empty() || absolute[0] != '/') {
        char cwd[PATH_MAX];
        // An empty result means failure, which IsPathInside treats as not inside.
        if (!::getcwd(cwd, sizeof cwd)) return {};
        absolute = std::string(cwd) + "/" + absolute;
    }
    std::vector<std::string> components;
    // Empty pieces and "." are dropped: "/a//./b/" yields a and b.
    for (size_t i = 0; i <= absolute.size();) {
        size_t j = absolute.find('/', i);
        if (j == std::string::npos) j = absolute.size();
        std::string c = absolute.substr(i, j - i);
        if (!c.empty() && c != ".") components.push_back(std::move(c));
        i = j + 1;
    }
    // Component by component: an existing folder is replaced by where it
    // really is, so a link followed by ".." climbs from the link's target,
    // as the kernel would. The last component is the item itself and is
    // never followed: a link there is the link.
    std::string current = "/";
    for (size_t k = 0; k < components.size(); ++k) {
        const std::string &component = components[k];
        if (component == "..") {
            // current already has its links resolved: with /x/l leading to /y/z, "/x/l/../f"
            // becomes /y/f, not /x/f.
            current = parentOf(current);
            continue;
        }
        std::string next = current == "/" ? "/" + component : current + "/" + component;
        struct stat st;
        if ((followLast || k + 1 < components.size()) && ::lstat(next.c_str(), &st) == 0) {
            char real[PATH_MAX];
            // When realpath fails, as on a dangling link, the component stays as text.
            if (::realpath(next.c_str(), real)) next = real;
        }
        current = next;
    }
    return current;
}

}  // namespace

std::string CanonicalCarrierPath(const std::string &path) { return canonical(path, false); }
std::string CanonicalFolderPath(const std::string &path) { return canonical(path, true); }

bool IsPathInside(const std::string &path, const std::string &root) {
    const std::string p = CanonicalCarrierPath(path);
    std::string r = CanonicalCarrierPath(root);
    if (p.empty() || r.empty()) return false;
    // The added slash makes the match end at a component: root "/a/b" becomes "/a/b/", which
    // "/a/bc" does not start with. The size test below shuts out the root itself.
    if (r.back() != '/') r += '/';
    return p.size() > r.size() && p.compare(0, r.size(), r) == 0;
}

bool IsAllowedLinkPath(const std::string &devicePath) {
    const std::string path = platform::paths::resolve(devicePath);
    struct stat st;
    // lstat looks at the item itself, so a link to a directory passes here while a real directory
    // or a pipe is refused. A path with nothing there goes on to the list.
    if (::lstat(path.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode))) return false;
    if (path.size() > kCarrierPathMax) return false;
    for (const std::string &entry : AllowedLinkPaths()) {
        // A plain text comparison: another spelling of a listed path does not match.
        if (entry.size() <= kCarrierPathMax && entry == path) {
            policyLog().info("%s is within allowed path %s", devicePath, entry);
            return true;
        }
    }
    return false;
}

bool IsAllowedCarrierPath(const std::string &devicePath) {
    const std::string path = platform::paths::resolve(devicePath);
    const std::vector<std::string> roots = CarrierRoots();
    for (const std::string &root : roots) {
        if (IsPathInside(path, root)) {
            policyLog().info("Allowing path %s within %s", devicePath, root);
            return true;
        }
    }
    // Takes the device path, since this call does its own mapping under the data root.
    if (IsAllowedLinkPath(devicePath)) return true;
    policyLog().error("NOT Allowing path %s as it isn't within the wild card directories:", devicePath);
    for (const std::string &root : roots) policyLog().error("%s", root);
    // A downloaded carrier package: decided on where the path really leads.
    const std::string canonical = CanonicalCarrierPath(path);
    if (!IsPathInside(canonical, platform::paths::resolve("/tmp"))) return false;
    // The first ".ipcc" has to be the end: in "/tmp/a.ipcc" it is at 6, and 6 + 5 is the length
    // 11. "/tmp/a.ipcc/b" and "/tmp/a.ipcc.ipcc" are both refused.
    const size_t at = canonical.find(".ipcc");
    return at != std::string::npos && at + 5 == canonical.size();
}

}  // namespace telephony
