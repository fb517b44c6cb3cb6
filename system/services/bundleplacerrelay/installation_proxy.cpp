#include "system/services/bundleplacerrelay/installation_proxy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/appregistry/app_install.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/log/log.h"
#include "platform/managedconfig/managed_config.h"
#include "platform/paths/folder_walk.h"
#include "platform/paths/paths.h"
#include "platform/telephony/carrier_bundle.h"
#include "platform/value/plist.h"

namespace sys {

using platform::Value;
namespace reg = platform::appregistry;

namespace {

const platform::log::Handle &logger() {
    static const platform::log::Handle h("com.ovrin.mobile.installation_proxy", "default");
    return h;
}

Value dict(std::initializer_list<std::pair<const char *, Value>> entries) {
    Value d = Value::dictionary();
    for (const auto &[k, v] : entries) d.set(k, v);
    return d;
}

// ---- reply routines ----

void secure_send_status(ip_connection_context &c) {
    if (!c.send(dict({{"Status", Value("Complete")}}))) logger().error("Could not send response to host");
}

void secure_send_error(ip_connection_context &c, const char *code) {
    if (c.errorSent) return;
    if (!c.send(dict({{"Error", Value(code)}}))) logger().error("Could not send error response to host");
}

void installation_callback(ip_connection_context &c, const Value &progress) {
    if (progress.get("Error")) c.errorSent = true;
    if (!c.send(progress)) logger().error("Could not send response to host");
}

// An explicit "no" of the device-management policy.
bool prohibited(const char *feature) { return platform::managedconfig::effectiveBoolValueForSetting(feature) == false; }

// ---- the registry keys ----

enum class Rule {
    None,
    AlwaysTrue,
    OmitEmpty,
    TrueOrOmit,
    URLPath,
    NonZero64,
    Unsigned,
    GroupContainers,
    InfoStringArray,
    InfoString,
    IsUpgradeable,
    IsDemoted,
};

struct KeyRow {
    const char *key;
    const char *property;  // on the proxy; null for computed rows
    Rule rule;
};

const KeyRow kKeys[] = {
    {"CFBundleDisplayName", "localizedName", Rule::None},
    {"CFBundleName", "localizedName", Rule::None},
    {"LSRequiresFennikOS", nullptr, Rule::AlwaysTrue},
    {"CFBundleIdentifier", "bundleIdentifier", Rule::None},
    {"CFBundleShortVersionString", "shortVersionString", Rule::None},
    {"CFBundleVersion", "bundleVersion", Rule::None},
    {"UIVPNPlugin", "VPNPlugins", Rule::OmitEmpty},
    {"UIBackgroundModes", "UIBackgroundModes", Rule::OmitEmpty},
    {"HDAppTags", "appTags", Rule::OmitEmpty},
    {"SupportsAudiobooks", "supportsAudiobooks", Rule::TrueOrOmit},
    {"Path", "bundleURL", Rule::URLPath},
    {"ParallelPlaceholderPath", "isAppUpdate", Rule::TrueOrOmit},
    {"Container", "dataContainerURL", Rule::URLPath},
    {"EnvironmentVariables", "environmentVariables", Rule::OmitEmpty},
    {"ApplicationType", "bundleType", Rule::None},
    {"HasSettingsBundle", "hasSettingsBundle", Rule::TrueOrOmit},
    {"IsPlaceholder", "isPlaceholder", Rule::TrueOrOmit},
    {"IsUpgradeable", nullptr, Rule::IsUpgradeable},
    {"ApplicationQVID", "applicationQVID", Rule::NonZero64},
    {"SignerIdentity", "signerIdentity", Rule::None},
    {"Entitlements", "entitlements", Rule::OmitEmpty},
    {"ProfileValidated", "profileValidated", Rule::TrueOrOmit},
    {"GroupContainers", "groupContainerURLs", Rule::GroupContainers},
    {"SequenceNumber", "sequenceNumber", Rule::Unsigned},
    {"CFBundleExecutable", "bundleExecutable", Rule::None},
    {"MinimumOSVersion", "minimumSystemVersion", Rule::None},
    {"UIPrerenderedIcon", "iconIsPrerendered", Rule::TrueOrOmit},
    {"UIRequiredDeviceCapabilities", "requiredDeviceCapabilities", Rule::OmitEmpty},
    {"UIDeviceFamily", "deviceFamily", Rule::OmitEmpty},
    {"UIFileSharingEnabled", "fileSharingEnabled", Rule::TrueOrOmit},
    {"IsHiddenSystemApp", "isRemovedSystemApp", Rule::TrueOrOmit},
    {"HDMatchingApplicationGenres", nullptr, Rule::InfoStringArray},
    {"LSApplicationLaunchProhibited", "isLaunchProhibited", Rule::TrueOrOmit},
    {"LSApplicationCategoryType", nullptr, Rule::InfoString},
    {"IsDemotedApp", nullptr, Rule::IsDemoted},
};

// Never destroyed: a request may still be answered while the daemon exits.
const std::set<std::string> &kSpecialAttributes = *new std::set<std::string>{
    "StaticDiskUsage", "DynamicDiskUsage", "MelistoMetadata", "MelistoArtwork", "GeoJSON", "SharedDirSize"};

// The known-keys index, made once.
const KeyRow *_MapEntryForKey(const std::string &key) {
    static const auto *index = [] {
        auto *m = new std::map<std::string, const KeyRow *>();
        for (const KeyRow &row : kKeys) (*m)[row.key] = &row;
        return m;
    }();
    auto it = index->find(key);
    return it == index->end() ? nullptr : it->second;
}

bool isRegistryKey(const std::string &key) { return _MapEntryForKey(key) != nullptr; }

std::string urlPath(const Value &v) {
    const std::string *s = v.asString();
    if (!s) return "";
    if (s->rfind("file://", 0) == 0) return s->substr(7);
    return "";
}

bool emptyValue(const Value &v) {
    return v.isNull() || ((v.isArray() || v.isDictionary() || v.isString() || v.isData()) && v.empty());
}

Value computeRow(const KeyRow &row, const reg::ApplicationProxy &proxy) {
    const Value &info = proxy.infoDictionary();
    switch (row.rule) {
    case Rule::AlwaysTrue: return Value(true);
    case Rule::IsUpgradeable: {
        const std::string &type = proxy.record().bundleType;
        auto ents = proxy.valueForProperty("entitlements");
        const Value *flag = ents ? ents->get("com.ovrin.private.bundleplace.upgrade-enabled") : nullptr;
        const bool enabled = flag && flag->isNumber() && flag->realValue() != 0;
        return (type == reg::kBundleTypeUser || type == reg::kBundleTypeVPNPlugin || enabled) ? Value(true) : Value();
    }
    case Rule::IsDemoted: {
        auto type = proxy.valueForProperty("installType");
        const int64_t t = type ? type->intValue(0) : 0;
        return proxy.record().isPlaceholder && (t == reg::kInstallTypeDemoted || t == reg::kInstallTypeDemotedByUser)
                   ? Value(true)
                   : Value();
    }
    case Rule::InfoStringArray: {
        const Value *v = info.get(row.key);
        if (!v || !v->asArray()) return Value();
        for (const Value &e : *v->asArray())
            if (!e.isString()) return Value();
        return *v;
    }
    case Rule::InfoString: {
        const Value *v = info.get(row.key);
        return v && v->isString() ? *v : Value();
    }
    default: return Value();
    }
}

Value postProcess(const KeyRow &row, Value raw) {
    switch (row.rule) {
    case Rule::None: return raw;
    case Rule::OmitEmpty: return emptyValue(raw) ? Value() : std::move(raw);
    case Rule::TrueOrOmit: return raw.boolValue(false) ? Value(true) : Value();
    case Rule::URLPath: {
        std::string p = urlPath(raw);
        return p.empty() ? Value() : Value(p);
    }
    case Rule::NonZero64: {
        const uint64_t n = raw.uintValue(0);
        return n ? Value(n) : Value();
    }
    case Rule::Unsigned: return raw.isNumber() ? Value(raw.uintValue(0)) : Value();
    case Rule::GroupContainers: {
        Value out = Value::dictionary();
        if (const auto *d = raw.asDictionary())
            for (const auto &[group, url] : *d) {
                if (!url.isString()) {
                    logger().error("URL in dictionary is neither NSURL nor NSString");
                    continue;
                }
                std::string p = urlPath(url);
                if (p.empty()) {
                    logger().error("URL %@ is not a file URL", url.description());
                    continue;
                }
                out.set(group, Value(p));
            }
        return out.empty() ? Value() : out;
    }
    default: return raw;
    }
}

void _SetLSKeyInDict(const KeyRow &row, const reg::ApplicationProxy &proxy, Value &app) {
    Value value;
    if (!row.property) {
        value = computeRow(row, proxy);
    } else {
        auto raw = proxy.valueForProperty(row.property);
        if (!raw) {
            logger().error("Receiver %@ does not respond to selector %s", proxy.record().bundleID, std::string(row.property));
            return;
        }
        value = postProcess(row, std::move(*raw));
    }
    if (!emptyValue(value)) app.set(row.key, std::move(value));
}

std::mutex &infoPlistLock() {
    static auto *m = new std::mutex();
    return *m;
}

// Uncached read of a file in the bundle container; a missing file is no error.
// Only a plain file is read, and only whole: a pipe in its place would hold
// the host's connection forever, and a folder or a failed read is no data.
// Nor is a file larger than one message to the host can carry: it could
// never be sent, and reading it would only fill memory.
void _FetchAndSetData(const std::string &containerDevicePath, const char *file, const char *key, Value &app) {
    const std::string path = platform::paths::resolve(containerDevicePath + "/" + file);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno != ENOENT) logger().error("Failed to get data from %@: %@", path, std::string(strerror(errno)));
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        logger().error("Failed to get data from %@: not a plain file", path);
        ::close(fd);
        return;
    }
    constexpr size_t kMost = platform::devservices::kMaxMessageSize;
    platform::Bytes bytes;
    uint8_t buffer[65536];
    ssize_t n = 0;
    // The size is checked as read too: the file may grow meanwhile.
    while (static_cast<uint64_t>(st.st_size) <= kMost && bytes.size() <= kMost) {
        n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    const int readError = n < 0 ? errno : 0;
    ::close(fd);
    if (readError) {
        logger().error("Failed to get data from %@: %@", path, std::string(strerror(readError)));
        return;
    }
    if (static_cast<uint64_t>(st.st_size) > kMost || bytes.size() > kMost) {
        logger().error("Failed to get data from %@: larger than the %d bytes a message to the host carries", path,
                       static_cast<int>(kMost));
        return;
    }
    app.set(key, Value(std::move(bytes)));
}

void _FilterAppDict(const reg::ApplicationProxy &proxy, const std::set<std::string> &special, Value &app) {
    if (special.empty() || !proxy.isContainerized()) return;
    const std::string container = proxy.bundleContainerPath();
    for (const auto &name : special) {
        if (name == "StaticDiskUsage") {
            if (auto n = proxy.staticDiskUsage()) app.set(name, Value(*n));
            else logger().error("Failed to get static usage for %@", proxy.record().bundleID);
        } else if (name == "DynamicDiskUsage") {
            if (auto n = proxy.dynamicDiskUsage()) app.set(name, Value(*n));
            else logger().error("Failed to get dynamic usage for %@", proxy.record().bundleID);
        } else if (name == "MelistoMetadata") {
            _FetchAndSetData(container, "MelistoMetadata.plist", "MelistoMetadata", app);
        } else if (name == "MelistoArtwork") {
            _FetchAndSetData(container, "MelistoArtwork", "MelistoArtwork", app);
        } else if (name == "GeoJSON") {
            _FetchAndSetData(container, "GeoJSON", "GeoJSON", app);
        } else if (name == "SharedDirSize") {
            logger().error("Calculation of shared directory size is no longer supported");
        }
    }
}

Value metadataEntry() {
    Value entry = dict({{"CFBundleIdentifier", Value(kBundlePlacementMetadataKey)}});
    if (auto knowledge = reg::knowledgeState()) {
        entry.set("CacheGUID", Value(knowledge->uuid.string()));
        entry.set("SequenceNumber", Value(knowledge->sequenceNumber));
    }
    return entry;
}

}  // namespace

