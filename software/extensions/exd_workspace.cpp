#include "software/extensions/exd_workspace.h"

#include <mutex>

namespace software {

namespace reg = platform::appregistry;

namespace {

class PlatformWorkspace : public EXDWorkspace {
  public:
    std::optional<Records> installedPlugins() override {
        platform::Error error;
        auto records = reg::installedPlugIns(&error);
        if (!error.domain().empty()) return std::nullopt;
        return records;
    }
    std::optional<Records> pluginsMatching(const platform::Value::Dictionary &query, const Filter &filter) override {
        platform::Error error;
        auto records = reg::plugInsMatching(query, filter, &error);
        if (!error.domain().empty()) return std::nullopt;
        return records;
    }
    std::optional<EXDRegistryRecord> pluginForUUID(const platform::Value::Uuid &uuid) override {
        return reg::plugInForUUID(uuid);
    }
    std::optional<EXDRegistryRecord> pluginAtPath(const std::string &path) override { return reg::plugInAtPath(path); }
    std::optional<Records> pluginsOfApplication(const std::string &path) override {
        return reg::plugInsOfApplicationAtPath(path);
    }
    bool registerPlugin(const std::string &path) override { return reg::registerPlugInAtPath(path).has_value(); }
    bool unregisterPlugin(const std::string &path) override { return reg::unregisterPlugInAtPath(path); }
    void clearSchemaCaches() override { reg::clearSchemaCaches(); }
    void observe(Observer observer) override {
        std::lock_guard lock(mutex_);
        observer_ = reg::PlugInObserver::create(
            [observer](reg::PlugInObserver::Event event, const std::vector<reg::PlugInRecord> &records) {
                observer(event == reg::PlugInObserver::Event::DidInstall ? Event::DidInstall : Event::WillUninstall,
                         records);
            });
    }

  private:
    std::mutex mutex_;
    std::unique_ptr<reg::PlugInObserver> observer_;
};

std::optional<std::string> nonEmpty(const std::string &text) {
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

std::shared_ptr<EXDWorkspace> EXDWorkspace::defaultWorkspace() { return std::make_shared<PlatformWorkspace>(); }

EXDLSData EXDLSDataFromRecord(const EXDRegistryRecord &r) {
    EXDLSData data;
    data.bundleURL = nonEmpty(r.bundlePath);
    data.plugInIdentifier = r.plugInIdentifier;
    data.plugInDictionary = r.plugInDictionary;
    data.uuid = r.uuid;
    data.registrationDate = r.registrationDate;
    data.onSystemPartition = r.onSystemPartition;
    data.localizedName = nonEmpty(r.localizedName);
    data.localizedShortName = nonEmpty(r.localizedShortName);
    if (r.hasContainingBundle()) {
        data.containingBundleURL = nonEmpty(r.containingBundlePath);
        data.containingLocalizedName = nonEmpty(r.containingLocalizedName);
    }
    data.originalIdentifier = nonEmpty(r.originalIdentifier);
    data.entitlements = r.entitlements;
    data.signer = r.signer;
    data.dataContainerURL = nonEmpty(r.dataContainerPath);
    data.infoDictionary = r.infoDictionary;
    return data;
}

}  // namespace software
