#include "platform/appregistry/app_registry.h"

#include "platform/appregistry/bundle_folder.h"
#include "platform/appregistry/registry_connection.h"
#include "platform/appregistry/plugin_registry.h"
#include "platform/appregistry/workspace.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <system_error>
#include <tuple>

#include "platform/ipc/error_event.h"
#include "platform/ipc/reply.h"
#include "platform/ipc/service_core.h"
#include "platform/log/log.h"
#include "platform/notify/distributed.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/prefs/duration.h"
#include "platform/value/plist.h"
#include "platform/value/plist_read.h"

namespace platform::appregistry {
namespace {

using namespace std::chrono_literals;
constexpr auto kRequestTimeout = 10s;

const log::Handle &logger() {
    static const log::Handle *h = new log::Handle("com.ovrin.corvel-appregistryd", "apps");
    return *h;
}

Value request(const char *type) {
    Value m = Value::dictionary();
    m.set("requestType", type);
    return m;
}

const std::string *stringEntry(const Value &m, const char *key) {
    const Value *v = m.get(key);
    return v ? v->asString() : nullptr;
}

std::vector<std::string> strings(const Value *v) {
    std::vector<std::string> out;
    if (v && v->asArray())
        for (const Value &e : *v->asArray())
            if (e.asString()) out.push_back(*e.asString());
    return out;
}
Value array(const std::vector<std::string> &list) {
    Value::Array a;
    for (const auto &s : list) a.emplace_back(s);
    return Value(std::move(a));
}

Value ask(const Value &message, Error *error) {
    Value reply = requestRegistry(message, kRequestTimeout);
    if (!reply.isDictionary() || ipc::isErrorEvent(reply)) {
        setError(error, Error::make(kErrorDomain, kErrorUnavailable,
                                    "the app registry did not answer: " + ipc::errorDescription(reply)));
        return {};
    }
    return reply;
}

bool askResult(const Value &message, Error *error) {
    Value reply = ask(message, error);
    if (!reply.isDictionary()) return false;
    const Value *result = reply.get("result");
    if (result && result->boolValue()) return true;
    const std::string *reason = stringEntry(reply, "reason");
    setError(error, Error::make(kErrorDomain, kErrorRefused, "the app registry refused: " + (reason ? *reason : "")));
    return false;
}

std::string canonical(const std::string &path) {
    std::error_code ec;
    auto c = std::filesystem::weakly_canonical(path, ec);
    return ec ? path : c.string();
}

std::optional<ApplicationRecord> applicationEntry(const Value &reply) {
    const Value *app = reply.isDictionary() ? reply.get("application") : nullptr;
    return app ? applicationRecordFromValue(*app) : std::nullopt;
}

std::vector<ApplicationRecord> records(const Value *list) {
    std::vector<ApplicationRecord> out;
    if (list && list->asArray())
        for (const Value &v : *list->asArray())
            if (auto r = applicationRecordFromValue(v)) out.push_back(std::move(*r));
    return out;
}

}  // namespace

std::vector<ApplicationRecord> pluginsOfApplication(const std::string &bundleID, Error *error) {
    std::vector<ApplicationRecord> out;
    for (auto &record : installedApplications(error))
        if (record.isExtension() && record.containingAppIdentifier == bundleID) out.push_back(std::move(record));
    return out;
}

Value applicationRecordToValue(const ApplicationRecord &r) {
    Value v = Value::dictionary();
    v.set("bundleID", r.bundleID);
    v.set("displayName", r.displayName);
    v.set("supportedAccessoryProtocols", array(r.supportedAccessoryProtocols));
    v.set("backgroundModes", array(r.backgroundModes));
    v.set("kind", r.kind);
    v.set("companionAppIdentifier", r.companionAppIdentifier);
    v.set("containingAppIdentifier", r.containingAppIdentifier);
    v.set("wristKitVersion", r.wristKitVersion);
    v.set("dataContainer", r.dataContainer);
    v.set("groupContainers", array(r.groupContainers));
    v.set("executable", r.executable);
    v.set("diskUsage", r.diskUsage);
    v.set("bundleFolder", r.bundleFolder);
    v.set("bundleType", r.bundleType);
    v.set("sequenceNumber", r.sequenceNumber);
    v.set("vendorName", r.vendorName);
    v.set("itemName", r.itemName);
    v.set("isRestricted", r.isRestricted);
    v.set("isRemovedSystemApp", r.isRemovedSystemApp);
    v.set("isValid", r.isValid);
    v.set("tags", array(r.tags));
    if (r.isPlaceholder) v.set("isPlaceholder", true);
    if (!r.urlSchemes.empty()) v.set("urlSchemes", array(r.urlSchemes));
    if (!r.teamIdentifier.empty()) v.set("teamIdentifier", r.teamIdentifier);
    if (!r.sdkVersion.empty()) v.set("sdkVersion", r.sdkVersion);
    return v;
}

std::optional<ApplicationRecord> applicationRecordFromValue(const Value &v) {
    const std::string *id = stringEntry(v, "bundleID");
    if (!id || id->empty()) return std::nullopt;
    ApplicationRecord r;
    r.bundleID = *id;
    if (const std::string *name = stringEntry(v, "displayName")) r.displayName = *name;
    r.supportedAccessoryProtocols = strings(v.get("supportedAccessoryProtocols"));
    r.backgroundModes = strings(v.get("backgroundModes"));
    if (v.get("kind")) {
        const std::string *kind = stringEntry(v, "kind");
        if (!kind || (*kind != kKindApplication && *kind != kKindExtension)) return std::nullopt;
        r.kind = *kind;
    }
    if (const std::string *s = stringEntry(v, "companionAppIdentifier")) r.companionAppIdentifier = *s;
    if (const std::string *s = stringEntry(v, "containingAppIdentifier")) r.containingAppIdentifier = *s;
    if (const Value *k = v.get("wristKitVersion")) r.wristKitVersion = k->intValue();
    if (const std::string *s = stringEntry(v, "dataContainer")) r.dataContainer = *s;
    r.groupContainers = strings(v.get("groupContainers"));
    if (const std::string *s = stringEntry(v, "executable")) r.executable = *s;
    if (const Value *d = v.get("diskUsage")) r.diskUsage = d->intValue();
    if (const std::string *s = stringEntry(v, "bundleFolder")) r.bundleFolder = *s;
    if (const std::string *s = stringEntry(v, "bundleType"); s && !s->empty()) r.bundleType = *s;
    if (const Value *n = v.get("sequenceNumber")) r.sequenceNumber = n->uintValue();
    if (const std::string *s = stringEntry(v, "vendorName")) r.vendorName = *s;
    if (const std::string *s = stringEntry(v, "itemName")) r.itemName = *s;
    if (const Value *b = v.get("isRestricted")) r.isRestricted = b->boolValue();
    if (const Value *b = v.get("isRemovedSystemApp")) r.isRemovedSystemApp = b->boolValue();
    if (const Value *b = v.get("isValid")) r.isValid = b->boolValue();
    r.tags = strings(v.get("tags"));
    if (const Value *b = v.get("isPlaceholder")) r.isPlaceholder = b->boolValue();
    for (std::string scheme : strings(v.get("urlSchemes"))) {
        std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
        r.urlSchemes.push_back(std::move(scheme));
    }
    if (const std::string *s = stringEntry(v, "teamIdentifier")) r.teamIdentifier = *s;
    if (const std::string *s = stringEntry(v, "sdkVersion")) r.sdkVersion = *s;
    return r;
}

bool ApplicationRecord::operator==(const ApplicationRecord &o) const {
    auto fields = [](const ApplicationRecord &r) {
        return std::tie(r.bundleID, r.displayName, r.supportedAccessoryProtocols, r.backgroundModes, r.kind,
                        r.companionAppIdentifier, r.containingAppIdentifier, r.wristKitVersion, r.dataContainer,
                        r.groupContainers, r.executable, r.diskUsage, r.bundleFolder, r.bundleType, r.vendorName,
                        r.itemName, r.isRestricted, r.isRemovedSystemApp, r.isValid, r.tags, r.isPlaceholder,
                        r.urlSchemes, r.teamIdentifier, r.sdkVersion);
    };
    return fields(*this) == fields(o);
}

std::string ApplicationRecord::description() const {
    return "<ApplicationRecord " + bundleID + " (" + kind + "), companion: " + companionAppIdentifier + ">";
}

std::optional<ApplicationRecord> applicationForBundleID(const std::string &bundleID, Error *error) {
    Value m = request("lookUp");
    m.set("bundleID", bundleID);
    return applicationEntry(ask(m, error));
}

std::vector<ApplicationRecord> enumerateBundlesOfType(int64_t type, Error *error) {
    if (type != kBundleTypeInstalled) return {};
    auto all = installedApplications(error);
    std::sort(all.begin(), all.end(), [](const auto &a, const auto &b) { return a.bundleID < b.bundleID; });
    return all;
}

namespace {
std::optional<ApplicationRecord> byCompanion(const std::string &companion, const char *kind, Error *error) {
    if (companion.empty()) return std::nullopt;
    Value m = request("companion");
    m.set("companionAppIdentifier", companion);
    m.set("kind", kind);
    return applicationEntry(ask(m, error));
}
}  // namespace

std::optional<ApplicationRecord> applicationProxyForCompanionIdentifier(const std::string &companion, Error *error) {
    return byCompanion(companion, kKindApplication, error);
}

std::optional<ApplicationRecord> extensionForCompanionIdentifier(const std::string &companion, Error *error) {
    return byCompanion(companion, kKindExtension, error);
}

std::optional<ApplicationRecord> applicationForURLScheme(const std::string &scheme, Error *error) {
    if (scheme.empty()) return std::nullopt;
    Value m = request("scheme");
    m.set("scheme", scheme);
    return applicationEntry(ask(m, error));
}

std::vector<std::string> urlSchemesOfInfoDictionary(const Value &info) {
    std::vector<std::string> out;
    auto add = [&](const Value *list) {
        for (std::string scheme : strings(list)) {
            std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
            if (!scheme.empty() && std::find(out.begin(), out.end(), scheme) == out.end()) out.push_back(std::move(scheme));
        }
    };
    if (!info.isDictionary()) return out;
    if (const Value *types = info.get("CFBundleURLTypes"); types && types->asArray())
        for (const Value &type : *types->asArray())
            if (type.isDictionary()) add(type.get("CFBundleURLSchemes"));
    add(info.get("CFBundleURLSchemes"));
    return out;
}

std::optional<ApplicationRecord> recordForExecutable(const std::string &executable, Error *error) {
    if (executable.empty()) return std::nullopt;
    Value m = request("executable");
    m.set("executable", executable);
    return applicationEntry(ask(m, error));
}

namespace {
// The last list read, with the knowledge asked just before it: every change
// raises the sequence number and a rebuild makes a new UUID, so while the
// knowledge stands the list does.
struct ListCache {
    std::mutex mutex;
    std::optional<KnowledgeState> knowledge;
    std::string runtimeDir;
    std::vector<ApplicationRecord> records;
};
ListCache &listCache() {
    static auto *cache = new ListCache();
    return *cache;
}
}  // namespace

std::vector<ApplicationRecord> installedApplications(Error *error) {
    auto knowledge = knowledgeState(error);
    if (!knowledge) return {};
    const std::string folder = paths::runtimeDir();
    ListCache &cache = listCache();
    {
        std::lock_guard lock(cache.mutex);
        if (cache.knowledge == knowledge && cache.runtimeDir == folder) return cache.records;
    }
    Value reply = ask(request("list"), error);
    if (!reply.isDictionary()) return {};
    auto list = records(reply.get("applications"));
    std::lock_guard lock(cache.mutex);
    cache.knowledge = knowledge;
    cache.runtimeDir = folder;
    cache.records = list;
    return list;
}

std::vector<std::string> applicationsDeclaringProtocol(const std::string &protocol, Error *error) {
    Value m = request("declaring");
    m.set("protocol", protocol);
    Value reply = ask(m, error);
    return strings(reply.isDictionary() ? reply.get("bundleIDs") : nullptr);
}

bool installApplication(const ApplicationRecord &record, Error *error) {
    Value m = request("install");
    m.set("application", applicationRecordToValue(record));
    return askResult(m, error);
}

bool uninstallApplication(const std::string &bundleID, Error *error) {
    Value m = request("uninstall");
    m.set("bundleID", bundleID);
    return askResult(m, error);
}

bool setApplicationState(const std::string &bundleID, const ApplicationStateChange &change, Error *error) {
    Value m = request("setState");
    m.set("bundleID", bundleID);
    if (change.isRestricted) m.set("restricted", *change.isRestricted);
    if (change.isRemovedSystemApp) m.set("removedSystemApp", *change.isRemovedSystemApp);
    if (change.isValid) m.set("valid", *change.isValid);
    return askResult(m, error);
}

bool rebuildRegistry(Error *error) { return askResult(request("rebuild"), error); }

std::optional<KnowledgeState> knowledgeState(Error *error) {
    Value reply = ask(request("knowledge"), error);
    if (!reply.isDictionary()) return std::nullopt;
    const std::string *uuid = stringEntry(reply, "knowledgeUUID");
    auto parsed = uuid ? Value::Uuid::fromString(*uuid) : std::nullopt;
    if (!parsed) {
        setError(error, Error::make(kErrorDomain, kErrorUnavailable, "the app registry gave no knowledge"));
        return std::nullopt;
    }
    KnowledgeState k;
    k.uuid = *parsed;
    if (const Value *n = reply.get("sequenceNumber")) k.sequenceNumber = n->uintValue();
    return k;
}

// --- WorkspaceObserver ---

std::shared_ptr<WorkspaceObserver> WorkspaceObserver::create(Handler handler, EventHandler events) {
    auto observer = std::make_shared<WorkspaceObserver>(Private{}, std::move(handler));
    observer->events_ = std::move(events);
    auto connection = ipc::Connection::createForService(kServiceName, nullptr);
    if (!connection) return nullptr;
    std::weak_ptr<WorkspaceObserver> weak = observer;
    connection->setEventHandler([weak](const Value &event) {
        auto self = weak.lock();
        if (!self) return;
        if (ipc::isErrorEvent(event)) {
            // A registry that comes back has forgotten the watch.
            if (event == ipc::kErrorConnectionInterrupted) self->watchAgain(kWatchAttempts);
            return;
        }
        Handler handler;
        EventHandler events;
        {
            std::lock_guard lock(self->mutex_);
            handler = self->handler_;
            events = self->events_;
        }
        if (events) events(event);
        if (!handler) return;
        if (const Value *l = event.get("applicationsDidInstall")) handler(Event::DidInstall, records(l));
        if (const Value *l = event.get("applicationsDidUninstall")) handler(Event::DidUninstall, records(l));
        if (const Value *l = event.get("applicationStateDidChange")) handler(Event::StateDidChange, records(l));
    });
    connection->activate();
    Value reply = connection->sendWithReplySync(request("watch"), kRequestTimeout);
    if (!reply.isDictionary() || ipc::isErrorEvent(reply)) {
        connection->cancel();
        return nullptr;
    }
    observer->connection_ = std::move(connection);
    return observer;
}

WorkspaceObserver::WorkspaceObserver(Private, Handler handler) : handler_(std::move(handler)) {}

// Asked again a second apart (or the settings' WatchRetryDelay) while the
// registry is not back (a registry the launcher holds the socket of answers
// the first).
void WorkspaceObserver::watchAgain(int attempts) {
    std::shared_ptr<ipc::Connection> connection;
    {
        std::lock_guard lock(mutex_);
        if (!handler_ && !events_) return;
        connection = connection_;
    }
    if (!connection || attempts <= 0) return;
    std::weak_ptr<WorkspaceObserver> weak = weak_from_this();
    connection->sendWithReply(request("watch"), dispatch::Queue::global(), [weak, attempts](const Value &reply) {
        if (reply.isDictionary() && !ipc::isErrorEvent(reply)) {
            auto self = weak.lock();
            if (!self) return;
            std::function<void()> watchedAgain;
            {
                std::lock_guard lock(self->mutex_);
                watchedAgain = self->watchedAgain_;
            }
            if (watchedAgain) watchedAgain();
            return;
        }
        const auto delay = prefs::copySecondsValue(kSettingsDomain, kWatchRetryDelayKey, 1, 3600);
        dispatch::Queue::global()->after(delay, [weak, attempts] {
            if (auto self = weak.lock()) self->watchAgain(attempts - 1);
        });
    });
}

WorkspaceObserver::~WorkspaceObserver() { invalidate(); }

void WorkspaceObserver::setWatchedAgainHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    watchedAgain_ = std::move(handler);
}

