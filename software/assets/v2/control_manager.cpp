#include "software/assets/v2/control_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "platform/archivecopier/sz_extractor_object.h"
#include "platform/ipc/error_event.h"
#include "platform/paths/paths.h"
#include "platform/sandbox/sandbox.h"
#include "software/assets/request_dispatch.h"
#include "software/assets/request_handlers.h"
#include "software/assets/metadata_policy.h"
#include "software/assets/settings.h"
#include "software/assets/v2/asset_query.h"

namespace software {
namespace {

namespace fs = std::filesystem;
using Conn = std::shared_ptr<platform::ipc::Connection>;

constexpr const char *kConfigEntitlement = "com.ovrin.private.assets.change-daemon-config";

const std::string *stringAt(const Value &m, const char *key) {
    const Value *v = m.get(key);
    return v ? v->asString() : nullptr;
}

void reply(const Conn &c, const Value &m, int64_t result, Value::Dictionary more = {}) {
    Value r = platform::ipc::createReply(m);
    if (r.isNull() || !c) return;
    r.set("Result", result);
    for (auto &[k, v] : more) r.set(k, std::move(v));
    c->send(r);
}

bool hasConfigEntitlement(const platform::ipc::Connection &c) { return _checkBooleanEntitlement(c, kConfigEntitlement) == 0; }

// The installed asset's folder (a device path), or empty.
std::string assetDirectory(const Value &m) {
    const std::string *type = stringAt(m, "AssetType");
    const std::string *id = stringAt(m, "AssetId");
    if (!type || !id || !ControlManager::isAssetIdentifier(*id)) return {};
    const std::string dir = ControlManager::typeDirectory(*type);
    return dir.empty() ? dir : dir + "/" + *id + ".asset";
}

}  // namespace

std::shared_ptr<ControlManager> ControlManager::initWithDownloadManager(std::shared_ptr<DownloadManager> manager) {
    std::shared_ptr<ControlManager> c(new ControlManager);
    c->_downloadManager = manager;
    c->_metaDataQueue = platform::dispatch::Queue::createSerial("com.ovrin.FetchAsset.daemon.metaData");
    c->_assetQueue = platform::dispatch::Queue::createSerial("com.ovrin.FetchAsset.daemon.asset");
    c->cleanUpStagingDir();
    return c;
}

bool ControlManager::isAssetIdentifier(const std::string &id) {
    return id.size() == 40 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string ControlManager::typeDirectory(const std::string &assetType) {
    static constexpr std::string_view kPrefix = "com.ovrin.FetchAsset.";
    if (assetType.size() <= kPrefix.size() || assetType.compare(0, kPrefix.size(), kPrefix) != 0 ||
        assetType.find('/') != std::string::npos || assetType.find("..") != std::string::npos ||
        assetType.find('\0') != std::string::npos)
        return {};
    std::string n = assetType;
    std::replace(n.begin(), n.end(), '.', '_');
    return std::string(kFetchAssetV2Path) + "/" + n;
}

// A staged download of an earlier process may still be filled by the
// background transfer service: what is named like a task stays until the
// download manager knows which tasks it adopted.
void ControlManager::cleanUpStagingDir() { cleanUpStagingDirKeeping(nullptr); }

void ControlManager::cleanUpStagingDirKeeping(const std::set<std::string> *descriptors) {
    const std::string staging = platform::paths::resolve(kFetchAssetStagingPath);
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(staging, ec)) {
        const std::string name = entry.path().filename().string();
        if (descriptors ? descriptors->count(name) != 0 : isTaskDescriptor(name)) continue;
        std::error_code removal;
        fs::remove_all(entry.path(), removal);
        if (removal) FALOG(kASLogError, "unable to remove %@ from staging: %@", entry.path().string(), removal.message());
    }
}

bool ControlManager::isTaskDescriptor(const std::string &name) {
    const size_t dot = name.find('.');
    if (dot == std::string::npos) return false;
    const std::string rest = name.substr(dot + 1);
    return !typeDirectory(denormalizeAssetType(name.substr(0, dot))).empty() && (rest == "xml" || isAssetIdentifier(rest));
}

void ControlManager::handleClientConnectionOn(const Conn &connection,
                                              const std::shared_ptr<platform::dispatch::Queue> &queue) {
    std::weak_ptr<platform::ipc::Connection> weak = connection;
    std::weak_ptr<ControlManager> self = shared_from_this();
    if (queue) connection->setTargetQueue(queue);
    connection->setEventHandler([weak, self](const Value &message) {
        auto peer = weak.lock();
        auto manager = self.lock();
        if (!peer || !manager) return;
        if (platform::ipc::isErrorEvent(message)) {
            if (message == platform::ipc::kErrorTerminationImminent) FALOG(kASLogNotice, "Termination imminent");
            else if (message == platform::ipc::kErrorConnectionInterrupted) FALOG(kASLogNotice, "Connection interuppted");
            else if (!(message == platform::ipc::kErrorConnectionInvalid)) FALOG(kASLogNotice, "Unknown Error");
            peer->cancel();
            return;
        }
        if (!message.isDictionary()) return FALOG(kASLogError, "Unexpected nbx object %@", message);
        manager->dispatch(peer, message);
    });
    connection->activate();
}

bool ControlManager::checkEntitlementAndRespondIfErrorUsingForWith(const Conn &connection, const Value &message,
                                                                   const std::string *assetType, uint64_t command) {
    if (!assetType || _FetchAssetTypeIsWhitelisted(*assetType)) return false;
    if (checkConnectionAccessToAssetType(*connection, *assetType, false) == 0) return false;
    FALOG(kASLogError, "failed entitlement check for: %@", *assetType);
    static constexpr int64_t kCodes[] = {5, 12, 12, 3, 6, 5};
    reply(connection, message, command >= 1 && command <= 6 ? kCodes[command - 1] : 3);
    return true;
}

void ControlManager::dispatch(const Conn &c, const Value &m) {
    const Value *action = m.get("messageAction");
    const uint64_t command = action && action->asUInt() ? *action->asUInt() : 0;
    if (checkEntitlementAndRespondIfErrorUsingForWith(c, m, stringAt(m, "AssetType"), command)) return;
    auto self = shared_from_this();
    switch (command) {
        case 1:
            _metaDataQueue->async([c, m] { returnXml(c, m); });
            return;
        case 2: {
            const std::string *type = stringAt(m, "AssetType");
            auto manager = downloadManager();
            if (!type || !manager) return reply(c, m, !type ? 3 : 5);
            manager->registerXmlDownloadJobUsingWithOnCompletion(*type, c, m, [](int64_t result) {
                FALOG(kASLogDebug, "Completion handler for xml download job: %@", Value(result));
            });
            return;
        }
        case 3: {
            const std::string *name = stringAt(m, "clientName");
            const std::string client = name ? *name : std::string("(unknown)");
            _assetQueue->async([self, c, m, client] { self->checkAndInitiateDownloadForUsing(m, client, c); });
            return;
        }
        case 4:
            return listDownloads(m, c);
        case 5:
            _assetQueue->async([self, c, m] { self->removeAssetDirUsing(m, c); });
            return;
        case 6:
            return cancelDownloadUsing(m, c);
        case 7: {
            const std::string *type = stringAt(m, "AssetType");
            const std::string dir = type ? typeDirectory(*type) : std::string();
            const std::string token =
                dir.empty() ? std::string()
                            : platform::sandbox::issueFileReadExtension("com.ovrin.assets.read", platform::paths::resolve(dir));
            // No token still gets an answer: the client waits for one.
            if (token.empty()) {
                FALOG(kASLogError, "Cannot create extension");
                return reply(c, m, 3);
            }
            FALOG(kASLogNotice, "extension set");
            return reply(c, m, 0, {{"sandboxExtensionKey", Value(token)}});
        }
        case 8:
            return getStateOfAssetIncoming(m, c);
        case 9:
            FALOG(kASLogNotice, "Setting mirelle url");
            return setPreferenceValueAndPreferenceUsingAnd("MirelleUrlOverride", m.get("mirelleUrl"), c, m);
        case 10:
            FALOG(kASLogNotice, "Setting mirelle audience");
            return setPreferenceValueAndPreferenceUsingAnd("FetchAssetAssetAudience", m.get("mirelleAudience"), c, m);
        case 12:
            // Writes files: only for a client that may change the daemon.
            if (!hasConfigEntitlement(*c)) return reply(c, m, 3);
            FALOG(kASLogNotice, "Doing coverage dump now");
            FALOG(kASLogNotice, "WEAK SYMBOL CALLED");
            return reply(c, m, 0);
        case 13: {
            FALOG(kASLogNotice, "Setting server url override");
            if (!hasConfigEntitlement(*c)) return reply(c, m, 3);
            const std::string *text = stringAt(m, "serverOverrideUrl");
            std::optional<URL> url = text ? URL::fromString(*text) : std::nullopt;
            if (text && !url) return reply(c, m, 3);
            const std::string *type = stringAt(m, "AssetType");
            FALOG(kASLogNotice, "the asset type is %@ and the url is %@", type ? *type : std::string("(none)"),
                  text ? *text : std::string("(none)"));
            FetchAssetServerURL(url, type, false);
            return reply(c, m, 0);
        }
        default:
            FALOG(kASLogNotice, "Unknown Command");
            return reply(c, m, 4);
    }
}

std::optional<URL> ControlManager::assetURLForRequest(const std::string &assetType, const std::string *base,
                                                     const std::string *relative) {
    std::optional<URL> server = ASAssetMetadataUpdatePolicy::policy()->serverURLForAssetType(&assetType);
    if (!server) return std::nullopt;
    std::optional<URL> root = base ? URL::fromString(*base) : server;
    if (!base) FALOG(kASLogNotice, "The base url is empty in the request, using default: %@", *server);
    if (!root) return std::nullopt;
    std::string text = root->absoluteString();
    if (relative && !relative->empty()) {
        std::string lower = *relative;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
        if (relative->front() == '/' || lower.find("..") != std::string::npos || lower.find("%2e") != std::string::npos ||
            lower.find("://") != std::string::npos || lower.find_first_of("?#\\") != std::string::npos)
            return std::nullopt;
        if (text.back() != '/') text += '/';
        text += *relative;
    }
    std::optional<URL> url = URL::fromString(text);
    if (!url) return std::nullopt;
    const bool schemeAllowed =
        url->scheme() == "https" || (url->scheme() == "http" && ASSettings::current().allowInsecureHTTP);
    std::string prefix = server->path();
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    const std::string path = url->path().back() == '/' ? url->path() : url->path() + "/";
    if (!schemeAllowed || url->scheme() != server->scheme() || url->host() != server->host() ||
        url->port() != server->port() || path.compare(0, prefix.size(), prefix) != 0 ||
        url->path().find("/../") != std::string::npos)
        return std::nullopt;
    return url;
}

bool ControlManager::rangeForRequest(const Value &m, std::optional<std::pair<int64_t, int64_t>> *range) {
    const std::string *start = stringAt(m, "startingRange");
    const std::string *length = stringAt(m, "lengthOfRange");
    range->reset();
    if (!start || !length) return true;
    auto number = [](const std::string &text) -> std::optional<int64_t> {
        if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), ::isdigit)) return std::nullopt;
        return std::stoll(text);
    };
    const auto first = number(*start), count = number(*length);
    if (!first || !count || *count < 1) return false;
    *range = std::pair(*first, *count);
    return true;
}

