#pragma once
// An app registry in memory for the registry database: plug-in records a
// test sets, the callbacks it fires, and registration by path.

#include <mutex>

#include "software/extensions/exd_workspace.h"
#include "software/extensions/tests/exd_fixture.h"

namespace software::test {

// A registry record of a plug-in inside "/Apps/<app>.app" (no app: under
// "/System/Library/PlugIns"), with its version and entitlements.
inline EXDRegistryRecord registryRecord(const std::string &identifier, const std::string &version,
                                        const std::string &app = "Host", platform::Value::Dictionary entitlements = {},
                                        const std::string &folder = "Widget") {
    using platform::Value;
    EXDLSData base = lsData({{kEXVersionKey, Value(version)}}, {}, {{"CFBundleIdentifier", Value(identifier)}});
    EXDRegistryRecord r;
    r.uuid = Value::Uuid::random();
    r.plugInIdentifier = identifier;
    r.bundleIdentifier = identifier;
    r.bundleVersion = version;
    r.plugInDictionary = *base.plugInDictionary;
    r.infoDictionary = *base.infoDictionary;
    r.registrationDate = 1700000000;
    if (app.empty()) {
        r.bundlePath = "/System/Library/PlugIns/" + folder + ".appex";
        r.onSystemPartition = true;
    } else {
        r.containingIdentifier = "com.ovrin." + app;
        r.containingBundlePath = "/Apps/" + app + ".app";
        r.bundlePath = r.containingBundlePath + "/PlugIns/" + folder + ".appex";
    }
    r.dataContainerPath = "/var/mobile/Containers/Data/PluginKitPlugin/" + identifier;
    r.entitlements = std::move(entitlements);
    return r;
}

class FakeWorkspace : public EXDWorkspace {
  public:
    std::optional<Records> installedPlugins() override {
        std::lock_guard lock(mutex);
        ++queries;
        return records;
    }
    std::optional<Records> pluginsMatching(const platform::Value::Dictionary &, const Filter &filter) override {
        Records all;
        {
            std::lock_guard lock(mutex);
            ++queries;
            all = records;
        }
        Records out;
        for (const auto &r : all)
            if (!filter || filter(r.plugInIdentifier, r.entitlements, r.signer)) out.push_back(r);
        return out;
    }
    std::optional<EXDRegistryRecord> pluginForUUID(const platform::Value::Uuid &uuid) override {
        std::lock_guard lock(mutex);
        for (const auto &r : records)
            if (r.uuid == uuid) return r;
        return std::nullopt;
    }
    std::optional<EXDRegistryRecord> pluginAtPath(const std::string &path) override {
        std::lock_guard lock(mutex);
        for (const auto &r : records)
            if (r.bundlePath == path) return r;
        return std::nullopt;
    }
    std::optional<Records> pluginsOfApplication(const std::string &path) override {
        std::lock_guard lock(mutex);
        Records out;
        bool app = false;
        for (const auto &r : records)
            if (r.containingBundlePath == path) {
                app = true;
                out.push_back(r);
            }
        if (!app) return std::nullopt;
        return out;
    }
    bool registerPlugin(const std::string &path) override {
        std::lock_guard lock(mutex);
        registered.push_back(path);
        return acceptRegistrations;
    }
    bool unregisterPlugin(const std::string &path) override {
        std::lock_guard lock(mutex);
        for (auto it = records.begin(); it != records.end(); ++it)
            if (it->bundlePath == path) {
                records.erase(it);
                return true;
            }
        return false;
    }
    void clearSchemaCaches() override {
        std::lock_guard lock(mutex);
        ++clears;
    }
    void observe(Observer o) override {
        std::lock_guard lock(mutex);
        observer = std::move(o);
    }
    void fire(Event event, const Records &changed) {
        Observer o;
        {
            std::lock_guard lock(mutex);
            o = observer;
        }
        if (o) o(event, changed);
    }

    std::mutex mutex;
    Records records;
    std::vector<std::string> registered;
    bool acceptRegistrations = true;
    int queries = 0, clears = 0;
    Observer observer;
};

}  // namespace software::test