void WorkspaceObserver::invalidate() {
    std::shared_ptr<ipc::Connection> connection;
    {
        std::lock_guard lock(mutex_);
        handler_ = nullptr;
        events_ = nullptr;
        watchedAgain_ = nullptr;
        connection = std::move(connection_);
    }
    if (connection) connection->cancel();
}

// --- AppRegistryServer ---

std::shared_ptr<AppRegistryServer> AppRegistryServer::createWithListener(std::shared_ptr<ipc::Listener> listener) {
    if (!listener) return nullptr;
    auto server = std::make_shared<AppRegistryServer>(Private{}, std::move(listener));
    // A file from before the knowledge was kept is the list alone.
    std::optional<Value::Uuid> uuid;
    Error error;
    auto stored = plist::readFile(paths::resolve(kRegistryFile), &error);
    server->unreadable_ = !stored && plist::isUnreadableFileError(error);
    if (server->unreadable_) logger().error("Cannot read the registry, which takes no change: %@", error);
    if (stored) {
        if (stored->isArray()) {
            server->apps_ = records(&*stored);
        } else if (stored->isDictionary()) {
            server->apps_ = records(stored->get("applications"));
            const std::string *text = stringEntry(*stored, "knowledgeUUID");
            if (text) uuid = Value::Uuid::fromString(*text);
            if (const Value *n = stored->get("sequenceNumber")) server->knowledge_.sequenceNumber = n->uintValue();
            server->loadPlugIns(*stored);
        }
    }
    bool changed = false;
    if (uuid) {
        server->knowledge_.uuid = *uuid;
    } else {
        // A new app database: it keeps this UUID from now on.
        server->knowledge_.uuid = Value::Uuid::random();
        changed = true;
    }
    // The system's own apps are the bundles in its application folders now
    // (installed there with the system, never through the registry): what
    // their Info.plist says is taken in, the rest the registry knew kept.
    if (!server->unreadable_) {
        std::set<std::string> taken;
        for (ApplicationRecord &made : systemApplicationRecords()) {
            // The first folder's bundle is the app; another of its identifier
            // would replace it at every start.
            if (!taken.insert(made.bundleID).second) continue;
            auto it = std::find_if(server->apps_.begin(), server->apps_.end(),
                                   [&](const ApplicationRecord &a) { return a.bundleID == made.bundleID; });
            // A newer copy installed over the built-in one is the app now.
            if (it != server->apps_.end() && it->bundleType == kBundleTypeUser) continue;
            ApplicationRecord record = it == server->apps_.end() ? made : *it;
            record.bundleFolder = made.bundleFolder;
            record.bundleType = made.bundleType;
            record.displayName = made.displayName;
            record.urlSchemes = made.urlSchemes;
            record.executable = made.executable;
            if (it != server->apps_.end() && record == *it) continue;
            record.sequenceNumber = ++server->knowledge_.sequenceNumber;
            if (it == server->apps_.end())
                server->apps_.push_back(std::move(record));
            else
                *it = std::move(record);
            changed = true;
        }
    }
    if (changed && !server->unreadable_) server->save();
    ipc::acceptPeers(*server->listener_, server, &AppRegistryServer::serve);
    server->listener_->activate();
    return server;
}