void ControlManager::checkAndInitiateDownloadForUsing(const Value &m, const std::string &client, const Conn &c) {
    const std::string *type = stringAt(m, "AssetType");
    const std::string *id = stringAt(m, "AssetId");
    if (!type || !id || !isAssetIdentifier(*id) || typeDirectory(*type).empty()) return reply(c, m, 3);
    const Value *intervalValue = m.get("notificationInterval");
    const uint64_t interval = intervalValue ? intervalValue->uintValue(0) : 0;
    std::optional<std::pair<int64_t, int64_t>> range;
    if (!rangeForRequest(m, &range)) return reply(c, m, 3);

    const Value *lengthValue = m.get("szExtractorLength");
    const bool wantsExtractor = lengthValue && lengthValue->realValue(0) != 0;
    std::optional<Bytes> archive;
    const std::string descriptor = joinWithDot(normalizeAssetType(*type), *id);
    if (wantsExtractor) {
        const Value *data = m.get("szExtractor");
        FALOG(kASLogDebug, "data len client %zu", data && data->asData() ? data->asData()->size() : size_t(0));
        FALOG(kASLogDebug, "extractor exists attempting to create");
        auto theirs = data && data->asData()
                          ? platform::archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<
                                platform::archivecopier::QFSZExtractor>(*data->asData())
                          : nullptr;
        if (!theirs) {
            FALOG(kASLogError, "Failed to create extractor");
            return reply(c, m, 11);
        }
        // Where it unpacks and what it checks are the daemon's: the staging
        // folder, and the digest of the stored catalog's entry.
        std::optional<Value> stored =
            _ASReadPropertyListAtURL(URL::fileURLWithPath(platform::paths::resolve(catalogPathForAssetType(*type))));
        std::optional<AssetMap> offered = catalogAssetsById(*type, stored ? &*stored : nullptr);
        auto entry = offered ? offered->find(*id) : AssetMap::iterator();
        if (!offered || entry == offered->end()) {
            FALOG(kASLogError, "%@ is not in the stored catalog of %@", *id, *type);
            return reply(c, m, 3);
        }
        platform::archivecopier::SZExtractor::Options options;
        const Value *measurement = entry->second.get("_Measurement");
        std::string hex;
        if (measurement && measurement->asData()) {
            static const char *digits = "0123456789abcdef";
            for (uint8_t b : *measurement->asData()) hex += {digits[b >> 4], digits[b & 15]};
        } else if (measurement && measurement->asString()) {
            hex = *measurement->asString();
        }
        if (!hex.empty()) {
            options.hashType = platform::archivecopier::SZExtractor::HashType::kSHA1;
            options.expectedHashes = {hex};
            const Value *size = entry->second.get("_DownloadSize");
            // One digest over the whole archive.
            options.hashedChunkSize = size && size->intValue(0) > 0 ? size->intValue() : (int64_t(1) << 62);
        }
        auto ours = std::make_shared<platform::archivecopier::QFSZExtractor>(stagingURLForComponent(descriptor), options);
        archive = platform::archive::QFKeyedArchiver::archivedDataWithRootObject(ours);
        if (!archive) return reply(c, m, 11);
    }
    if (auto local = getLocalUrlFromTypeAndId(*type, *id);
        local && ::access(platform::paths::resolve(*local).c_str(), F_OK) == 0)
        return reply(c, m, 10);
    const std::string *relative = stringAt(m, "RelativeUrlKey");
    const std::string *base = stringAt(m, "BaseUrlKey");
    FALOG(kASLogNotice, "%@ issued download asset command: %@, %@, %@, %@", client, *type, *id,
          base ? *base : std::string("(none)"), relative ? *relative : std::string("(none)"));
    std::optional<URL> url = assetURLForRequest(*type, base, relative);
    if (!url) {
        FALOG(kASLogError, "Refused the asset URL of %@", descriptor);
        return reply(c, m, 3);
    }
    auto manager = downloadManager();
    if (!manager) return reply(c, m, 8);
    manager->registerAssetDownloadJob(*type, *id, *url, range, std::move(archive), c, m, interval, [](int64_t result) {
        FALOG(kASLogDebug, "Completion handler for asset download job: %@", Value(result));
    });
}

