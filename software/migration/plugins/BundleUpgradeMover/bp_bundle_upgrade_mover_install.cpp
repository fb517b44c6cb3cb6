// BundleUpgradeMover's reinstallation: the real bundle staged in its old
// container and installed from there, or a placeholder built in the
// temporary directory for an app the registry does not know yet.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/bundle/bundle.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "software/migration/plugins/BundleUpgradeMover/bp_bundle_upgrade_mover.h"
#include "software/migration/plugins/BundleUpgradeMover/bp_upgrade_log.h"

namespace software {

namespace {

using platform::Value;

// Trailing slashes go first, so "/a/App.app/" gives "App.app" and not an empty name. For "/" alone
// the result is empty.
std::string lastComponent(const std::string &path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Drops the folder's trailing slashes so that one separator stands between the parts: "/a//" and
// "b" give "/a/b". The name goes in unchecked, so a name from outside has to pass isPathComponent
// first.
std::string join(const std::string &folder, const std::string &name) {
    std::string f = folder;
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    return f + "/" + name;
}

// Null both for a missing key and for a value that is no string, so callers treat the two alike.
// The pointer is borrowed from the dictionary and must not outlive it.
const std::string *stringAt(const Value &dict, const char *key) {
    const Value *v = dict.get(key);
    return v ? v->asString() : nullptr;
}

// An identifier names a folder of its own: one path component.
bool isPathComponent(const std::string &name) {
    // The NUL test matters because c_str() hands system calls only the part before it, so the name
    // checked here and the name used there would differ.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The file's bytes, not through a link; none with the errno otherwise
// (EFBIG past kMaxMetadata).
constexpr size_t kMaxMetadata = 16 << 20;
std::optional<platform::Bytes> readSmallFileNoFollow(const std::string &path, int *failure) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type check below
    // then turns the FIFO away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *failure = errno;
        return std::nullopt;
    }
    platform::Bytes bytes;
    struct stat st {};
    // The type is asked of the open descriptor, not the path, so the file checked is the file
    // read. A folder, device or FIFO answers EINVAL.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *failure = EINVAL;
        ::close(fd);
        return std::nullopt;
    }
    uint8_t buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *failure = errno;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        // Counts bytes really read rather than st_size, so a file that grows meanwhile is still
        // bounded. Exactly 16 MiB passes; one byte more gives EFBIG, before anything over the
        // limit is stored.
        if (bytes.size() + size_t(n) > kMaxMetadata) {
            *failure = EFBIG;
            ::close(fd);
            return std::nullopt;
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    // An empty file gives an empty value, not none, so callers can tell it from a failed read.
    return bytes;
}

}  // namespace

// Only composes the path; the folder itself is created along with the placeholder inside it.
std::string BPBundleUpgradeMover::placeholderStagingDirectory() {
    return join(platform::paths::resolve("/tmp"), kBPPlaceholderStagingFolder);
}

// Copies by a fixed list, so anything else in the app's Info stays out. A value of 1024 bytes is
// kept, one of 1025 is left out whole rather than cut. With no usable key the result is an empty
// dictionary, not a failure.
Value BPBundleUpgradeMover::placeholderInfoFromBundleInfo(const Value &info) {
    Value out = Value::dictionary();
    for (const char *key : {"CFBundleIdentifier", "CFBundleDisplayName", "CFBundleExecutable", "CFBundleVersion",
                            "CFBundleShortVersionString"}) {
        // The app's own Info is outside input: strings of a sane length only.
        const std::string *value = stringAt(info, key);
        if (value && value->size() <= kBPPlaceholderInfoValueMax) out.set(key, Value(*value));
    }
    return out;
}

// Builds Staging/Payload/<bundle> inside the old container, adds the VPN plug-in and the store
// metadata, and hands Staging to the installer. On true Staging has been used up and its removal
// asked for; on false after the first move, putBack has tried to restore the container.
bool BPBundleUpgradeMover::_stageAndInstallBundleAtURLWithIdentifierAndVPNPluginAtURLInContainerURL(
    const std::string &bundle, const std::string &identifier, const std::string *vpnPlugin,
    const std::string &container) {
    auto &files = BPFileManager::defaultManager();
    const std::string staging = join(container, "Staging");
    const std::string payload = join(staging, "Payload");
    platform::Error error;
    // Nothing has moved yet, so this failure returns without putBack.
    if (!files.createDirectoryAtURLWithIntermediateDirectoriesModeError(payload, true, 0755, &error)) {
        BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to create %@ : %@", payload, error);
        return false;
    }
    const std::string stagedBundle = join(payload, lastComponent(bundle));
    const std::string stagedVPN = vpnPlugin ? join(payload, lastComponent(*vpnPlugin)) : std::string();
    // What a failed install put in Staging goes back where it was, so that
    // the container is whole for a later run.
    auto putBack = [&] {
        // Runs after a failure at any stage, hence the IfExists moves: when the first move failed
        // there may be nothing staged. Errors are dropped because the caller is already failing.
        // The removal must stay last, since it takes with it whatever still lies in Staging.
        files.moveItemIfExistsAtURLToURLError(stagedBundle, bundle, nullptr);
        if (vpnPlugin) files.moveItemIfExistsAtURLToURLError(stagedVPN, *vpnPlugin, nullptr);
        files.captureStoreDataFromDirectoryToDirectoryDoCopyFailureIsFatalWithError(staging, container, false, false,
                                                                                   nullptr);
        files.removeItemAtURLError(staging, nullptr);
    };
    if (!files.moveItemIfExistsAtURLToURLError(bundle, stagedBundle, &error)) {
        BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to move bundle from %@ to %@: %@", bundle, stagedBundle, error);
        putBack();
        return false;
    }
    if (vpnPlugin && !files.moveItemIfExistsAtURLToURLError(*vpnPlugin, stagedVPN, &error)) {
        BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to move vpn bundle from %@ to %@: %@", *vpnPlugin, stagedVPN,
                     error);
        putBack();
        return false;
    }
    // The same call as in putBack with source and destination swapped; the two must stay mirror
    // images, or a failed install would not return what was taken here.
    if (!files.captureStoreDataFromDirectoryToDirectoryDoCopyFailureIsFatalWithError(container, staging, false, false,
                                                                                    &error)) {
        BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to move app metadata from %@ to %@: %@", container, staging,
                     error);
        putBack();
        return false;
    }
    Value options(Value::Dictionary{{"InstallType", Value(int64_t(6))},
                                    {"PackageType", Value("Customer")},
                                    {"VerifyForMigrator", Value(true)},
                                    {"SkipBlacklist", Value(true)},
                                    {"CFBundleIdentifier", Value(identifier)}});
    // Set from inside the callback through a reference to this local. That relies on the
    // interface's rule that progress runs before installPackage returns.
    bool alreadyInstalled = false;
    auto progress = [&](const Value &report) {
        const std::string *code = stringAt(report, "Error");
        // A report without an "Error" string is plain progress and needs no action.
        if (!code) return;
        if (*code == "ApplicationAlreadyInstalled") {
            BPUpgradeLog(5,
                         "BPBundleUpgradeMover: Installation of %@ failed because it's older than what's built into "
                         "the system. Data migration already happened so we're done here.",
                         bundle);
            alreadyInstalled = true;
            return;
        }
        const std::string *description = stringAt(report, "ErrorDescription");
        const std::string *detail = stringAt(report, "ErrorDetail");
        BPUpgradeLog(3, "BPBundleUpgradeMover: Installation of %@ failed with BundlePlacement error %@ (%@ : %@)",
                     bundle, description ? *description : std::string("(null)"), *code,
                     detail ? *detail : std::string("(null)"));
    };
    platform::Error installError;
    // The order of the operands matters: alreadyInstalled is read only after installPackage has
    // returned false, by which time the callback has run. Swapped, the test would read the flag
    // while it is still false. An app older than the built-in one thus counts as done.
    if (installer_->installPackage(staging, options, progress, &installError) || alreadyInstalled) {
        // The installer copied what it keeps; the package is spent.
        files.removeItemAtURLError(staging, nullptr);
        return true;
    }
    BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to install %@ : %@", staging, installError);
    putBack();
    return false;
}