std::optional<std::vector<std::string>> _ArrayForThing(const Value *thing) {
    if (!thing) return std::nullopt;
    if (const std::string *s = thing->asString()) return std::vector<std::string>{*s};
    if (const auto *array = thing->asArray()) {
        std::vector<std::string> out;
        for (const Value &v : *array) {
            if (!v.asString()) {
                logger().error("Array did not contain only strings; rejecting.");
                return std::nullopt;
            }
            out.push_back(*v.asString());
        }
        return out;
    }
    logger().error("Thing was not a string, was %@", thing->description());
    return std::nullopt;
}

void _MixApplicationInfo(const Value &options, const std::string &clientName, const ip_app_receiver &receiver) {
    const Value *metadataFlag = options.get(kBundlePlacementMetadataKey);
    const bool wantsMetadata = metadataFlag && metadataFlag->boolValue(false);
    if (options.size() == 1 && wantsMetadata) {
        receiver(kBundlePlacementMetadataKey, metadataEntry());
        return;
    }
    const bool showPlaceholders = options.get("ShowPlaceholders") != nullptr;
    const bool showProhibited = options.get("ShowLaunchProhibitedApps") != nullptr;
    auto attributes = _ArrayForThing(options.get("Attribute"));
    auto bundleIDs = _ArrayForThing(options.get("BundleIDs"));
    auto returnAttributes = _ArrayForThing(options.get("ReturnAttributes"));
    const Value *typeValue = options.get("ApplicationType");
    std::optional<std::string> type;
    if (typeValue) type = typeValue->stringValue();

    std::vector<const KeyRow *> registryKeys;
    std::optional<std::vector<std::string>> infoKeys;  // nothing: the whole Info.plist
    std::set<std::string> special;
    if (returnAttributes) {
        infoKeys = std::vector<std::string>();
        std::set<std::string> seen;
        std::vector<std::string> names = *returnAttributes;
        if (attributes) names.insert(names.end(), attributes->begin(), attributes->end());
        for (const auto &name : names) {
            if (!seen.insert(name).second) continue;
            if (kSpecialAttributes.count(name)) continue;
            if (const KeyRow *row = _MapEntryForKey(name)) registryKeys.push_back(row);
            else infoKeys->push_back(name);
        }
        for (const auto &name : *returnAttributes)
            if (kSpecialAttributes.count(name)) special.insert(name);
    } else {
        for (const KeyRow &row : kKeys) registryKeys.push_back(&row);
    }
    if (infoKeys) {
        std::erase(*infoKeys, std::string("UIPeriodixApp"));
        if (clientName == "Melisto") std::erase(*infoKeys, std::string("CFBundleBuild"));
        if (!infoKeys->empty()) {
            std::string joined;
            for (const auto &k : *infoKeys) joined += (joined.empty() ? "" : ", ") + k;
            const bool internal = platform::devicefacts::boolAnswer("InternalBuild").value_or(false);
            logger().log(internal ? platform::log::Level::Default : platform::log::Level::Info,
                         "Client %@ requested Info.plist keys the registry does not cache: %@", clientName, joined);
        }
    }

    int64_t kind = -1;
    if (!type || *type == "Any" || *type == "System" || *type == "Internal" || *type == "User") kind = reg::kBundleKindApplications;
    else if (*type == "VPNPlugin") kind = reg::kBundleKindVPNPlugins;
    std::vector<platform::appregistry::ApplicationRecord> bundles;
    if (kind >= 0) bundles = reg::enumerateBundlesOfKind(kind);
    auto tvRemoved = [&] {
        for (const auto &b : bundles)
            if (b.bundleID == "com.ovrin.tv") return b.isRemovedSystemApp;
        return true;
    };

    const bool tvGone = tvRemoved();
    for (auto &entry : bundles) {
        if (bundleIDs && std::find(bundleIDs->begin(), bundleIDs->end(), entry.bundleID) == bundleIDs->end()) continue;
        if (type && *type != entry.bundleType &&
            !(*type == "Any" && (entry.bundleType == reg::kBundleTypeSystem || entry.bundleType == reg::kBundleTypeInternal ||
                                 entry.bundleType == reg::kBundleTypeUser)))
            continue;
        reg::ApplicationProxy proxy(std::move(entry));
        const reg::ApplicationRecord &record = proxy.record();
        const bool launchProhibited = proxy.valueForProperty("isLaunchProhibited").value_or(Value(false)).boolValue(false);
        if (launchProhibited) {
            if (!showProhibited) continue;
        } else if (record.isPlaceholder && !showPlaceholders) {
            continue;
        }
        Value app = Value::dictionary();
        for (const KeyRow *row : registryKeys) _SetLSKeyInDict(*row, proxy, app);
        {
            std::lock_guard<std::mutex> lock(infoPlistLock());
            const Value &info = proxy.infoDictionary();
            if (const auto *all = info.asDictionary()) {
                for (const auto &[k, v] : *all) {
                    if (k == "CFBundleInfoPlistURL" || isRegistryKey(k) || kSpecialAttributes.count(k)) continue;
                    if (infoKeys && std::find(infoKeys->begin(), infoKeys->end(), k) == infoKeys->end()) continue;
                    app.set(k, v);
                }
            }
        }
        if (record.bundleID == "com.ovrin.videos" && !tvGone && app.get("IsHiddenSystemApp") &&
            app.get("IsHiddenSystemApp")->boolValue(false))
            app.set("IsHiddenSystemApp", Value(false));
        if (attributes) {
            bool missing = false;
            for (const auto &name : *attributes)
                if (!app.get(name)) missing = true;
            if (missing) continue;
        }
        if (returnAttributes) {
            Value kept = Value::dictionary();
            for (const auto &name : *returnAttributes)
                if (const Value *v = app.get(name)) kept.set(name, *v);
            app = std::move(kept);
        }
        _FilterAppDict(proxy, special, app);
        receiver(record.bundleID, std::move(app));
    }
    if (wantsMetadata) receiver(kBundlePlacementMetadataKey, metadataEntry());
}