void ControlManager::listDownloads(const Value &m, const Conn &c) {
    FALOG(kASLogNotice, "Query for existing QFURL tasks");
    const Value *cancel = m.get("NSUrlState");
    const bool cancelAll = cancel && cancel->boolValue();
    // Ending every client's downloads is for a client that may change the daemon.
    if (cancelAll && !hasConfigEntitlement(*c)) return reply(c, m, 3);
    auto manager = downloadManager();
    const auto tasks = manager ? manager->getCurrentInflightDownloads() : std::vector<platform::urlload::BackgroundTaskInfo>{};
    FALOG(kASLogNotice, "the number of tasks is %lu", (unsigned long)tasks.size());
    for (const auto &task : tasks) {
        FALOG(kASLogNotice, "The task descriptor is: %@, %ld", task.taskDescription, long(task.state));
        if (cancelAll) manager->cancelTask(task.taskIdentifier);
    }
    reply(c, m, 0);
}

void ControlManager::cancelDownloadUsing(const Value &m, const Conn &c) {
    const std::string *type = stringAt(m, "AssetType");
    const std::string *id = stringAt(m, "AssetId");
    if (!type || !id || !isAssetIdentifier(*id) || typeDirectory(*type).empty()) return reply(c, m, 3);
    auto manager = downloadManager();
    const std::string descriptor = joinWithDot(normalizeAssetType(*type), *id);
    if (!manager || !manager->isDownloading(descriptor)) return reply(c, m, 3);
    for (const auto &task : manager->getCurrentInflightDownloads()) {
        if (task.taskDescription != descriptor || task.state == platform::urlload::URLSessionTask::State::Completed)
            continue;
        manager->cancelTask(task.taskIdentifier);
        return reply(c, m, 0);
    }
    reply(c, m, 4);
}