AppRegistryServer::AppRegistryServer(Private, std::shared_ptr<ipc::Listener> listener)
    : listener_(std::move(listener)), queue_(listener_->queue()) {}

AppRegistryServer::~AppRegistryServer() { cancel(); }

void AppRegistryServer::cancel() {
    auto work = [this] {
        if (cancelled_) return;
        cancelled_ = true;
        ipc::stopListening(*listener_);
        ipc::endPeers(peers_);
        watchers_.clear();
    };
    ipc::runOnQueue(*queue_, work);
}

void AppRegistryServer::serve(const std::shared_ptr<ipc::Connection> &peer) {
    ipc::admitPeer(peer, cancelled_, peers_, shared_from_this(), &AppRegistryServer::handle, &AppRegistryServer::peerGone);
}

void AppRegistryServer::peerGone(const ipc::Connection *peer) {
    std::erase_if(peers_, [&](const auto &p) { return p.get() == peer; });
    std::erase_if(watchers_, [&](const auto &w) {
        auto c = w.lock();
        return !c || c.get() == peer;
    });
}

bool AppRegistryServer::save() {
    if (unreadable_) {
        logger().error("Not writing over a registry that could not be read");
        return false;
    }
    Value::Array list;
    for (const auto &a : apps_) list.push_back(applicationRecordToValue(a));
    Value stored = Value::dictionary();
    stored.set("knowledgeUUID", knowledge_.uuid.string());
    stored.set("sequenceNumber", knowledge_.sequenceNumber);
    stored.set("applications", Value(std::move(list)));
    savePlugIns(stored);
    const std::string path = paths::resolve(kRegistryFile);
    const std::string folder = path.substr(0, path.rfind('/'));
    Error error;
    if (!paths::makeDirectories(folder) ||
        !plist::writeFileAtomically(path, stored, plist::Format::Binary, &error)) {
        logger().error("Cannot write %s: %@", path, error);
        return false;
    }
    return true;
}