std::string ip_media_package_path(const std::string &packagePath) {
    const std::string media = platform::paths::resolve(kInstallationProxyMediaFolder);
    int dir = ::open(media.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return "";
    const std::vector<std::string> names = platform::paths::folderNames(packagePath);
    if (names.empty()) {
        ::close(dir);
        return "";
    }
    // The folders on the way by the walk; the package itself may be a file,
    // and a link in its place is opened as the link and refused.
    platform::paths::FolderWalk how;
    how.pathOnly = true;
    const int parent =
        platform::paths::openFolderPathBelow(dir, std::vector<std::string>(names.begin(), names.end() - 1), how);
    ::close(dir);
    if (parent < 0) return "";
    const std::string &last = names.back();
    bool ok = false;
    if (last != ".." && last.find('\0') == std::string::npos) {
        const int fd = platform::paths::openFileBelow(parent, last, O_PATH);
        struct stat st {};
        ok = fd >= 0 && ::fstat(fd, &st) == 0 && !S_ISLNK(st.st_mode);
        if (fd >= 0) ::close(fd);
    }
    ::close(parent);
    if (!ok) return "";
    std::string normalized = kInstallationProxyMediaFolder;
    for (const auto &name : names) normalized += "/" + name;
    return normalized;
}

namespace {

void handle_install(ip_connection_context &c, const Value &request) {
    if (prohibited(platform::managedconfig::MCFeatureAppInstallationAllowed)) {
        logger().error("handle_install: Policy prohibits install");
        secure_send_error(c, "InstallProhibited");
        return;
    }
    const Value *package = request.get("PackagePath");
    if (!package || !package->isString()) {
        logger().error("handle_install: Could not extract package path from request");
        secure_send_error(c, "MissingPackagePath");
        return;
    }
    const std::string path = ip_media_package_path(*package->asString());
    if (path.empty()) {
        logger().error("handle_install: Could not create full path to package");
        secure_send_error(c, "PathCreationFailed");
        return;
    }
    const Value *options = request.get("ClientOptions");
    const Value *packageType = options ? options->get("PackageType") : nullptr;
    platform::Error error;
    bool ok = false;
    if (packageType && packageType->stringValue() == "CarrierBundle") {
        logger().notice("handle_install: Trying to install carrier bundle directly");
        auto server = platform::telephony::_CTServerConnectionCreate(
            "bundleplacerrelay", [] { logger().notice("_ctserver_callback?"); });
        if (!server) {
            logger().error("handle_install: Could not open the telephony connection");
        } else {
            auto result = platform::telephony::_CTServerConnectionInstallCarrierBundle(server, "file://" + path, Value());
            if (result.domain == 0) ok = true;
            else
                logger().error("handle_install: CTServerConnectionInstallCarrierBundle returned error domain %d, code %d",
                               result.domain, result.error);
        }
    } else {
        Value passed;
        if (options && options->isDictionary()) {
            passed = *options;
            passed.set("AllowInstallLocalProvisioned", Value(true));
        }
        ok = reg::installPackageWithOptions(path, passed, [&c](const Value &p) { installation_callback(c, p); }, &error);
    }
    if (ok) {
        secure_send_status(c);
        return;
    }
    logger().error("handle_install: Installation failed: %@", error.description());
    secure_send_error(c, "APIInternalError");
}

void handle_uninstall(ip_connection_context &c, const Value &request) {
    if (prohibited(platform::managedconfig::MCFeatureAppRemovalAllowed)) {
        logger().error("handle_uninstall: Policy prohibits uninstall");
        secure_send_error(c, "UninstallProhibited");
        return;
    }
    const Value *identifier = request.get("ApplicationIdentifier");
    if (!identifier || !identifier->isString()) {
        logger().error("handle_uninstall: Could not extract application identifier from request");
        secure_send_error(c, "MissingApplicationIdentifier");
        return;
    }
    const Value *options = request.get("ClientOptions");
    platform::Error error;
    if (reg::uninstallApplicationWithOptions(*identifier->asString(), options ? *options : Value(),
                                             [&c](const Value &p) { installation_callback(c, p); }, &error)) {
        secure_send_status(c);
        return;
    }
    logger().error("handle_uninstall: Uninstallation failed");
    secure_send_error(c, "APIInternalError");
}

Value lookupOptions(const Value &request) {
    const Value *options = request.get("ClientOptions");
    return options && options->isDictionary() ? *options : Value::dictionary();
}

// The bytes a reply takes in a message to the host (SIZE_MAX when it
// cannot be made); serializing is costly, so it is asked once per reply.
size_t messageSize(const Value &reply) {
    auto body = platform::plist::serialize(reply, platform::plist::Format::Binary);
    return body ? body->size() : SIZE_MAX;
}

bool fitsOneMessage(const Value &reply) { return messageSize(reply) <= platform::devservices::kMaxMessageSize; }

struct ListedApp {
    std::string id;
    Value app;
};

// Each container file alone fits a message, but several together may not:
// they are left out, the largest first, until the reply made by build fits.
// False when even without them it does not.
bool leaveOutFilesToFit(std::vector<ListedApp *> apps, const std::function<Value()> &build, Value &reply) {
    constexpr size_t kMax = platform::devservices::kMaxMessageSize;
    reply = build();
    size_t have = messageSize(reply);
    if (have <= kMax) return true;
    struct File {
        ListedApp *owner;
        const char *key;
        size_t size;
    };
    std::vector<File> files;
    for (ListedApp *a : apps)
        for (const char *key : {"MelistoMetadata", "MelistoArtwork", "GeoJSON"})
            if (const Value *v = a->app.get(key); v && v->asData()) files.push_back({a, key, v->asData()->size()});
    std::stable_sort(files.begin(), files.end(), [](const File &x, const File &y) { return x.size > y.size; });
    size_t next = 0;
    while (next < files.size()) {
        // Leave out about what is too much, then check.
        const size_t excess = have == SIZE_MAX ? 1 : have - kMax;
        for (size_t dropped = 0; next < files.size() && dropped < excess; ++next) {
            const File &f = files[next];
            logger().error("Left out %@ of %@: the reply would not fit the %d bytes a message to the host carries", f.key,
                           f.owner->id, static_cast<int>(platform::devservices::kMaxMessageSize));
            f.owner->app.remove(f.key);
            dropped += f.size;
        }
        reply = build();
        have = messageSize(reply);
        if (have <= kMax) return true;
    }
    return false;
}

void handle_lookup(ip_connection_context &c, const Value &request) {
    std::vector<ListedApp> apps;
    _MixApplicationInfo(lookupOptions(request), c.clientName,
                        [&apps](const std::string &id, Value app) { apps.push_back({id, std::move(app)}); });
    std::vector<ListedApp *> all;
    for (auto &a : apps) all.push_back(&a);
    Value reply;
    const bool fits = leaveOutFilesToFit(all, [&apps] {
        Value result = Value::dictionary();
        for (const auto &a : apps) result.set(a.id, a.app);
        Value r = dict({{"Status", Value("Complete")}});
        r.set("LookupResult", std::move(result));
        return r;
    }, reply);
    if (!fits) {
        logger().error("handle_lookup: The result of %d apps does not fit one message to the host; browse instead",
                       static_cast<int>(apps.size()));
        secure_send_error(c, "APIInternalError");
        return;
    }
    if (!c.send(reply)) logger().error("handle_lookup: Could not send response");
}

void handle_browse(ip_connection_context &c, const Value &request) {
    std::vector<ListedApp> batch;
    int64_t first = 0;
    // Sends batch[from, to), halved until each part fits one message.
    std::function<void(size_t, size_t)> sendPart = [&](size_t from, size_t to) {
        auto build = [&] {
            Value list = Value::array();
            for (size_t i = from; i < to; ++i) list.push(batch[i].app);
            return dict({{"Status", Value("BrowsingApplications")},
                         {"CurrentIndex", Value(first + static_cast<int64_t>(from))},
                         {"CurrentAmount", Value(static_cast<int64_t>(to - from))},
                         {"CurrentList", std::move(list)}});
        };
        Value reply = build();
        if (fitsOneMessage(reply)) {
            installation_callback(c, reply);
            return;
        }
        if (to - from > 1) {
            const size_t middle = from + (to - from) / 2;
            sendPart(from, middle);
            sendPart(middle, to);
            return;
        }
        if (!leaveOutFilesToFit({&batch[from]}, build, reply)) {
            logger().error("handle_browse: %@ does not fit one message to the host; left out", batch[from].id);
            return;
        }
        installation_callback(c, reply);
    };
    auto flush = [&] {
        sendPart(0, batch.size());
        first += static_cast<int64_t>(batch.size());
        batch.clear();
    };
    _MixApplicationInfo(lookupOptions(request), c.clientName, [&](const std::string &id, Value app) {
        batch.push_back({id, std::move(app)});
        if (batch.size() == 10) flush();
    });
    if (!batch.empty()) flush();
    secure_send_status(c);
}

void handle_restore(ip_connection_context &c, const Value &request) {
    const Value *identifier = request.get("ApplicationIdentifier");
    if (!identifier || !identifier->isString()) {
        secure_send_error(c, "MissingApplicationIdentifier");
        return;
    }
    logger().error("handle_restore: Restoring applications is no longer supported; client %@ should stop asking for it",
                   c.clientName);
    secure_send_error(c, "APIInternalError");
}

void handle_check_capabilities(ip_connection_context &c, const Value &request) {
    const Value *capabilities = request.get("Capabilities");
    if (!capabilities) {
        logger().error("handle_check_capabilities: Could not extract desired capabilities from request");
        secure_send_error(c, "MissingCapabilities");
        return;
    }
    const Value *options = request.get("ClientOptions");
    auto result = reg::BundlePlacementCheckCapabilitiesMatch(*capabilities, options ? *options : Value());
    if (!result) {
        logger().error("handle_check_capabilities: Check Capabilities failed");
        secure_send_error(c, "APIInternalError");
        return;
    }
    if (!c.send(dict({{"Status", Value("Complete")}, {"LookupResult", *result}})))
        logger().error("handle_check_capabilities: Could not send response");
}

}  // namespace

void handle_command(ip_connection_context &c, const Value &request) {
    // One error reply per command: an error of an earlier command's progress
    // silences none of this one's.
    c.errorSent = false;
    const Value *command = request.get("Command");
    if (!command) {
        logger().error("handle_command: No command in request");
        secure_send_error(c, "MissingCommand");
        return;
    }
    const std::string name = command->stringValue();
    if (name == "Install" || name == "Upgrade") handle_install(c, request);
    else if (name == "Uninstall") handle_uninstall(c, request);
    else if (name == "Lookup") handle_lookup(c, request);
    else if (name == "Browse") handle_browse(c, request);
    else if (name == "Restore") handle_restore(c, request);
    else if (name == "CheckCapabilitiesMatch") handle_check_capabilities(c, request);
    else {
        logger().error("handle_command: Unknown command");
        secure_send_error(c, "UnknownCommand");
    }
}

void handle_connection(const std::shared_ptr<platform::devservices::Connection> &connection, const Value &info) {
    ip_connection_context c;
    const Value *name = info.get(platform::devservices::kHostgateCheckinClientNameKey);
    c.clientName = name ? name->stringValue() : "";
    // Progress may come from the registry's threads: the connection's one
    // send lock keeps every reply whole.
    c.send = [connection](const Value &m) { return connection->sendMessage(m) == platform::devservices::kHostgateE_Success; };
    Value request;
    if (connection->receiveMessage(&request) != 0 || !request.isDictionary()) {
        logger().error("handle_connection: Could not receive request from host.");
        connection->disconnect();
        return;
    }
    for (;;) {
        handle_command(c, request);
        request = Value();
        if (connection->receiveMessage(&request) != 0 || !request.isDictionary()) break;
    }
    connection->disconnect();
}

}  // namespace sys