void ControlManager::writeDictionaryToFileToWith(Value catalog, const std::string &destination,
                                                 const std::string &descriptor) {
    std::weak_ptr<DownloadManager> weak = _downloadManager;
    _metaDataQueue->async([catalog = std::move(catalog), destination, descriptor, weak] {
        const std::string path = platform::paths::resolve(destination);
        int64_t result = 0;
        std::error_code ec;
        if (fs::exists(fs::symlink_status(path, ec))) {
            if (!fs::remove(path, ec) || ec) {
                FALOG(kASLogError, "Could not remove file: %@", path);
                result = 5;
            } else {
                FALOG(kASLogDebug, "Removed existing file");
            }
        }
        // A catalog that is not on disk is not reported as stored.
        if (result == 0 && _ASWritePropertyListToURL(catalog, URL::fileURLWithPath(path), false) != 0) {
            FALOG(kASLogError, "Failed to write xml");
            result = 5;
        }
        if (auto manager = weak.lock()) manager->taskFinishedUpdateStateWith(descriptor, result);
    });
}

void ControlManager::moveFileIntoRepoForTypeForAssetCleanUpWith(const std::string &item, const std::string &normalized,
                                                                const std::string &assetId, const std::string &cleanUp,
                                                                const std::string &descriptor) {
    std::weak_ptr<DownloadManager> weak = _downloadManager;
    _assetQueue->async([item, normalized, assetId, cleanUp, descriptor, weak] {
        const std::string source = platform::paths::resolve(item);
        int64_t result = 7;
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(source, ec))) {
            FALOG(kASLogError, "Completed download did not result in a directory, skipping");
            fs::remove_all(platform::paths::resolve(cleanUp), ec);
        } else if (auto dir = ASDirectoryURLCreatingPath(platform::paths::resolve(std::string(kFetchAssetV2Path) + "/" + normalized))) {
            result = ASMoveItemReplacing(source, *dir + "/" + assetBundleName(assetId), false,
                                         platform::paths::resolve(cleanUp));
        }
        if (auto manager = weak.lock()) manager->taskFinishedUpdateStateWith(descriptor, result);
    });
}

