#include "software/assets/v2/control_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "platform/ipc/error_event.h"
#include "platform/paths/paths.h"
#include "platform/sandbox/sandbox.h"
#include "software/assets/request_dispatch.h"
#include "software/assets/request_handlers.h"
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

void ControlManager::cleanUpStagingDir() {
    const std::string staging = platform::paths::resolve(kFetchAssetStagingPath);
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(staging, ec)) {
        std::error_code removal;
        fs::remove_all(entry.path(), removal);
        if (removal) FALOG(kASLogError, "unable to remove %@ from staging: %@", entry.path().string(), removal.message());
    }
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
        case 5:
            _assetQueue->async([self, c, m] { self->removeAssetDirUsing(m, c); });
            return;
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