void AppRegistryServer::tell(const char *event, const std::vector<ApplicationRecord> &changed) {
    notify::post(kApplicationsChangedNotification);
    if (std::string_view(event) == "applicationsDidUninstall") {
        Value::Array ids;
        for (const auto &r : changed) ids.push_back(Value(r.bundleID));
        Value info = Value::dictionary();
        info.set("bundleIDs", Value(std::move(ids)));
        notify::DistributedCenter::defaultCenter().post(kApplicationUninstalledNotification, info);
    }
    Value::Array list;
    for (const auto &r : changed) list.push_back(applicationRecordToValue(r));
    Value note = Value::dictionary();
    note.set(event, Value(std::move(list)));
    std::erase_if(watchers_, [&](const std::weak_ptr<ipc::Connection> &w) {
        auto c = w.lock();
        if (!c) return true;
        c->send(note);
        return false;
    });
}

void AppRegistryServer::handle(const std::shared_ptr<ipc::Connection> &peer, const Value &message) {
    if (!message.isDictionary()) return;
    const std::string *type = stringEntry(message, "requestType");
    if (!type) return;
    Value reply = ipc::createReply(message);
    auto answer = [&](bool result, const std::string &reason = {}) {
        ipc::sendResult(*peer, reply, result, reason);
    };

    if (plugInRequest(peer, *type, message, reply)) return;
    if (*type == "install" || *type == "uninstall" || *type == "setState" || *type == "rebuild") {
        if (!peer->hasEntitlement(kInstallEntitlement)) {
            if (peer->mayLogRefusal())
                logger().error("Refusing \"%s\" from %@: missing entitlement '%s'", *type, peer->peer(), kInstallEntitlement);
            return answer(false, std::string("missing entitlement '") + kInstallEntitlement + "'");
        }
        return change(peer, *type, message, reply);
    }
    if (*type == "knowledge") {
        if (reply.isNull()) return;
        reply.set("knowledgeUUID", knowledge_.uuid.string());
        reply.set("sequenceNumber", knowledge_.sequenceNumber);
        peer->send(reply);
        return;
    }
    if (*type == "watch") {
        if (std::none_of(watchers_.begin(), watchers_.end(), [&](const auto &w) { return w.lock() == peer; }))
            watchers_.push_back(peer);
        return answer(true);
    }
    if (reply.isNull()) return;
    if (*type == "lookUp" || *type == "companion" || *type == "executable" || *type == "scheme") {
        lookUp(message, reply);
    } else if (*type == "list") {
        Value::Array list;
        for (const auto &a : apps_) list.push_back(applicationRecordToValue(a));
        reply.set("applications", Value(std::move(list)));
    } else if (*type == "declaring") {
        const std::string *protocol = stringEntry(message, "protocol");
        std::vector<std::string> ids;
        for (const auto &a : apps_)
            if (protocol && std::any_of(a.supportedAccessoryProtocols.begin(), a.supportedAccessoryProtocols.end(),
                                        [&](const std::string &p) { return strcasecmp(p.c_str(), protocol->c_str()) == 0; }))
                ids.push_back(a.bundleID);
        reply.set("bundleIDs", array(ids));
    } else {
        return;
    }
    peer->send(reply);
}