void ControlManager::removeAssetDirUsing(const Value &m, const Conn &c) {
    const std::string dir = assetDirectory(m);
    if (dir.empty()) return reply(c, m, 3);
    const std::string path = platform::paths::resolve(dir);
    FALOG(kASLogNotice, "Attempting to purge: %@", path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        FALOG(kASLogNotice, "Purge attempt for : %@ , %@ will not work asset doesnt exist", *stringAt(m, "AssetType"),
              *stringAt(m, "AssetId"));
        return reply(c, m, 3);
    }
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) {
        FALOG(kASLogError, "Couldnt purge asset: %@ , %@", path, ec.message());
        return reply(c, m, 4);
    }
    FALOG(kASLogNotice, "Successfully purged: %@", path);
    reply(c, m, 0);
}

void ControlManager::getStateOfAssetIncoming(const Value &m, const Conn &c) {
    const std::string dir = assetDirectory(m);
    if (dir.empty()) return reply(c, m, 3);
    const std::string path = platform::paths::resolve(dir);
    int64_t state = 1;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        FALOG(kASLogNotice, "Asset dir: %@ does not exist", path);
        auto manager = downloadManager();
        if (manager && manager->isDownloading(joinWithDot(normalizeAssetType(*stringAt(m, "AssetType")),
                                                          *stringAt(m, "AssetId"))))
            state = 4;
    } else if (S_ISDIR(st.st_mode)) {
        FALOG(kASLogNotice, "Asset dir: %@ exists isDirectory:%d", path, 1);
        state = 2;
    } else {
        FALOG(kASLogNotice, "Asset dir: %@ exists and is not directory, deleting", path);
        std::error_code ec;
        fs::remove(path, ec);
    }
    reply(c, m, 0, {{"StateResult", Value(state)}});
}

void ControlManager::setPreferenceValueAndPreferenceUsingAnd(const std::string &key, const Value *value,
                                                             const Conn &c, const Value &m) {
    if (!hasConfigEntitlement(*c)) return reply(c, m, 3);
    const bool ok = _ASSetPreferenceValue(key, value && value->isString() ? *value : Value());
    reply(c, m, ok ? 0 : 4);
}

}  // namespace software
