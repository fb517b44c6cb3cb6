#include "platform/appregistry/app_install.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/appregistry/group_container.h"
#include "platform/archivecopier/archive_copier.h"
#include "platform/bundle/bundle.h"
#include "platform/codesign/code_identity.h"
#include "platform/containers/containers.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "platform/value/plist_read.h"

namespace platform::appregistry {

namespace fs = std::filesystem;

namespace {

constexpr const char *kBundleContainerFolder = "/var/containers/Bundle/Application";
constexpr const char *kStagingFolder = "/var/tmp/com.ovrin.appregistry.staging";

// The device path of a path the container manager answers (under the root).
std::string devicePathOf(const std::string &path) {
    const std::string root = paths::root();
    if (!root.empty() && path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/')
        return path.substr(root.size());
    return path;
}

Error installError(std::string what) { return Error::make(kErrorDomain, kErrorRefused, std::move(what)); }

// The recorded safe harbors; none when the record is there but cannot be
// read, so no change is written over it. A missing or damaged one is empty.
std::optional<Value::Dictionary> readSafeHarbors() {
    Error error;
    auto read = plist::readFile(paths::resolve(kSafeHarborFile), &error);
    if (!read && plist::isUnreadableFileError(error)) return std::nullopt;
    return read && read->asDictionary() ? *read->asDictionary() : Value::Dictionary{};
}

void report(const ProgressHandler &progress, const char *status, int64_t percent) {
    if (!progress) return;
    Value p = Value::dictionary();
    p.set("Status", Value(status));
    p.set("PercentComplete", Value(percent));
    progress(p);
}

std::string newUuid() { return Value::Uuid::random().string(); }

// The .app folder in a folder of the package, or empty.
fs::path findBundle(const fs::path &root) {
    std::error_code ec;
    if (root.extension() == ".app" && fs::is_directory(root, ec)) return root;
    fs::path payload = root / "Payload";
    if (!fs::is_directory(payload, ec)) return {};
    for (const auto &entry : fs::directory_iterator(payload, ec))
        if (entry.path().extension() == ".app" && entry.is_directory(ec) && !entry.is_symlink(ec)) return entry.path();
    return {};
}

int64_t folderSize(const fs::path &folder) {
    std::error_code ec;
    int64_t total = 0;
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) total += static_cast<int64_t>(it->file_size(ec));
    return total;
}

std::vector<std::string> stringsOf(const Value *v) {
    std::vector<std::string> out;
    if (v && v->asArray())
        for (const Value &e : *v->asArray())
            if (e.asString()) out.push_back(*e.asString());
    return out;
}

// Dotted version numbers compared part by part ("1.10" is newer than "1.9");
// a part that is no number counts as 0.
int compareVersions(const std::string &a, const std::string &b) {
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        auto part = [](const std::string &s, size_t &at) {
            uint64_t n = 0;
            while (at < s.size() && s[at] != '.') {
                if (s[at] >= '0' && s[at] <= '9' && n < (uint64_t(1) << 56)) n = n * 10 + uint64_t(s[at] - '0');
                ++at;
            }
            if (at < s.size()) ++at;
            return n;
        };
        const uint64_t x = part(a, i), y = part(b, j);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

std::string stringOf(const Value *v) { return v && v->asString() ? *v->asString() : std::string(); }

// Whether a relative path climbs out of where it starts: a ".." component.
bool hasParentComponent(std::string_view path) {
    for (size_t start = 0; start <= path.size();) {
        const size_t end = std::min(path.find('/', start), path.size());
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

// What goes from disk with the app of a bundle folder: the bundle's own
// container (its parent) when that lies inside the bundle container folder,
// else the bundle alone when it lies there itself. Nothing for a folder
// elsewhere or one written with "." or "..": the bundle container folder
// and the other apps in it always stay.
std::optional<fs::path> removableFolderOf(std::string bundleFolder) {
    while (bundleFolder.size() > 1 && bundleFolder.back() == '/') bundleFolder.pop_back();
    const fs::path folder(bundleFolder);
    if (folder.lexically_normal() != folder) return std::nullopt;
    auto strictlyInside = [](const fs::path &p) {
        const fs::path relative = p.lexically_relative(kBundleContainerFolder);
        return !relative.empty() && relative != "." && *relative.begin() != "..";
    };
    if (!strictlyInside(folder)) return std::nullopt;
    if (strictlyInside(folder.parent_path())) return folder.parent_path();
    return folder;
}

// Whether the executable's path inside the bundle passes through a link:
// copied as a link, it would name a file elsewhere (another program, and
// its signature's entitlements) as the app's.
bool executableGoesThroughLink(const fs::path &bundle, const std::string &executable) {
    fs::path at = bundle;
    for (const fs::path &component : fs::path(executable).relative_path()) {
        if (component.empty() || component == ".") continue;
        at /= component;
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(at, ec);
        if (ec || !fs::exists(status)) return false;  // not there yet: nothing to follow
        if (fs::is_symlink(status)) return true;
    }
    return false;
}

void reportError(const ProgressHandler &progress, const std::string &code, const std::string &description,
                 const std::string &detail) {
    if (!progress) return;
    Value p = Value::dictionary();
    p.set(kProgressErrorKey, Value(code));
    p.set(kProgressErrorDescriptionKey, Value(description));
    p.set(kProgressErrorDetailKey, Value(detail));
    progress(p);
}

}  // namespace

bool installPackageWithOptions(const std::string &devicePath, const Value &options, const ProgressHandler &progress,
                               Error *error) {
    const fs::path package = paths::resolve(devicePath);
    std::error_code ec;
    if (!fs::exists(package, ec)) {
        setError(error, installError("no package at " + devicePath));
        return false;
    }
    report(progress, "CreatingStagingDirectory", 5);
    // Staged outside the bundle containers, which the container manager
    // keeps to those it made.
    fs::path staging = paths::resolve(std::string(kStagingFolder) + "/" + newUuid());
    fs::create_directories(staging, ec);
    if (ec) {
        setError(error, installError("cannot make the staging folder"));
        return false;
    }
    auto cleanUp = [&] {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
    };
    fs::path unpacked = package;
    if (!fs::is_directory(package, ec)) {
        report(progress, "ExtractingPackage", 15);
        archivecopier::Options copyOptions;
        if (!archivecopier::copy(package.string(), (staging / "package").string(), copyOptions, {}, error)) {
            cleanUp();
            return false;
        }
        unpacked = staging / "package";
    }
    fs::path bundle = findBundle(unpacked);
    if (bundle.empty()) {
        cleanUp();
        setError(error, installError("the package holds no app bundle"));
        return false;
    }
    report(progress, "InspectingPackage", 20);
    auto info = plist::readFile((bundle / "Info.plist").string());
    const Value *identifier = info ? info->get("CFBundleIdentifier") : nullptr;
    if (!identifier || !identifier->asString() || identifier->asString()->empty()) {
        cleanUp();
        setError(error, installError("the app's Info.plist names no bundle identifier"));
        return false;
    }
    const std::string bundleID = *identifier->asString();
    const std::string wantedID = stringOf(options.get(kInstallOptionBundleIdentifier));
    if (!wantedID.empty() && wantedID != bundleID) {
        cleanUp();
        reportError(progress, "BundleIdentifierMismatch", "the package's bundle is not " + wantedID, bundleID);
        setError(error, installError("the package's bundle is " + bundleID + ", not " + wantedID));
        return false;
    }
    // The executable is a file of the bundle itself: the app's processes are
    // told apart by it, and its signature grants the app's entitlements.
    const std::string executableName = stringOf(info->get("CFBundleExecutable"));
    if (hasParentComponent(executableName) || executableGoesThroughLink(bundle, executableName)) {
        cleanUp();
        setError(error, installError("the app's executable " + executableName + " is no file of its bundle"));
        return false;
    }
    const bool placeholder = stringOf(options.get(kInstallOptionPackageType)) == kPackageTypePlaceholder;
    const auto existing = applicationForBundleID(bundleID);
    if (existing && existing->bundleType == kBundleTypeSystem && !placeholder) {
        const std::string ours = stringOf(info->get("CFBundleVersion"));
        auto builtIn = existing->bundleFolder.empty()
                           ? std::nullopt
                           : plist::readFile(paths::resolve(existing->bundleFolder) + "/Info.plist");
        const std::string theirs = builtIn ? stringOf(builtIn->get("CFBundleVersion")) : std::string();
        if (compareVersions(ours, theirs) <= 0) {
            cleanUp();
            reportError(progress, kErrorApplicationAlreadyInstalled,
                        "the package is not newer than the copy built into the system", bundleID);
            setError(error, installError(bundleID + " " + ours + " is not newer than the system's " + theirs));
            return false;
        }
    }
    report(progress, "VerifyingApplication", 40);
    // The app's bundle container (class 1) from the container manager; a
    // folder of our own when it does not answer.
    std::string containerDevice;
    uint64_t code = 0;
    const auto managed =
        containers::createOrLookupContainerPathForCurrentUser(containers::kClassAppBundle, bundleID, true, &code);
    if (managed)
        containerDevice = devicePathOf(*managed);
    else
        containerDevice = std::string(kBundleContainerFolder) + "/" + newUuid();
    const fs::path container = paths::resolve(containerDevice);
    const fs::path installed = container / bundle.filename();
    // In the app's own container the version an update replaces is moved
    // aside until the update is registered, and comes back when it is not.
    const fs::path previous = container / ("." + bundle.filename().string() + ".previous");
    bool movedAside = false, placed = false;
    auto removeNew = [&] {
        std::error_code ignored;
        if (!managed) {
            fs::remove_all(container, ignored);
            return;
        }
        if (placed) fs::remove_all(installed, ignored);
        if (movedAside) fs::rename(previous, installed, ignored);
    };
    fs::create_directories(container, ec);
    {
        // One moved aside by an install that never ended is the app, when
        // nothing took its place.
        std::error_code ignored;
        if (fs::exists(fs::symlink_status(previous, ignored))) {
            if (!fs::exists(fs::symlink_status(installed, ignored)))
                fs::rename(previous, installed, ignored);
            else
                fs::remove_all(previous, ignored);
        }
    }
    const fs::path incoming = container / ("." + bundle.filename().string() + ".incoming");
    fs::remove_all(incoming, ec);
    fs::copy(bundle, incoming, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    cleanUp();
    if (!ec) {
        std::error_code ignored;
        if (fs::exists(fs::symlink_status(installed, ignored))) {
            fs::rename(installed, previous, ec);
            movedAside = !ec;
        }
        if (!ec) fs::rename(incoming, installed, ec);
        placed = !ec;
    }
    if (ec) {
        std::error_code ignored;
        fs::remove_all(incoming, ignored);
        removeNew();
        setError(error, installError("cannot copy the bundle: " + ec.message()));
        return false;
    }
    // A package folder's store metadata stays beside the bundle, in place of
    // what an earlier version left in the same container. Each item is
    // placed as the bundle is: written in beside the old one, which is set
    // aside until the install is registered and comes back when it is not.
    std::vector<std::string> itemsAside, itemsPlaced;
    auto asideOf = [&](const std::string &item) { return container / ("." + item + ".previous"); };
    auto restoreMetadata = [&] {
        std::error_code ignored;
        for (const auto &item : itemsPlaced) fs::remove_all(container / item, ignored);
        for (const auto &item : itemsAside) fs::rename(asideOf(item), container / item, ignored);
    };
    auto placeItem = [&](const std::string &item, const std::function<bool(const fs::path &)> &write) {
        std::error_code ignored, failed;
        const fs::path target = container / item, incoming = container / ("." + item + ".incoming");
        fs::remove_all(incoming, ignored);
        if (!write(incoming)) {
            fs::remove_all(incoming, ignored);
            return false;
        }
        // One this install placed already is its own, and is replaced.
        const bool ours = std::find(itemsPlaced.begin(), itemsPlaced.end(), item) != itemsPlaced.end();
        if (!ours && fs::exists(fs::symlink_status(target, ignored))) {
            fs::rename(target, asideOf(item), failed);
            if (failed) {
                fs::remove_all(incoming, ignored);
                return false;
            }
            itemsAside.push_back(item);
        }
        fs::rename(incoming, target, failed);
        if (failed) {
            fs::remove_all(incoming, ignored);
            return false;
        }
        if (!ours) itemsPlaced.push_back(item);
        return true;
    };
    bool metadataKept = true;
    const char *const kMetadataItems[] = {"Manifest.plist", "MelistoArtwork", kStoreMetadataFileName, "GeoJSON"};
    {
        // One set aside by an install that never ended is the app's, when
        // nothing took its place.
        std::error_code ignored;
        for (const char *item : kMetadataItems)
            if (fs::exists(fs::symlink_status(asideOf(item), ignored))) {
                if (!fs::exists(fs::symlink_status(container / item, ignored)))
                    fs::rename(asideOf(item), container / item, ignored);
                else
                    fs::remove_all(asideOf(item), ignored);
            }
    }
    if (fs::is_directory(package, ec) && package.extension() != ".app")
        for (const char *item : kMetadataItems) {
            std::error_code ignored;
            if (metadataKept && fs::exists(fs::symlink_status(package / item, ignored)) &&
                !fs::is_symlink(package / item, ignored))
                metadataKept = placeItem(item, [&](const fs::path &to) {
                    std::error_code failed;
                    fs::copy(package / item, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
                             failed);
                    return !failed;
                });
        }
    if (const Value *metadata = options.get(kInstallOptionStoreMetadata);
        metadataKept && metadata && metadata->asData()) {
        const Bytes &bytes = *metadata->asData();
        metadataKept = placeItem(kStoreMetadataFileName, [&](const fs::path &to) {
            return paths::writeFileWhole(
                to.string(), std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
        });
    }
    if (!metadataKept) {
        restoreMetadata();
        removeNew();
        setError(error, installError("cannot keep the store metadata of " + bundleID));
        return false;
    }
    report(progress, "InstallingApplication", 60);
    ApplicationRecord record;
    if (existing) record = *existing;
    const std::string replacedFolder = existing ? existing->bundleFolder : std::string();
    record.bundleID = bundleID;
    const Value *name = info->get("CFBundleDisplayName");
    if (!name || !name->asString()) name = info->get("CFBundleName");
    record.displayName = name && name->asString() ? *name->asString() : record.bundleID;
    record.backgroundModes = stringsOf(info->get("UIBackgroundModes"));
    record.urlSchemes = urlSchemesOfInfoDictionary(*info);
    record.bundleFolder = containerDevice + "/" + bundle.filename().string();
    record.executable = executableName.empty() ? std::string() : record.bundleFolder + "/" + executableName;
    record.bundleType = kBundleTypeUser;
    record.diskUsage = folderSize(container / bundle.filename());
    record.isPlaceholder = placeholder;
    // The app's group containers: those its signature's entitlements name.
    Value::Dictionary entitlements;
    if (!record.executable.empty()) {
        if (auto identity = codesign::codeIdentityOfExecutable(paths::resolve(record.executable)); identity.isValidlySigned())
            entitlements = identity.entitlements;
    }
    if (auto groups = entitlements.find(kApplicationGroupsEntitlement);
        groups != entitlements.end() && groups->second.asArray()) {
        record.groupContainers.clear();
        for (const Value &group : *groups->second.asArray()) {
            ApplicationRecord probe;
            probe.groupContainers = {stringOf(&group)};
            auto path = groupContainerPath(probe, stringOf(&group));
            if (!path) continue;
            fs::create_directories(paths::resolve(*path), ec);
            record.groupContainers.push_back(*path);
        }
    }
    if (record.dataContainer.empty()) {
        uint64_t code = 0;
        if (auto data = containers::createOrLookupContainerPathForCurrentUser(containers::kClassAppData, bundleID,
                                                                               true, &code))
            record.dataContainer = *data;
    }
    if (!installApplication(record, error)) {
        restoreMetadata();
        removeNew();
        return false;
    }
    if (movedAside) fs::remove_all(previous, ec);
    for (const auto &item : itemsAside) fs::remove_all(asideOf(item), ec);
    // The bundle this one replaced goes, with its container when that is
    // another one (system folders stay).
    if (auto gone = removableFolderOf(replacedFolder); gone && replacedFolder != record.bundleFolder) {
        if (*gone == fs::path(containerDevice))
            fs::remove_all(paths::resolve(replacedFolder), ec);
        else
            fs::remove_all(paths::resolve(gone->string()), ec);
    }
    report(progress, "PostflightingApplication", 90);
    return true;
}

bool uninstallApplicationWithOptions(const std::string &bundleID, const Value &, const ProgressHandler &progress,
                                     Error *error) {
    auto existing = applicationForBundleID(bundleID, error);
    if (!existing) {
        if (error && error->domain().empty()) setError(error, installError("no app " + bundleID));
        return false;
    }
    report(progress, "RemovingApplication", 50);
    if (!uninstallApplication(bundleID, error)) return false;
    // The bundle's own container goes with it (system folders stay).
    if (auto gone = removableFolderOf(existing->bundleFolder)) {
        std::error_code ec;
        fs::remove_all(paths::resolve(gone->string()), ec);
    }
    report(progress, "GeneratingApplicationMap", 90);
    return true;
}

bool createSafeHarborWithIdentifierContainerTypeAndMigrateDataFrom(const std::string &identifier,
                                                                   int64_t containerType, const std::string &harbor,
                                                                   const Value &, Error *error) {
    std::error_code ec;
    if (identifier.empty() || !fs::is_directory(fs::symlink_status(paths::resolve(harbor), ec))) {
        setError(error, installError("no safe harbor folder at " + harbor));
        return false;
    }
    auto recorded = readSafeHarbors();
    if (!recorded) {
        setError(error, installError("cannot read the safe harbors to record that of " + identifier));
        return false;
    }
    Value::Dictionary harbors = std::move(*recorded);
    harbors[identifier] = Value(Value::Dictionary{{"Path", Value(harbor)}, {"ContainerType", Value(containerType)}});
    const std::string file = paths::resolve(kSafeHarborFile);
    fs::create_directories(fs::path(file).parent_path(), ec);
    if (!plist::writeFileAtomically(file, Value(std::move(harbors)), plist::Format::Xml)) {
        setError(error, installError("cannot record the safe harbor of " + identifier));
        return false;
    }
    return true;
}

Value::Dictionary safeHarbors() { return readSafeHarbors().value_or(Value::Dictionary{}); }

std::vector<ApplicationRecord> enumerateBundlesOfKind(int64_t kind, Error *error) {
    std::vector<ApplicationRecord> out;
    if (kind != kBundleKindApplications && kind != kBundleKindVPNPlugins) return out;
    for (auto &record : installedApplications(error)) {
        if (!record.isApplication()) continue;
        const bool vpn = record.bundleType == kBundleTypeVPNPlugin;
        if (vpn == (kind == kBundleKindVPNPlugins)) out.push_back(std::move(record));
    }
    return out;
}

const Value &ApplicationProxy::infoDictionary() const {
    static const Value *const none = new Value(Value::dictionary());
    if (!opened_) {
        opened_ = true;
        // Read again only when the bundle changed since it was last read.
        if (!record_.bundleFolder.empty())
            bundle_ = bundle::Bundle::bundleWithPathCurrent(paths::resolve(record_.bundleFolder));
    }
    return bundle_ ? bundle_->infoDictionary() : *none;
}

bool ApplicationProxy::isContainerized() const {
    return record_.bundleFolder.rfind(kBundleContainerFolder, 0) == 0;
}

std::string ApplicationProxy::bundleContainerPath() const {
    if (!isContainerized()) return "";
    return fs::path(record_.bundleFolder).parent_path().string();
}

std::optional<int64_t> ApplicationProxy::staticDiskUsage() const { return record_.diskUsage; }

std::optional<int64_t> ApplicationProxy::dynamicDiskUsage() const {
    if (record_.dataContainer.empty()) return int64_t{0};
    return folderSize(paths::resolve(record_.dataContainer));
}

namespace {

enum class Property {
    localizedName,
    bundleIdentifier,
    shortVersionString,
    bundleVersion,
    VPNPlugins,
    UIBackgroundModes,
    appTags,
    supportsAudiobooks,
    bundleURL,
    isAppUpdate,
    dataContainerURL,
    environmentVariables,
    bundleType,
    applicationType,
    hasSettingsBundle,
    isPlaceholder,
    applicationQVID,
    signerIdentity,
    entitlements,
    profileValidated,
    groupContainerURLs,
    sequenceNumber,
    bundleExecutable,
    minimumSystemVersion,
    iconIsPrerendered,
    requiredDeviceCapabilities,
    deviceFamily,
    fileSharingEnabled,
    isRemovedSystemApp,
    isLaunchProhibited,
    installType,
};

// A proxy's properties by name, found at once (a lookup asks each app for
// every one of them).
std::optional<Property> propertyNamed(std::string_view name) {
    static const auto *const names = new std::unordered_map<std::string_view, Property>{
        {"localizedName", Property::localizedName},
        {"bundleIdentifier", Property::bundleIdentifier},
        {"shortVersionString", Property::shortVersionString},
        {"bundleVersion", Property::bundleVersion},
        {"VPNPlugins", Property::VPNPlugins},
        {"UIBackgroundModes", Property::UIBackgroundModes},
        {"appTags", Property::appTags},
        {"supportsAudiobooks", Property::supportsAudiobooks},
        {"bundleURL", Property::bundleURL},
        {"isAppUpdate", Property::isAppUpdate},
        {"dataContainerURL", Property::dataContainerURL},
        {"environmentVariables", Property::environmentVariables},
        {"bundleType", Property::bundleType},
        {"applicationType", Property::applicationType},
        {"hasSettingsBundle", Property::hasSettingsBundle},
        {"isPlaceholder", Property::isPlaceholder},
        {"applicationQVID", Property::applicationQVID},
        {"signerIdentity", Property::signerIdentity},
        {"entitlements", Property::entitlements},
        {"profileValidated", Property::profileValidated},
        {"groupContainerURLs", Property::groupContainerURLs},
        {"sequenceNumber", Property::sequenceNumber},
        {"bundleExecutable", Property::bundleExecutable},
        {"minimumSystemVersion", Property::minimumSystemVersion},
        {"iconIsPrerendered", Property::iconIsPrerendered},
        {"requiredDeviceCapabilities", Property::requiredDeviceCapabilities},
        {"deviceFamily", Property::deviceFamily},
        {"fileSharingEnabled", Property::fileSharingEnabled},
        {"isRemovedSystemApp", Property::isRemovedSystemApp},
        {"isLaunchProhibited", Property::isLaunchProhibited},
        {"installType", Property::installType},
    };
    auto it = names->find(name);
    if (it == names->end()) return std::nullopt;
    return it->second;
}

}  // namespace

std::optional<Value> ApplicationProxy::valueForProperty(std::string_view name) const {
    const std::optional<Property> property = propertyNamed(name);
    if (!property) return std::nullopt;
    const Value &info = infoDictionary();
    auto infoValue = [&](const char *key) -> Value {
        const Value *v = info.get(key);
        return v ? *v : Value();
    };
    auto strings = [](const std::vector<std::string> &list) {
        Value::Array a;
        a.reserve(list.size());
        for (const auto &s : list) a.push_back(Value(s));
        return Value(std::move(a));
    };
    const ApplicationRecord &r = record_;
    switch (*property) {
        case Property::localizedName: return Value(r.displayName);
        case Property::bundleIdentifier: return Value(r.bundleID);
        case Property::shortVersionString: return infoValue("CFBundleShortVersionString");
        case Property::bundleVersion: return infoValue("CFBundleVersion");
        case Property::VPNPlugins: return r.bundleType == kBundleTypeVPNPlugin ? strings({r.bundleID}) : Value::array();
        case Property::UIBackgroundModes: return strings(r.backgroundModes);
        case Property::appTags: return strings(r.tags);
        case Property::supportsAudiobooks: return Value(infoValue("SupportsAudiobooks").boolValue(false));
        case Property::bundleURL: return r.bundleFolder.empty() ? Value() : Value("file://" + r.bundleFolder);
        case Property::isAppUpdate: return Value(false);
        case Property::dataContainerURL:
            return r.dataContainer.empty() ? Value() : Value("file://" + r.dataContainer);
        case Property::environmentVariables:
            return info.get("LSEnvironment") ? infoValue("LSEnvironment") : Value::dictionary();
        case Property::bundleType:
        case Property::applicationType: return Value(r.bundleType);
        case Property::hasSettingsBundle: {
            std::error_code ec;
            return Value(!r.bundleFolder.empty() && fs::exists(paths::resolve(r.bundleFolder) + "/Settings.bundle", ec));
        }
        case Property::isPlaceholder: return Value(r.isPlaceholder);
        case Property::applicationQVID: return Value(uint64_t(infoValue("ApplicationQVID").uintValue(0)));
        case Property::signerIdentity: return infoValue("SignerIdentity");
        case Property::entitlements: return Value::dictionary();
        case Property::profileValidated: return Value(false);
        case Property::groupContainerURLs: {
            Value d = Value::dictionary();
            for (const auto &g : r.groupContainers) d.set(fs::path(g).filename().string(), Value("file://" + g));
            return d;
        }
        case Property::sequenceNumber: return Value(r.sequenceNumber);
        case Property::bundleExecutable: return infoValue("CFBundleExecutable");
        case Property::minimumSystemVersion: return infoValue("MinimumOSVersion");
        case Property::iconIsPrerendered: return Value(infoValue("UIPrerenderedIcon").boolValue(false));
        case Property::requiredDeviceCapabilities: {
            Value v = infoValue("UIRequiredDeviceCapabilities");
            return v.isNull() ? Value::array() : v;
        }
        case Property::deviceFamily: {
            Value v = infoValue("UIDeviceFamily");
            return v.isNull() ? Value::array() : v;
        }
        case Property::fileSharingEnabled: return Value(infoValue("UIFileSharingEnabled").boolValue(false));
        case Property::isRemovedSystemApp: return Value(r.isRemovedSystemApp);
        case Property::isLaunchProhibited:
            return Value(infoValue("LSApplicationLaunchProhibited").boolValue(false));
        case Property::installType: return Value(infoValue("InstallType").intValue(0));
    }
    return std::nullopt;
}

std::optional<Value> BundlePlacementCheckCapabilitiesMatch(const Value &capabilities, const Value &) {
    std::vector<std::string> wanted;
    if (const auto *array = capabilities.asArray()) {
        for (const Value &v : *array) {
            if (!v.asString()) return std::nullopt;
            wanted.push_back(*v.asString());
        }
    } else if (const auto *dict = capabilities.asDictionary()) {
        for (const auto &[k, v] : *dict)
            if (v.boolValue(false)) wanted.push_back(k);
    } else {
        return std::nullopt;
    }
    Value::Array missing;
    for (const auto &name : wanted)
        if (!devicefacts::boolAnswer(name).value_or(false)) missing.push_back(Value(name));
    Value result = Value::dictionary();
    result.set("CapabilitiesMatch", Value(missing.empty()));
    result.set("MissingCapabilities", Value(std::move(missing)));
    return result;
}

}  // namespace platform::appregistry