void AppRegistryServer::change(const std::shared_ptr<ipc::Connection> &peer, const std::string &type,
                               const Value &message, Value &reply) {
    auto answer = [&](bool result, const std::string &reason = {}) {
        ipc::sendResult(*peer, reply, result, reason);
    };
    auto find = [&](const std::string &id) {
        return std::find_if(apps_.begin(), apps_.end(), [&](const auto &a) { return a.bundleID == id; });
    };
    // A change the registry cannot write is undone, untold: what callers
    // read stays what a restart reads.
    const std::vector<ApplicationRecord> before = apps_;
    const KnowledgeState knownBefore = knowledge_;
    auto saved = [&](const char *event, const std::vector<ApplicationRecord> &changed) {
        if (!save()) {
            apps_ = before;
            knowledge_ = knownBefore;
            return answer(false, "cannot write the registry");
        }
        tell(event, changed);
        answer(true);
    };

    if (type == "install") {
        const Value *app = message.get("application");
        auto record = app ? applicationRecordFromValue(*app) : std::nullopt;
        if (!record) return answer(false, "no application record");
        if (!holdsOnlyUTF8(applicationRecordToValue(*record)))
            return answer(false, "the application record holds text that is not UTF-8");
        if (!record->bundleFolder.empty() && !resolveBundleFolder(record->bundleFolder))
            return answer(false, "the bundle folder lies outside the application folders");
        record->sequenceNumber = ++knowledge_.sequenceNumber;
        if (auto it = find(record->bundleID); it != apps_.end())
            *it = *record;
        else
            apps_.push_back(*record);
        logger().notice("Installed %s", record->bundleID);
        return saved("applicationsDidInstall", {*record});
    }
    if (type == "rebuild") {
        knowledge_.uuid = Value::Uuid::random();
        ++knowledge_.sequenceNumber;
        for (auto &a : apps_) a.sequenceNumber = knowledge_.sequenceNumber;
        logger().notice("Rebuilt the registry as %s", knowledge_.uuid.string());
        return saved("applicationsDidInstall", apps_);
    }
    const std::string *id = stringEntry(message, "bundleID");
    auto it = id ? find(*id) : apps_.end();
    if (it == apps_.end()) return answer(false, "not installed");
    ++knowledge_.sequenceNumber;
    if (type == "uninstall") {
        // An app's extensions and plug-ins go with it: left behind they would
        // be found for an app that is gone, their bundles removed with it.
        const std::string app = it->bundleID;
        std::vector<ApplicationRecord> gone;
        std::erase_if(apps_, [&](const ApplicationRecord &a) {
            if (a.bundleID != app && !(a.isExtension() && a.containingAppIdentifier == app)) return false;
            gone.push_back(a);
            gone.back().sequenceNumber = knowledge_.sequenceNumber;
            return true;
        });
        const std::vector<PlugInRecord> pluginsBefore = plugins_;
        std::vector<PlugInRecord> gonePlugIns;
        std::erase_if(plugins_, [&](const PlugInRecord &p) {
            if (p.containingIdentifier != app) return false;
            gonePlugIns.push_back(p);
            return true;
        });
        if (!save()) {
            apps_ = before;
            plugins_ = pluginsBefore;
            knowledge_ = knownBefore;
            return answer(false, "cannot write the registry");
        }
        for (const auto &a : gone) logger().notice("Removed %s", a.bundleID);
        if (!gonePlugIns.empty()) tellPlugIns("pluginsWillUninstall", gonePlugIns);
        tell("applicationsDidUninstall", gone);
        return answer(true);
    }
    if (const Value *b = message.get("restricted")) it->isRestricted = b->boolValue();
    if (const Value *b = message.get("removedSystemApp")) it->isRemovedSystemApp = b->boolValue();
    if (const Value *b = message.get("valid")) it->isValid = b->boolValue();
    it->sequenceNumber = knowledge_.sequenceNumber;
    logger().notice("Changed the state of %s", it->bundleID);
    return saved("applicationStateDidChange", {*it});
}