// Builds a small bundle holding only Info.plist and, when there is one, an icon, then installs
// that. The app's own bundle and the old container are only read here, so a failure leaves nothing
// to put back.
bool BPBundleUpgradeMover::_stageAndInstallPlaceholderForBundleAtURLWithIdentifierInContainerURL(
    const std::string &bundle, const std::string &identifier, const std::string &container) {
    auto &files = BPFileManager::defaultManager();
    // Must come before the path is built, because that path is removed both before and after use:
    // "../x" would point outside the staging folder. "com.example.app" becomes the folder
    // "com.example.app.app".
    if (!isPathComponent(identifier)) {
        BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to create staged placeholder directory for %@", identifier);
        return false;
    }
    const std::string placeholder = join(placeholderStagingDirectory(), identifier + ".app");
    // Removes the placeholder at every return below, success included. The destructor runs after
    // installPackage has returned, so the installer still finds the folder during its work.
    struct RemoveAtEnd {
        const BPFileManager &files;
        std::string path;
        ~RemoveAtEnd() { files.removeItemAtURLError(path, nullptr); }
    } removeAtEnd{files, placeholder};
    platform::Error error;
    // Clears what an interrupted run may have left, so that an old icon or Info.plist does not mix
    // with the new one.
    files.removeItemAtURLError(placeholder, nullptr);
    if (!files.createDirectoryAtURLWithIntermediateDirectoriesModeError(placeholder, true, 0755, &error)) {
        BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to create staged placeholder directory at %@ : %@", placeholder,
                     error);
        return false;
    }
    std::optional<platform::Bytes> metadata;
    {
        const std::string path = join(container, "MelistoMetadata.plist");
        int failure = 0;
        metadata = readSmallFileNoFollow(path, &failure);
        // A missing file is the ordinary case of an app without store metadata and is not logged.
        // Other failures are, but the placeholder is still installed, just without
        // "StoreMetadata".
        if (!metadata && failure != ENOENT)
            BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to read %@ : %@", path, std::string(std::strerror(failure)));
    }
    auto app = platform::bundle::Bundle::bundleWithPathUncached(bundle);
    if (!app) {
        BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to create CFBundle for %@", bundle);
        return false;
    }
    // Tests the app's full Info, not the filtered copy, so an Info with none of the copied keys
    // still goes on to the installer.
    if (!app->infoDictionary().isDictionary() || app->infoDictionary().asDictionary()->empty()) {
        BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to get bundle info dictionary for bundle %@", bundle);
        return false;
    }
    Value info = placeholderInfoFromBundleInfo(app->infoDictionary());
    const std::string icon = join(placeholder, "Icon.png");
    // Comes before Info.plist is written because it decides a key in it: the icon is named only
    // when its file exists. A missing icon does not stop the placeholder.
    if (_writeIconForBundleToURL(bundle, icon))
        info.set("CFBundleIconFile", Value("Icon.png"));
    else
        BPUpgradeLog(3, "BPBundleUpgradeMover: Writing placeholder icon for app %@ to %@ failed", identifier, icon);
    const std::string infoPath = join(placeholder, "Info.plist");
    if (!platform::plist::writeFileAtomically(infoPath, info, platform::plist::Format::Xml)) {
        BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to write placeholder Info.plist to %@", infoPath);
        return false;
    }
    BPUpgradeLog(5, "BPBundleUpgradeMover: Installing placeholder for %@", identifier);
    Value options(Value::Dictionary{{"InstallType", Value(int64_t(6))},
                                    {"PackageType", Value("Placeholder")},
                                    {"SkipBlacklist", Value(true)},
                                    {"CFBundleIdentifier", Value(identifier)}});
    if (metadata) options.set("StoreMetadata", Value(std::move(*metadata)));
    platform::Error installError;
    // Without a progress callback, "ApplicationAlreadyInstalled" gets no special treatment here as
    // it does for a real bundle; a false answer is a failure.
    if (!installer_->installPackage(placeholder, options, nullptr, &installError)) {
        BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to install placeholder for %@: %@", identifier,
                     Value(installError.userInfo()));
        return false;
    }
    return true;
}

bool BPBundleUpgradeMover::_writeIconForBundleToURL(const std::string &bundle, const std::string &destination) {
    auto png = installer_->homeScreenIconPNGForBundle(bundle);
    if (!png) {
        BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to create icon from bundle %@", bundle);
        return false;
    }
    // The length is passed explicitly because PNG data contains zero bytes, at which a plain C
    // string would end.
    if (!platform::paths::writeFileWhole(destination,
                                         std::string_view(reinterpret_cast<const char *>(png->data()), png->size()))) {
        BPUpgradeLog(3, "BPBundleUpgradeMover: Failed to write image data to %@ : %@", destination,
                     std::string("cannot write"));
        return false;
    }
    return true;
}

}  // namespace software
