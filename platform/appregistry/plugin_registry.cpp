#include "platform/appregistry/plugin_registry.h"

#include <chrono>

#include "platform/appregistry/registry_connection.h"
#include "platform/ipc/error_event.h"
#include "platform/paths/paths.h"

namespace platform::appregistry {
namespace {

using namespace std::chrono_literals;
constexpr auto kRequestTimeout = 10s;

Value request(const char *type) {
    Value m = Value::dictionary();
    m.set("requestType", type);
    return m;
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

bool refused(const Value &reply, Error *error) {
    if (!reply.isDictionary()) return true;
    const Value *result = reply.get("result");
    if (result && result->boolValue()) return false;
    const Value *reason = reply.get("reason");
    setError(error, Error::make(kErrorDomain, kErrorRefused,
                                "the app registry refused: " + (reason ? reason->stringValue() : std::string())));
    return true;
}

std::string text(const Value &v, const char *key) {
    const Value *e = v.get(key);
    return e && e->asString() ? *e->asString() : std::string();
}

Value::Dictionary dictionary(const Value &v, const char *key) {
    const Value *e = v.get(key);
    return e && e->asDictionary() ? *e->asDictionary() : Value::Dictionary{};
}

bool flag(const Value &v, const char *key, bool def) {
    const Value *e = v.get(key);
    return e ? e->boolValue(def) : def;
}

std::vector<PlugInRecord> plugIns(const Value &reply) {
    std::vector<PlugInRecord> out;
    const Value *list = reply.isDictionary() ? reply.get("plugins") : nullptr;
    if (list && list->asArray())
        for (const Value &v : *list->asArray())
            if (auto r = plugInRecordFromValue(v)) out.push_back(std::move(*r));
    return out;
}

std::vector<PlugInRecord> askPlugIns(Value message, Error *error) { return plugIns(ask(message, error)); }

}  // namespace

std::string PlugInRecord::description() const {
    return "<PlugInRecord " + plugInIdentifier + "(" + bundleVersion + ") " + uuid.string() + " " + bundlePath + ">";
}

Value plugInRecordToValue(const PlugInRecord &r, bool summary) {
    summary = summary || r.isSummary;
    Value v = Value::dictionary();
    v.set("uuid", r.uuid.string());
    v.set("pluginIdentifier", r.plugInIdentifier);
    v.set("bundleIdentifier", r.bundleIdentifier);
    v.set("bundleVersion", r.bundleVersion);
    v.set("bundleFolder", r.bundleFolder);
    v.set("bundlePath", r.bundlePath);
    if (!summary) v.set("pluginDictionary", Value(r.plugInDictionary));
    v.set("registrationDate", r.registrationDate);
    v.set("onSystemPartition", r.onSystemPartition);
    v.set("localizedName", r.localizedName);
    v.set("localizedShortName", r.localizedShortName);
    v.set("containingIdentifier", r.containingIdentifier);
    v.set("containingBundlePath", r.containingBundlePath);
    v.set("containingLocalizedName", r.containingLocalizedName);
    v.set("containingIsApplication", r.containingIsApplication);
    v.set("containingIsPlaceholder", r.containingIsPlaceholder);
    v.set("originalIdentifier", r.originalIdentifier);
    v.set("entitlements", Value(r.entitlements));
    v.set("signer", r.signer);
    v.set("dataContainerPath", r.dataContainerPath);
    if (summary)
        v.set("summary", true);
    else
        v.set("infoDictionary", Value(r.infoDictionary));
    return v;
}

std::optional<PlugInRecord> plugInRecordFromValue(const Value &v) {
    if (!v.isDictionary()) return std::nullopt;
    auto uuid = Value::Uuid::fromString(text(v, "uuid"));
    PlugInRecord r;
    r.plugInIdentifier = text(v, "pluginIdentifier");
    if (!uuid || r.plugInIdentifier.empty()) return std::nullopt;
    r.uuid = *uuid;
    r.bundleIdentifier = text(v, "bundleIdentifier");
    r.bundleVersion = text(v, "bundleVersion");
    r.bundleFolder = text(v, "bundleFolder");
    r.bundlePath = text(v, "bundlePath");
    r.plugInDictionary = dictionary(v, "pluginDictionary");
    if (const Value *d = v.get("registrationDate")) r.registrationDate = d->realValue();
    r.onSystemPartition = flag(v, "onSystemPartition", false);
    r.localizedName = text(v, "localizedName");
    r.localizedShortName = text(v, "localizedShortName");
    r.containingIdentifier = text(v, "containingIdentifier");
    r.containingBundlePath = text(v, "containingBundlePath");
    r.containingLocalizedName = text(v, "containingLocalizedName");
    r.containingIsApplication = flag(v, "containingIsApplication", true);
    r.containingIsPlaceholder = flag(v, "containingIsPlaceholder", false);
    r.originalIdentifier = text(v, "originalIdentifier");
    r.entitlements = dictionary(v, "entitlements");
    r.signer = text(v, "signer");
    r.dataContainerPath = text(v, "dataContainerPath");
    r.infoDictionary = dictionary(v, "infoDictionary");
    r.isSummary = flag(v, "summary", false);
    return r;
}

std::string plugInDevicePath(const std::string &path) {
    const std::string root = paths::root();
    if (!root.empty() && path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
        path[root.size()] == '/')
        return path.substr(root.size());
    return path;
}

std::vector<PlugInRecord> installedPlugIns(Error *error) { return askPlugIns(request("plugins"), error); }

std::vector<PlugInRecord> plugInsMatching(const Value::Dictionary &, const PlugInFilter &filter, Error *error) {
    Value m = request("plugins");
    m.set("summary", true);
    std::vector<PlugInRecord> all = askPlugIns(m, error);
    if (!filter) return all;
    std::vector<PlugInRecord> out;
    for (auto &r : all)
        if (filter(r.plugInIdentifier, r.entitlements, r.signer)) out.push_back(std::move(r));
    return out;
}

std::optional<PlugInRecord> plugInForUUID(const Value::Uuid &uuid, Error *error) {
    Value m = request("plugins");
    m.set("uuid", uuid.string());
    auto found = askPlugIns(m, error);
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

std::optional<PlugInRecord> plugInAtPath(const std::string &path, Error *error) {
    Value m = request("plugins");
    m.set("path", path);
    auto found = askPlugIns(m, error);
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

std::optional<std::vector<PlugInRecord>> plugInsOfApplicationAtPath(const std::string &path, Error *error) {
    Value m = request("plugins");
    m.set("application", path);
    Value reply = ask(m, error);
    if (!reply.isDictionary() || !reply.get("plugins")) return std::nullopt;
    return plugIns(reply);
}

std::optional<PlugInRecord> registerPlugInAtPath(const std::string &path, Error *error) {
    Value m = request("registerPlugin");
    m.set("path", path);
    Value reply = ask(m, error);
    if (refused(reply, error)) return std::nullopt;
    const Value *record = reply.get("plugin");
    auto r = record ? plugInRecordFromValue(*record) : std::nullopt;
    if (!r) setError(error, Error::make(kErrorDomain, kErrorUnavailable, "the app registry sent no plug-in record"));
    return r;
}

bool unregisterPlugInAtPath(const std::string &path, Error *error) {
    Value m = request("unregisterPlugin");
    m.set("path", path);
    return !refused(ask(m, error), error);
}

bool clearSchemaCaches(Error *error) { return !refused(ask(request("clearSchemaCaches"), error), error); }

// --- PlugInObserver ---

std::unique_ptr<PlugInObserver> PlugInObserver::create(Handler handler) {
    auto observer = WorkspaceObserver::create(nullptr, [handler](const Value &event) {
        if (!handler) return;
        auto records = [](const Value *list) {
            std::vector<PlugInRecord> out;
            if (list && list->asArray())
                for (const Value &v : *list->asArray())
                    if (auto r = plugInRecordFromValue(v)) out.push_back(std::move(*r));
            return out;
        };
        if (const Value *l = event.get("pluginsDidInstall")) handler(Event::DidInstall, records(l));
        if (const Value *l = event.get("pluginsWillUninstall")) handler(Event::WillUninstall, records(l));
    });
    if (!observer) return nullptr;
    return std::make_unique<PlugInObserver>(Private{}, std::move(observer));
}

PlugInObserver::PlugInObserver(Private, std::shared_ptr<WorkspaceObserver> observer) : observer_(std::move(observer)) {}

PlugInObserver::~PlugInObserver() { invalidate(); }

void PlugInObserver::invalidate() {
    if (observer_) observer_->invalidate();
}

}  // namespace platform::appregistry