void AppRegistryServer::lookUp(const Value &message, Value &reply) const {
    const std::string type = *stringEntry(message, "requestType");
    std::function<bool(const ApplicationRecord &)> match;
    if (type == "lookUp") {
        const std::string *id = stringEntry(message, "bundleID");
        if (!id) return;
        match = [id](const ApplicationRecord &a) { return a.bundleID == *id; };
    } else if (type == "companion") {
        const std::string *companion = stringEntry(message, "companionAppIdentifier");
        const std::string *kind = stringEntry(message, "kind");
        if (!companion || companion->empty() || !kind) return;
        match = [=](const ApplicationRecord &a) { return a.kind == *kind && a.companionAppIdentifier == *companion; };
    } else if (type == "scheme") {
        const std::string *scheme = stringEntry(message, "scheme");
        if (!scheme || scheme->empty()) return;
        std::string wanted = *scheme;
        std::transform(wanted.begin(), wanted.end(), wanted.begin(), [](unsigned char c) { return std::tolower(c); });
        match = [wanted](const ApplicationRecord &a) {
            return a.isApplication() && std::find(a.urlSchemes.begin(), a.urlSchemes.end(), wanted) != a.urlSchemes.end();
        };
    } else {
        const std::string *executable = stringEntry(message, "executable");
        if (!executable || executable->empty()) return;
        const std::string wanted = canonical(*executable);
        match = [wanted](const ApplicationRecord &a) { return !a.executable.empty() && canonical(a.executable) == wanted; };
    }
    if (auto it = std::find_if(apps_.begin(), apps_.end(), match); it != apps_.end())
        reply.set("application", applicationRecordToValue(*it));
}

}  // namespace platform::appregistry
